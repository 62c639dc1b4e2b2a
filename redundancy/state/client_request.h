// CClientRequest: one client's question about one pair of hosts.
//
// Subscription form: the module's notification pool (NotifyPool) runs the
// states that the host connections post, in their order, one at a time per
// request; for each it decides whether the client hears about it now
// (suppression, retrigger lists) and calls the client's IRedundancyNotify
// (registered in the global interface table) up to ten times; a client that
// kept failing for another reason than RPC_E_SYS_CALL_FAILED is kicked out
// through the main thread. Snapshot form: its thread waits until both hosts
// have delivered a state and then sets the caller's event.
//
// The identifier the client sees is a nonzero 32-bit number unique among
// the live requests (RequestIds), never the object's address.
//
// Threads: the one worker that handles a record (or the snapshot's thread)
// alone touches the host states, counters and the callback on its way (the status document reads
// them as they stand); the sink cookie and the sink taken from it are
// guarded by the request lock, the record queue by the queue lock.
//
// Ownership: shared. The module's request list holds one reference, the
// pool's ready list and the worker that handles a record (or the
// snapshot's thread) others, so a worker that Stop() leaves in a callback
// (a client's callback can block without limit) still has its request,
// and the request's identifier stays taken until that worker is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/unknown.h"
#include "redundancy/state/state_pair.h"

struct IRedundancyNotify;

namespace zyl::platform {
class CallBatch;
}

namespace zyl::redundancy::mossgrave {

class CServiceModule;
class CServerConnection;
struct ServerStateInfo;

// The host connections a worker's turn has looked up by name, so that its
// records look each one up once (not once per record under the module's
// lock). Held for the whole turn: its records use the connections through
// it (a connection taken out of the module's list meanwhile stays whole
// until the turn ends).
class TurnConnections {
 public:
  explicit TurnConnections(CServiceModule* module) : module_(module) {}
  CServerConnection* Find(const std::u16string& name);

 private:
  CServiceModule* const module_;
  std::vector<std::pair<std::u16string, std::shared_ptr<CServerConnection>>> found_;
};

class CClientRequest : public std::enable_shared_from_this<CClientRequest> {
 public:
  // A subscription, its notification thread started.
  static std::shared_ptr<CClientRequest> Subscribe(CServiceModule* module, const WCHAR* pc1, const WCHAR* pc2,
                                                   IUnknown* sink, const WCHAR* application, DWORD process_id,
                                                   bool postponed);
  // A snapshot, its thread started; snapshot_done() is set once both
  // states are known (or at once when the thread could not start).
  static std::shared_ptr<CClientRequest> Snapshot(CServiceModule* module, const WCHAR* pc1, const WCHAR* pc2,
                                                  const WCHAR* application, bool postponed);
  virtual ~CClientRequest();
  CClientRequest(const CClientRequest&) = delete;
  CClientRequest& operator=(const CClientRequest&) = delete;

  // Waits for the thread's queue (a subscription: for the notification
  // pool); false on time-out or when it did not start.
  bool WaitForThread(DWORD ms);
  // Ends the request: a subscription takes no more records and drops the
  // waiting ones, its sink is revoked and a record being handled gets at
  // most 20 s; a snapshot's thread gets WM_QUIT and at most 20 s. What still
  // runs then is left to end on its own (traced). Called once, by whoever
  // took the request out of the module's list.
  void Stop();
  // The snapshot's event (manual reset), owned by the request.
  HANDLE snapshot_done() const { return snapshot_done_; }

  LONG id() const { return id_; }
  DWORD process_id() const { return process_id_; }
  // A subscription: the worker that handled its last record (0 before).
  DWORD thread_id() const { return thread_id_.load(); }
  UINT message() const { return message_; }
  // A subscription's lane in the notification pool: the client process
  // its sink belongs to (a proxy's owner), or the request alone.
  const std::string& lane() const { return lane_; }
  const std::u16string& pc1() const { return pc1_; }
  const std::u16string& pc2() const { return pc2_; }
  const std::u16string& application() const { return application_; }

  // Stores the record's state for its host; the host's index or -1.
  int UpdateHostState(const ServerStateInfo& info);
  ReportedPair GetExternalStates() const;
  int32_t host_state(int index) const { return host_states_[index].load(); }
  // Queues a record (a snapshot: a copy posted to its thread); a
  // subscription that the pool must now take up is added to `schedule`.
  // False when the request takes no records (stopped, or no thread).
  bool Post(const std::shared_ptr<const ServerStateInfo>& info,
            std::vector<std::shared_ptr<CClientRequest>>* schedule);
  // A pool worker's turn handles the next record of each of its requests in
  // three steps, every request's step before any request's next one:
  // TakeRecord, then DecideRecords over all of them (the host connections'
  // state locks taken once for each run of requests of the same pair), then
  // SendRecord, with `batch` open on the worker's thread.
  //
  // Takes the next queued record and stores its host's state. True when the
  // record goes on to DecideRecords; false when there was none or it was
  // handled whole (*more then says whether records wait; the request stays
  // scheduled while they do).
  bool TakeRecord(TurnConnections* turn, bool* more);
  // Suppression and retrigger lists for each request's taken record.
  static void DecideRecords(const std::vector<std::shared_ptr<CClientRequest>>& requests);
  // The rest of the record up to the first try of its callback, which goes
  // out through `batch` when its answer can come later. True when it did:
  // FinishRecord with that try's result follows before the request takes
  // another record. False when the record was handled whole (*more as for
  // TakeRecord).
  bool SendRecord(zyl::platform::CallBatch* batch, bool* more);
  // Handles the rest of the record SendRecord sent, given the first try's
  // result; true while more records wait.
  bool FinishRecord(HRESULT first_try);

 private:
  CClientRequest(CServiceModule* module, const WCHAR* pc1, const WCHAR* pc2, const WCHAR* application,
                 UINT message, bool postponed);
  static DWORD ThreadMain(LPVOID handover);
  void SnapShotThread();
  // The part of DecideRecords for this request, with the state locks of
  // its connections held.
  void DecideLocked();
  // One try of callback_'s call.
  HRESULT CallSink();
  // The record's work after the callback's first try: the further tries
  // and what their results mean; callback_ goes.
  void Conclude(HRESULT first_try);
  // Takes the next queued record; false when none waits or the request
  // stopped (`scheduled_` then ends).
  bool PopRecord(std::shared_ptr<const ServerStateInfo>* info);
  // The record taken is done with; whether more wait (when none does the
  // request is no longer scheduled).
  bool RecordDone();
  void StartThread();

  // The record being handled, from TakeRecord to Conclude (touched by the
  // handling worker only).
  struct Callback;
  std::unique_ptr<Callback> callback_;

  CServiceModule* const module_;
  const LONG id_;
  DWORD process_id_ = 0;
  std::mutex lock_;  // guards cookie_ and sink_
  HANDLE snapshot_done_ = nullptr;
  HANDLE running_ = nullptr;
  std::u16string pc1_, pc2_, application_;
  // "app:"<application>" on svr[<pc1>,<pc2>]" ("-" for a missing text), as
  // every notification's trace line shows it.
  std::string notify_text_;
  // The two names as every callback passes them ([in]: the client gets
  // its own copies).
  BSTR pc1_text_ = nullptr;
  BSTR pc2_text_ = nullptr;
  std::string lane_;
  std::atomic<int32_t> host_states_[2] = {-1, -1};
  int32_t first_delivered_[2] = {-1, -1};
  UINT message_;
  DWORD cookie_ = 0;
  // The sink as the pool's workers (all in the multithreaded apartment)
  // call it: taken from the global interface table once, dropped with the
  // cookie when the request stops.
  IRedundancyNotify* sink_ = nullptr;
  uint32_t suppressed_ = 0;
  uint32_t max_suppress_ = 0;
  bool postponed_ = false;
  std::atomic<DWORD> thread_id_{0};
  HANDLE thread_ = nullptr;  // a snapshot's
  // A subscription's records (guarded by queue_lock_): scheduled_ while it
  // is on the pool's ready list or a worker handles it, handling_ while a
  // worker is inside Handle.
  std::mutex queue_lock_;
  std::condition_variable handled_;
  std::deque<std::shared_ptr<const ServerStateInfo>> queue_;
  bool scheduled_ = false;
  bool handling_ = false;
  bool stopped_ = false;
  DWORD handling_thread_ = 0;
};

}  // namespace zyl::redundancy::mossgrave
