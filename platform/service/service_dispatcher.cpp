#include "platform/service/service_dispatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/instance/instance.h"
#include "platform/kernel/named_object.h"
#include "platform/registry/registry_api.h"
#include "platform/service/service_manager_notify.h"
#include "platform/service/service_status_store.h"

namespace zyl::platform {
namespace {

// Code written to the pipe to wake the dispatcher without a control.
constexpr std::int32_t kWake = 0;
constexpr auto kServiceMainGrace = std::chrono::seconds(30);
// Names looked at per scope of named objects when a service starts.
constexpr size_t kStartSweepNames = 16384;
// How often the dispatcher looks whether the service's instance is gone.
constexpr int kInstanceLookMs = 250;

struct ServiceState {
  std::u16string name;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  bool registered = false;
  bool stopped_reported = false;
  bool main_returned = false;
  SERVICE_STATUS status{};
  std::uint64_t start_time = 0;
};

std::mutex g_mutex;
ServiceState g_service;  // guarded by g_mutex
bool g_dispatching = false;
std::condition_variable g_main_done;
std::u16string g_foreground_name;  // guarded by g_mutex
std::atomic<int> g_pipe_write{-1};

SERVICE_STATUS_HANDLE ServiceHandle() {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_service);
}

void WritePipe(std::int32_t code) {
  int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, &code, sizeof code);
  (void)ignored;
}

// What SIGTERM writes to the pipe: a stop, or a shutdown when the system
// manager is stopping the system (decided on the dispatcher's thread).
constexpr std::int32_t kTerminate = 0x10000;

bool IsDeliverableControl(std::int32_t code) {
  return (code >= 1 && code <= 16) || (code >= 128 && code <= 255);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  std::int32_t code = -1;
  if (sig == SIGTERM) {
    WritePipe(kTerminate);
    errno = saved;
    return;
  }
  if (sig == SIGINT) {
    code = SERVICE_CONTROL_STOP;
  } else if (info != nullptr && info->si_code == SI_QUEUE) {
    code = info->si_value.sival_int;
  }
  if (IsDeliverableControl(code)) WritePipe(code);
  errno = saved;
}

// True when this process was started by StartService as `*name`.
bool StartedByServiceControl(std::u16string* name) {
  const char* env_name = std::getenv(kServiceNameEnv);
  const char* env_pid = std::getenv(kServicePidEnv);
  if (env_name == nullptr || env_pid == nullptr) return false;
  char* end = nullptr;
  long pid = std::strtol(env_pid, &end, 10);
  if (end == env_pid || *end != '\0' || pid != static_cast<long>(::getpid())) return false;
  std::u16string wide;
  if (!Utf8ToUtf16(env_name, &wide) || !IsValidServiceName(wide)) return false;
  *name = wide;
  return true;
}

void Deliver(DWORD control) {
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handler_ex;
  void* context;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler = g_service.handler;
    handler_ex = g_service.handler_ex;
    context = g_service.context;
  }
  if (handler_ex != nullptr) {
    handler_ex(control, 0, nullptr, context);
  } else if (handler != nullptr) {
    handler(control);
  }
}

// SIGTERM: while the system manager stops the system, a service that
// accepts them gets the pre-shutdown (else the shutdown) control instead of
// the stop, as a Windows service does at a shutdown.
DWORD TerminateControl() {
  const DWORD accepted = LastReportedServiceStatus().dwControlsAccepted;
  if ((accepted & (SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN)) == 0 || !SystemManagerStopping())
    return SERVICE_CONTROL_STOP;
  return (accepted & SERVICE_ACCEPT_PRESHUTDOWN) != 0 ? SERVICE_CONTROL_PRESHUTDOWN : SERVICE_CONTROL_SHUTDOWN;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SetForegroundService(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_foreground_name = name;
}

SERVICE_STATUS LastReportedServiceStatus() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_service.registered ? g_service.status : SERVICE_STATUS{};
}

int ServiceControlSignal() { return SIGRTMIN + 2; }

std::string EncodeServiceArgs(const std::u16string* args, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    std::string utf8 = Utf16ToUtf8Lossy(args[i]);
    for (unsigned char c : utf8) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool DecodeServiceArgs(const char* text, std::vector<std::u16string>* args) {
  args->clear();
  if (text == nullptr || *text == '\0') return true;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      std::u16string wide;
      if (!Utf8ToUtf16(current, &wide)) return false;
      args->push_back(std::move(wide));
      current.clear();
      if (*p == '\0') return true;
      continue;
    }
    int high = HexValue(p[0]);
    int low = p[1] == '\0' ? -1 : HexValue(p[1]);
    if (high < 0 || low < 0) return false;
    current += static_cast<char>(high * 16 + low);
    ++p;
  }
}

}  // namespace zyl::platform

using namespace zyl::platform;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* service_table) {
  if (service_table == nullptr || service_table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string name;
  bool foreground = false;
  bool started_by_control = StartedByServiceControl(&name);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_dispatching) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    if (!started_by_control && !g_foreground_name.empty()) {
      name = g_foreground_name;
      foreground = true;
    }
  }
  if (!started_by_control && !foreground) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  if (foreground) {
    // A second foreground copy must not take over the records of a running one.
    ServiceStatusRecord current = EffectiveServiceStatus(name, SERVICE_WIN32_OWN_PROCESS);
    if (IsServiceActive(current) && current.pid != ::getpid()) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
  }

  // Object files left behind by killed processes of the instance go before
  // the service makes its own (bounded: a few thousand names per scope).
  ReclaimUnheldObjects(kStartSweepNames);

  // The entry to run: the one named like the service, else the first.
  const SERVICE_TABLE_ENTRYW* entry = &service_table[0];
  for (const SERVICE_TABLE_ENTRYW* e = service_table; e->lpServiceProc != nullptr; ++e) {
    if (e->lpServiceName != nullptr && _wcsicmp(e->lpServiceName, name.c_str()) == 0) {
      entry = e;
      break;
    }
  }

  std::vector<std::u16string> extra;
  if (started_by_control && !DecodeServiceArgs(std::getenv(kServiceArgsEnv), &extra)) extra.clear();
  // Owned jointly with the ServiceMain thread, which may outlive this frame.
  struct MainArgs {
    std::vector<std::u16string> text;
    std::vector<LPWSTR> argv;
  };
  auto args = std::make_shared<MainArgs>();
  args->text.push_back(name);
  args->text.insert(args->text.end(), extra.begin(), extra.end());
  for (auto& a : args->text) args->argv.push_back(a.data());
  args->argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::uint64_t start_time = 0;
  ProcessStartTime(::getpid(), &start_time);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dispatching = true;
    g_service = ServiceState{};
    g_service.name = name;
    g_service.start_time = start_time;
    g_service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_service.status.dwCurrentState = SERVICE_START_PENDING;
  }
  g_pipe_write.store(fds[1]);

  struct sigaction action {};
  action.sa_sigaction = &OnSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old_term {
  }, old_int{}, old_control{};
  ::sigaction(SIGTERM, &action, &old_term);
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(ServiceControlSignal(), &action, &old_control);

  LPSERVICE_MAIN_FUNCTIONW service_main = entry->lpServiceProc;
  std::thread main_thread([service_main, args] {
    service_main(static_cast<DWORD>(args->text.size()), args->argv.data());
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_service.main_returned = true;
    }
    g_main_done.notify_all();
    WritePipe(kWake);
  });

  // A service whose instance has been removed stops, as if told to: it
  // could serve nobody, and would otherwise run on without its files.
  InstanceRootIdentity instance;
  bool instance_watched = instance.Take();
  std::deque<DWORD> pending;
  for (;;) {
    bool leave = false;
    bool registered = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      registered = g_service.registered;
      leave = (g_service.stopped_reported) || (g_service.main_returned && !g_service.registered);
    }
    if (registered) {
      while (!pending.empty()) {
        DWORD control = pending.front();
        pending.pop_front();
        Deliver(control);
      }
    }
    if (leave) break;
    pollfd pfd{fds[0], POLLIN, 0};
    // Every state change that ends the loop writes to the pipe; the time-out
    // is only for the look at the instance.
    int r = ::poll(&pfd, 1, instance_watched ? kInstanceLookMs : -1);
    if (r < 0 && errno != EINTR) break;
    if (r == 0 && instance_watched && instance.Gone()) {
      instance_watched = false;
      std::fprintf(stderr, "service %s stops: the directory of its instance %s is gone\n",
                   Utf16ToUtf8Lossy(name).c_str(), instance.root().c_str());
      pending.push_back(SERVICE_CONTROL_STOP);
    }
    if (r <= 0) continue;
    std::int32_t codes[64];
    ssize_t n = ::read(fds[0], codes, sizeof codes);
    for (ssize_t i = 0; i + static_cast<ssize_t>(sizeof(std::int32_t)) <= n;
         i += sizeof(std::int32_t)) {
      std::int32_t code = codes[i / sizeof(std::int32_t)];
      if (code == kTerminate) code = static_cast<std::int32_t>(TerminateControl());
      if (code == kWake || !IsDeliverableControl(code)) continue;
      // Repeated stops while one waits add nothing.
      if (code == static_cast<std::int32_t>(SERVICE_CONTROL_STOP) && !pending.empty() &&
          pending.back() == SERVICE_CONTROL_STOP)
        continue;
      pending.push_back(static_cast<DWORD>(code));
    }
  }

  bool joined = false;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    joined = g_main_done.wait_for(lock, kServiceMainGrace, [] { return g_service.main_returned; });
  }
  if (joined) {
    main_thread.join();
  } else {
    // ServiceMain still runs after reporting stopped: leave it behind.
    main_thread.detach();
  }

  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(ServiceControlSignal(), &old_control, nullptr);
  g_pipe_write.store(-1);
  ::close(fds[1]);
  ::close(fds[0]);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dispatching = false;
    g_foreground_name.clear();
  }
  return TRUE;
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* service_table) {
  if (service_table == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The A form runs an A ServiceMain: keep the converted table and forward
  // through a trampoline that converts the arguments back.
  static LPSERVICE_MAIN_FUNCTIONA a_main = nullptr;
  std::vector<std::u16string> names;
  size_t count = 0;
  while (service_table[count].lpServiceProc != nullptr) ++count;
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (size_t i = 0; i < count; ++i) {
    std::u16string wide;
    if (service_table[i].lpServiceName != nullptr &&
        !Utf8ToUtf16(service_table[i].lpServiceName, &wide)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
    names.push_back(std::move(wide));
  }
  a_main = service_table[0].lpServiceProc;
  SERVICE_TABLE_ENTRYW table[2] = {{names[0].data(),
                                    [](DWORD argc, LPWSTR* argv) {
                                      std::vector<std::string> texts;
                                      for (DWORD i = 0; i < argc; ++i)
                                        texts.push_back(Utf16ToUtf8Lossy(argv[i]));
                                      std::vector<LPSTR> pointers;
                                      for (auto& t : texts) pointers.push_back(t.data());
                                      pointers.push_back(nullptr);
                                      a_main(argc, pointers.data());
                                    }},
                                   {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table);
}

namespace {

// Installs the service's control handler, plain or extended (one of them).
SERVICE_STATUS_HANDLE RegisterHandler(LPCWSTR service_name, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handler_ex, LPVOID context) {
  if ((handler == nullptr && handler_ex == nullptr) || service_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_dispatching) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    // An own-process service has one entry: the name is not checked.
    g_service.handler = handler;
    g_service.handler_ex = handler_ex;
    g_service.context = context;
    g_service.registered = true;
  }
  WritePipe(kWake);
  return ServiceHandle();
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  return RegisterHandler(service_name, nullptr, handler, context);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR service_name,
                                                  LPHANDLER_FUNCTION handler) {
  return RegisterHandler(service_name, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR service_name, LPHANDLER_FUNCTION handler) {
  std::u16string wide;
  if (service_name != nullptr && !Utf8ToUtf16(service_name, &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  return RegisterServiceCtrlHandlerW(service_name == nullptr ? nullptr : wide.c_str(), handler);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  std::u16string wide;
  if (service_name != nullptr && !Utf8ToUtf16(service_name, &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  return RegisterServiceCtrlHandlerExW(service_name == nullptr ? nullptr : wide.c_str(), handler,
                                       context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  ServiceStatusRecord record;
  std::u16string name;
  DWORD previous_state = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (status_handle != ServiceHandle() || !g_dispatching || !g_service.registered) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    previous_state = g_service.status.dwCurrentState;
    g_service.status = *status;
    name = g_service.name;
    record.status = *status;
    record.pid = ::getpid();
    record.start_time = g_service.start_time;
  }
  // The record is written outside the lock; reports of one service come
  // from its own threads in order, as on Windows.
  bool written = WriteServiceStatus(name, record);
  DWORD error = written ? ERROR_SUCCESS : GetLastError();
  // The system's service manager learns the same moments (readiness, stop).
  if (status->dwCurrentState != previous_state) NotifyServiceManager(status->dwCurrentState);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    // A service marked for deletion goes away with its last stop.
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
    DWORD flag = 0, size = sizeof flag;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"DeleteFlag", RRF_RT_REG_DWORD, nullptr,
                     &flag, &size) == ERROR_SUCCESS &&
        flag != 0) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
      RemoveServiceStatus(name);
    }
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_service.stopped_reported = true;
    }
    WritePipe(kWake);
  }
  if (!written) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
