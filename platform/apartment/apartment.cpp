/*
 * Gives threads their COM apartments and carries calls between them. CoInitializeEx stores the
 * thread's apartment in thread-local state and CoUninitialize gives it up at the last matching
 * call; the shared apartments sit in one mutex-guarded global. RunInApartment calls directly when
 * the caller is already in the target, otherwise it posts a Delivery to the STA's thread or an MTA
 * worker and blocks on an event. A waiting STA thread keeps running callbacks posted to it, so
 * calls back into it can proceed. Ending an apartment marks it dead and disconnects its exports,
 * and calls still queued for it complete with RPC_E_DISCONNECTED.
 */
#include "platform/apartment/apartment.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"

namespace zyl::platform::com {
namespace {

std::atomic<std::uint64_t> g_next_apartment_id{1};
std::atomic<DWORD> g_next_thread_cookie{1};

// Process-wide apartment state. Never destroyed: worker and host threads may
// still use it while static destructors run.
struct Globals {
  // Guards the other fields. It is not recursive, so it must be released before anything that may
  // ask for the current apartment or initialise a thread.
  std::mutex mu;
  std::shared_ptr<Apartment> mta;
  // Counts threads, not CoInitializeEx calls: nested initialisation raises only the thread's own
  // init_count, and run-time workers are not counted.
  int mta_users = 0;
  bool mta_hosted = false;  // kept for the process's life (EnsureMta)
  // Weak, so the main STA lives only as long as its thread keeps it; once it is gone or dead, the
  // next STA to initialise becomes the main one.
  std::weak_ptr<Apartment> main_sta;
  std::shared_ptr<Apartment> host_sta;
};
Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

struct ThreadState {
  int init_count = 0;
  bool sta = false;
  bool worker = false;                    // an MTA worker of the run time
  std::shared_ptr<Apartment> apt;         // while initialised
  std::shared_ptr<Apartment> worker_apt;  // the MTA a worker runs a call in
  int ole_count = 0;
  DWORD cookie = 0;
  std::vector<HANDLE> events;  // one per nesting level of outgoing calls
  size_t depth = 0;
  // A WM_QUIT taken off the queue while pumping is remembered here with its code until RepostQuit
  // puts it back.
  bool quit_seen = false;
  int quit_code = 0;

  ~ThreadState();
  void Leave();
};

thread_local ThreadState t_state;

// Clears the thread's apartment before ending it. An STA ends with its one thread; the MTA ends
// only when its last user leaves and EnsureMta has not pinned it.
void ThreadState::Leave() {
  std::shared_ptr<Apartment> a = std::move(apt);
  if (!a) return;
  if (sta) {
    a->End();
    return;
  }
  std::shared_ptr<Apartment> ended;
  {
    std::lock_guard<std::mutex> lock(G().mu);
    if (--G().mta_users == 0 && !G().mta_hosted && G().mta == a) ended = std::move(G().mta);
  }
  // Runs after the lock is released, because End disconnects exported objects.
  if (ended) ended->End();
}

ThreadState::~ThreadState() {
  // Covers a thread that exits without balancing its CoInitializeEx calls: however many are
  // outstanding, the apartment is left once. For a run-time worker apt is null and Leave does
  // nothing.
  if (init_count > 0) {
    init_count = 0;
    Leave();
  }
  for (HANDLE h : events) CloseHandle(h);
}

// One completion of a cross-apartment call, shared by the caller and the
// posted task.
struct CallState {
  HANDLE event = nullptr;
  HRESULT hr = RPC_E_DISCONNECTED;
  std::atomic<bool> done{false};
  // The order matters: hr is written first, the release store to `done` publishes it to the
  // waiting caller's acquire load, and only then is the event set.
  void Complete(HRESULT result) {
    if (done.load(std::memory_order_acquire)) return;
    hr = result;
    done.store(true, std::memory_order_release);
    SetEvent(event);
  }
};

// The posted part: runs the call once, or completes it with
// RPC_E_DISCONNECTED when it is destroyed unrun (the STA's queue ended).
class Delivery {
 public:
  // `fn` is the caller's own function object, held by plain pointer. It stays valid because
  // RunInApartment does not return before the state is completed.
  Delivery(std::shared_ptr<CallState> state, const std::function<HRESULT()>* fn,
           std::shared_ptr<Apartment> target)
      : state_(std::move(state)), fn_(fn), target_(std::move(target)) {}
  ~Delivery() {
    if (!ran_.exchange(true)) state_->Complete(RPC_E_DISCONNECTED);
  }
  void Run(bool as_worker) {
    if (ran_.exchange(true)) return;
    // The apartment may have ended between posting and running, so it is checked again here.
    if (!target_->alive()) {
      state_->Complete(RPC_E_DISCONNECTED);
      return;
    }
    HRESULT hr;
    if (as_worker) {
      // Makes CurrentApartment answer with the target for the length of the call; the previous
      // value is put back before the caller is released.
      std::shared_ptr<Apartment> previous = std::exchange(t_state.worker_apt, target_);
      hr = (*fn_)();
      t_state.worker_apt = std::move(previous);
    } else {
      hr = (*fn_)();
    }
    state_->Complete(hr);
  }

 private:
  std::shared_ptr<CallState> state_;
  const std::function<HRESULT()>* fn_;
  std::shared_ptr<Apartment> target_;
  std::atomic<bool> ran_{false};
};

// Worker threads of the MTA that run calls coming from STAs. A new thread is
// started whenever no idle one is left, so nested calls never wait for each
// other; idle threads end after a minute without work.
class MtaWorkers {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    // tasks_ already includes the new task. With one idle worker and one task queued, that worker
    // is woken; with one idle worker and two tasks, 1 >= 2 fails and a thread is started. A worker
    // that was notified but has not yet resumed still counts as idle, but its task is still queued
    // too, so the comparison stays right.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    t_state.worker = true;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        bool woken =
            cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !tasks_.empty(); });
        --idle_;
        // The predicate is tested again under the lock at the timeout, so a task posted at the
        // last moment is still taken rather than lost.
        if (!woken) return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Drops the task's captured references while the lock is not held, since their destructors
      // may run other code.
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

MtaWorkers& Workers() {
  static MtaWorkers* w = new MtaWorkers;
  return *w;
}

// Gives each nesting level its own auto-reset event. If a call waiting on events[0] pumps a
// callback that makes another call, the inner one uses events[1] and cannot consume the outer
// one's signal. Events are kept for reuse until the thread ends.
HANDLE AcquireCallEvent() {
  ThreadState& t = t_state;
  if (t.depth == t.events.size()) t.events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return t.events[t.depth++];
}

void ReleaseCallEvent() { --t_state.depth; }

void RepostQuit() {
  // Waits for the outermost call to finish: a quit message reposted earlier would be taken off
  // again by the outer call's pumping.
  if (t_state.quit_seen && t_state.depth == 0) {
    t_state.quit_seen = false;
    PostQuitMessage(t_state.quit_code);
  }
}

}  // namespace

Apartment::Apartment(ApartmentKind kind, DWORD thread_id, bool main_sta)
    : id_(g_next_apartment_id.fetch_add(1)),
      kind_(kind),
      thread_id_(thread_id),
      main_sta_(main_sta) {}

void Apartment::AddExport(const std::shared_ptr<ExportedObject>& object) {
  std::lock_guard<std::mutex> lock(mu_);
  // Drop entries of objects already gone so the list stays short.
  std::erase_if(exports_, [](const std::weak_ptr<ExportedObject>& w) { return w.expired(); });
  exports_.push_back(object);
}

void Apartment::End() {
  // Marked dead before the exports are taken, so RunInApartment and queued deliveries already
  // refuse the apartment while its objects are being disconnected.
  alive_.store(false, std::memory_order_release);
  std::vector<std::weak_ptr<ExportedObject>> exports;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the list out so that Disconnect runs without mu_ held.
    exports.swap(exports_);
  }
  for (auto& w : exports)
    if (auto e = w.lock()) e->Disconnect();
}

// A worker's borrowed apartment comes first, then the thread's own. An uninitialised thread falls
// back to the MTA if one exists, so the result can be null.
std::shared_ptr<Apartment> CurrentApartment() {
  ThreadState& t = t_state;
  if (t.worker_apt) return t.worker_apt;
  if (t.apt) return t.apt;
  std::lock_guard<std::mutex> lock(G().mu);
  return G().mta;
}

std::shared_ptr<Apartment> EnsureMta() {
  std::lock_guard<std::mutex> lock(G().mu);
  if (!G().mta) G().mta = std::make_shared<Apartment>(ApartmentKind::kMta, 0, false);
  G().mta_hosted = true;
  return G().mta;
}

std::shared_ptr<Apartment> MainSta() {
  std::lock_guard<std::mutex> lock(G().mu);
  auto a = G().main_sta.lock();
  return a && a->alive() ? a : nullptr;
}

std::shared_ptr<Apartment> HostSta() {
  {
    // This lock must be released before the host thread starts: its CoInitializeEx takes the same
    // mutex while this thread waits for the result.
    std::lock_guard<std::mutex> lock(G().mu);
    if (G().host_sta && G().host_sta->alive()) return G().host_sta;
  }
  std::promise<std::shared_ptr<Apartment>> started;
  auto future = started.get_future();
  // The host thread pumps until the process ends; it is never joined.
  std::thread([&started] {
    // When no live main STA exists, this also makes the host thread's apartment the main STA.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    started.set_value(CurrentApartment());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    CoUninitialize();
  }).detach();
  std::shared_ptr<Apartment> a = future.get();
  std::lock_guard<std::mutex> lock(G().mu);
  if (G().host_sta && G().host_sta->alive()) return G().host_sta;  // another thread won; ours idles
  G().host_sta = a;
  return a;
}

void PumpComCalls() {
  MSG msg;
  // The filter leaves window messages and other posted messages in the queue, but WM_QUIT is
  // delivered whatever the filter, hence the check below.
  while (PeekMessageW(&msg, nullptr, kCallbackMessage, kCallbackMessage, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      t_state.quit_seen = true;
      t_state.quit_code = static_cast<int>(msg.wParam);
      continue;
    }
    DispatchMessageW(&msg);
  }
}

HRESULT RunInApartment(const std::shared_ptr<Apartment>& target,
                       const std::function<HRESULT()>& fn) {
  if (!target || !target->alive()) return RPC_E_DISCONNECTED;
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (current == target) return fn();

  auto state = std::make_shared<CallState>();
  state->event = AcquireCallEvent();
  // Shared because the posted lambda must be copyable; the destructor's fallback answer comes when
  // the last copy goes.
  auto delivery = std::make_shared<Delivery>(state, &fn, target);
  if (target->is_sta()) {
    if (!PostThreadCallback(target->thread_id(), [delivery] { delivery->Run(false); })) {
      delivery.reset();  // completes with RPC_E_DISCONNECTED
    }
  } else {
    Workers().Post([delivery] { delivery->Run(true); });
  }
  // The caller must not keep a reference while waiting, or a Delivery dropped unrun would never be
  // destroyed and the wait would not end.
  delivery.reset();

  // No bound: a COM call waits for its answer as on Windows; a dead
  // apartment answers through the Delivery's destructor. The event is
  // consumed exactly once per call (Complete sets it once, after `done`), so
  // it is clean for the next call of this nesting level.
  HANDLE ev = state->event;
  // `current` is null for an uninitialised thread when there is no MTA; such a caller waits
  // without pumping.
  const bool pump = current && current->is_sta();
  for (;;) {
    if (pump) {
      DWORD r = MsgWaitForMultipleObjectsEx(1, &ev, INFINITE, QS_ALLPOSTMESSAGE, 0);
      // With one handle, WAIT_OBJECT_0 + 1 means that a message arrived, not that the call has
      // finished.
      if (r == WAIT_OBJECT_0 + 1) {
        PumpComCalls();
        continue;
      }
      if (r != WAIT_OBJECT_0)
        WaitForSingleObject(ev, INFINITE);  // the queue wait failed: wait without pumping
    } else {
      WaitForSingleObject(ev, INFINITE);
    }
    if (state->done.load(std::memory_order_acquire)) break;
  }
  ReleaseCallEvent();
  RepostQuit();
  return state->hr;
}

}  // namespace zyl::platform::com

using zyl::platform::com::Apartment;
using zyl::platform::com::ApartmentKind;
using zyl::platform::com::G;
using zyl::platform::com::t_state;

// The first call on a thread gives S_OK and nested ones S_FALSE; both need a matching
// CoUninitialize. A request for the other kind of apartment fails with RPC_E_CHANGED_MODE and adds
// nothing to the count.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  if (dwCoInit & ~static_cast<DWORD>(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                                     COINIT_SPEED_OVER_MEMORY))
    return E_INVALIDARG;
  const bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
  auto& t = t_state;
  if (t.worker) {  // a run-time MTA thread: already in the MTA
    if (sta) return RPC_E_CHANGED_MODE;
    ++t.init_count;
    return S_FALSE;
  }
  if (t.init_count > 0) {
    if (t.sta != sta) return RPC_E_CHANGED_MODE;
    ++t.init_count;
    return S_FALSE;
  }
  if (sta) {
    MSG msg;
    // Without a queue, callbacks posted to this thread's id could not reach it, so it is made
    // before the apartment becomes visible to others.
    PeekMessageW(&msg, nullptr, WM_NULL, WM_NULL,
                 PM_NOREMOVE);  // the STA's queue exists from now on
    std::lock_guard<std::mutex> lock(G().mu);
    auto main = G().main_sta.lock();
    bool is_main = !main || !main->alive();
    t.apt = std::make_shared<Apartment>(ApartmentKind::kSta, GetCurrentThreadId(), is_main);
    if (is_main) G().main_sta = t.apt;
  } else {
    std::lock_guard<std::mutex> lock(G().mu);
    if (!G().mta) G().mta = std::make_shared<Apartment>(ApartmentKind::kMta, 0, false);
    ++G().mta_users;
    t.apt = G().mta;
  }
  t.sta = sta;
  t.init_count = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) {
  return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
  auto& t = t_state;
  if (t.init_count == 0) return;
  // A run-time worker only counts down, as it never held an apartment of its own.
  if (--t.init_count > 0 || t.worker) return;
  t.Leave();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
  if (!pAptType || !pAptQualifier) return E_INVALIDARG;
  *pAptType = APTTYPE_CURRENT;
  *pAptQualifier = APTTYPEQUALIFIER_NONE;
  auto& t = t_state;
  if (t.worker_apt || t.worker) {
    *pAptType = APTTYPE_MTA;
    return S_OK;
  }
  if (t.apt) {
    *pAptType = t.sta ? (t.apt->main_sta() ? APTTYPE_MAINSTA : APTTYPE_STA) : APTTYPE_MTA;
    return S_OK;
  }
  std::lock_guard<std::mutex> lock(G().mu);
  if (!G().mta) return CO_E_NOTINITIALIZED;
  *pAptType = APTTYPE_MTA;
  *pAptQualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
  return S_OK;
}

// Answers 2 for an STA and 0 for an MTA the thread really joined; 255 covers both no apartment and
// the implicit MTA.
BYTE QueryThreadApartmentKind() {
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  if (FAILED(CoGetApartmentType(&type, &qualifier)) ||
      qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) {
    return 255;
  }
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? 2 : 0;
}

// The value is unique to the calling thread, not the process; it is assigned at first use, with 0
// meaning not yet assigned.
DWORD CoGetCurrentProcess() {
  auto& t = t_state;
  if (t.cookie == 0) t.cookie = zyl::platform::com::g_next_thread_cookie.fetch_add(1);
  return t.cookie;
}

HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles,
                                 const HANDLE* pHandles, LPDWORD lpdwindex) {
  if (!lpdwindex || !pHandles || cHandles == 0) return E_INVALIDARG;
  if (dwFlags & ~static_cast<DWORD>(COWAIT_WAITALL | COWAIT_ALERTABLE | COWAIT_INPUTAVAILABLE))
    return E_INVALIDARG;
  *lpdwindex = 0;
  const bool wait_all = (dwFlags & COWAIT_WAITALL) != 0;
  const bool alertable = (dwFlags & COWAIT_ALERTABLE) != 0;
  auto& t = t_state;
  // Only a thread in its own STA has calls to deliver while waiting; others use a plain wait.
  const bool pump = t.apt && t.sta && !t.worker_apt;
  DWORD r;
  if (!pump) {
    r = WaitForMultipleObjectsEx(cHandles, pHandles, wait_all, dwTimeout, alertable);
  } else {
    const ULONGLONG start = GetTickCount64();
    auto remaining = [&]() -> DWORD {
      if (dwTimeout == INFINITE) return INFINITE;
      ULONGLONG spent = GetTickCount64() - start;
      // With a timeout of 500 and 120 ms spent, 380 remain; at 600 ms spent the result is 0, where
      // a bare subtraction would wrap to a huge wait.
      return spent >= dwTimeout ? 0 : static_cast<DWORD>(dwTimeout - spent);
    };
    for (;;) {
      if (wait_all) {
        // A queue wait with MWMO_WAITALL would also wait for a message, so
        // wait-all alternates a short wait for the handles with delivery.
        DWORD left = remaining();
        r = WaitForMultipleObjectsEx(cHandles, pHandles, TRUE, std::min<DWORD>(left, 10),
                                     alertable);
        // With 25 ms left the wait lasts 10 ms, then calls are pumped and the rest is recomputed;
        // once 10 ms or less remain, a timeout is final.
        if (r != WAIT_TIMEOUT || left <= 10) break;
      } else {
        r = MsgWaitForMultipleObjectsEx(cHandles, pHandles, remaining(), QS_ALLPOSTMESSAGE,
                                        alertable ? MWMO_ALERTABLE : 0u);
        // An index equal to cHandles stands for a message; anything else is a handle, a timeout,
        // an APC or a failure and ends the loop.
        if (r != WAIT_OBJECT_0 + cHandles) break;
      }
      zyl::platform::com::PumpComCalls();
    }
    zyl::platform::com::RepostQuit();
  }
  if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
  if (r == WAIT_FAILED) return HRESULT_FROM_WIN32(GetLastError());
  *lpdwindex = r;
  return S_OK;
}

HRESULT OleInitialize(LPVOID pvReserved) {
  HRESULT hr = CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return hr;
  // S_FALSE here reports earlier OLE initialisation; the first OleInitialize passes on
  // CoInitializeEx's answer, which is itself S_FALSE if the thread was already an STA.
  if (t_state.ole_count++ > 0) return S_FALSE;
  return hr;
}

void OleUninitialize() {
  // An unmatched call stops here, so that it does not use up a CoInitialize made by other code on
  // the thread.
  if (t_state.ole_count == 0) return;
  --t_state.ole_count;
  CoUninitialize();
}
