// A stand-in for the product runtime, for tests only: a local server of the
// data manager's class (the tag interface, every write reported), the
// project organisation and the redundancy agent, its alarm
// server in the running-object table as "!QvAlgRTServer" (every alarm
// reported), and the runtime's named events, set while it runs. It reports
// on stdout ("ready", "alarm <number> <state> <text 1>|<text 2>",
// "tag <name>=<value>", "tag cyclic <name>", "tag cancel"), hands
// "@RM_MASTER" changes to the cyclic reader on "rm_master <value>
// <quality>", and keeps the data manager's AS connections: "conn <name>
// <channel> <state>" ("-" for an empty channel), "state <name> <state>",
// "remove <name>" (each answered "done <command> <hr>"), "registered"
// (answered "registered <count>"). It ends on "quit" or the end of its
// input.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/comkit/local_server.h"
#include "platform/kernel/event.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/running_object_table.h"
#include "redundancy/control/tests/fake_alarm_server.h"
#include "redundancy/control/tests/fake_project.h"
#include "redundancy/control/tests/fake_tags.h"

namespace {

using zyl::redundancy::kOstlinTypeLibrary;
using zyl::redundancy::test::FakeAlarmServer;
using zyl::redundancy::test::FakeTags;
using zyl::redundancy::test::ReceivedAlarm;

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard hold(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<FakeTags>({.clsid = &CLSID_QvDmRt,
                                       .description = u"Data manager of the runtime (test double)",
                                       .type_lib = &LIBID_OSTLINLib}),
    zyl::com::ClassEntryFor<zyl::redundancy::test::FakeProjectOrganization>(
        {.clsid = &CLSID_QvProjectOrganization,
         .description = u"Project organisation of the runtime (test double)",
         .type_lib = &LIBID_OSTLINLib}),
    zyl::com::ClassEntryFor<zyl::redundancy::test::FakeRedAgent>(
        {.clsid = &CLSID_QvRedAgent,
         .description = u"Redundancy agent of the runtime (test double)",
         .type_lib = &LIBID_OSTLINLib}),
};

}  // namespace

int main(int argc, char** argv) {
  using zyl::com::LocalServer;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  LocalServer server(kClasses, &kOstlinTypeLibrary);
  const bool reg = LocalServer::HasSwitch(argc, argv, "RegServer");
  if (reg || LocalServer::HasSwitch(argc, argv, "UnregServer")) {
    const HRESULT hr = reg ? server.RegisterServer() : server.UnregisterServer();
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  FakeTags::on_write = [](const std::string& line) { Say("tag " + line); };
  if (FAILED(server.RegisterClassObjects(CLSCTX_LOCAL_SERVER))) return 2;

  IAlarmData* alarms = nullptr;
  if (FAILED(zyl::com::CreateObject<FakeAlarmServer>(nullptr, &alarms))) return 3;
  static_cast<FakeAlarmServer*>(alarms)->on_alarm = [](const ReceivedAlarm& alarm) {
    const std::string first = alarm.texts.empty() ? "" : zyl::platform::Utf16ToUtf8Lossy(alarm.texts[0]);
    const std::string second = alarm.texts.empty() ? "" : zyl::platform::Utf16ToUtf8Lossy(alarm.texts[1]);
    Say("alarm " + std::to_string(alarm.number) + " " + std::to_string(alarm.state) + " " + first + "|" + second);
  };
  IRunningObjectTable* table = nullptr;
  IMoniker* moniker = nullptr;
  DWORD cookie = 0;
  if (FAILED(GetRunningObjectTable(0, &table)) || FAILED(CreateItemMoniker(u"!", u"QvAlgRTServer", &moniker)) ||
      FAILED(table->Register(0, alarms, moniker, &cookie))) {
    return 4;
  }
  HANDLE events[] = {CreateEventW(nullptr, TRUE, TRUE, u"Ostlin_Event_Activated"),
                     CreateEventW(nullptr, TRUE, TRUE, u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER"),
                     CreateEventW(nullptr, TRUE, TRUE, u"Global\\Ostlin_Event_RTActivation_Completed"),
                     CreateEventW(nullptr, TRUE, TRUE, u"Global\\sqlserverRecComplete$OSTLIN")};
  Say("ready");
  std::string command;
  // "rm_master <value> <quality>": a change of "@RM_MASTER" to the cyclic
  // reader.
  while (std::getline(std::cin, command) && command != "quit") {
    long value = 0, quality = 0;
    char name[64] = {}, channel[64] = {};
    auto& connections = zyl::redundancy::test::FakeConnections::Instance();
    auto text = [](const char* s) { return zyl::platform::Utf8ToUtf16Lossy(std::strcmp(s, "-") == 0 ? "" : s); };
    HRESULT hr = E_INVALIDARG;
    if (std::sscanf(command.c_str(), "rm_master %ld %ld", &value, &quality) == 2) {
      hr = FakeTags::Deliver(value, quality);
      Say("delivered " + std::to_string(static_cast<unsigned long>(static_cast<ULONG>(hr))));
      continue;
    }
    if (std::sscanf(command.c_str(), "conn %63s %63s %ld", name, channel, &value) == 3) {
      hr = connections.Define(text(name), text(channel), value);
    } else if (std::sscanf(command.c_str(), "state %63s %ld", name, &value) == 2) {
      hr = connections.SetState(text(name), value);
    } else if (std::sscanf(command.c_str(), "remove %63s", name) == 1) {
      hr = connections.Remove(text(name));
    } else if (command == "registered") {
      Say("registered " + std::to_string(connections.Registered()));
      continue;
    }
    Say("done " + command + " " + std::to_string(static_cast<unsigned long>(static_cast<ULONG>(hr))));
  }
  for (HANDLE event : events) CloseHandle(event);
  table->Revoke(cookie);
  moniker->Release();
  table->Release();
  alarms->Release();
  server.RevokeClassObjects();
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  Say("ended");
  _exit(0);  // calls of detached connection threads may still be winding down
}
