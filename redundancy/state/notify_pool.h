// NotifyPool: worker threads that run the subscriptions' records, in
// place of one thread per subscription.
//
// Lanes: every request belongs to one lane (CClientRequest::lane(): the
// client process its callbacks go to, or the request alone). A lane with
// requests waiting is put on the pool's ready list once; a worker takes it
// for a turn: the next record of each of its first kTurnRequests requests
// (the connections' state locks taken once for the requests of one pair),
// their callbacks sent back to back (platform CallBatch) and their answers
// taken as they come, so that the lane's calls cost one wait for the
// client process rather than one each. A request whose record is done goes
// back to the end of the lane. One request is never handled by two
// workers at once and has one record in work at a time, so its records
// (and callbacks) keep their order.
//
// A lane holds one worker at a time (calls into one client process run
// one after another on its side anyway), unless every turn it is in has
// run for longer than kSlowMs: then the lane may take one more, at most
// kLaneWorkers in all, so that one hanging callback does not hold up the
// process's other requests, while a client that stops answering holds
// kLaneWorkers workers however many requests it has. The monitor thread
// looks at busy lanes each kCheckMs.
//
// Hung workers: remote calls have no time-out. A worker inside one turn for
// longer than kHungMs counts as hung. While lanes wait and no worker is
// free, the monitor adds one worker each kCheckMs as long as fewer than
// `workers` are not hung, up to kMaxWorkers in all; the pool does not
// shrink before Stop. Workers run in the multithreaded apartment and count
// as the module's threads, the monitor too.
//
// Ownership: the module owns the pool; each worker holds the pool's shared
// state, so a worker that Stop() leaves running past its limit still has
// it. Threads: Start, Schedule and Stop from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace zyl::redundancy::mossgrave {

class CClientRequest;
class CServiceModule;

class NotifyPool {
 public:
  NotifyPool(CServiceModule* module, int workers) : module_(module), workers_(workers) {}
  ~NotifyPool() { Stop(0); }
  NotifyPool(const NotifyPool&) = delete;
  NotifyPool& operator=(const NotifyPool&) = delete;

  // Starts the workers unless they run; false when none could start.
  bool Start();
  // Puts requests on the ready list (each not on it yet) and wakes as many
  // workers as needed; false when the pool does not run.
  bool Schedule(const std::vector<std::shared_ptr<CClientRequest>>& requests);
  // Ends the workers, waiting at most `wait_ms` for each; a worker still
  // running then is left to end on its own (traced).
  void Stop(DWORD wait_ms);

  // The hung-lane rule (see above).
  static constexpr int kMaxWorkers = 64;
  static constexpr int kLaneWorkers = 2;
  static constexpr int64_t kSlowMs = 400;
  static constexpr int64_t kHungMs = 3000;
  static constexpr DWORD kCheckMs = 250;
  // Requests of a lane in one turn: the calls on their way to one client
  // process at once (their frames, a few hundred bytes each, fit the
  // socket's buffer, so neither side blocks while it writes them).
  static constexpr size_t kTurnRequests = 128;

 private:
  struct Lane {
    std::string key;
    std::deque<std::shared_ptr<CClientRequest>> requests;  // with records waiting
    bool queued = false;      // on the ready list
    int busy = 0;             // workers handling its requests
    // The worker slots in a turn on the lane, with when each turn began
    // (ms, steady).
    std::vector<std::pair<int, int64_t>> turns;
  };
  struct Shared {
    std::mutex lock;
    std::condition_variable ready_cv;
    std::condition_variable monitor_cv;
    std::map<std::string, std::shared_ptr<Lane>> lanes;  // lanes with requests waiting or busy
    std::deque<std::shared_ptr<Lane>> ready;
    // Per worker slot: when its current turn began (ms, steady), 0 when idle.
    std::vector<int64_t> turn_since = std::vector<int64_t>(kMaxWorkers, 0);
    int started = 0;  // workers started (slots taken)
    int idle = 0;
    int busy = 0;     // workers in a turn
    bool monitor_waiting = false;
    bool stopping = false;
  };
  struct Handover;
  static DWORD WorkerMain(LPVOID handover);
  static DWORD MonitorMain(LPVOID handover);
  // One worker's turn on `lane` (see above) with `requests` taken from it.
  static void RunTurn(CServiceModule* module, Shared* shared, const std::shared_ptr<Lane>& lane,
                      std::vector<std::shared_ptr<CClientRequest>> requests);
  // Starts a thread (a worker of `slot`, or the monitor with -1); false
  // when it could not start.
  bool StartThread(const std::shared_ptr<Shared>& shared, int slot);
  // Whether `lane` may go on the ready list now (shared.lock held).
  static bool Eligible(const Lane& lane, int64_t now);
  // Whether the monitor should add a worker now (shared.lock held).
  bool NeedsWorker(const Shared& shared, int64_t now) const;

  CServiceModule* const module_;
  const int workers_;
  std::mutex lock_;  // guards shared_ and threads_
  std::shared_ptr<Shared> shared_;
  std::vector<HANDLE> threads_;
};

}  // namespace zyl::redundancy::mossgrave
