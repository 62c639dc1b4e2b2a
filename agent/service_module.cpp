#include "agent/service_module.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/agent_helpers.h"
#include "agent/outside_components.h"
#include "agent/ostrig_comp.h"
#include "common/brevant_sec_attributes.h"
#include "common/diagnosis_link.h"
#include "common/trace_helper.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/comkit/local_server.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/crash_handler.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_program.h"

namespace zyl::agent {
namespace {

constexpr DWORD kFrameLevel = 32;
constexpr const WCHAR* kServicesKey = u"SOFTWARE\\Halvorn\\ZYL\\Services\\";
constexpr const WCHAR* kSharedToolsKey = u"SOFTWARE\\Halvorn\\Shared Tools";

CServiceModule* g_module = nullptr;

void FrameServiceMain(DWORD argc, LPWSTR* argv) {
  if (g_module != nullptr) g_module->ServiceMain(argc, argv);
}

DWORD FrameHandlerEx(DWORD control, DWORD event_type, LPVOID data, LPVOID context) {
  return static_cast<CServiceModule*>(context)->HandlerEx(control, event_type, data);
}

bool HasValues(HKEY root, const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD values = 0;
  const bool ok = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok && values > 0;
}

DWORD ReadDiscoveryDword(const WCHAR* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kOstrigDiscoveryKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

ULONGLONG FileTimeValue(const FILETIME& time) {
  return static_cast<ULONGLONG>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME SystemClock() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return now;
}

// The viewer's information request: the agent's statistics.
int DiagnosisInfoCallback(const WCHAR*) {
  if (CDiagnosisBase* diagnosis = internal::Diagnosis()) diagnosis->WriteW(COstrigComp::DiagnosisText().c_str());
  return 0;
}

}  // namespace

OstrigSwitch ParseOstrigSwitch(int argc, const char* const* argv) {
  // The command line as one text, as the program received it.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  static const struct {
    const char* name;
    OstrigSwitch which;
  } kSwitches[] = {{"UnregServer", OstrigSwitch::kUnregServer}, {"RegServer", OstrigSwitch::kRegServer},
                   {"Service", OstrigSwitch::kService},         {"Install", OstrigSwitch::kInstall},
                   {"Start", OstrigSwitch::kStart},             {"Debug", OstrigSwitch::kDebug}};
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    const std::string rest = line.substr(i + 1);
    for (const auto& entry : kSwitches)
      if (EqualsNoCase(rest.c_str(), entry.name)) return entry.which;
  }
  return OstrigSwitch::kNone;
}

bool RefuseComStart(const BYTE* stored, DWORD stored_size, const FILETIME& now, double* elapsed) {
  if (elapsed) *elapsed = 0;
  if (stored == nullptr || stored_size != sizeof(SYSTEMTIME)) return false;
  SYSTEMTIME stop{};
  std::memcpy(&stop, stored, sizeof stop);
  FILETIME stopTime{};
  if (!SystemTimeToFileTime(&stop, &stopTime)) return false;
  const double seconds =
      (static_cast<double>(FileTimeValue(now)) - static_cast<double>(FileTimeValue(stopTime))) / 1e7;
  if (elapsed) *elapsed = seconds;
  // A stop in the future means the clock was set back: it says nothing
  // about a loop of stops and COM starts, and refusing every start until
  // that time would keep the agent away for as long as the clock jumped.
  return seconds >= 0.0 && seconds < kComRestartBlockSeconds;
}

bool IsAgentNeeded() {
  const bool installed = HasValues(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + u"Discovery").c_str()) ||
                         HasValues(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + u"QvE").c_str());
  DWORD setup = 0;
  DWORD size = sizeof setup;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSharedToolsKey, u"SetupRunning", RRF_RT_REG_DWORD, nullptr,
                   &setup, &size) != ERROR_SUCCESS)
    setup = 0;
  return installed && setup != 1;
}

std::string TraceFilePath() { return platform::InstanceRoot() + "/log/ostrig.txt"; }

void TraceToFile(const char* format, ...) {
  if (ReadDiscoveryDword(u"FileTrace") == 0) return;
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char line[1024];
  int used = std::snprintf(line, sizeof line, "%02d:%02d:%02d:%03d : ", now.wHour, now.wMinute,
                           now.wSecond, now.wMilliseconds);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
  va_end(args);
  const std::string path = TraceFilePath();
  ::mkdir((platform::InstanceRoot() + "/log").c_str(), 0770);
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}

CServiceModule::CServiceModule(com::LocalServer* server) : clock(&SystemClock), m_server(server) {
  m_status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  m_status.dwCurrentState = SERVICE_STOPPED;
  m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
  g_module = this;
}

CServiceModule::~CServiceModule() {
  if (g_module == this) g_module = nullptr;
}

CServiceModule* CServiceModule::Current() { return g_module; }

void CServiceModule::LogEvent(WORD type, const WCHAR* text) {
  HANDLE source = RegisterEventSourceW(nullptr, kOstrigServiceName);
  if (source == nullptr) return;
  const WCHAR* strings[] = {text};
  ReportEventW(source, type, 1, 257, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

int CServiceModule::Main(int argc, char** argv) {
  // Every trace line of the program goes out under the module name "Ostrig".
  internal::ElsmereConnect(u"Ostrig", &DiagnosisInfoCallback);
  const int result = MainWithDiagnosis(argc, argv);
  internal::ElsmereDisconnect();
  return result;
}

int CServiceModule::MainWithDiagnosis(int argc, char** argv) {
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::WinMain - %ls",
                           std::u16string(78, u'#').c_str());
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  TraceToFile("_tWinMain() ---> %s", line.c_str());
  switch (ParseOstrigSwitch(argc, argv)) {
    case OstrigSwitch::kUnregServer:
      return static_cast<int>(UnregisterServer());
    case OstrigSwitch::kRegServer:
    case OstrigSwitch::kInstall:
      return static_cast<int>(RegisterServer(true, false));
    case OstrigSwitch::kService:
      return static_cast<int>(RegisterServer(true, true));
    case OstrigSwitch::kStart:
      return StartInstalledService() ? 1 : 0;
    case OstrigSwitch::kDebug: {
      // A plain application started by hand runs until it is stopped: the
      // frame holds the module for the whole run, so that the references
      // the agent's own type servers take and give back in the process
      // never end it as a last client would.
      m_runAsService = false;
      m_server->module().Lock();
      Run();
      m_server->module().Unlock();
      return static_cast<int>(m_status.dwWin32ExitCode);
    }
    case OstrigSwitch::kNone:
      break;
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kOstrigAppIdKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return static_cast<int>(status);
  WCHAR service[260] = {};
  DWORD size = sizeof service;
  DWORD type = 0;
  m_runAsService = RegQueryValueExW(key, u"LocalService", nullptr, &type,
                                    reinterpret_cast<BYTE*>(service), &size) == ERROR_SUCCESS;
  RegCloseKey(key);

  platform::CrashHandlerOptions options;
  const std::string dumps = platform::DumpDir();
  bool crashDumps = false;
  if (!dumps.empty()) {
    options.folder = dumps + "/Diagnosis";
    options.keep = 3;
    options.base_name = "Ostrig";
    options.extension = ".dmp";
    options.pid_in_name = false;
    options.folder_mode = 0700;
    options.private_reports = true;
    crashDumps = platform::InstallCrashHandler("Ostrig", options);
  }
  if (m_runAsService) {
    const SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kOstrigServiceName), &FrameServiceMain},
                                          {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) m_runAsService = false;
  }
  if (!m_runAsService) {
    m_holdUntilServed = true;
    Run();
  }
  if (crashDumps) platform::RemoveCrashHandler();
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::WinMain - End, Exit code:%d",
                           static_cast<int>(m_status.dwWin32ExitCode));
  return static_cast<int>(m_status.dwWin32ExitCode);
}

void CServiceModule::ServiceMain(DWORD argc, LPWSTR*) {
  TraceToFile("CServiceModule::ServiceMain() ---->");
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::ServiceMain - Start ArgC:%d", static_cast<int>(argc));
  m_status.dwCurrentState = SERVICE_START_PENDING;
  m_statusHandle = RegisterServiceCtrlHandlerExW(kOstrigServiceName, &FrameHandlerEx, this);
  if (m_statusHandle == nullptr) {
    LogEvent(EVENTLOG_ERROR_TYPE, u"Ostrig - ServiceCtrl Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  m_status.dwWin32ExitCode = 0;
  m_status.dwCheckPoint = 0;
  m_status.dwWaitHint = 0;
  if (argc == 2) {
    BYTE stored[sizeof(SYSTEMTIME)] = {};
    DWORD size = sizeof stored;
    DWORD type = 0;
    HKEY key = nullptr;
    bool found = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOstrigDiscoveryKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      found = RegQueryValueExW(key, u"ServiceStopEvent", nullptr, &type, stored, &size) == ERROR_SUCCESS &&
              size == sizeof stored;
      RegCloseKey(key);
    }
    if (!found) {
      QvDTraceHelper::logDebug(kFrameLevel,
                               u"CServiceModule::ServiceMain - Started via COM automation, recent ServiceStopEvent not found");
    } else {
      double elapsed = 0;
      if (RefuseComStart(stored, size, clock(), &elapsed)) {
        QvDTraceHelper::logWarning(kFrameLevel,
                                   u"CServiceModule::ServiceMain - re-started via COM automation %.2f s after ServiceStopEvent ==> discard startup for next %.2f s",
                                   elapsed, kComRestartBlockSeconds - elapsed);
        ::Sleep(200);
        SetServiceStatus(SERVICE_STOPPED);
        return;
      }
      QvDTraceHelper::logDebug(kFrameLevel,
                               u"CServiceModule::ServiceMain - Started via COM automation, time since last ServiceStopEvent: %.2f s",
                               elapsed);
    }
  }
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kOstrigDiscoveryKey, u"ServiceStopEvent");
  Run();
  SYSTEMTIME now{};
  FILETIME stopTime = clock();
  FileTimeToSystemTime(&stopTime, &now);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kOstrigDiscoveryKey, u"ServiceStopEvent", REG_BINARY, &now, sizeof now);
  SetServiceStatus(SERVICE_STOPPED);
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::ServiceMain - End, ExitCode:%d",
                           static_cast<int>(m_status.dwWin32ExitCode));
  LogEvent(EVENTLOG_WARNING_TYPE, u"Service stopped");
  TraceToFile("CServiceModule::ServiceMain() <----");
}

DWORD CServiceModule::HandlerEx(DWORD control, DWORD event_type, void* data) {
  TraceToFile("CServiceModule::HandlerEx(%lu,%lu,%lx,%lx)", static_cast<unsigned long>(control),
              static_cast<unsigned long>(event_type), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)), 0ul);
  switch (control) {
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      SetSystemShuttingDown(true);
      [[fallthrough]];
    case SERVICE_CONTROL_STOP:
      StopFromHandler(control);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      LogEvent(EVENTLOG_ERROR_TYPE,
               platform::FormatW(u"Unknown service request dwControl(%lu)", static_cast<unsigned long>(control)).c_str());
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void CServiceModule::StopFromHandler(DWORD control) {
  QvDTraceHelper::logDebug(kFrameLevel,
                           u"CServiceModule::HandlerEx - SERVICE_CONTROL_STOP or SERVICE_CONTROL_SHUTDOWN or SERVICE_CONTROL_PRESHUTDOWN (ControlID:%d)",
                           static_cast<int>(control));
  TraceToFile("Vor CServiceModule::HandlerEx(SERVICE_CONTROL_STOP or SERVICE_CONTROL_SHUTDOWN or SERVICE_CONTROL_PRESHUTDOWN)!");
  SetServiceStatus(SERVICE_STOP_PENDING);
  // The links come up again off the handler's thread, then the loop ends.
  std::thread([this] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (COstrigComp* agent = COstrigComp::Get()) {
      agent->ReEnableNetwork();
      agent->Release();
    }
    CoUninitialize();
    m_quit.store(true);
    const DWORD main = m_mainThread.load();
    if (main != 0) PostThreadMessageW(main, WM_QUIT, 0, 0);
  }).detach();
}

void CServiceModule::SetServiceStatus(DWORD state) {
  const DWORD old = m_status.dwCurrentState;
  m_status.dwCurrentState = state;
  const BOOL ok = m_statusHandle != nullptr && ::SetServiceStatus(m_statusHandle, &m_status);
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::SetServiceStatus - from %d => %d, bResult:%ls ",
                           static_cast<int>(old), static_cast<int>(state), ok ? u"Success" : u"Failed");
}

void CServiceModule::Unlock() {
  if (!m_runAsService) {
    m_quit.store(true);
    const DWORD main = m_mainThread.load();
    if (main != 0) PostThreadMessageW(main, WM_QUIT, 0, 0);
  }
}

void CServiceModule::ReleaseStartHold() {
  if (m_startHold.exchange(false)) m_server->module().Unlock();
}

void CServiceModule::Run() {
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  m_mainThread.store(GetCurrentThreadId());
  CBrevantSecAttributes attributes;
  HANDLE running = CreateEventW(attributes, TRUE, FALSE, kOstrigRunningEvent);
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  m_server->module().SetLastUnlockHandler([] {
    if (CServiceModule* frame = CServiceModule::Current()) frame->Unlock();
  });
  if (m_holdUntilServed) {
    m_startHold.store(true);
    m_server->module().Lock();
    platform::SetClientServedListener([this] { ReleaseStartHold(); });
  }
  m_server->RegisterClassObjects(CLSCTX_LOCAL_SERVER);
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::Run - Start (run as service:%d)", m_runAsService ? 1 : 0);
  if (m_runAsService && !m_quit.load()) SetServiceStatus(SERVICE_RUNNING);
  const DWORD debugDelay = ReadDiscoveryDword(u"EnableDebug");
  if (debugDelay != 0) {
    QvDTraceHelper::logDebug(kFrameLevel,
                             u"Ostrig::Run - DebugBreak/Startdelay option detected - %d ms time to attach a debugger",
                             static_cast<int>(debugDelay));
    ::Sleep(debugDelay);
  }
  TraceToFile("CServiceModule::Run()");
  SyncShellExtensionRegistration();
  if (!IsAgentNeeded()) {
    ::Sleep(1000);
    QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::Run - Ostrig not needed => stop %ls",
                             m_runAsService ? u"service" : u"application");
    if (m_runAsService) SetServiceStatus(SERVICE_STOPPED);
  } else {
    // The discovery's sockets need the socket library for the program's
    // whole run.
    WSADATA sockets{};
    const bool socketsStarted = WSAStartup(MAKEWORD(2, 2), &sockets) == 0;
    COstrigComp* agent = COstrigComp::Instance(&m_server->module());
    if (agent == nullptr)
      QvDTraceHelper::logError(kFrameLevel, u"CServiceModule::Run - CoCreateInstance OstrigComp failed: hr:0x%X",
                               static_cast<unsigned>(E_OUTOFMEMORY));
    if (agent != nullptr) {
      agent->ReEnableNetwork();
      agent->Start();
      SetEvent(running);
      if (!m_quit.load()) {
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
          if (!agent->DispatchMainMessage(msg)) DispatchMessageW(&msg);
        }
      }
      TraceToFile("Vor cleanUpDiscover");
      agent->Stop();
      ResetEvent(running);
    }
    if (socketsStarted) WSACleanup();
  }
  m_server->RevokeClassObjects();
  if (m_holdUntilServed) {
    platform::SetClientServedListener(nullptr);
    ReleaseStartHold();
  }
  COstrigComp::DestroySingleton();
  if (m_runAsService) SetServiceStatus(SERVICE_STOPPED);
  if (running) CloseHandle(running);
  QvDTraceHelper::logDebug(kFrameLevel, u"CServiceModule::Run - End");
  m_mainThread.store(0);
  if (SUCCEEDED(init)) CoUninitialize();
}

bool CServiceModule::IsInstalled() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, kOstrigServiceName, SERVICE_QUERY_CONFIG);
  const bool installed = service != nullptr;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  TraceToFile("CServiceModule::IsInstalled(%d)", installed ? 1 : 0);
  return installed;
}

bool CServiceModule::Install() {
  const std::u16string path = u"\"" + platform::Utf8ToUtf16Lossy(platform::ExecutablePath()) + u"\"";
  if (path.size() >= 260) return false;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    TraceToFile("CServiceModule::Install(%s) OpenSCManager() failed!", "Ostrig");
    return false;
  }
  SC_HANDLE service = CreateServiceW(manager, kOstrigServiceName, kOstrigServiceName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) {
    TraceToFile("CServiceModule::Install(%s) CreateService() failed!", "Ostrig");
    CloseServiceHandle(manager);
    return false;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  TraceToFile("CServiceModule::Install(%s) OK! <---", "Ostrig");
  return true;
}

bool CServiceModule::Uninstall() {
  if (!IsInstalled()) return true;
  return platform::RemoveInstalledService(kOstrigServiceName);
}

bool CServiceModule::StartInstalledService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, kOstrigServiceName, SERVICE_ALL_ACCESS);
  bool started = service != nullptr && StartServiceW(service, 0, nullptr);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return started;
}

HRESULT CServiceModule::RegisterServer(bool, bool as_service) {
  TraceToFile("CServiceModule::RegisterServer(bRegTypeLib(%d), bService(%d)) --->", 1, as_service ? 1 : 0);
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return init;
  Uninstall();
  HRESULT hr = m_server->RegisterServer();
  if (SUCCEEDED(hr)) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, kOstrigAppIdKey, 0, nullptr, 0, KEY_WRITE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
      hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    } else {
      RegDeleteValueW(key, u"LocalService");
      if (as_service) {
        RegSetValueExW(key, u"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(kOstrigServiceName),
                       static_cast<DWORD>((wcslen(kOstrigServiceName) + 1) * sizeof(WCHAR)));
        static const WCHAR kParameters[] = u"-Service";
        RegSetValueExW(key, u"ServiceParameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(kParameters),
                       sizeof kParameters);
        for (int round = 0; round < 3 && !IsInstalled(); ++round) {
          Install();
          if (!IsInstalled()) ::Sleep(1000);
        }
      }
      RegCloseKey(key);
    }
  }
  WriteRegistrationDefaults();
  EnableFirewallAccess();
  TraceToFile("CServiceModule::RegisterServer(bRegTypeLib(%d), bService(%d)) <---", 1, as_service ? 1 : 0);
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  TraceToFile("CServiceModule::UnregisterServer() --->");
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(init)) {
    Uninstall();
    m_server->UnregisterServer();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kOstrigAppIdKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, u"LocalService");
      RegDeleteValueW(key, u"ServiceParameters");
      RegCloseKey(key);
    }
    CoUninitialize();
  }
  TraceToFile("CServiceModule::UnregisterServer() <---");
  return init;
}

}  // namespace zyl::agent
