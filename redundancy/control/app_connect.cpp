#include "redundancy/control/app_connect.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/global_interface_table.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/state_broadcast.h"
#include "redundancy/control/tandrel_access.h"
#include "redundancy/control/tandrel_module.h"

namespace zyl::redundancy {
namespace {

constexpr DWORD kAppAlarm = 1012240;
constexpr DWORD kReadyWaitMs = 30000;
constexpr DWORD kErrorLevel = 0xFFFFFFFF;
inline constexpr zyl::com::TypeLibrary kTandrelTypeLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};


std::string Narrow(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

bool SameNoCase(const std::u16string& a, const char16_t* b) {
  const std::u16string other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = other[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

LARGE_INTEGER Due(DWORD ms) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  return due;
}

TandrelSettings ModuleSettings() {
  CServiceModule* module = CServiceModule::Current();
  return module != nullptr ? module->Settings() : TandrelSettings{};
}

}  // namespace

const char* PendingCallName(DWORD kind) {
  switch (kind) {
    case kC2StateNotification:
      return "C2_STATENOTIFICATION";
    case kC3QuerySetState:
      return "C3_QUERYSETSTATE";
    case kC3PrepareState:
      return "C3_PREPARESTATE";
    case kC3SetState:
      return "C3_SETSTATE";
    case kC2HealthCheck:
      return "C2_HEALTHCHECK";
    case kC3HealthCheck:
      return "C3_HEALTHCHECK";
    default:
      return "NONE";
  }
}

bool HealthCheckDisabled() {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRedundancyPolicyKey, u"DisableHealthcheck", RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS)
    return false;
  return value == 1;
}

CRedundancyConnect& Applications() {
  static CRedundancyConnect* applications = new CRedundancyConnect();  // lives with the process
  return *applications;
}

std::atomic<LONG>& EventSinkCount() {
  static std::atomic<LONG> count{0};
  return count;
}

// ---- CFire ----

CFire::CFire(CRedundancyConnect* owner, DWORD flags, const std::u16string& name)
    : owner_(owner), flags_(flags), name_(name) {}

HRESULT CFire::Create(CRedundancyConnect* owner, ITandrel2* sink2, ITandrel3* sink3, DWORD flags,
                      const std::u16string& name, std::shared_ptr<CFire>* out) {
  std::shared_ptr<CFire> fire(new CFire(owner, flags, name));
  fire->ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fire->stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fire->health_timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (fire->health_timer_ == nullptr)
    ModuleTraceF(kErrorLevel, "CFire::CommonInit - FAILED to create healthcheck timer, appName:%s",
           fire->NameText().c_str());
  fire->supervision_timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (fire->supervision_timer_ == nullptr)
    ModuleTraceF(kErrorLevel, "CFire::CommonInit - FAILED to create supervision timer, appName:%s",
           fire->NameText().c_str());
  IGlobalInterfaceTable* git = zyl::platform::com::GlobalInterfaceTable();
  if (git == nullptr || fire->ready_ == nullptr || fire->stop_ == nullptr) {
    ModuleTraceF(kErrorLevel, "CFire::CommonInit - FAILED: invalid g_pGIT pointer");
    return E_HANDLE;
  }
  HRESULT hr = sink2 != nullptr
                   ? git->RegisterInterfaceInGlobal(sink2, IID_ITandrel2, &fire->sink2_cookie_)
                   : git->RegisterInterfaceInGlobal(sink3, IID_ITandrel3, &fire->sink3_cookie_);
  if (FAILED(hr)) {
    ModuleTraceF(kErrorLevel, sink2 != nullptr ? "CFire(2)::c'tor - FAILED to get I2 via GIT"
                                         : "CFire(3)::c'tor - FAILED to get I3 via GIT");
    return hr;
  }
  *out = std::move(fire);
  return S_OK;
}

CFire::~CFire() {
  Shutdown();
  if (IGlobalInterfaceTable* git = zyl::platform::com::GlobalInterfaceTable()) {
    if (sink2_cookie_ != 0) git->RevokeInterfaceFromGlobal(sink2_cookie_);
    if (sink3_cookie_ != 0) git->RevokeInterfaceFromGlobal(sink3_cookie_);
  }
  for (HANDLE h : {notify_thread_, watchdog_thread_, ready_, stop_, supervision_timer_, health_timer_})
    if (h != nullptr) CloseHandle(h);
}

std::string CFire::NameText() const { return Narrow(name_); }

DWORD CFire::NotifyMain(LPVOID handover) {
  std::unique_ptr<std::shared_ptr<CFire>> self(static_cast<std::shared_ptr<CFire>*>(handover));
  (*self)->NotifyThread();
  return 0;
}

DWORD CFire::WatchdogMain(LPVOID handover) {
  std::unique_ptr<std::shared_ptr<CFire>> self(static_cast<std::shared_ptr<CFire>*>(handover));
  (*self)->WatchdogThread();
  return 0;
}

HRESULT CFire::Start(DWORD period_ms, DWORD suspend_limit) {
  period_ms_ = period_ms;
  suspend_limit_ = suspend_limit;
  auto* watchdog_ref = new std::shared_ptr<CFire>(shared_from_this());
  watchdog_thread_ = CreateThread(nullptr, 0, &CFire::WatchdogMain, watchdog_ref, CREATE_SUSPENDED,
                                  &watchdog_id_);
  if (watchdog_thread_ == nullptr) {
    delete watchdog_ref;
    CServiceModule* module = CServiceModule::Current();
    if (module) module->LogEvent(LogType::kError, u"CFire::c'tor - FAILED to create WatchDogThread");
    return E_HANDLE;
  }
  auto* notify_ref = new std::shared_ptr<CFire>(shared_from_this());
  DWORD notify_id = 0;
  notify_thread_ = CreateThread(nullptr, 0, &CFire::NotifyMain, notify_ref, CREATE_SUSPENDED, &notify_id);
  if (notify_thread_ == nullptr) {
    delete notify_ref;
    CServiceModule* module = CServiceModule::Current();
    if (module) module->LogEvent(LogType::kError, u"CFire::c'tor - FAILED to create NotifyThread");
    // The watchdog ends at once on the stop event.
    SetEvent(stop_);
    ResumeThread(watchdog_thread_);
    return E_HANDLE;
  }
  cookie_.store(notify_id);
  ResumeThread(notify_thread_);
  // The notify thread sets the event once its queue exists (or it failed);
  // a thread that never runs must not hold the connect.
  if (WaitForSingleObject(ready_, kReadyWaitMs) != WAIT_OBJECT_0) {
    SetEvent(stop_);
    ResumeThread(watchdog_thread_);
    return E_HANDLE;
  }
  ResumeThread(watchdog_thread_);
  return S_OK;
}

void CFire::SetDisconnecting() {
  std::lock_guard<std::mutex> hold(lock_);
  disconnecting_ = true;
}

void CFire::PostFire(int state, LPARAM method) {
  const DWORD thread = cookie_.load();
  if (thread != 0) PostThreadMessageW(thread, WM_FIRE, static_cast<WPARAM>(state), method);
}

bool CFire::TrySuspend(bool suspend) {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  suspended_ = suspend;
  if (!suspend) suspended_cycles_ = 0;
  return true;
}

void CFire::Arm(DWORD kind) {
  pending_ = kind;
  if ((flags_ & RC_DONTCARE) == 0 && supervision_timer_ != nullptr) {
    LARGE_INTEGER due = Due(ModuleSettings().HealthCheckTimeout);
    SetWaitableTimer(supervision_timer_, &due, 0, nullptr, nullptr, FALSE);
  }
}

void CFire::Disarm() {
  if (supervision_timer_ != nullptr) CancelWaitableTimer(supervision_timer_);
  pending_ = kNoCall;
}

HRESULT CFire::CallOnce(DWORD kind, int state, VARIANT* reserved) {
  const ::TandrelEnum value = static_cast<::TandrelEnum>(state);
  switch (kind) {
    case kC2StateNotification:
      return sink2_ != nullptr ? sink2_->StateNotification(value) : E_POINTER;
    case kC2HealthCheck:
      return sink2_ != nullptr ? sink2_->HealthCheck(reserved) : E_POINTER;
    case kC3QuerySetState:
      return sink3_ != nullptr ? sink3_->QuerySetState(value) : E_POINTER;
    case kC3PrepareState:
      return sink3_ != nullptr ? sink3_->PrepareState(value) : E_POINTER;
    case kC3SetState:
      return sink3_ != nullptr ? sink3_->SetState(value) : E_POINTER;
    case kC3HealthCheck:
      return sink3_ != nullptr ? sink3_->HealthCheck(reserved) : E_POINTER;
    default:
      return E_INVALIDARG;
  }
}

HRESULT CFire::ControlledCall(DWORD kind, int state, VARIANT* reserved) {
  const DWORD limit = std::max<DWORD>(ModuleSettings().RetryCount, 1);
  const char* prefix = is3() ? "CFire::ControlledCall(3) - " : "CFire::ControlledCall(2) - ";
  HRESULT hr = S_OK;
  DWORD tries = 0;
  for (;;) {
    hr = CallOnce(kind, state, reserved);
    ++tries;
    const bool busy =
        hr == RPC_E_SERVERCALL_RETRYLATER || hr == RPC_E_CALL_REJECTED || hr == E_OUTOFMEMORY;
    if (!busy || tries >= limit) break;
    Sleep(50);
  }
  if (hr != S_OK) {
    ModuleTraceF(kErrorLevel, "%s%s FAILED after %u retries, hr = %X, appName:%s (flags:%X)", prefix,
           PendingCallName(kind), static_cast<unsigned>(tries - 1), static_cast<unsigned>(hr),
           NameText().c_str(), static_cast<unsigned>(flags_));
  } else if (tries > 2) {
    ModuleTraceF(1, "%s%s succeeded after %u retries, appName:%s (flags:%X)", prefix, PendingCallName(kind),
           static_cast<unsigned>(tries - 1), NameText().c_str(), static_cast<unsigned>(flags_));
  }
  return hr;
}

void CFire::NotifyThread() {
  const DWORD cookie = cookie_.load();
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    ModuleTraceF(kErrorLevel, "CFire::NotifyThread - CoInitializeEx FAILED, hr = %X (cookie:%X)",
           static_cast<unsigned>(init), static_cast<unsigned>(cookie));
    SetEvent(ready_);
    return;
  }
  IGlobalInterfaceTable* git = zyl::platform::com::GlobalInterfaceTable();
  HRESULT got = sink2_cookie_ != 0
                    ? git->GetInterfaceFromGlobal(sink2_cookie_, IID_ITandrel2, reinterpret_cast<void**>(&sink2_))
                    : git->GetInterfaceFromGlobal(sink3_cookie_, IID_ITandrel3, reinterpret_cast<void**>(&sink3_));
  if (FAILED(got))
    ModuleTraceF(kErrorLevel, "CFire::NotifyThread - FAILED to get the sink via GIT, hr = %X (cookie:%X)",
           static_cast<unsigned>(got), static_cast<unsigned>(cookie));
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(ready_);
  if (period_ms_ != 0 && health_timer_ != nullptr) {
    LARGE_INTEGER due = Due(period_ms_);
    SetWaitableTimer(health_timer_, &due, static_cast<LONG>(period_ms_), nullptr, nullptr, FALSE);
  }
  ModuleTraceF(1, "CFire::NotifyThread - starting... (cookie:%X)", static_cast<unsigned>(cookie));
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_FIRE) {
      DWORD kind = kNoCall;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (Closing()) continue;
        if (is3()) {
          if (msg.lParam < kC3QuerySetState || msg.lParam > kC3SetState) {
            ModuleTraceF(kErrorLevel, "CFire::NotifyThread - WM_FIRE unknown notification, cookie %X",
                   static_cast<unsigned>(cookie));
            continue;
          }
          kind = static_cast<DWORD>(msg.lParam);
        } else {
          kind = kC2StateNotification;
        }
        Arm(kind);
      }
      HRESULT hr = ControlledCall(kind, static_cast<int>(msg.wParam), nullptr);
      {
        std::lock_guard<std::mutex> hold(lock_);
        Disarm();
      }
      if (hr != S_OK && !HealthCheckDisabled()) {
        ModuleTraceF(kErrorLevel,
               "CFire::NotifyThread - WM_FIRE controlledCall (%d) FAILED, hr = %X -> terminating "
               "cookie %X",
               static_cast<int>(kind), static_cast<unsigned>(hr), static_cast<unsigned>(cookie));
        Failover(u"Application Health Check");
      }
    } else if (msg.message == WM_HEALTHCHECK) {
      if (period_ms_ == 0) continue;
      CServiceModule* module = CServiceModule::Current();
      HANDLE stop_checks = module != nullptr ? module->StopHealthCheckEvent() : nullptr;
      const bool stopped = stop_checks != nullptr && WaitForSingleObject(stop_checks, 0) == WAIT_OBJECT_0;
      DWORD kind = kNoCall;
      bool excess = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (Closing()) continue;
        if (suspended_ || stopped) {
          // The application may stay suspended for `suspend_limit_` cycles;
          // the next one fails over.
          if (++suspended_cycles_ > suspend_limit_) excess = true;
        } else {
          kind = is3() ? kC3HealthCheck : kC2HealthCheck;
          Arm(kind);
        }
      }
      if (kind == kNoCall) {
        if (excess) {
          ModuleTraceF(kErrorLevel,
                 "CFire::NotifyThread - max suspend HealthCheck cycles reached (%d), terminating "
                 "cookie %X!!",
                 static_cast<int>(suspend_limit_), static_cast<unsigned>(cookie));
          Failover(u"Application Health Check : suspend excess");
        }
        continue;
      }
      VARIANT reserved;
      VariantInit(&reserved);
      HRESULT hr = ControlledCall(kind, 0, &reserved);
      const bool disabled = HealthCheckDisabled();
      if (hr != S_OK && !disabled && (flags_ & RC_DONTCARE) == 0 && module != nullptr) {
        if (reserved.vt == VT_BSTR && reserved.bstrVal != nullptr && !module->StandaloneByConfig()) {
          module->RaiseAlarm(kAppAlarm, std::vector<std::u16string>{
                                            std::u16string(reserved.bstrVal, SysStringLen(reserved.bstrVal)),
                                            name_});
        }
        if (HANDLE failed = module->HealthCheckEvent()) SetEvent(failed);
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        Disarm();
      }
      VariantClear(&reserved);
      if (hr != S_OK && !disabled) {
        ModuleTraceF(kErrorLevel, "CFire::NotifyThread - WM_HEALTHCHECK FAILED hr = %X, terminating cookie %X",
               static_cast<unsigned>(hr), static_cast<unsigned>(cookie));
        Failover(u"Application Health Check");
      }
    }
  }
  if (sink2_ != nullptr) sink2_->Release();
  if (sink3_ != nullptr) sink3_->Release();
  sink2_ = nullptr;
  sink3_ = nullptr;
  ModuleTraceF(1, "CFire::NotifyThread - done, cookie %X", static_cast<unsigned>(cookie));
  CoUninitialize();
}

void CFire::WatchdogThread() {
  const DWORD cookie = cookie_.load();
  ModuleTraceF(1, "CFire::WatchdogThread - starting... (cookie:%X)", static_cast<unsigned>(cookie));
  HANDLE waits[3] = {stop_, supervision_timer_, health_timer_};
  const DWORD count = supervision_timer_ != nullptr && health_timer_ != nullptr ? 3 : 1;
  for (;;) {
    const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      CServiceModule* module = CServiceModule::Current();
      if (module == nullptr || !module->RunningEventSet()) continue;
      DWORD pending = kNoCall;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (Closing()) continue;
        pending = pending_;
      }
      ModuleTraceF(kErrorLevel, "CFire::WatchdogThread - Supervise alert: appName:%s, (cookie:%X), pending %s",
             NameText().c_str(), static_cast<unsigned>(cookie), PendingCallName(pending));
      Failover(u"Watchdog timeout");
    } else if (which == WAIT_OBJECT_0 + 2) {
      CServiceModule* module = CServiceModule::Current();
      if (module == nullptr || !module->RunningEventSet() || module->EnableFlag() == 0 ||
          module->DriverState() == 0)
        continue;
      std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
      if (!hold.owns_lock() || pending_ != kNoCall || Closing() || health_checks_ended_) continue;
      PostThreadMessageW(cookie, WM_HEALTHCHECK, 0, 0);
    } else {
      break;
    }
  }
  if (supervision_timer_ != nullptr) CancelWaitableTimer(supervision_timer_);
  if (health_timer_ != nullptr) CancelWaitableTimer(health_timer_);
  ModuleTraceF(1, "CFire::WatchdogThread - done, cookie %X", static_cast<unsigned>(cookie));
}

void CFire::Failover(const char16_t* reason) {
  std::shared_ptr<CFire> keep = shared_from_this();
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (health_timer_ != nullptr) CancelWaitableTimer(health_timer_);
    health_checks_ended_ = true;
  }
  const bool dontcare = (flags_ & RC_DONTCARE) != 0;
  const std::u16string app = name_.empty() ? u"<unknown>" : name_;
  CServiceModule* module = CServiceModule::Current();
  if (module != nullptr && !dontcare)
    module->LogEvent(LogType::kError, u"Error " + std::u16string(reason) + u" in " + app + u" causes failover");
  // An application connected with RC_DONTCARE never changes the state.
  if (module != nullptr && !dontcare && !HealthCheckDisabled()) {
    const bool standby_first = module->Settings().Graceful != 0 || (flags_ & RC_STANDBY_ONERROR) != 0;
    const bool standalone = module->StandaloneByConfig();
    module->WithDriver([&](CRedundancyDriver* driver) {
      if (driver == nullptr) return;
      if (standby_first && SUCCEEDED(driver->TrySetState(3, 2, u"", u""))) return;
      if (!standalone) module->RaiseAlarm(kAppAlarm, std::vector<std::u16string>{reason, app});
      driver->InternalInput(4, false, false);
    });
  }
  owner_->Disconnect(static_cast<LONG>(cookie_.load()));
}

void CFire::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (health_timer_ != nullptr) CancelWaitableTimer(health_timer_);
      if (supervision_timer_ != nullptr) CancelWaitableTimer(supervision_timer_);
    }
    const DWORD limit = std::max<DWORD>(2 * ModuleSettings().HealthCheckTimeout, 60000);
    const DWORD self = GetCurrentThreadId();
    CServiceModule* module = CServiceModule::Current();
    if (stop_ != nullptr) SetEvent(stop_);
    if (watchdog_thread_ != nullptr && watchdog_id_ != self &&
        WaitForSingleObject(watchdog_thread_, limit) != WAIT_OBJECT_0 && module != nullptr) {
      module->LogEvent(LogType::kWarning,
                       zyl::platform::Utf8ToUtf16Lossy(
                           "CFire::Shutdown - wait finish WatchDogThread timed out (" +
                           std::to_string(limit / 1000) + " s) -> thread abandoned !, appName " + NameText()));
    }
    const DWORD notify = cookie_.load();
    if (notify_thread_ != nullptr && notify != 0) {
      PostThreadMessageW(notify, WM_QUIT, 0, 0);
      if (notify != self && WaitForSingleObject(notify_thread_, limit) != WAIT_OBJECT_0 && module != nullptr) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "CFire::Shutdown - wait finish NotifyThread timed out (%u s) (TID:%X) -> thread abandoned !, appName ",
                      static_cast<unsigned>(limit / 1000), static_cast<unsigned>(notify));
        module->LogEvent(LogType::kWarning, zyl::platform::Utf8ToUtf16Lossy(line + NameText()));
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    shut_down_ = true;
  });
}

// ---- CRedundancyConnect ----

HRESULT CRedundancyConnect::Connect(ITandrel2* sink2, ITandrel3* sink3, LONG* cookie, BSTR name,
                                    VARIANT* options) {
  CServiceModule* module = CServiceModule::Current();
  if ((sink2 == nullptr) == (sink3 == nullptr)) {
    if (module) module->LogEvent(LogType::kWarning, u"RedConnect::DoConnect - E_INVALIDARG : invalid interface pointer!");
    ModuleTraceF(kErrorLevel, "RedConnect::DoConnect - E_INVALIDARG : invalid interface pointer!");
    return E_INVALIDARG;
  }
  if (cookie == nullptr || name == nullptr) return E_INVALIDARG;
  *cookie = 0;
  const std::u16string app(name, SysStringLen(name));
  if (app == u"!Ostlin!" || app.find(u'\\') != std::u16string::npos) {
    ModuleTraceF(kErrorLevel, "RedConnect::DoConnect - E_INVALIDARG: appName:%s not allowed!", Narrow(app).c_str());
    return E_INVALIDARG;
  }
  DWORD flags = 0;
  if (options != nullptr && (options->vt == VT_I4 || options->vt == VT_UINT))
    flags = options->vt == VT_I4 ? static_cast<DWORD>(options->lVal) : static_cast<DWORD>(options->uintVal);
  const TandrelSettings settings = ModuleSettings();
  DWORD period = settings.HealthCheckInterval;
  DWORD limit = settings.MaxSuspendCycles;
  if (static_cast<uint64_t>(limit) * period < 180000) {
    limit = 36;
    period = 5000;
  }
  std::shared_ptr<CFire> fire;
  HRESULT hr = CFire::Create(this, sink2, sink3, flags, app, &fire);
  if (FAILED(hr)) {
    if (module)
      module->LogEvent(LogType::kError, zyl::platform::Utf8ToUtf16Lossy(
                                            (sink2 ? "CFire(2)::CommonInit -> " : "CFire(3)::c'tor - CommonInit FAILED, hr:") +
                                            std::to_string(static_cast<unsigned>(hr))));
    return hr;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!app.empty()) {
      for (const auto& other : list_) {
        if (other->name() == app) {
          ModuleTraceF(kErrorLevel, "RedConnect::DoConnect - E_INVALIDARG: appName:%s already connected!",
                 Narrow(app).c_str());
          return E_INVALIDARG;
        }
      }
    }
    list_.push_back(fire);
    rebuild_.store(true);
  }
  hr = fire->Start(period, limit);
  if (FAILED(hr)) {
    TakeOut(fire->cookie());
    {
      std::lock_guard<std::mutex> hold(lock_);
      list_.erase(std::remove(list_.begin(), list_.end(), fire), list_.end());
    }
    fire->SetDisconnecting();
    fire->Shutdown();
    return hr;
  }
  *cookie = static_cast<LONG>(fire->cookie());
  ModuleTraceF(1, "RedConnect::DoConnect - appName:\"%s\" (cookie:%X, flags:%X) connected", Narrow(app).c_str(),
         static_cast<unsigned>(fire->cookie()), static_cast<unsigned>(flags));
  if (module) module->PostToMain(WM_BROADCAST_STATE, 3, 0);
  return S_OK;
}

std::shared_ptr<CFire> CRedundancyConnect::TakeOut(DWORD cookie) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if ((*it)->cookie() == cookie && cookie != 0) {
      std::shared_ptr<CFire> fire = *it;
      list_.erase(it);
      rebuild_.store(true);
      return fire;
    }
  }
  return nullptr;
}

HRESULT CRedundancyConnect::Disconnect(LONG cookie) {
  std::shared_ptr<CFire> fire = TakeOut(static_cast<DWORD>(cookie));
  if (!fire) {
    ModuleTraceF(kErrorLevel, "RedConnect::DoDisconnect - E_INVALIDARG: cookie:%X not found !",
           static_cast<unsigned>(cookie));
    return E_INVALIDARG;
  }
  fire->SetDisconnecting();
  fire->Shutdown();
  const std::string name = Narrow(fire->name());
  fire.reset();
  if (CServiceModule* module = CServiceModule::Current()) module->PostToMain(WM_BROADCAST_STATE, 1, 0);
  ModuleTraceF(1, "RedConnect::DoDisconnect - appName:\"%s\" (cookie:%X) disconnected", name.c_str(),
         static_cast<unsigned>(cookie));
  return S_OK;
}

HRESULT CRedundancyConnect::SuspendHealthCheck(LONG cookie, bool suspend) {
  std::shared_ptr<CFire> fire;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& f : list_)
      if (f->cookie() == static_cast<DWORD>(cookie)) fire = f;
  }
  if (!fire) return E_INVALIDARG;
  const char* prefix = suspend ? "RedConnect::SuspendHealthCheck - appName:" : "RedConnect::ResumeHealthCheck - appName:";
  if (!fire->TrySuspend(suspend)) {
    ModuleTraceF(1, "%s\"%s\" (cookie:%X) TryLock FAILED(ERROR_BUSY)", prefix, Narrow(fire->name()).c_str(),
           static_cast<unsigned>(cookie));
    return ERROR_BUSY;
  }
  ModuleTraceF(1, "%s\"%s\" (cookie:%X) %s", prefix, Narrow(fire->name()).c_str(), static_cast<unsigned>(cookie),
         suspend ? "suspended" : "resumed");
  return S_OK;
}

void CRedundancyConnect::DoFire(int state) {
  std::lock_guard<std::mutex> hold(lock_);
  ModuleTraceF(1, "CRedundancyConnect::DoFire - STATENOTIFICATION %s to RC-Sinks",
         zyl::platform::Utf16ToUtf8Lossy(PublicStateText(state)).c_str());
  for (const auto& fire : list_)
    if (!fire->is3()) fire->PostFire(state, 0);
  for (LPARAM method : {kC3QuerySetState, kC3PrepareState, kC3SetState})
    for (const auto& fire : list_)
      if (fire->is3()) fire->PostFire(state, method);
}

void CRedundancyConnect::DisconnectingAll() {
  ModuleTraceF(1, "RedConnect::DisconnectingAll - starting...");
  std::vector<std::shared_ptr<CFire>> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all.swap(list_);
    rebuild_.store(true);
  }
  for (auto& fire : all) {
    fire->SetDisconnecting();
    fire->Shutdown();
    fire.reset();
  }
  ModuleTraceF(1, "RedConnect::DisconnectingAll - done");
}

std::u16string CRedundancyConnect::ApplicationString() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!rebuild_.exchange(false)) return app_string_;
  CServiceModule* module = CServiceModule::Current();
  const bool runtime = module != nullptr && module->RuntimeBound();
  const LONG sinks = EventSinkCount().load();
  std::u16string text = module != nullptr ? module->ComputerName() : std::u16string();
  if (sinks > 0 || runtime) text += u"\\!Ostlin!";
  for (const auto& fire : list_) {
    if (fire->name().empty()) continue;
    if (SameNoCase(fire->name(), u"OstlinRT") && !runtime) continue;
    text += u"\\" + fire->name();
  }
  app_string_ = text;
  ModuleTraceF(1, "RedConnect::MakeAppString - lRefOstlin=%d, len:%d, %s", static_cast<int>(sinks),
         static_cast<int>(text.size()), Narrow(text).c_str());
  return app_string_;
}

size_t CRedundancyConnect::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return list_.size();
}

std::vector<std::pair<DWORD, std::u16string>> CRedundancyConnect::Connected() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::pair<DWORD, std::u16string>> out;
  for (const auto& fire : list_) out.emplace_back(fire->cookie(), fire->name());
  return out;
}

// ---- the COM object ----

namespace {

class CRedundancyConnectObject : public zyl::com::ObjectRoot,
                                 public zyl::com::DualInterface<IRedundancyConnect, kTandrelTypeLibrary>,
                                 public zyl::com::DualInterface<ITandrelHelper, kTandrelTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRedundancyConnect>,
                                            zyl::com::ImplementsVia<IDispatch, IRedundancyConnect>,
                                            zyl::com::Implements<ITandrelHelper>>;

  STDMETHODIMP Connect(ITandrel2* sink, LONG* cookie, BSTR name, VARIANT* options) override {
    if (!Allowed("Connect")) return E_ACCESSDENIED;
    return Applications().Connect(sink, nullptr, cookie, name, options);
  }
  STDMETHODIMP Connect3(ITandrel3* sink, LONG* cookie, BSTR name, VARIANT* options) override {
    if (!Allowed("Connect3")) return E_ACCESSDENIED;
    return Applications().Connect(nullptr, sink, cookie, name, options);
  }
  STDMETHODIMP Disconnect(LONG cookie) override {
    if (!Allowed("Disconnect")) return E_ACCESSDENIED;
    return Applications().Disconnect(cookie);
  }
  STDMETHODIMP SuspendHealthCheck(LONG cookie) override {
    if (!Allowed("SuspendHealthCheck")) return E_ACCESSDENIED;
    return Applications().SuspendHealthCheck(cookie, true);
  }
  STDMETHODIMP ResumeHealthCheck(LONG cookie) override {
    if (!Allowed("ResumeHealthCheck")) return E_ACCESSDENIED;
    return Applications().SuspendHealthCheck(cookie, false);
  }
  STDMETHODIMP GetState(::TandrelEnum* state) override {
    if (state == nullptr) return E_INVALIDARG;
    if (!Allowed("GetState")) return E_ACCESSDENIED;
    CServiceModule* module = CServiceModule::Current();
    *state = module == nullptr ? RCE_UNINITALIZED : module->WithDriver([](CRedundancyDriver* driver) {
      return driver != nullptr ? static_cast<::TandrelEnum>(driver->PublicState()) : RCE_UNINITALIZED;
    });
    return S_OK;
  }
  STDMETHODIMP GetExtendedState(ULONG* state) override {
    if (state == nullptr) return E_INVALIDARG;
    if (!Allowed("GetExtendedState")) return E_ACCESSDENIED;
    CServiceModule* module = CServiceModule::Current();
    *state = module == nullptr ? 0 : module->WithDriver([](CRedundancyDriver* driver) {
      return driver != nullptr ? static_cast<ULONG>(driver->MyState()) : 0UL;
    });
    return S_OK;
  }
  STDMETHODIMP GetCurrentStates(ULONG* my_state, ULONG* partner_state) override {
    if (my_state == nullptr || partner_state == nullptr) return E_INVALIDARG;
    *my_state = 0;
    *partner_state = 0;
    if (!Allowed("GetCurrentStates")) return E_ACCESSDENIED;
    CServiceModule* module = CServiceModule::Current();
    // Only a server of a pair (master or standby by configuration) has a
    // partner to report.
    const int configured = module != nullptr ? module->DefaultState() : 0;
    if (configured != 2 && configured != 3) return E_ABORT;
    module->CurrentStates(my_state, partner_state);
    return S_OK;
  }

 private:
  static bool Allowed(const char* method) {
    const CallerCheck caller = CheckCaller(CallerRight::kConnect);
    if (!caller.allowed)
      ModuleTraceF(kErrorLevel, "RedConnect::%s - E_ACCESSDENIED: caller uid:%u pid:%d", method,
             static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
    return caller.allowed;
  }
};

}  // namespace

HRESULT CreateRedundancyConnectObject(CServiceModule* module, IUnknown* outer, REFIID riid, void** ppv) {
  HRESULT hr = zyl::com::CreateInstance<CRedundancyConnectObject>(&module->com_module(), outer, riid, ppv);
  if (FAILED(hr)) return hr;
  if (!module->RunningEventSet()) {
    static_cast<IUnknown*>(*ppv)->Release();
    *ppv = nullptr;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  return S_OK;
}

}  // namespace zyl::redundancy
