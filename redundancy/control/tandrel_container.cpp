/*
 * Serves the administration of the redundancy over COM and delivers its events to the sinks that
 * clients have advised. Administrative methods check the caller, then reach the driver through the
 * module, or a process-wide list. Events go the other way: a post copies the request into the
 * message queue of every live container's fire thread, which calls that container's sinks in turn
 * and, unless the health check is disabled, reports a result other than S_OK to the driver. Sinks
 * are thus not called on the posting thread. The display-name parser wraps a new container in a
 * pointer moniker. New objects are handed out only while the module's running event is set.
 */
#include "redundancy/control/tandrel_container.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/enumerator.h"
#include "platform/comkit/object.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/running_object_table.h"
#include "platform/thread/thread.h"
#include "redundancy/control/app_connect.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/redundancy_state.h"
#include "redundancy/control/tandrel_access.h"
#include "redundancy/control/tandrel_module.h"
#include "tandrel.h"

namespace zyl::redundancy {
namespace {

constexpr DWORD kErrorLevel = 0xFFFFFFFF;
constexpr DWORD kAppAlarm = 1012240;
constexpr DWORD kProxyStopWaitMs = 5000;
inline constexpr zyl::com::TypeLibrary kTandrelTypeLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};


std::string Narrow(const WCHAR* text) {
  return text == nullptr ? std::string() : zyl::platform::Utf16ToUtf8Lossy(std::u16string(text));
}

// Takes the length from the BSTR, so embedded null characters survive. A null BSTR counts as an
// empty string, as is usual in COM.
std::u16string Text(BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text));
}

// Letters count in either case, for example 'c' - 'a' + 10 = 12. The -1 for other characters has
// to be tested before two digits are combined.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The caller may administer; every call is traced with who made it.
bool AdminAllowed(const char* method) {
  const CallerCheck caller = CheckCaller(CallerRight::kAdminister);
  ModuleTraceF(caller.allowed ? 1 : kErrorLevel, "TandrelContainer::%s - caller uid:%u pid:%d%s", method,
         static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid),
         caller.allowed ? "" : " -> E_ACCESSDENIED");
  return caller.allowed;
}

// ---- the event proxy ----

enum FireMethod : DWORD { kQuerySetState = 0, kPrepareState = 1, kSetState = 2, kQueryAlive = 3 };

// One event on its way to a fire thread. The partner is held by value because the request outlives
// the posting call. Target 0 addresses all sinks, which works because cookies start at 1.
struct FireRequest {
  DWORD method = 0;
  int state = 0;
  std::u16string partner;
  DWORD target = 0;
};

// What the fire thread shares with the container: the advised sinks.
class CProxyState {
 public:
  std::mutex lock;  // the container's lock: the sinks, each fire
  std::vector<std::pair<DWORD, ITandrel*>> sinks;
  DWORD next_cookie = 1;
  DWORD thread_id = 0;
  HANDLE thread = nullptr;
  HANDLE ready = nullptr;

  // Runs when the last shared_ptr goes, which is on the fire thread if that outlasts the
  // container. ~CProxyITandrel has emptied the sink list by then, so normally just the handles are
  // left to close.
  ~CProxyState() {
    for (auto& [cookie, sink] : sinks) sink->Release();
    if (thread != nullptr) CloseHandle(thread);
    if (ready != nullptr) CloseHandle(ready);
  }

  static DWORD ThreadMain(LPVOID handover) {
    // Takes over the heap-allocated shared_ptr made by the CProxyITandrel constructor: the state
    // lives at least as long as Run, and the handover is freed when the thread returns.
    std::unique_ptr<std::shared_ptr<CProxyState>> self(static_cast<std::shared_ptr<CProxyState>*>(handover));
    (*self)->Run();
    return 0;
  }

  void Run();
  HRESULT Fire(const FireRequest& request);
};

// The partner goes to QuerySetState alone. An unknown method gives E_INVALIDARG, which Retried
// does not repeat.
HRESULT CallSink(ITandrel* sink, const FireRequest& request, BSTR partner) {
  switch (request.method) {
    case kQuerySetState:
      return sink->QuerySetState(static_cast<::TandrelEnum>(request.state), partner);
    case kPrepareState:
      return sink->PrepareState();
    case kSetState:
      return sink->SetState();
    case kQueryAlive:
      return sink->QueryAlive();
    default:
      return E_INVALIDARG;
  }
}

// A rejecting or busy server gets another attempt for every method. A server fault is repeated for
// the three state methods, but for QueryAlive it is returned at once and so reaches the failure
// handling in Run without delay.
bool Retried(HRESULT hr, DWORD method) {
  if (hr == RPC_E_CALL_REJECTED || hr == RPC_E_SERVERCALL_RETRYLATER) return true;
  return method != kQueryAlive && hr == RPC_E_SERVERFAULT;
}

HRESULT CallWithRetries(ITandrel* sink, const FireRequest& request, BSTR partner) {
  HRESULT hr = S_OK;
  for (int attempt = 0; attempt < 20; ++attempt) {
    hr = CallSink(sink, request, partner);
    // The pause follows a successful attempt too, so each sink costs at least 20 ms per event. A
    // sink that keeps rejecting is given up after 20 attempts, with at least 20 * 20 = 400 ms of
    // pauses, and the last result is returned.
    Sleep(20);
    if (!Retried(hr, request.method)) break;
  }
  return hr;
}

HRESULT CProxyState::Fire(const FireRequest& request) {
  BSTR partner = SysAllocStringLen(request.partner.data(), static_cast<UINT>(request.partner.size()));
  HRESULT hr = S_OK;
  {
    // Held across the outgoing calls: Unadvise and the container's destructor have to wait for it,
    // so no sink is released while it is being called.
    std::lock_guard<std::mutex> hold(lock);
    ITandrel* target = nullptr;
    for (auto& [cookie, sink] : sinks)
      if (request.target != 0 && cookie == request.target) target = sink;
    if (target != nullptr) {
      if (request.method != kQueryAlive) hr = CallWithRetries(target, request, partner);
    } else {
      for (auto& [cookie, sink] : sinks) hr = CallWithRetries(sink, request, partner);
    }
  }
  SysFreeString(partner);
  return hr;
}

void CProxyState::Run() {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    ModuleTraceF(kErrorLevel, "CProxyITandrel::OstlinFireThread - CoInitializeEx FAILED, hr = %X",
           static_cast<unsigned>(init));
    // The constructor waits for this event without a time limit, so the failing path has to set it
    // as well.
    SetEvent(ready);
    return;
  }
  ModuleTraceF(1, "CProxyITandrel::OstlinFireThread - starting...");
  MSG msg{};
  // Makes the system create this thread's message queue. Without it, a request posted right after
  // the event is set could fail for want of a queue.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(ready);
  // GetMessageW gives 0 for the WM_QUIT from the container's destructor and -1 for an error; both
  // end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message != WM_FIRE) continue;
    // Takes ownership before the next test, so a request that is skipped there is freed too.
    std::unique_ptr<FireRequest> request(reinterpret_cast<FireRequest*>(msg.wParam));
    // The sinks can go between post and delivery. The count covers all containers, so Fire may
    // still find its own list empty; it then calls nobody and returns S_OK.
    if (EventSinkCount().load() <= 0) continue;
    const HRESULT hr = Fire(*request);
    if (FAILED(hr)) {
      // Indexed by FireMethod, so the order has to follow the enum values 0 to 3. The test against
      // 4 keeps an unknown method from reading past the array.
      static const char* const kTexts[] = {
          "CProxyITandrel::OstlinFire - eQUERYSETSTATE hResult = %X",
          "CProxyITandrel::OstlinFire - ePREPAPRESTATE hResult = %X",
          "CProxyITandrel::OstlinFire - eSETSTATE hResult = %X",
          "CProxyITandrel::OstlinFire - eQUERYALIVE hResult = %X"};
      const char* text = request->method < 4 ? kTexts[request->method]
                                             : "CProxyITandrel::OstlinFire - unknown method ! hResult = %X";
      char line[160];
      std::snprintf(line, sizeof line, text, static_cast<unsigned>(hr));
      ModuleTraceF(kErrorLevel, "%s", line);
    }
    CServiceModule* module = CServiceModule::Current();
    // Compares with S_OK instead of using FAILED, so a success code such as S_FALSE also reaches
    // the driver, although the trace above covers failures alone.
    if (hr != S_OK && !HealthCheckDisabled() && module != nullptr) {
      char code[32];
      std::snprintf(code, sizeof code, " %X ", static_cast<unsigned>(hr));
      const std::u16string text = zyl::platform::Utf8ToUtf16Lossy(code);
      if (module->DriverState() != 4) {
        // The code carries its own spaces: RPC_E_CALL_REJECTED gives "Error 80010001 in
        // OstlinFireThread causes failover".
        module->LogEvent(LogType::kError, u"Error" + text + u"in OstlinFireThread causes failover");
        if (module->DefaultState() != 1)
          module->RaiseAlarm(kAppAlarm, std::vector<std::u16string>{text, u"OstlinFireThread"});
      }
      // Sent in driver state 4 too, where just the log entry and the alarm are left out. The
      // driver can be absent, hence the null test.
      module->WithDriver([](CRedundancyDriver* driver) {
        if (driver != nullptr) driver->InternalInput(4, false, false);
      });
    }
  }
  // Requests still queued belong to this thread.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message == WM_FIRE) delete reinterpret_cast<FireRequest*>(msg.wParam);
  ModuleTraceF(1, "CProxyITandrel::OstlinFireThread - done");
  CoUninitialize();
}

// Every live container's proxy, in creation order: the module's events go
// to the sinks of them all, so a sink advised on one container keeps
// hearing while other containers come and go. A proxy leaves the list
// before its fire thread is told to end, and posts are made under the
// list's lock, so no request reaches a thread that has stopped reading.
std::mutex g_proxy_lock;
// Allocated and never freed, so a thread still running at process exit does not meet a destroyed
// list. Every access holds g_proxy_lock.
std::vector<std::shared_ptr<CProxyState>>* g_proxies =
    new std::vector<std::shared_ptr<CProxyState>>();

bool PostRequest(const FireRequest& request) {
  std::lock_guard<std::mutex> hold(g_proxy_lock);
  bool posted = false;
  for (const std::shared_ptr<CProxyState>& proxy : *g_proxies) {
    // Each thread gets its own copy because it deletes the request after use. A successful post
    // passes ownership to that thread; after a failed one, for instance to a thread that has
    // ended, the copy is still owned here.
    auto* copy = new FireRequest(request);
    if (PostThreadMessageW(proxy->thread_id, WM_FIRE, reinterpret_cast<WPARAM>(copy), 0)) {
      posted = true;
    } else {
      delete copy;
    }
  }
  // True if at least one thread took the request: one failed post among three containers still
  // gives true, no container at all gives false.
  return posted;
}

void AddProxy(const std::shared_ptr<CProxyState>& proxy) {
  std::lock_guard<std::mutex> hold(g_proxy_lock);
  g_proxies->push_back(proxy);
}

void RemoveProxy(const std::shared_ptr<CProxyState>& proxy) {
  std::lock_guard<std::mutex> hold(g_proxy_lock);
  // Has no effect for a proxy that was never added, as after a failed CreateThread.
  g_proxies->erase(std::remove(g_proxies->begin(), g_proxies->end(), proxy), g_proxies->end());
}

// The connection point of ITandrel, inside the container.
class CProxyITandrel final : public IConnectionPoint {
 public:
  // Just stores the pointer: the container is still being constructed, so none of its methods may
  // be called here.
  explicit CProxyITandrel(IConnectionPointContainer* container) : container_(container) {
    state_ = std::make_shared<CProxyState>();
    state_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // CreateThread carries a single pointer, so the thread's own reference travels in a
    // heap-allocated shared_ptr. ThreadMain owns it once the thread exists; otherwise it is
    // deleted below, and thread_id 0 tells the destructor that there is no thread to stop.
    auto* handover = new std::shared_ptr<CProxyState>(state_);
    state_->thread = CreateThread(nullptr, 0, &CProxyState::ThreadMain, handover, 0, &state_->thread_id);
    if (state_->thread == nullptr) {
      delete handover;
      state_->thread_id = 0;
      return;
    }
    // The proxy joins the list after the thread has reported, since posts can come from that
    // moment on and need an existing message queue.
    WaitForSingleObject(state_->ready, INFINITE);
    AddProxy(state_);
  }
  ~CProxyITandrel() {
    RemoveProxy(state_);
    LONG released = 0;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      released = static_cast<LONG>(state_->sinks.size());
      for (auto& [cookie, sink] : state_->sinks) sink->Release();
      // Emptied before the thread is told to end, so requests still queued ahead of WM_QUIT find
      // no sink to call.
      state_->sinks.clear();
    }
    if (released > 0) {
      // Takes off what Advise added for sinks that were never unadvised, so the shared count keeps
      // matching the sinks held by all containers.
      EventSinkCount().fetch_sub(released);
      Applications().MarkRebuild();
    }
    if (state_->thread_id != 0) {
      PostThreadMessageW(state_->thread_id, WM_QUIT, 0, 0);
      // A thread stuck in a sink keeps its own reference to the state.
      WaitForSingleObject(state_->thread, kProxyStopWaitMs);
    }
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // The connection point has an identity of its own: it does not answer for the container's
    // interfaces, which a client reaches through GetConnectionPointContainer.
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counts on the container, in which this object lives as a member. A client that holds just the
  // connection point thereby keeps the whole container alive.
  STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = IID_ITandrel;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (out == nullptr) return E_POINTER;
    container_->AddRef();
    *out = container_;
    return S_OK;
  }
  STDMETHODIMP Advise(IUnknown* unknown, DWORD* cookie) override {
    if (!AdminAllowed("Advise")) return E_ACCESSDENIED;
    if (unknown == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    ITandrel* sink = nullptr;
    if (FAILED(unknown->QueryInterface(IID_ITandrel, reinterpret_cast<void**>(&sink))) || sink == nullptr)
      return CONNECT_E_CANNOTCONNECT;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      *cookie = state_->next_cookie++;
      // The reference obtained from QueryInterface passes to the list; Unadvise or the destructor
      // releases it.
      state_->sinks.emplace_back(*cookie, sink);
    }
    // Only an advise that holds a sink counts.
    const LONG before = EventSinkCount().fetch_add(1);
    Applications().MarkRebuild();
    if (CServiceModule* module = CServiceModule::Current()) {
      module->PostToMain(WM_BROADCAST_STATE, 2, 0);
      // A previous count of 0 means the first sink among all containers. That one posts 2 and then
      // 1, a later one posts 2 alone.
      if (before == 0) module->PostToMain(WM_BROADCAST_STATE, 1, 0);
    }
    ModuleTraceF(1, "CProxyITandrel::Advise dwCookie = %X, refcount = %d", static_cast<unsigned>(*cookie),
           static_cast<int>(before + 1));
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    if (!AdminAllowed("Unadvise")) return E_ACCESSDENIED;
    ITandrel* sink = nullptr;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      for (auto it = state_->sinks.begin(); it != state_->sinks.end(); ++it) {
        if (it->first == cookie) {
          // Taken out under the lock but released after it, because the release can call into
          // another process and would hold up fires and other advises. Erasing invalidates the
          // iterator, so the loop has to stop here.
          sink = it->second;
          state_->sinks.erase(it);
          break;
        }
      }
    }
    if (sink == nullptr) return CONNECT_E_NOCONNECTION;
    const LONG before = EventSinkCount().fetch_sub(1);
    Applications().MarkRebuild();
    ModuleTraceF(1, "CProxyITandrel::Unadvise dwCookie = %X, refcount = %d", static_cast<unsigned>(cookie),
           static_cast<int>(before - 1));
    sink->Release();
    // The previous count was 1, so the last sink of all containers has just gone.
    if (before == 1) {
      if (CServiceModule* module = CServiceModule::Current()) module->PostToMain(WM_BROADCAST_STATE, 3, 0);
    }
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IEnumConnections** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Not counted: the proxy is part of the container, and a reference held here would keep the
  // container alive for ever.
  IConnectionPointContainer* const container_;
  std::shared_ptr<CProxyState> state_;
};

// ---- the container ----

class CTandrelContainer : public zyl::com::ObjectRoot,
                          public zyl::com::DualInterface<ITandrelAdmin, kTandrelTypeLibrary>,
                          public zyl::com::DualInterface<ITandrelAdmin2, kTandrelTypeLibrary>,
                          public zyl::com::DualInterface<ITandrelAdmin3, kTandrelTypeLibrary>,
                          public IConnectionPointContainer {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrelAdmin>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrelAdmin>,
                                            zyl::com::Implements<ITandrelAdmin2>,
                                            zyl::com::Implements<ITandrelAdmin3>,
                                            zyl::com::Implements<IConnectionPointContainer>>;

  CTandrelContainer() : proxy_(this) {}

  // ITandrelAdmin.
  STDMETHODIMP ManualFailover() override {
    if (!AdminAllowed("ManualFailover")) return E_ACCESSDENIED;
    CServiceModule* module = CServiceModule::Current();
    if (module == nullptr || !module->RunningEventSet()) return E_FAIL;
    const int state = module->WithDriver(
        [](CRedundancyDriver* driver) { return driver != nullptr ? driver->MyState() : 0; });
    if (state != 2 && state != 3) return E_FAIL;
    // The target is the counterpart of the driver's present state: 2 asks for 3, and 3 asks for 2.
    // Other states, and the 0 that stands for no driver, were refused above.
    const int target = state == 2 ? 3 : 2;
    // Each request takes the driver on its own, and the wait between them
    // holds nothing: the main thread may take the driver away meanwhile.
    HRESULT hr = TrySetState(module, target, u"", u"");
    if (target == 2) {
      // E_PENDING is itself a failure code, so after the 8 seconds the request is made again;
      // other failures are repeated at once. A success skips the second request, and target 3 gets
      // a single attempt.
      if (hr == E_PENDING) Sleep(8000);
      if (FAILED(hr)) hr = TrySetState(module, 2, u"", u"");
    }
    const int public_state = module->WithDriver([](CRedundancyDriver* driver) {
      return driver != nullptr ? static_cast<int>(driver->PublicState()) : 0;
    });
    ModuleTraceF(1, "TandrelContainer::ManualFailover - Targetstate %d, ext State: %d: return, hr = 0x%X", target,
           public_state, static_cast<unsigned>(hr));
    return hr;
  }
  // Both forms of SetState end in DoSetState; the null texts passed here become empty strings
  // there.
  STDMETHODIMP SetState(LONG state) override { return DoSetState(state, nullptr, nullptr); }
  STDMETHODIMP SetEnable(LONG enable) override {
    if (!AdminAllowed("SetEnable")) return E_ACCESSDENIED;
    CServiceModule* module = CServiceModule::Current();
    if (module == nullptr) return E_FAIL;
    const DWORD current = module->EnableFlag();
    ModuleTraceF(1, "TandrelContainer::SetEnable - try set to %d (cur enabled: %d)", static_cast<int>(enable),
           static_cast<int>(current));
    if (static_cast<DWORD>(enable) == current) return S_OK;
    // The flag can be switched on but not off through this call. With the flag at 1, a request for
    // 1 returned S_OK above and a request for 0 fails here; with the flag at 0, a nonzero request
    // stores 1, whatever its value.
    if (current != 0) return E_FAIL;
    if (!module->RunningEventSet()) return E_FAIL;
    module->SetEnableFlag(1);
    module->WithDriver([](CRedundancyDriver* driver) {
      if (driver != nullptr) driver->AddCommitted(0x1);
    });
    module->PostToMain(WM_BROADCAST_STATE, 3, 0);
    ModuleTraceF(1, "TandrelContainer::SetEnable - set to %d", 1);
    return S_OK;
  }

  // ITandrelAdmin2.
  STDMETHODIMP SetAutoReboot(BSTR product, VARIANT_BOOL enable, LONG delay, BSTR reason) override {
    if (!AdminAllowed("SetAutoReboot")) return E_ACCESSDENIED;
    if (product == nullptr || SysStringLen(product) == 0) return E_INVALIDARG;
    AutoRebootEntry entry;
    // Just VARIANT_TRUE, which is -1, enables; a caller passing 1 gets a disabled entry. A
    // negative delay becomes 0, and a missing or empty reason becomes "?".
    entry.enabled = enable == VARIANT_TRUE;
    entry.delay = delay < 0 ? 0 : static_cast<DWORD>(delay);
    entry.reason = reason != nullptr && SysStringLen(reason) > 0 ? Text(reason) : u"?";
    ModuleTraceF(1, "TandrelContainer::ConfigureAutoReboot by %s, bEnable=%d Reason:%s", Narrow(product).c_str(),
           entry.enabled ? 1 : 0, zyl::platform::Utf16ToUtf8Lossy(entry.reason).c_str());
    AdminLists().SetAutoReboot(Text(product), entry);
    return S_OK;
  }
  STDMETHODIMP AddNetworkAdapterForIsolation(BSTR mac) override {
    if (!AdminAllowed("AddNetworkAdapterForIsolation")) return E_ACCESSDENIED;
    // A null address becomes an empty text, which fails the length check there with E_INVALIDARG.
    const HRESULT hr = AppendIsolationAdapter(Text(mac));
    ModuleTraceF(1, "TandrelContainer::AddNetworkAdapterForIsolation - %s, hr = 0x%X", Narrow(mac).c_str(),
           static_cast<unsigned>(hr));
    return hr;
  }
  STDMETHODIMP DisableIsolation(BSTR product, BSTR reason) override {
    if (!AdminAllowed("DisableIsolation")) return E_ACCESSDENIED;
    if (product == nullptr || SysStringLen(product) == 0) return E_INVALIDARG;
    const std::u16string why = reason != nullptr && SysStringLen(reason) > 0 ? Text(reason) : u"?";
    ModuleTraceF(1, "TandrelContainer::DisableIsolation by %s reason: %s", Narrow(product).c_str(),
           zyl::platform::Utf16ToUtf8Lossy(why).c_str());
    AdminLists().DisableIsolation(Text(product), why);
    return S_OK;
  }
  STDMETHODIMP IsPartnerReadyToTakeOver(VARIANT_BOOL* ready) override {
    if (!AdminAllowed("IsPartnerReadyToTakeOver")) return E_ACCESSDENIED;
    if (ready == nullptr) return E_POINTER;
    *ready = VARIANT_FALSE;
    CServiceModule* module = CServiceModule::Current();
    if (module == nullptr) return S_OK;
    const bool yes = module->WithDriver([](CRedundancyDriver* driver) {
      if (driver == nullptr) return false;
      // The three values are read under one lock, so they belong to the same moment. There must be
      // no return between Lock and Unlock.
      driver->Lock();
      const int partner = driver->PartnerState();
      const bool postponed = driver->PartnerFaultPostponed();
      const int compare = driver->ComparisonValue();
      driver->Unlock();
      // Partner state 3, nothing postponed and comparison 0 give true; the same with comparison 1
      // gives false. Without a module or driver the answer is false with S_OK, not an error.
      return !postponed && (partner == 2 || partner == 3) && (compare == 0 || compare == -1);
    });
    *ready = yes ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // ITandrelAdmin3.
  STDMETHODIMP SetState(LONG state, BSTR originator, BSTR reason) override {
    return DoSetState(state, originator, reason);
  }

  // IConnectionPointContainer.
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out == nullptr) return E_POINTER;
    IConnectionPoint* point = &proxy_;
    return zyl::com::ConnectionPointEnumerator::Create(&point, 1, out);
  }
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_ITandrel) return CONNECT_E_NOCONNECTION;
    // This adds a reference to the container, since the proxy has no count of its own.
    proxy_.AddRef();
    *out = &proxy_;
    return S_OK;
  }

 private:
  HRESULT DoSetState(LONG state, BSTR originator, BSTR reason) {
    if (!AdminAllowed("SetState")) return E_ACCESSDENIED;
    CServiceModule* module = CServiceModule::Current();
    if (module == nullptr || !module->RunningEventSet()) return E_FAIL;
    const std::u16string origin = Text(originator), why = Text(reason);
    ModuleTraceF(1, "TandrelContainer::SetState - to %s, Originator:%s, Reason:%s, START...", StateText(state),
           zyl::platform::Utf16ToUtf8Lossy(origin).c_str(), zyl::platform::Utf16ToUtf8Lossy(why).c_str());
    // Checked after the trace, so a refused value still leaves a line with its originator and
    // reason.
    if (state < 2 || state > 4) return E_INVALIDARG;
    HRESULT hr = TrySetState(module, state, origin, why);
    if (state == 2) {
      // Works as in ManualFailover with a shorter wait: a pending request for state 2 is made
      // again after 5 seconds, another failure at once. States 3 and 4 are requested once.
      if (hr == E_PENDING) Sleep(5000);
      if (FAILED(hr)) {
        hr = TrySetState(module, 2, origin, why);
        if (FAILED(hr))
          ModuleTraceF(kErrorLevel,
                       "TandrelContainer::SetState - Second call to TrySetState (%d) FAILED!", 2);
      }
    }
    ModuleTraceF(1, "TandrelContainer::SetState - new state %d set to %d, return hr = 0x%X", static_cast<int>(state),
           module->DriverState(), static_cast<unsigned>(hr));
    return hr;
  }

  // One state request of the driver (four wait periods); E_FAIL without one.
  static HRESULT TrySetState(CServiceModule* module, int state, const std::u16string& originator,
                             const std::u16string& reason) {
    return module->WithDriver([&](CRedundancyDriver* driver) {
      return driver != nullptr ? driver->TrySetState(state, 4, originator, reason) : E_FAIL;
    });
  }

  // Held by value, so its constructor starts the fire thread along with the container and its
  // destructor ends it.
  CProxyITandrel proxy_;
};

// ---- the display-name parser ----

std::mutex g_parse_lock;
std::u16string* g_parse_name = nullptr;  // the first text behind ":", kept for the process

// Folds the letters a to z alone, by subtracting 32 ('a' is 97, 'A' is 65). Other characters,
// accented letters included, have to match exactly.
bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

class CTandrelParse : public zyl::com::ObjectRoot, public IParseDisplayName {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IParseDisplayName>>;

  STDMETHODIMP ParseDisplayName(IBindCtx*, LPOLESTR display_name, ULONG* eaten, IMoniker** moniker) override {
    if (!AdminAllowed("ParseDisplayName")) return E_ACCESSDENIED;
    // Also refuses a null name, which the string constructed below could not take.
    HRESULT checked = CheckDisplayName(display_name);
    if (FAILED(checked)) return checked;
    const std::u16string name(display_name);
    IUnknown* container = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_SERVER, IID_IConnectionPointContainer,
                                  reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    if (moniker == nullptr) {
      container->Release();
      return E_POINTER;
    }
    hr = CreatePointerMoniker(container, moniker);
    // The whole name counts as consumed, so "Tandrel:Alpha" reports 13 characters; on failure the
    // value is left alone.
    if (SUCCEEDED(hr) && eaten != nullptr) *eaten = static_cast<ULONG>(name.size());
    // The pointer moniker holds its own reference to the container, so this gives up just the
    // local one.
    container->Release();
    return hr;
  }
};

HRESULT RequireRunning(CServiceModule* module, void** ppv) {
  // Tested after the object has been made, because the object's lock on the module is what starts
  // redundancy; a test before that would turn away the first client. On failure the object is
  // released and the output cleared, so the caller has nothing to free.
  if (!module->RunningEventSet()) {
    static_cast<IUnknown*>(*ppv)->Release();
    *ppv = nullptr;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  return S_OK;
}

}  // namespace

HRESULT CheckDisplayName(const WCHAR* display_name) {
  if (display_name == nullptr) return E_FAIL;
  const std::u16string name(display_name);
  const size_t colon = name.find(u':');
  if (colon == std::u16string::npos) return E_INVALIDARG;
  // Everything behind the first colon counts, so "a:b:c" gives "b:c"; the part before it is not
  // compared. If "x:Alpha" comes first, "y:ALPHA" is accepted later and "x:Beta" gets
  // E_ACCESSDENIED until the process ends.
  const std::u16string behind = name.substr(colon + 1);
  std::lock_guard<std::mutex> hold(g_parse_lock);
  if (g_parse_name == nullptr) {
    g_parse_name = new std::u16string(behind);
  } else if (!SameNoCase(*g_parse_name, behind)) {
    return E_ACCESSDENIED;
  }
  return S_OK;
}

// ---- the isolation adapter list ----

HRESULT AppendIsolationAdapter(const std::u16string& mac, const WCHAR* mapping_name) {
  // Expects twelve hex digits without separators; "00-1A-..." fails by its length.
  if (mac.size() != 12) return E_INVALIDARG;
  BYTE address[6] = {};
  for (int i = 0; i < 6; ++i) {
    const int high = HexDigit(mac[2 * i]), low = HexDigit(mac[2 * i + 1]);
    // The pair "1A" gives 1 * 16 + 10 = 26. A pair with a character that is not a hex digit is
    // stored as 0 and does not fail the call.
    address[i] = high < 0 || low < 0 ? 0 : static_cast<BYTE>(high * 16 + low);
  }
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name);
  // No mapping under this name means there is no list to extend, which counts as success.
  if (mapping == nullptr) return S_OK;
  const std::u16string mutex_name = std::u16string(mapping_name) + u"-MUTEX";
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutex_name.c_str());
  if (mutex == nullptr) mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  // Bounded by the mapping: a smaller one cannot be mapped at this size.
  BYTE* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kIsolationMappingBytes));
  if (view == nullptr) {
    if (mutex != nullptr) CloseHandle(mutex);
    CloseHandle(mapping);
    return E_UNEXPECTED;
  }
  const bool locked = mutex != nullptr && WaitForSingleObject(mutex, 5000) == WAIT_OBJECT_0;
  HRESULT hr = S_OK;
  if (mutex != nullptr && !locked) {
    hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  } else {
    uint32_t count = 0;
    std::memcpy(&count, view, sizeof count);
    // The mapping holds a 4-byte count followed by 6-byte addresses. The limit is the smaller of
    // the configured maximum and what fits behind the count: 100 bytes, for example, would hold
    // (100 - 4) / 6 = 16 addresses.
    const uint32_t fits = std::min<uint32_t>(kIsolationMaxEntries, (kIsolationMappingBytes - 4) / 6);
    // The count comes from memory shared with other processes, so it is tested before it serves as
    // an offset for writing. A count equal to the limit is valid and means a full list.
    if (count > fits) {
      ModuleTraceF(kErrorLevel, "TandrelContainer::AddNetworkAdapterForIsolation - invalid count %u in the list",
             static_cast<unsigned>(count));
      hr = E_UNEXPECTED;
    } else if (count == fits) {
      hr = E_OUTOFMEMORY;
    } else {
      // With two addresses present the new one goes to offset 4 + 6 * 2 = 16. Duplicates are not
      // looked for, so adding an address twice makes two entries.
      std::memcpy(view + 4 + 6 * count, address, 6);
      const uint32_t next = count + 1;
      // Written after the address, so the count does not cover an entry that is still to be
      // filled.
      std::memcpy(view, &next, sizeof next);
    }
    if (locked) ReleaseMutex(mutex);
  }
  UnmapViewOfFile(view);
  if (mutex != nullptr) CloseHandle(mutex);
  CloseHandle(mapping);
  return hr;
}

// ---- the module lists ----

void CAdminLists::SetAutoReboot(const std::u16string& product, const AutoRebootEntry& entry) {
  std::lock_guard<std::mutex> hold(reboot_lock_);
  // A later call for the same product replaces its entry; product names are compared with regard
  // to case.
  reboot_[product] = entry;
}

void CAdminLists::DisableIsolation(const std::u16string& product, const std::u16string& reason) {
  std::lock_guard<std::mutex> hold(isolation_lock_);
  isolation_[product] = reason;
}

std::map<std::u16string, AutoRebootEntry> CAdminLists::AutoReboot() {
  std::lock_guard<std::mutex> hold(reboot_lock_);
  // Returns a copy made under the lock, so the caller can walk it while other calls change the
  // list.
  return reboot_;
}

std::map<std::u16string, std::u16string> CAdminLists::IsolationDisabled() {
  std::lock_guard<std::mutex> hold(isolation_lock_);
  return isolation_;
}

void CAdminLists::Clear() {
  {
    // The inner block ends the first lock before the second is taken. The two are never held
    // together, so they need no fixed order.
    std::lock_guard<std::mutex> hold(reboot_lock_);
    reboot_.clear();
  }
  std::lock_guard<std::mutex> hold(isolation_lock_);
  isolation_.clear();
}

CAdminLists& AdminLists() {
  // Never destroyed, so COM threads can still use the lists while the process exits.
  static CAdminLists* lists = new CAdminLists();
  return *lists;
}

bool EventProxyFireStates(int state, const std::u16string& partner) {
  bool posted = PostRequest({kQuerySetState, state, partner, 0});
  // The post stands before "&& posted", so it is made even if the previous one failed. All three
  // requests reach a thread's queue in the order query, prepare, set, and the partner is needed
  // for the query alone.
  posted = PostRequest({kPrepareState, state, u"", 0}) && posted;
  return PostRequest({kSetState, state, u"", 0}) && posted;
}

// Reports whether the query was queued, not whether the sinks are alive; their answers are handled
// on the fire thread.
bool EventProxyFireQueryAlive() { return PostRequest({kQueryAlive, 0, u"", 0}); }

HRESULT CreateTandrelContainerObject(CServiceModule* module, IUnknown* outer, REFIID riid, void** ppv) {
  HRESULT hr = zyl::com::CreateInstance<CTandrelContainer>(&module->com_module(), outer, riid, ppv);
  return FAILED(hr) ? hr : RequireRunning(module, ppv);
}

HRESULT CreateTandrelParseObject(CServiceModule* module, IUnknown* outer, REFIID riid, void** ppv) {
  HRESULT hr = zyl::com::CreateInstance<CTandrelParse>(&module->com_module(), outer, riid, ppv);
  return FAILED(hr) ? hr : RequireRunning(module, ppv);
}

}  // namespace zyl::redundancy
