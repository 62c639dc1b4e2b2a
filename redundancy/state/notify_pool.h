// NotifyPool: a fixed set of worker threads that run the subscriptions'
// records, in place of one thread per subscription.
//
// A request with records waiting is put on the pool's ready list once
// (CClientRequest keeps its own queue and a "scheduled" mark); a worker
// takes it, handles a few of its records in their order and puts it back
// at the end of the list while more wait, so one request's records are
// never handled by two workers at once and keep their order, and a busy
// request does not hold the others up. Workers run in the multithreaded
// apartment and count as the module's threads.
//
// A callback that hangs holds its worker as long as the client lets it
// (remote calls have no time-out); the other workers go on.
//
// Ownership: the module owns the pool; each worker holds the pool's shared
// state, so a worker that Stop() leaves running past its limit still has
// it. Threads: Start, Schedule and Stop from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable ready_cv;
    std::deque<std::shared_ptr<CClientRequest>> ready;
    int idle = 0;
    bool stopping = false;
  };
  static DWORD WorkerMain(LPVOID handover);

  CServiceModule* const module_;
  const int workers_;
  std::mutex lock_;  // guards shared_ and threads_
  std::shared_ptr<Shared> shared_;
  std::vector<HANDLE> threads_;
};

}  // namespace zyl::redundancy::mossgrave
