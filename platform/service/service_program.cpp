#include "platform/service/service_program.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/registry/registry_api.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_status_store.h"

namespace zyl::platform {
namespace {

constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kKillWait = std::chrono::seconds(5);

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

bool EqualsIgnoreCase(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

// Waits for SERVICE_STOPPED, polling the status record: the stop of another
// process has no event this process could wait on.
bool WaitStopped(SC_HANDLE service, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
      return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HRESULT InstallService(const ServiceProgramSpec& spec) {
  std::u16string path;
  if (!Utf8ToUtf16(ExecutablePath(), &path) || path.empty())
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  std::u16string command = u"\"" + path + u"\"";
  std::u16string deps;
  for (const auto& d : spec.dependencies) deps += d + u'\0';
  deps += u'\0';
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  ScHandle service(CreateServiceW(
      manager.get(), spec.service_name.c_str(),
      spec.display_name.empty() ? spec.service_name.c_str() : spec.display_name.c_str(),
      SERVICE_ALL_ACCESS, spec.service_type, spec.start_type, SERVICE_ERROR_NORMAL, command.c_str(),
      nullptr, nullptr, spec.dependencies.empty() ? nullptr : deps.c_str(), nullptr, nullptr));
  if (service.get() == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  if (!spec.description.empty()) {
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + spec.service_name;
    LSTATUS st = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Description", REG_SZ,
                                 spec.description.c_str(),
                                 static_cast<DWORD>((spec.description.size() + 1) * 2));
    if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  }
  return S_OK;
}

}  // namespace

ParsedServiceSwitch ParseServiceSwitch(int argc, const char* const* argv,
                                       const std::vector<std::string>& extra_switches,
                                       bool switch_must_be_last) {
  ParsedServiceSwitch result;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) continue;
    if (switch_must_be_last && i != argc - 1) continue;
    const char* text = arg + 1;
    if (EqualsIgnoreCase(text, "UnregServer")) {
      result.which = ServiceSwitch::kUnregServer;
    } else if (EqualsIgnoreCase(text, "RegServer")) {
      result.which = ServiceSwitch::kRegServer;
    } else if (EqualsIgnoreCase(text, "Service")) {
      result.which = ServiceSwitch::kService;
    } else {
      for (const auto& extra : extra_switches) {
        if (EqualsIgnoreCase(text, extra)) {
          result.which = ServiceSwitch::kOther;
          result.name = extra;
          break;
        }
      }
    }
    if (result.which != ServiceSwitch::kNone) return result;
  }
  return result;
}

int ServiceExitCode(const SERVICE_STATUS& status) {
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
    return static_cast<int>(status.dwServiceSpecificExitCode);
  return static_cast<int>(status.dwWin32ExitCode);
}

bool RemoveInstalledService(const std::u16string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return false;
  ScHandle service(
      OpenServiceW(manager.get(), name.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (!WaitStopped(service.get(), kStopWait)) {
      // A service that does not stop in time is ended so that it can be removed.
      ServiceStatusRecord record;
      if (ReadServiceStatus(name, &record) && record.pid > 0 &&
          IsSameProcessAlive(record.pid, record.start_time))
        ::kill(record.pid, SIGKILL);
      WaitStopped(service.get(), kKillWait);
    }
  }
  if (!DeleteService(service.get())) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  return true;
}

int RunServiceProgram(int argc, char** argv, const ServiceProgramSpec& spec) {
  ParsedServiceSwitch parsed =
      ParseServiceSwitch(argc, argv, spec.extra_switches, spec.switch_must_be_last);
  switch (parsed.which) {
    case ServiceSwitch::kRegServer: {
      if (!RemoveInstalledService(spec.service_name))
        return static_cast<int>(HRESULT_FROM_WIN32(GetLastError()));
      HRESULT hr = spec.register_server ? spec.register_server() : S_OK;
      if (FAILED(hr)) return static_cast<int>(hr);
      if (spec.install_service) hr = InstallService(spec);
      return static_cast<int>(hr);
    }
    case ServiceSwitch::kUnregServer: {
      bool removed = RemoveInstalledService(spec.service_name);
      HRESULT hr = spec.unregister_server ? spec.unregister_server() : S_OK;
      if (SUCCEEDED(hr) && !removed) hr = HRESULT_FROM_WIN32(GetLastError());
      return static_cast<int>(hr);
    }
    case ServiceSwitch::kOther:
      return spec.on_switch ? spec.on_switch(parsed.name) : 0;
    case ServiceSwitch::kService:
      SetForegroundService(spec.service_name);
      break;
    case ServiceSwitch::kNone:
      break;
  }
  if (spec.service_main == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
  std::u16string name = spec.service_name;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), spec.service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT && parsed.which == ServiceSwitch::kNone &&
        spec.run_plain)
      return spec.run_plain(argc, argv);
    return static_cast<int>(error);
  }
  return ServiceExitCode(LastReportedServiceStatus());
}

}  // namespace zyl::platform
