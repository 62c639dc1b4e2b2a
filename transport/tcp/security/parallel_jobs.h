// ParallelJobs: a few helper threads that take part in work cut into
// independent pieces (the sealing of one message's chunks), so that one
// connection's large message uses several processors.
//
// Run calls job(index, slot) once for every index; the calling thread works
// as slot 0 and each helper as a slot of its own (1 .. helpers), so a job
// may use per-slot state (a cipher context) without a lock. One batch runs
// at a time: a Run while another one runs does all its pieces itself, on
// slot 0 (callers that share per-slot state must not run at once). The
// helpers start with the first Run that needs them; Stop ends them after
// the batch in progress, and a later Run starts them again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/types.h"

namespace zyl::tcp {

class ParallelJobs {
 public:
  explicit ParallelJobs(unsigned helpers) : helpers_(helpers) {}
  ~ParallelJobs() { Stop(); }
  ParallelJobs(const ParallelJobs&) = delete;
  ParallelJobs& operator=(const ParallelJobs&) = delete;

  using Job = std::function<void(DWORD index, unsigned slot)>;
  // Returns when every call returned.
  void Run(DWORD count, const Job& job);
  // The slots a job may see: 0 .. slots() - 1.
  unsigned slots() const { return helpers_ + 1; }
  void Stop();

 private:
  struct Batch {
    const Job* job;
    DWORD count;
    std::atomic<DWORD> next{0};
  };
  static void Work(Batch& batch, unsigned slot);
  void Helper(unsigned slot);
  // With the helpers' lock held: false when they cannot be started.
  bool StartLocked();

  const unsigned helpers_;
  std::mutex run_lock_;  // the batch in progress
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> threads_;
  Batch* batch_ = nullptr;
  unsigned long long generation_ = 0;
  unsigned active_ = 0;  // helpers working on batch_
  bool stop_ = false;
};

}  // namespace zyl::tcp
