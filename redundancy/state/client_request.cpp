/*
 * Carries server state changes to clients, as a lasting subscription or as a one-time snapshot.
 * Post feeds both: a subscription queues the record for the module's notification pool, a snapshot
 * gets a copy as a message to its own thread. A pool turn takes a record with TakeRecord, decides
 * it in DecideRecords under the connections' state locks, and calls the client from SendRecord; if
 * that returns true, FinishRecord must follow with the call's result. callback_ carries the record
 * between these steps. Stop ends either kind, and shared ownership keeps the request alive for a
 * worker that outlasts it.
 */
#include "redundancy/state/client_request.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mossgrave.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/global_interface_table.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/com/uuid_of.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/call_batch.h"
#include "platform/remoting/remoting.h"
#include "redundancy/state/mossgrave_module.h"
#include "redundancy/state/notify_pool.h"
#include "redundancy/state/request_rules.h"
#include "redundancy/state/server_connection.h"

namespace zyl::redundancy::mossgrave {
namespace {

// The trace texts in Stop say 20s and have to change together with this value.
constexpr DWORD kThreadStopWaitMs = 20000;
constexpr SIZE_T kThreadStackBytes = 500000;
constexpr DWORD kRetryPauseMs = 50;

// A null name becomes an empty one, which the rest of the code treats as "no such server".
std::u16string Text(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }
std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }
std::string Shown(const std::u16string& text) { return text.empty() ? "-" : Utf8(text); }

// Takes two connections' state locks, the lower host name (without case)
// first.
class PairLock {
 public:
  // One fixed order keeps two threads that lock the same pair from each holding one lock and
  // waiting for the other. For hosts "b" and "A" the arguments are swapped and "A" is locked
  // first, whichever way round they came. Either pointer may be null.
  PairLock(CServerConnection* a, CServerConnection* b) {
    if (a != nullptr && b != nullptr && a != b && _wcsicmp(b->host().c_str(), a->host().c_str()) < 0)
      std::swap(a, b);
    first_ = a;
    // The same connection given twice is locked only once.
    second_ = b == a ? nullptr : b;
    if (first_) first_->state_lock().lock();
    if (second_) second_->state_lock().lock();
  }
  ~PairLock() {
    if (second_) second_->state_lock().unlock();
    if (first_) first_->state_lock().unlock();
  }

 private:
  CServerConnection* first_;
  CServerConnection* second_;
};

}  // namespace

// What one record needs between TakeRecord and its end. It exists only while a record is being
// handled, and CallSink reads it, so it must stay until the call to the client has returned.
struct CClientRequest::Callback {
  // The turn's (TurnConnections holds them until the turn ends, so a
  // connection taken out of the module's list meanwhile stays whole).
  CServerConnection* c[2] = {nullptr, nullptr};
  // Holds a reference of its own, released with the struct, so that Stop can drop sink_ while a
  // call is under way.
  IRedundancyNotify* sink = nullptr;
  // Has a meaning only once notify is set.
  ReportedPair pair;
  bool notify = false;  // not suppressed: the client is to be told
  ~Callback() {
    if (sink) sink->Release();
  }
};

// Takes an id from the module that the destructor gives back. No thread is started here, since
// shared_from_this works only once a shared_ptr owns the object; Subscribe and Snapshot call
// StartThread afterwards.
CClientRequest::CClientRequest(CServiceModule* module, const WCHAR* pc1, const WCHAR* pc2, const WCHAR* application,
                               UINT message, bool postponed)
    : module_(module),
      id_(module->request_ids().Take()),
      pc1_(Text(pc1)),
      pc2_(Text(pc2)),
      application_(Text(application)),
      message_(message),
      max_suppress_(module->settings().MaxSuppress),
      postponed_(postponed) {
  // The same server named twice counts as one: the second name is emptied, and the request goes on
  // as one without a partner.
  if (SameHostName(pc1_, pc2_)) pc2_.clear();
  notify_text_ = "app:\"" + Shown(application_) + "\" on svr[" + Shown(pc1_) + "," + Shown(pc2_) + "]";
  // Made once, because CallSink passes them with every notification and every retry.
  pc1_text_ = SysAllocString(pc1_.c_str());
  pc2_text_ = SysAllocString(pc2_.c_str());
  // Manual reset: once set it stays set, so WaitForThread and Stop can both wait on it.
  running_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Looks each name up once per turn. A null result is remembered too, so requests of one turn get
// the same answer for a name. The pointer is good only as long as the turn, which holds the
// reference.
CServerConnection* TurnConnections::Find(const std::u16string& name) {
  if (name.empty()) return nullptr;
  for (const auto& [known, connection] : found_)
    if (SameHostName(known, name)) return connection.get();
  std::shared_ptr<CServerConnection> connection = module_->FindServerConnection(name, false);
  found_.emplace_back(name, connection);
  return connection.get();
}

std::shared_ptr<CClientRequest> CClientRequest::Subscribe(CServiceModule* module, const WCHAR* pc1, const WCHAR* pc2,
                                                          IUnknown* sink, const WCHAR* application, DWORD process_id,
                                                          bool postponed) {
  std::shared_ptr<CClientRequest> request(new CClientRequest(module, pc1, pc2, application, WM_QUERY_MASTER, postponed));
  request->process_id_ = process_id;
  std::string owner;
  // Requests whose sinks belong to the same process get the same lane; one without a proxy owner
  // gets a lane of its own, "request 12" for id 12.
  request->lane_ = zyl::platform::GetProxyOwner(sink, &owner) ? "process " + owner
                                                               : "request " + std::to_string(request->id_);
  module->Trace(kEventLevel, "ClieReq::c'tor[%X] - subscribe for RSE-state changes for app:%s on svr[%s,%s]",
                static_cast<unsigned>(request->id_), Shown(request->application_).c_str(),
                Shown(request->pc1_).c_str(), Shown(request->pc2_).c_str());
  if (sink != nullptr) {
    // Pool workers call the sink from threads other than the one that brought it, so it is
    // registered in the global interface table and SendRecord fetches it from there by cookie.
    const HRESULT hr = zyl::platform::com::GlobalInterfaceTable()->RegisterInterfaceInGlobal(
        sink, zyl::platform::uuid_of<IRedundancyNotify>(), &request->cookie_);
    if (FAILED(hr)) {
      module->Trace(kErrorLevel, "ClieReq::c'tor[%X] - failed to register pIRedundancyNotify in GIT , hr = %x",
                    static_cast<unsigned>(request->id_), static_cast<unsigned>(hr));
      // Cookie 0 means "nothing registered". The request is still returned and takes records, but
      // SendRecord then finds no sink and only traces an error.
      request->cookie_ = 0;
    }
  }
  request->StartThread();
  return request;
}

std::shared_ptr<CClientRequest> CClientRequest::Snapshot(CServiceModule* module, const WCHAR* pc1, const WCHAR* pc2,
                                                         const WCHAR* application, bool postponed) {
  std::shared_ptr<CClientRequest> request(
      new CClientRequest(module, pc1, pc2, application, WM_QUERY_MASTER_SYNC, postponed));
  module->Trace(kEventLevel, "ClieReq::c'tor[%X] - snapshot request for RSE-state for app:%s on svr[%s,%s]",
                static_cast<unsigned>(request->id_), Shown(request->application_).c_str(),
                Shown(request->pc1_).c_str(), Shown(request->pc2_).c_str());
  // Created before the thread starts, because the thread sets it, possibly at once when both names
  // are empty.
  request->snapshot_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  request->StartThread();
  return request;
}

DWORD CClientRequest::ThreadMain(LPVOID handover) {
  // The heap-allocated shared_ptr now belongs to this thread and keeps the request alive until the
  // thread is through, even when Stop gave up waiting.
  std::unique_ptr<std::shared_ptr<CClientRequest>> self(static_cast<std::shared_ptr<CClientRequest>*>(handover));
  CClientRequest* request = self->get();
  // Copied out first: self.reset() may destroy the request, and the module is still needed after
  // it. ThreadEnded comes last because the request's destructor uses the module too.
  CServiceModule* module = request->module_;
  request->SnapShotThread();
  self.reset();
  module->ThreadEnded();
  return 0;
}

// A subscription gets no thread of its own, only the pool. In both kinds a failed start leaves
// running_ null or closed for good, which makes WaitForThread answer false at once.
void CClientRequest::StartThread() {
  if (message_ == WM_QUERY_MASTER) {
    // A subscription's records run on the module's notification pool.
    if (module_->notify_pool().Start()) {
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] starting ...", static_cast<unsigned>(id_));
      // The pool already runs, so the request counts as started without any further step.
      SetEvent(running_);
      return;
    }
    module_->Trace(kErrorLevel, "ClieReq::c'tor[%X] - cannot start NotifyThreadProc", static_cast<unsigned>(id_));
    if (running_) CloseHandle(running_);
    // A null running_ also makes Post refuse records for this subscription.
    running_ = nullptr;
    if (cookie_ != 0) zyl::platform::com::GlobalInterfaceTable()->RevokeInterfaceFromGlobal(cookie_);
    cookie_ = 0;
    return;
  }
  auto* self = new std::shared_ptr<CClientRequest>(shared_from_this());
  // Counted before CreateThread, since the new thread may reach ThreadEnded before that call
  // returns; a failed start takes the count back.
  module_->ThreadStarted();
  // With this flag the stack size is the address space reserved, not memory committed at the
  // start.
  thread_ = CreateThread(nullptr, kThreadStackBytes, &CClientRequest::ThreadMain, self,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread_ != nullptr) return;
  delete self;
  module_->ThreadEnded();
  module_->Trace(kErrorLevel, "ClieReq::c'tor[%X] - cannot start SnapShotThread", static_cast<unsigned>(id_));
  if (running_) CloseHandle(running_);
  running_ = nullptr;
  // Nobody will deliver a result now, so a caller waiting for the snapshot is released at once.
  if (snapshot_done_) SetEvent(snapshot_done_);
}

// For a subscription, first closes the queue, then takes away the sink, then waits for a record in
// progress. For a snapshot, sends the thread WM_QUIT and waits for it. Either wait is bounded by
// 20 s; a worker that takes longer keeps its own reference to the request.
void CClientRequest::Stop() {
  if (message_ == WM_QUERY_MASTER) {
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      // Set under the lock that Post and PopRecord use: from here on no record is added and none
      // is taken out.
      stopped_ = true;
      queue_.clear();
    }
    IRedundancyNotify* sink = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // With both the cookie and sink_ gone, SendRecord cannot get the interface again. The
      // reference is swapped out and released after the lock is left, as a Release may call out of
      // this code.
      if (cookie_ != 0) zyl::platform::com::GlobalInterfaceTable()->RevokeInterfaceFromGlobal(cookie_);
      cookie_ = 0;
      std::swap(sink, sink_);
    }
    // A callback on its way holds its own reference.
    if (sink != nullptr) sink->Release();
    // A client's callback blocks its worker as long as the client lets it:
    // the worker then finishes the record on its own, with its own
    // reference, and calls nothing more.
    std::unique_lock<std::mutex> hold(queue_lock_);
    // A client may end its subscription from within its own callback. Stop then runs on the
    // handling thread, and waiting there would mean waiting for itself.
    if (handling_ && handling_thread_ != GetCurrentThreadId() &&
        !handled_.wait_for(hold, std::chrono::milliseconds(kThreadStopWaitMs), [this] { return !handling_; }))
      module_->Trace(kErrorLevel, "ClieReq::d'tor[%X] - finish wait WorkerThread timed out(20s) -> left to end on its own",
                     static_cast<unsigned>(id_));
    else
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - done", static_cast<unsigned>(id_));
    return;
  }
  if (thread_ == nullptr) return;
  if (DWORD tid = thread_id_.load()) PostThreadMessageW(tid, WM_QUIT, 0, 0);
  // A thread that has not made its queue yet gets its quit once it has.
  if (thread_id_.load() == 0 && running_ != nullptr &&
      WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT) {
    // The thread's handle is in the wait as well, because a start that ends early would otherwise
    // hold Stop up for the full time.
    HANDLE either[2] = {running_, thread_};
    WaitForMultipleObjects(2, either, FALSE, kThreadStopWaitMs);
    if (DWORD tid = thread_id_.load()) PostThreadMessageW(tid, WM_QUIT, 0, 0);
  }
  if (WaitForSingleObject(thread_, kThreadStopWaitMs) != WAIT_OBJECT_0)
    module_->Trace(kErrorLevel, "ClieReq::d'tor[%X] - finish wait WorkerThread timed out(20s) -> left to end on its own",
                   static_cast<unsigned>(id_));
}

// Runs on whichever thread drops the last reference. The cookie is not revoked here but in Stop,
// so a subscription with a registered sink has to be stopped first.
CClientRequest::~CClientRequest() {
  if (sink_ != nullptr) sink_->Release();
  SysFreeString(pc1_text_);
  SysFreeString(pc2_text_);
  if (thread_) CloseHandle(thread_);
  if (running_) CloseHandle(running_);
  if (snapshot_done_) CloseHandle(snapshot_done_);
  module_->request_ids().Free(id_);
}

// False at once if the start failed, without using up the time given.
bool CClientRequest::WaitForThread(DWORD ms) {
  if (running_ == nullptr) return false;
  return WaitForSingleObject(running_, ms) == WAIT_OBJECT_0;
}

// True means the record was accepted. A subscription is put into schedule only when it is not
// waiting for a worker already: three posts before a worker comes make three queued records but
// one entry. The caller has to hand the entries in schedule to the pool, as later posts add none
// until the queue has run empty.
bool CClientRequest::Post(const std::shared_ptr<const ServerStateInfo>& info,
                          std::vector<std::shared_ptr<CClientRequest>>* schedule) {
  if (message_ == WM_QUERY_MASTER) {
    if (running_ == nullptr) return false;
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (stopped_) return false;
    queue_.push_back(info);
    if (!scheduled_) {
      scheduled_ = true;
      schedule->push_back(shared_from_this());
    }
    return true;
  }
  const DWORD tid = thread_id_.load();
  // No message queue yet, or a snapshot that had no server to ask about.
  if (tid == 0) return false;
  // The receiving thread owns the copy once the message is posted; if posting fails it is deleted
  // here.
  auto* copy = new ServerStateInfo(*info);
  if (PostThreadMessageW(tid, message_, reinterpret_cast<WPARAM>(copy), 0)) return true;
  delete copy;
  return false;
}

// A true result opens a record that exactly one RecordDone must close; until then Stop waits for
// it.
bool CClientRequest::PopRecord(std::shared_ptr<const ServerStateInfo>* info) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (stopped_ || queue_.empty()) {
    // Cleared under the same lock as the check for an empty queue. A Post therefore either adds
    // its record before the check or finds the flag cleared and schedules the request anew.
    scheduled_ = false;
    return false;
  }
  *info = std::move(queue_.front());
  queue_.pop_front();
  handling_ = true;
  handling_thread_ = GetCurrentThreadId();
  return true;
}

// True means more records wait and scheduled_ stays set. The caller must then run the request
// again itself, since Post will not schedule it.
bool CClientRequest::RecordDone() {
  bool more;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    handling_ = false;
    handling_thread_ = 0;
    more = !stopped_ && !queue_.empty();
    if (!more) scheduled_ = false;
  }
  // Wakes a Stop that waits for handling_ to clear.
  handled_.notify_all();
  return more;
}

// True leaves the record open with callback_ filled, and SendRecord has to follow. False means
// there is nothing to send; more then tells whether another record waits.
bool CClientRequest::TakeRecord(TurnConnections* turn, bool* more) {
  std::shared_ptr<const ServerStateInfo> info;
  if (!PopRecord(&info)) {
    *more = false;
    return false;
  }
  thread_id_.store(GetCurrentThreadId());
  try {
    // A record about a host that is neither of the two names changes nothing and is closed below.
    if (UpdateHostState(*info) < 0) {
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] unknown svr[%s]", static_cast<unsigned>(id_),
                     Utf8(info->host).c_str());
    } else {
      callback_ = std::make_unique<Callback>();
      // Plain pointers, so turn must outlive the handling of this record.
      callback_->c[0] = turn->Find(pc1_);
      callback_->c[1] = turn->Find(pc2_);
      return true;
    }
  } catch (...) {
    // A failure costs this one record only: it is closed like any other, so Stop does not wait for
    // it and the queue goes on.
    callback_.reset();
    module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - !! EXCEPTIONAL EXIT !! ", static_cast<unsigned>(id_));
  }
  *more = RecordDone();
  return false;
}

// Expects requests whose TakeRecord returned true, because callback_ is read without a check. Only
// neighbours are grouped: the pairs (A,B), (A,B), (C,none), (A,B) take the locks three times, so
// sorting by pair beforehand saves locking.
void CClientRequest::DecideRecords(const std::vector<std::shared_ptr<CClientRequest>>& requests) {
  for (size_t begin = 0; begin < requests.size();) {
    // A run of requests on the same pair of connections shares one taking
    // of their state locks.
    CServerConnection* const first = requests[begin]->callback_->c[0];
    CServerConnection* const second = requests[begin]->callback_->c[1];
    size_t end = begin + 1;
    while (end < requests.size() && requests[end]->callback_->c[0] == first &&
           requests[end]->callback_->c[1] == second)
      ++end;
    // Released at the end of each pass, before the next pair is locked, so the locks of two runs
    // are never held together.
    PairLock hold(first, second);
    for (; begin < end; ++begin) {
      CClientRequest* request = requests[begin].get();
      try {
        request->DecideLocked();
      } catch (...) {
        // Without callback_, SendRecord just closes this record; the other requests of the run are
        // still decided.
        request->callback_.reset();
        request->module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - !! EXCEPTIONAL EXIT !! ",
                                static_cast<unsigned>(request->id_));
      }
    }
  }
}

// True means the batch has taken the call: the record stays open, more is not set, and
// FinishRecord must be called with the result. False means the record is closed and more is set.
bool CClientRequest::SendRecord(zyl::platform::CallBatch* batch, bool* more) {
  const unsigned me = static_cast<unsigned>(id_);
  try {
    if (callback_ != nullptr && callback_->notify) {
      const ReportedPair pair = callback_->pair;
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - state notify for %s, states int[%d,%d] -> ext[%d,%d]",
                     me, notify_text_.c_str(), host_states_[0].load(), host_states_[1].load(), pair.state1,
                     pair.state2);
      IRedundancyNotify* sink = nullptr;
      HRESULT hr = S_OK;
      {
        // Guards sink_ and the cookie against Stop. The interface is fetched once and kept for
        // later records; the AddRef happens inside the lock, so Stop cannot release the last
        // reference in between.
        std::lock_guard<std::mutex> hold(lock_);
        if (sink_ == nullptr && cookie_ != 0)
          hr = zyl::platform::com::GlobalInterfaceTable()->GetInterfaceFromGlobal(
              cookie_, zyl::platform::uuid_of<IRedundancyNotify>(), reinterpret_cast<void**>(&sink_));
        sink = sink_;
        if (sink != nullptr) sink->AddRef();
      }
      if (sink == nullptr) {
        module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] -> cant get pIRedundancyNotify from GIT - hr %X", me,
                       static_cast<unsigned>(hr));
      } else {
        // From here the callback owns the reference, which ends with callback_.reset().
        callback_->sink = sink;
        // The batch may still need callback_ after this returns true, so nothing here touches it
        // any more.
        if (batch->Send([this] { return CallSink(); }, &hr)) return true;
        Conclude(hr);
      }
    }
  } catch (...) {
    module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - !! EXCEPTIONAL EXIT !! ", me);
  }
  // Reached also for a suppressed record. The sink reference goes before RecordDone, which lets a
  // waiting Stop return.
  callback_.reset();
  *more = RecordDone();
  return false;
}

// Second half of a record whose SendRecord returned true; the result tells whether another record
// waits.
bool CClientRequest::FinishRecord(HRESULT first_try) {
  try {
    Conclude(first_try);
  } catch (...) {
    callback_.reset();
    module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - !! EXCEPTIONAL EXIT !! ", static_cast<unsigned>(id_));
  }
  return RecordDone();
}

int CClientRequest::UpdateHostState(const ServerStateInfo& info) {
  const int index = HostIndexOf(pc1_, pc2_, info.host);
  if (index < 0) return -1;
  // A null list tells the filter that the server sent no application list, which is not the same
  // as an empty one.
  const std::u16string* list = info.has_list ? &info.applications : nullptr;
  host_states_[index].store(FilterByApplication(info.state, list, application_));
  return index;
}

ReportedPair CClientRequest::GetExternalStates() const {
  return ReportPair(host_states_[0].load(), host_states_[1].load(), postponed_);
}

// Decides whether the client is told and which connections are to be asked again for this request.
// Must run with the state locks of both connections held, as DecideRecords does, since it reads
// their states and changes their retrigger entries.
void CClientRequest::DecideLocked() {
  const unsigned me = static_cast<unsigned>(id_);
  CServerConnection* const* c = callback_->c;
  bool suppress = false;
  // Holding back a report is considered only with two connections; a lone server is always
  // reported.
  if (c[0] != nullptr && c[1] != nullptr) {
    SuppressSide side[2];
    for (int i = 0; i < 2; ++i) {
      side[i].connected = c[i]->IsConnected();
      side[i].answered = (c[i]->flags() & kAnswered) != 0;
      side[i].reachable = c[i]->reachable();
      side[i].state = host_states_[i].load();
    }
    const SuppressResult result = DecideSuppression(side[0], side[1], suppressed_, max_suppress_);
    for (int i = 0; i < 2; ++i) {
      if (side[i].state == RSEI_UNINITIALIZED)
        module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - svr[%s] RSEI_UNINITIALIZED -> ReTrg and suppress", me,
                       Utf8(c[i]->host()).c_str());
      c[i]->SetRetrigger(this, result.retrigger[i]);
    }
    suppress = result.suppress;
  }
  if (suppress) {
    ++suppressed_;
    // Overrides the separate answers set above: while a report is held back, both servers are to
    // be asked again. notify stays false, so SendRecord makes no call.
    for (int i = 0; i < 2; ++i) c[i]->SetRetrigger(this, true);
    return;
  }
  // Counts suppressions in a row, so a report that goes out starts the count again.
  suppressed_ = 0;
  const ReportedPair pair = GetExternalStates();
  if (c[0] != nullptr && c[1] != nullptr) {
    // These are the connections' own states, not host_states_, which are filtered by the request's
    // application.
    const int32_t s0 = c[0]->state(), s1 = c[1]->state();
    const bool master = s0 == RSEI_MASTER || s0 == RSEI_MASTER_FAULT_POSTPONED || s1 == RSEI_MASTER ||
                        s1 == RSEI_MASTER_FAULT_POSTPONED;
    if (!master && pair.state1 != rse::kStandalone && pair.state2 != rse::kStandalone) {
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - no global MASTER yet -> add ClieReq again to avail ReTrgReq(s)", me);
      c[0]->SetRetrigger(this, true);
      c[1]->SetRetrigger(this, true);
    }
  }
  const int32_t reported[2] = {pair.state1, pair.state2};
  for (int i = 0; i < 2; ++i) {
    // The branch above leaves out pairs with a standalone server, so this does not undo an entry
    // it has just made. The result of SetRetrigger only decides about the trace.
    if (reported[i] == rse::kStandalone && c[i] != nullptr && c[i]->SetRetrigger(this, false))
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - svr[%s] is RSE_STANDALONE -> ClieReq removed from ReTrgReq",
                     me, Utf8(c[i]->host()).c_str());
  }
  for (int i = 0; i < 2; ++i) {
    // Leaves just a connection without a partner: with c = {A, null}, A is handled at i = 0 and i
    // = 1 is skipped.
    if (c[i] == nullptr || c[1 - i] != nullptr) continue;
    // A server that is connected but has not answered yet is asked again; in any other case the
    // entry is taken out.
    if (c[i]->IsConnected() && !(c[i]->flags() & kAnswered) && host_states_[i].load() == RSEI_DISCONNECTED) {
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - standalone svr[%s] IsConnected and State RSEI_DISCONNECTED-> ReTrgReq",
                     me, Utf8(c[i]->host()).c_str());
      c[i]->SetRetrigger(this, true);
    } else if (c[i]->SetRetrigger(this, false)) {
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - svr[%s] has no partner svr-connection -> ClieReq removed from ReTrgReq",
                     me, Utf8(c[i]->host()).c_str());
    }
  }
  callback_->pair = pair;
  // This flag is what makes SendRecord call the client.
  callback_->notify = true;
}

// Used for the first try through the batch and for the retries in Conclude; callback_ must hold a
// sink and a decided pair.
HRESULT CClientRequest::CallSink() {
  return callback_->sink->StateNotification(id_, pc1_text_, static_cast<MossgraveEnum>(callback_->pair.state1),
                                            pc2_text_, static_cast<MossgraveEnum>(callback_->pair.state2));
}

// Takes the result of a call already made, repeats the call if it failed, and acts on the outcome.
// It also drops callback_, so nothing may use that afterwards.
void CClientRequest::Conclude(HRESULT first_try) {
  const unsigned me = static_cast<unsigned>(id_);
  CServerConnection* const* c = callback_->c;
  HRESULT hr = first_try;
  // Every try's result, once the first failed (a first try that
  // succeeded, the usual case, leaves nothing to judge).
  std::vector<HRESULT> tries;
  for (int attempt = 1; FAILED(hr) && attempt <= kCallbackTries; ++attempt) {
    // Attempt 1 is the call that was already made. With kCallbackTries at 3, for example, at most
    // two more calls follow here.
    if (attempt > 1) hr = CallSink();
    tries.push_back(hr);
    if (SUCCEEDED(hr)) {
      module_->Trace(kEventLevel, "ClieReq::NotifyThread[%X] - StateNotification SUCCEEDED after %d tries", me, attempt);
      break;
    }
    module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - StateNotification FAILED hr=0x%X, (%d. try)", me,
                   static_cast<unsigned>(hr), attempt);
    // Follows each failed try, the last one too, and holds up the calling thread meanwhile.
    Sleep(kRetryPauseMs);
  }
  switch (tries.empty() ? CallbackOutcome::kDelivered : JudgeCallbackTries(tries)) {
    case CallbackOutcome::kDelivered:
      for (int i = 0; i < 2; ++i) {
        // -1 marks a server whose state has not been delivered yet. The first delivered state that
        // is not RSEI_UNINITIALIZED is noted and ends the asking again; later deliveries leave the
        // entry alone.
        if (c[i] != nullptr && host_states_[i].load() != RSEI_UNINITIALIZED && first_delivered_[i] == -1) {
          first_delivered_[i] = host_states_[i].load();
          c[i]->SetRetrigger(this, false);
        }
      }
      break;
    case CallbackOutcome::kKeep:
      module_->Trace(kErrorLevel,
                     "ClieReq::NotifyThread[%X] - StateNotification (retries:%d) always FAILED with hr=0x%X, quit trying, MessageLoop problem on callback side ??",
                     me, kCallbackTries, static_cast<unsigned>(hr));
      break;
    case CallbackOutcome::kKickOut:
      module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - StateNotification (retries:%d) FAILED, hr=%X, quit trying => WM_KICKOUT",
                     me, kCallbackTries, static_cast<unsigned>(hr));
      // Posted rather than done here, because this record is still open and a Stop from another
      // thread would wait for it. The cast through ULONG widens the id without extending a sign.
      module_->PostToMain(WM_KICKOUT, static_cast<WPARAM>(static_cast<ULONG>(id_)), 0);
      break;
  }
  if (FAILED(hr))
    module_->Trace(kErrorLevel, "ClieReq::NotifyThread[%X] - StateNotification for app:%s FAILED, hr = %X", me,
                   Shown(application_).c_str(), static_cast<unsigned>(hr));
  callback_.reset();
}

void CClientRequest::SnapShotThread() {
  // -1 is a server still to be heard, 0 a name that was not given. For "HOSTA" and an empty second
  // name this is {-1, 0}, and one record from HOSTA completes the snapshot.
  int32_t pending[2] = {pc1_.empty() ? 0 : -1, pc2_.empty() ? 0 : -1};
  if (pending[0] == 0 && pending[1] == 0) {
    if (snapshot_done_) SetEvent(snapshot_done_);
    // thread_id_ stays 0 on this path, so Post refuses records for this request.
    SetEvent(running_);
    return;
  }
  MSG msg{};
  // Makes the thread's message queue. It has to exist before thread_id_ is published, because
  // PostThreadMessageW fails for a thread without one.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  thread_id_.store(GetCurrentThreadId());
  SetEvent(running_);
  module_->Trace(kEventLevel, "ClieReq::SnapShotThread[%X] - starting ...", static_cast<unsigned>(id_));
  bool done = false;
  try {
    // Ends on WM_QUIT, which gives 0, and also on an error, which gives -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_QUERY_MASTER_SYNC && msg.wParam != 0) {
        // Takes ownership of the copy made in Post, so it is freed on every path, including the
        // early continue.
        std::unique_ptr<ServerStateInfo> info(reinterpret_cast<ServerStateInfo*>(msg.wParam));
        // The thread stays after the snapshot is complete, until Stop sends its quit; records that
        // come late are only freed.
        if (done) continue;
        const int index = UpdateHostState(*info);
        module_->Trace(kEventLevel, "ClieReq::SnapShotThread[%X] - WM_QUERY_MASTER_SYNC svr:%s recv \"%s\" ",
                       static_cast<unsigned>(id_), Utf8(info->host).c_str(), Utf8(info->applications).c_str());
        // A second record from the same server replaces the first while the other server is still
        // awaited.
        if (index >= 0) pending[index] = host_states_[index].load();
        if (pending[0] != -1 && pending[1] != -1) {
          done = true;
          if (snapshot_done_) SetEvent(snapshot_done_);
        }
      } else {
        DispatchMessageW(&msg);
      }
    }
    module_->Trace(kEventLevel, "ClieReq::SnapShotThread[%X] - done", static_cast<unsigned>(id_));
  } catch (...) {
    module_->Trace(kErrorLevel, "ClieReq::SnapShotThread[%X] - !! EXCEPTIONAL EXIT !!", static_cast<unsigned>(id_));
  }
  // Copies still in the queue when the loop ends belong to this thread and are freed here.
  while (PeekMessageW(&msg, nullptr, WM_QUERY_MASTER_SYNC, WM_QUERY_MASTER_SYNC, PM_REMOVE))
    delete reinterpret_cast<ServerStateInfo*>(msg.wParam);
}

}  // namespace zyl::redundancy::mossgrave
