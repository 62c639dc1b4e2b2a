// zylsvc: service control of a machine instance from the command line, for
// people and setup scripts.
//
//   zylsvc create <name> <command line> [--display <text>]
//                 [--start auto|demand|disabled] [--depend <name>]...
//   zylsvc delete <name>
//   zylsvc start <name> [<argument>...]
//   zylsvc stop <name> [--wait <seconds>]
//   zylsvc query <name>
//   zylsvc wait <name> [--timeout <seconds>]
//   zylsvc list
//   zylsvc run <name>
//
// "run" runs a created service in the foreground as that service: this
// process becomes the service's program (its command line as created), and
// the program's dispatcher connects as when the service manager started it;
// SIGTERM or SIGINT is the stop control. For scripts and systemd units that
// keep the program in the foreground.
//
// A service reports RUNNING only once it serves; "wait" returns as soon as
// it does (default bound 30 s), and fails at once when the service ends
// before it served; it prints each state it sees.
//
// The exit code is 0 on success, else the Win32 error code (cut to 8 bits
// by the system); the error is also printed to stderr as its number and
// text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/thread/command_line.h"

namespace {

using zyl::platform::Utf16ToUtf8Lossy;

struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

int Usage() {
  std::fprintf(stderr,
               "usage: zylsvc create <name> <command line> [--display <text>]\n"
               "                     [--start auto|demand|disabled] [--depend <name>]...\n"
               "       zylsvc delete <name>\n"
               "       zylsvc start <name> [<argument>...]\n"
               "       zylsvc stop <name> [--wait <seconds>]\n"
               "       zylsvc query <name>\n"
               "       zylsvc wait <name> [--timeout <seconds>]\n"
               "       zylsvc list\n"
               "       zylsvc run <name>\n");
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int Fail(const char* what) {
  DWORD error = GetLastError();
  std::fprintf(stderr, "zylsvc: %s failed: error %u\n", what, static_cast<unsigned>(error));
  return error == 0 ? 1 : static_cast<int>(error);
}

bool Wide(const char* text, std::u16string* out) {
  if (!zyl::platform::Utf8ToUtf16(text, out)) {
    std::fprintf(stderr, "zylsvc: not UTF-8: %s\n", text);
    return false;
  }
  return true;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status),
                              sizeof *status, &needed) != FALSE;
}

int Create(SC_HANDLE manager, int argc, char** argv) {
  if (argc < 4) return Usage();
  std::u16string name, command, display;
  if (!Wide(argv[2], &name) || !Wide(argv[3], &command))
    return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  DWORD start = SERVICE_DEMAND_START;
  std::u16string deps;
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--display") {
      if (!Wide(value, &display)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
    } else if (option == "--start") {
      if (std::strcmp(value, "auto") == 0) {
        start = SERVICE_AUTO_START;
      } else if (std::strcmp(value, "demand") == 0) {
        start = SERVICE_DEMAND_START;
      } else if (std::strcmp(value, "disabled") == 0) {
        start = SERVICE_DISABLED;
      } else {
        return Usage();
      }
    } else if (option == "--depend") {
      std::u16string dep;
      if (!Wide(value, &dep)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
      deps += dep + u'\0';
    } else {
      return Usage();
    }
  }
  deps += u'\0';
  Handle service(CreateServiceW(manager, name.c_str(), display.empty() ? nullptr : display.c_str(),
                                SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, start,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                deps.size() > 1 ? deps.c_str() : nullptr, nullptr, nullptr));
  if (service.h == nullptr) return Fail("CreateService");
  std::printf("%s created\n", argv[2]);
  return 0;
}

int Start(SC_HANDLE manager, int argc, char** argv) {
  if (argc < 3) return Usage();
  std::u16string name;
  if (!Wide(argv[2], &name)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  std::vector<std::u16string> args(static_cast<size_t>(argc - 3));
  std::vector<LPCWSTR> pointers;
  for (int i = 3; i < argc; ++i) {
    if (!Wide(argv[i], &args[static_cast<size_t>(i - 3)]))
      return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
    pointers.push_back(args[static_cast<size_t>(i - 3)].c_str());
  }
  Handle service(OpenServiceW(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (service.h == nullptr) return Fail("OpenService");
  if (!StartServiceW(service.h, static_cast<DWORD>(pointers.size()),
                     pointers.empty() ? nullptr : pointers.data()))
    return Fail("StartService");
  SERVICE_STATUS_PROCESS status{};
  if (Query(service.h, &status))
    std::printf("%s %s pid %u\n", argv[2], StateName(status.dwCurrentState),
                static_cast<unsigned>(status.dwProcessId));
  return 0;
}

// The seconds of an optional "<option> <seconds>" after the name; false
// for anything else on the line.
bool Seconds(int argc, char** argv, const char* option, long* seconds) {
  if (argc == 3) return true;
  if (argc != 5 || std::strcmp(argv[3], option) != 0) return false;
  char* end = nullptr;
  *seconds = std::strtol(argv[4], &end, 10);
  return end != argv[4] && *end == '\0' && *seconds >= 0 && *seconds <= 86400;
}

int Stop(SC_HANDLE manager, int argc, char** argv) {
  if (argc < 3) return Usage();
  std::u16string name;
  if (!Wide(argv[2], &name)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  long wait_seconds = 30;
  if (!Seconds(argc, argv, "--wait", &wait_seconds)) return Usage();
  Handle service(OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.h == nullptr) return Fail("OpenService");
  SERVICE_STATUS status{};
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) return Fail("ControlService");
  // Another process's stop has no event to wait on: poll the status.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  SERVICE_STATUS_PROCESS current{};
  while (Query(service.h, &current) && current.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("%s %s\n", argv[2], StateName(current.dwCurrentState));
  if (current.dwCurrentState != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return Fail("waiting for the stop");
  }
  return 0;
}

// Until the service serves (RUNNING), ends (STOPPED after it was seen
// starting) or the bound passes; prints the state each time it changes.
// Another process's state has no event to wait on: the status is polled.
int Wait(SC_HANDLE manager, int argc, char** argv) {
  if (argc < 3) return Usage();
  std::u16string name;
  if (!Wide(argv[2], &name)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  long timeout_seconds = 30;
  if (!Seconds(argc, argv, "--timeout", &timeout_seconds)) return Usage();
  Handle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS));
  if (service.h == nullptr) return Fail("OpenService");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  SERVICE_STATUS_PROCESS current{};
  DWORD shown = 0;  // no state has that number
  bool seen_active = false;
  for (;;) {
    if (!Query(service.h, &current)) return Fail("QueryServiceStatusEx");
    const DWORD state = current.dwCurrentState;
    if (state == SERVICE_RUNNING) break;
    if (state != shown) {
      std::printf("%s %s\n", argv[2], StateName(state));
      std::fflush(stdout);
      shown = state;
    }
    if (state != SERVICE_STOPPED) seen_active = true;
    if (state == SERVICE_STOPPED && seen_active) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return Fail("waiting for the service to serve (it ended)");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return Fail("waiting for the service to serve");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%s %s pid %u\n", argv[2], StateName(current.dwCurrentState),
              static_cast<unsigned>(current.dwProcessId));
  return 0;
}

// The service's configuration in `buffer`, or null.
QUERY_SERVICE_CONFIGW* ReadConfig(SC_HANDLE service, std::vector<unsigned char>* buffer) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  buffer->assign(needed + 16, 0);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer->data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer->size()), &needed)) return nullptr;
  return config;
}

int QueryOne(SC_HANDLE manager, int argc, char** argv) {
  if (argc != 3) return Usage();
  std::u16string name;
  if (!Wide(argv[2], &name)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  Handle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (service.h == nullptr) return Fail("OpenService");
  SERVICE_STATUS_PROCESS status{};
  if (!Query(service.h, &status)) return Fail("QueryServiceStatusEx");
  std::vector<unsigned char> buffer;
  QUERY_SERVICE_CONFIGW* config = ReadConfig(service.h, &buffer);
  if (config == nullptr) return Fail("QueryServiceConfig");
  std::printf("SERVICE_NAME: %s\n", argv[2]);
  std::printf("DISPLAY_NAME: %s\n", Utf16ToUtf8Lossy(config->lpDisplayName).c_str());
  std::printf("COMMAND: %s\n", Utf16ToUtf8Lossy(config->lpBinaryPathName).c_str());
  std::printf("START_TYPE: %u\n", static_cast<unsigned>(config->dwStartType));
  std::printf("STATE: %u %s\n", static_cast<unsigned>(status.dwCurrentState),
              StateName(status.dwCurrentState));
  std::printf("PID: %u\n", static_cast<unsigned>(status.dwProcessId));
  std::printf("WIN32_EXIT_CODE: %u\n", static_cast<unsigned>(status.dwWin32ExitCode));
  std::printf("SERVICE_EXIT_CODE: %u\n", static_cast<unsigned>(status.dwServiceSpecificExitCode));
  return 0;
}

int Delete(SC_HANDLE manager, int argc, char** argv) {
  if (argc != 3) return Usage();
  std::u16string name;
  if (!Wide(argv[2], &name)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  Handle service(OpenServiceW(manager, name.c_str(), DELETE));
  if (service.h == nullptr) return Fail("OpenService");
  if (!DeleteService(service.h)) return Fail("DeleteService");
  std::printf("%s deleted\n", argv[2]);
  return 0;
}

int List(SC_HANDLE manager) {
  DWORD needed = 0, count = 0, resume = 0;
  std::vector<unsigned char> buffer;
  for (;;) {
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                              buffer.empty() ? nullptr : buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr))
      break;
    if (GetLastError() != ERROR_MORE_DATA) return Fail("EnumServicesStatusEx");
    // The table may grow between the two calls: start over with room.
    buffer.assign(buffer.size() + needed + 1024, 0);
    resume = 0;
  }
  auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    std::printf("%-24s %-16s %8u  %s\n", Utf16ToUtf8Lossy(entries[i].lpServiceName).c_str(),
                StateName(entries[i].ServiceStatusProcess.dwCurrentState),
                static_cast<unsigned>(entries[i].ServiceStatusProcess.dwProcessId),
                Utf16ToUtf8Lossy(entries[i].lpDisplayName).c_str());
  }
  return 0;
}

int Run(SC_HANDLE manager, int argc, char** argv) {
  if (argc != 3) return Usage();
  std::u16string name;
  if (!Wide(argv[2], &name)) return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
  Handle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (service.h == nullptr) return Fail("OpenService");
  SERVICE_STATUS_PROCESS status{};
  if (!Query(service.h, &status)) return Fail("QueryServiceStatusEx");
  if (status.dwCurrentState != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return Fail("run");
  }
  std::vector<unsigned char> buffer;
  QUERY_SERVICE_CONFIGW* config = ReadConfig(service.h, &buffer);
  if (config == nullptr) return Fail("QueryServiceConfig");
  std::vector<std::string> args;
  for (const std::u16string& arg : zyl::platform::SplitCommandLine(config->lpBinaryPathName))
    args.push_back(Utf16ToUtf8Lossy(arg));
  if (args.empty()) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return Fail("run");
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // The marks by which the program's dispatcher knows that it runs as this
  // service (the process id stays the same across exec).
  setenv(zyl::platform::kServiceNameEnv, argv[2], 1);
  setenv(zyl::platform::kServicePidEnv, std::to_string(getpid()).c_str(), 1);
  unsetenv(zyl::platform::kServiceArgsEnv);
  execv(pointers[0], pointers.data());
  SetLastError(ERROR_FILE_NOT_FOUND);
  return Fail("exec");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  DWORD access = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (command == "create") access |= SC_MANAGER_CREATE_SERVICE;
  Handle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (manager.h == nullptr) return Fail("OpenSCManager");
  if (command == "create") return Create(manager.h, argc, argv);
  if (command == "delete") return Delete(manager.h, argc, argv);
  if (command == "start") return Start(manager.h, argc, argv);
  if (command == "stop") return Stop(manager.h, argc, argv);
  if (command == "query") return QueryOne(manager.h, argc, argv);
  if (command == "wait") return Wait(manager.h, argc, argv);
  if (command == "list" && argc == 2) return List(manager.h);
  if (command == "run") return Run(manager.h, argc, argv);
  return Usage();
}
