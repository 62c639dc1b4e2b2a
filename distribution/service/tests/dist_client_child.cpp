// The client process of the Vessany tests (child "dist_client"): it takes
// one command per line and answers one line:
//   "get <path>"          the service through COM, then its data of the path
//   "remote <path>"       the same through the broker as from another
//                         computer ("localhost")
//   "at <host> <path>"    the same through the broker from that computer
//   "lookup <server>"     "host <host 1>" or "lookup <hr>"
//   "add <server> <host>" "added <hr>"
//   "system"              "system <hr>" of GetDistDataForSystem
//   "register [<host> <progid> <prefix>]"
//                         "registered <hr> <id>" (a provider of type ALARM;
//                         by default P.1 of host H with prefix P;
//                         "register-bare": no ProgId)
//   "prefix <type> <prefix>" "server <server> <host 1>" or "prefix <hr>"
//   "unregister <id>"     "unregistered <hr>"
//   "config <path>"       "config <hr>": DistribConfig of this computer
//                         loaded with the path
//   "config-lookup <server>" "host <host 1> <host 2>" or "lookup <hr> <host 1>"
//                         through it
//   "config-server <type>" "provider <hr>": GetServer of the server type
//                         through it (the object released at once)
//   "release"             "released"; "exit" ends it.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "distribution/broker/zyl_get_service.h"
#include "distconfig.h"
#include "distribution/service/tests/test_text.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/com/object_interfaces.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "zyldistservice.h"

namespace {

using namespace std::chrono_literals;
using vessany_test::Hex;
using vessany_test::Narrow;
using vessany_test::Wide;

}  // namespace

ZYL_CHILD(dist_client) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  zyl::platform::EnableRemoting();
  IZylDistService* service = nullptr;
  IZylDistData* data = nullptr;
  IDistConfMux* config = nullptr;
  auto release = [&] {
    if (config) config->Release();
    config = nullptr;
    if (data) data->Release();
    if (service) service->Release();
    data = nullptr;
    service = nullptr;
  };
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(120s)) {
    const std::string& l = *line;
    if (l == "exit") break;
    if (l.rfind("get ", 0) == 0 || l.rfind("remote ", 0) == 0 || l.rfind("at ", 0) == 0) {
      // "at <host> <path>": through the broker from that computer.
      std::u16string host = u"localhost";
      std::string rest = l.substr(l.find(' ') + 1);
      if (l[0] == 'a') {
        host = Wide(rest.substr(0, rest.find(' ')));
        rest = rest.substr(rest.find(' ') + 1);
      }
      const bool remote = l[0] != 'g';
      release();
      HRESULT hr = remote ? ZylGetService(host.c_str(), u"Vessany.ZylDistService.1", nullptr, nullptr,
                                          IID_IZylDistService, reinterpret_cast<void**>(&service), nullptr, nullptr)
                          : CoCreateInstance(CLSID_ZylDistService, nullptr, CLSCTX_LOCAL_SERVER, IID_IZylDistService,
                                             reinterpret_cast<void**>(&service));
      const char* step = "service";
      if (SUCCEEDED(hr)) {
        step = "data";
        BSTR path = SysAllocString(Wide(rest).c_str());
        hr = service->GetDistData(path, &data);
        SysFreeString(path);
      }
      zyl::test::ChildSay((remote ? "remote " : "got ") + Hex(hr) + (SUCCEEDED(hr) ? "" : std::string(" ") + step));
    } else if (l.rfind("lookup ", 0) == 0 && data) {
      BSTR name = SysAllocString(Wide(l.substr(7)).c_str()), h1 = nullptr, h2 = nullptr;
      HRESULT hr = data->LookupServer(name, &h1, &h2);
      zyl::test::ChildSay(SUCCEEDED(hr) ? "host " + Narrow(h1 ? h1 : u"") : "lookup " + Hex(hr));
      SysFreeString(name);
      SysFreeString(h1);
      SysFreeString(h2);
    } else if (l.rfind("add ", 0) == 0 && data) {
      size_t space = l.find(' ', 4);
      BSTR server = SysAllocString(Wide(l.substr(4, space - 4)).c_str());
      BSTR host = SysAllocString(Wide(l.substr(space + 1)).c_str());
      zyl::test::ChildSay("added " + Hex(data->AddServerHost(server, host)));
      SysFreeString(server);
      SysFreeString(host);
    } else if (l == "system" && service) {
      IZylDistData* none = nullptr;
      BSTR id = SysAllocString(u"system");
      zyl::test::ChildSay("system " + Hex(service->GetDistDataForSystem(id, &none)));
      SysFreeString(id);
    } else if (l.rfind("prefix ", 0) == 0 && data) {
      const size_t space = l.find(' ', 7);
      BSTR type = SysAllocString(Wide(l.substr(7, space - 7)).c_str());
      BSTR prefix = SysAllocString(Wide(space == std::string::npos ? "" : l.substr(space + 1)).c_str());
      BSTR server = nullptr, h1 = nullptr, h2 = nullptr;
      HRESULT hr = data->LookupPrefix(prefix, type, &server, &h1, &h2);
      zyl::test::ChildSay(SUCCEEDED(hr) ? "server " + Narrow(server ? server : u"") + " " + Narrow(h1 ? h1 : u"")
                                        : "prefix " + Hex(hr));
      for (BSTR text : {type, prefix, server, h1, h2}) SysFreeString(text);
    } else if ((l == "register" || l.rfind("register ", 0) == 0 || l == "register-bare") && service) {
      // "register <host> <progid> <prefix>"; the defaults without them.
      std::string host = "h", progid = "P.1", prefix = "p";
      if (l.rfind("register ", 0) == 0) {
        std::istringstream fields(l.substr(9));
        fields >> host >> progid >> prefix;
      }
      const std::u16string description =
          l == "register-bare" ? u"<Data><Host>h</Host><Type>ALARM</Type><Prefix>p</Prefix></Data>"
                               : u"<Data><Name>dyn-" + Wide(prefix) + u"</Name><Host>" + Wide(host) +
                                     u"</Host><Type>ALARM</Type><Prefix>" + Wide(prefix) + u"</Prefix><ProgId>" +
                                     Wide(progid) + u"</ProgId></Data>";
      BSTR xml = SysAllocString(description.c_str());
      LONG id = 0;
      HRESULT hr = service->RegisterProvider(xml, &id);
      zyl::test::ChildSay("registered " + Hex(hr) + " " + std::to_string(id));
      SysFreeString(xml);
    } else if (l.rfind("unregister ", 0) == 0 && service) {
      zyl::test::ChildSay("unregistered " + Hex(service->UnregisterProvider(std::stol(l.substr(11)))));
    } else if (l.rfind("config ", 0) == 0) {
      release();
      HRESULT hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IDistConfMux,
                                    reinterpret_cast<void**>(&config));
      IPersistFile* file = nullptr;
      if (SUCCEEDED(hr)) hr = config->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
      if (SUCCEEDED(hr)) hr = file->Load(Wide(l.substr(7)).c_str(), 0);
      if (file) file->Release();
      zyl::test::ChildSay("config " + Hex(hr));
    } else if (l.rfind("config-lookup ", 0) == 0 && config) {
      BSTR name = SysAllocString(Wide(l.substr(14)).c_str()), h1 = nullptr, h2 = nullptr;
      HRESULT hr = config->LookupServer(name, &h1, &h2);
      const std::string hosts = Narrow(h1 ? h1 : u"") + " " + Narrow(h2 ? h2 : u"");
      zyl::test::ChildSay(SUCCEEDED(hr) ? "host " + hosts : "lookup " + Hex(hr) + " " + Narrow(h1 ? h1 : u""));
      SysFreeString(name);
      SysFreeString(h1);
      SysFreeString(h2);
    } else if (l.rfind("config-server ", 0) == 0 && config) {
      IDistributedConfiguration* distributed = nullptr;
      HRESULT hr = config->QueryInterface(IID_IDistributedConfiguration, reinterpret_cast<void**>(&distributed));
      IUnknown* provider = nullptr;
      if (SUCCEEDED(hr)) {
        BSTR type = SysAllocString(Wide(l.substr(14)).c_str());
        hr = distributed->GetServer(type, &provider);
        SysFreeString(type);
        distributed->Release();
      }
      if (provider != nullptr) provider->Release();
      zyl::test::ChildSay("provider " + Hex(hr));
    } else if (l == "release") {
      release();
      zyl::test::ChildSay("released");
    } else {
      zyl::test::ChildSay("unknown " + l);
    }
  }
  release();
  CoUninitialize();
  return 0;
}
