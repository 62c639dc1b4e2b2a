// A program on one computer of the installed discovery tests: it uses only
// the exported functions of the installed discovery library (Scarrow) and
// ping library (Plonder), bound by name, as an application of the plant
// would, and answers the test on stdin/stdout.
//
//   discovery_probe <library directory of the install>
// Says "ready <hr>" once COM is initialised and both libraries are bound,
// then answers one line per command:
//   computers                 -> "computers <names, sorted, ';'-separated>"
//   publish <type> <name>     -> "published <hr>"  (object kept until the end)
//   object <computer:type:name> -> "object yes|no"  (in this agent's list)
//   resolve <name>            -> "resolved <hr> <address>"  (ResolveNameSecure)
//   command <computer> <word> -> "command <hr> <executor hr> answer|no answer"
//                                (Built-In <GetObjectList/>, 20 s; "answer"
//                                when the answer holds <word>)
//   supervise <application> <status> -> "supervised <hr>"  (registered with
//                                this computer's monitor, kept until the end)
//   status <computer> <application> -> "status <hr> <status>"
//                                (GetApplicationStatus, 10 s)
//   clients <computer>        -> "clients <active host count>"  (of that
//                                client computer in this computer's client
//                                map, through the installed central
//                                information library; -1 when not listed)
//   events                    -> "events <id>:<key> ..."  (the events seen
//                                since the start, in order; the key is the
//                                object's name for 1 to 3, the computer's
//                                for 4 to 9)
// Ends when its input ends.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "central/info/ketterly.h"
#include "discovery/scarrow.h"
#include "monitor/plonder/plonder_exports.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/memory.h"
#include "platform/oleaut/bstr.h"
#include "tests/road/road_program.h"

namespace {

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// The text between each <tag> and </tag> of `xml`.
std::vector<std::string> Elements(const std::string& xml, const std::string& tag) {
  std::vector<std::string> found;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    at += open.size();
    const size_t end = xml.find(close, at);
    if (end == std::string::npos) break;
    found.push_back(xml.substr(at, end - at));
  }
  return found;
}

std::string AddressText(DWORD address) {
  return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string((address >> 16) & 0xFF) + "." + std::to_string((address >> 24) & 0xFF);
}

// A BSTR answer taken as narrow text and freed.
std::string Take(BSTR text) {
  std::string out = Narrow(text);
  SysFreeString(text);
  return out;
}

std::mutex g_events_lock;
std::string g_events;

HRESULT OnEvent(void*, void*, LONG event, const WCHAR* key) {
  std::lock_guard<std::mutex> hold(g_events_lock);
  g_events += " " + std::to_string(event) + ":" + Narrow(key);
  return S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: discovery_probe <library directory>\n");
    return 2;
  }
  const std::string lib = argv[1];
  void* scarrow = dlopen((lib + "/libScarrow.so").c_str(), RTLD_NOW);
  void* plonder = dlopen((lib + "/libPlonder.so").c_str(), RTLD_NOW);
  void* ketterly = dlopen((lib + "/libKetterly.so").c_str(), RTLD_NOW);
  if (scarrow == nullptr || plonder == nullptr || ketterly == nullptr) {
    const char* why = dlerror();
    road::Say("ready 80004005 " + std::string(why ? why : "not loaded"));
    return 1;
  }
  auto computer_list = road::Bind<decltype(&odi_getComputerList)>(scarrow, "odi_getComputerList");
  auto object_list = road::Bind<decltype(&odi_getObjectList)>(scarrow, "odi_getObjectList");
  auto init_type = road::Bind<decltype(&odi_initType)>(scarrow, "odi_initType");
  auto create_object = road::Bind<decltype(&odi_createObject)>(scarrow, "odi_createObject");
  auto release_type = road::Bind<decltype(&odi_releaseType)>(scarrow, "odi_releaseType");
  auto send_command = road::Bind<decltype(&odi_sendCommand)>(scarrow, "odi_sendCommand");
  auto advise = road::Bind<decltype(&odi_advise2)>(scarrow, "odi_advise2");
  auto unadvise = road::Bind<decltype(&odi_unadvise)>(scarrow, "odi_unadvise");
  auto resolve_secure = road::Bind<decltype(&ResolveNameSecure)>(plonder, "ResolveNameSecure");
  auto register_app = road::Bind<decltype(&RegisterApplication)>(plonder, "RegisterApplication");
  auto unregister_app =
      road::Bind<decltype(&UnregisterApplication)>(plonder, "UnregisterApplication");
  auto app_status = road::Bind<decltype(&GetApplicationStatus)>(plonder, "GetApplicationStatus");
  auto client_info =
      road::Bind<decltype(&KetterlyS_GetClientInfoArray)>(ketterly, "KetterlyS_GetClientInfoArray");
  if (!client_info || !computer_list || !object_list || !init_type || !create_object || !release_type ||
      !send_command || !advise || !unadvise || !resolve_secure || !register_app ||
      !unregister_app || !app_status) {
    road::Say("ready 80004005 missing exports");
    return 1;
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) {
    road::Say("ready " + road::Hex(com));
    return 1;
  }
  uintptr_t cookie = 0;
  const HRESULT advised = advise(u"DiscoveryProbe", nullptr, &OnEvent, nullptr, &cookie);
  road::Say("ready " + road::Hex(advised));

  std::vector<void*> types;
  std::vector<void*> applications;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb, first, second;
    in >> verb >> first >> second;
    if (verb == "computers") {
      BSTR list = nullptr;
      const HRESULT hr = computer_list(u"DiscoveryProbe", nullptr, &list);
      std::vector<std::string> names = Elements(Take(list), "Computer");
      std::sort(names.begin(), names.end());
      std::string text;
      for (const std::string& name : names) text += (text.empty() ? "" : ";") + name;
      road::Say("computers " + (FAILED(hr) ? road::Hex(hr) : text));
    } else if (verb == "publish") {
      void* type = init_type(road::Wide(first).c_str(), u"DiscoveryProbe");
      LONG id = -1;
      const HRESULT hr = type == nullptr
                             ? E_FAIL
                             : create_object(type, road::Wide(second).c_str(),
                                             u"<Data><State>Running</State></Data>", &id);
      if (type != nullptr) types.push_back(type);
      road::Say("published " + road::Hex(hr));
    } else if (verb == "object") {
      BSTR list = nullptr;
      const HRESULT hr = object_list(u"DiscoveryProbe", nullptr, &list);
      const std::string text = Take(list);
      road::Say(std::string("object ") +
                (SUCCEEDED(hr) && text.find(first) != std::string::npos ? "yes" : "no"));
    } else if (verb == "resolve") {
      DWORD address = 0;
      const HRESULT hr = resolve_secure(road::Wide(first).c_str(), &address);
      road::Say("resolved " + road::Hex(hr) + " " + AddressText(address));
    } else if (verb == "command") {
      BSTR result = nullptr;
      LONG executor = 0;
      const HRESULT hr = send_command(u"DiscoveryProbe", road::Wide(first).c_str(), u"Built-In",
                                      u"<GetObjectList/>", 20000, &result, &executor);
      const std::string answer = Take(result);
      road::Say(
          "command " + road::Hex(hr) + " " + road::Hex(executor) + " " +
          (!second.empty() && answer.find(second) != std::string::npos ? "answer" : "no answer"));
    } else if (verb == "supervise") {
      void* registration = nullptr;
      const HRESULT hr = register_app(road::Wide(first).c_str(), 0, 0,
                                      static_cast<DWORD>(std::stoul(second.empty() ? "0" : second)),
                                      &registration);
      if (registration != nullptr) applications.push_back(registration);
      road::Say("supervised " + road::Hex(hr));
    } else if (verb == "status") {
      DWORD status = 0;
      const HRESULT hr =
          app_status(road::Wide(first).c_str(), road::Wide(second).c_str(), &status, 10000);
      road::Say("status " + road::Hex(hr) + " " + std::to_string(status));
    } else if (verb == "clients") {
      KetterlySClient* records = nullptr;
      uint16_t count = 0;
      int active = -1;
      if (SUCCEEDED(client_info(nullptr, &records, &count)))
        for (uint16_t i = 0; i < count; ++i)
          if (Narrow(records[i].GetClientName()) == first) active = records[i].GetActiveHostCount();
      CoTaskMemFree(records);
      road::Say("clients " + std::to_string(active));
    } else if (verb == "events") {
      std::lock_guard<std::mutex> hold(g_events_lock);
      road::Say("events" + g_events);
    } else {
      road::Say("unknown " + verb);
    }
  }
  if (SUCCEEDED(advised)) unadvise(cookie);
  for (void* application : applications) unregister_app(application);
  for (void* type : types) release_type(type);
  CoUninitialize();
  return 0;
}
