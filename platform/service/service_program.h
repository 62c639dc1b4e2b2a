// The main of a service program: switch parsing, registration and removal,
// and the start as a service or as a plain program.
//
// RunServiceProgram(argc, argv, spec) is what a service program's main
// returns. The first switch found decides (switches start with '-' or '/'
// and compare without case):
//   "RegServer"   stop and remove an installed service of this name, call
//                 spec.register_server, then create the service entry
//                 (ImagePath = this program's path in quotes, demand start
//                 unless spec says otherwise) when spec.install_service.
//   "UnregServer" stop and remove the service entry, call
//                 spec.unregister_server.
//   "Service"     run as the service in the foreground: the dispatcher
//                 connects, SIGTERM/SIGINT stop it.
//   none          try the dispatcher (it connects when StartService started
//                 this process); outside the service manager call
//                 spec.run_plain, the program's console or local-server mode.
// Registration returns its HRESULT as the exit code (0 for S_OK); a service
// run returns the reported exit code (the service-specific one when the
// Win32 code is ERROR_SERVICE_SPECIFIC_ERROR).
//
// Stopping an installed service waits at most 10 s for SERVICE_STOPPED;
// a service still running then is killed (SIGKILL) before its entry is
// removed, so registration never hangs on a service that does not stop.
//
// Deliberate difference from the Windows frame: "Service" runs the program
// as a service instead of registering it as one; "RegServer" both registers
// the program and creates its service entry (spec.install_service).
//
// Call from the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/service/service_types.h"

namespace zyl::platform {

enum class ServiceSwitch { kNone, kRegServer, kUnregServer, kService, kOther };

struct ParsedServiceSwitch {
  ServiceSwitch which = ServiceSwitch::kNone;
  std::string name;  // kOther: the matched extra switch as listed
};

struct ServiceProgramSpec {
  std::u16string service_name;
  std::u16string display_name;  // empty: the service name
  std::u16string description;   // stored as the entry's "Description"
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  std::vector<std::u16string> dependencies;
  bool install_service = true;
  // A switch counts only as the last argument (the rest of the command line
  // after it must be empty); otherwise any argument may be the switch.
  bool switch_must_be_last = false;
  // Further switches of the program; matched like the built-in ones and
  // handed to on_switch.
  std::vector<std::string> extra_switches;

  LPSERVICE_MAIN_FUNCTIONW service_main = nullptr;
  std::function<HRESULT()> register_server;
  std::function<HRESULT()> unregister_server;
  std::function<int(int argc, char** argv)> run_plain;
  std::function<int(const std::string& name)> on_switch;
};

ParsedServiceSwitch ParseServiceSwitch(int argc, const char* const* argv,
                                       const std::vector<std::string>& extra_switches,
                                       bool switch_must_be_last);

int RunServiceProgram(int argc, char** argv, const ServiceProgramSpec& spec);

// Stops the named service (bounded wait, then SIGKILL) and deletes its
// entry. True when no entry is left.
bool RemoveInstalledService(const std::u16string& name);

// The exit code a finished service run returns.
int ServiceExitCode(const SERVICE_STATUS& status);

}  // namespace zyl::platform
