/*
 * Shares a batch of indexed jobs between the calling thread and helper threads. Run publishes the
 * batch under lock_ and wakes the helpers; caller and helpers draw indexes from one atomic counter
 * until it passes the count. Run then withdraws the batch and waits until active_ is zero, because
 * the batch lives on its stack.
 */
#include "transport/tcp/security/parallel_jobs.h"

#include <system_error>

namespace zyl::tcp {

void ParallelJobs::Work(Batch& batch, unsigned slot) {
  for (;;) {
    const DWORD index = batch.next.fetch_add(1);
    if (index >= batch.count) return;
    (*batch.job)(index, slot);
  }
}

bool ParallelJobs::StartLocked() {
  // After a partial start the list is not empty, so the missing helpers are not tried again until
  // Stop has emptied it.
  if (!threads_.empty()) return true;
  try {
    for (unsigned slot = 1; slot <= helpers_; ++slot)
      threads_.emplace_back([this, slot] { Helper(slot); });
  } catch (const std::system_error&) {
    // Those that started take part; none at all leaves the work to the caller.
  }
  return !threads_.empty();
}

void ParallelJobs::Run(DWORD count, const Job& job) {
  std::unique_lock<std::mutex> run(run_lock_, std::try_to_lock);
  if (count < 2 || helpers_ == 0 || !run.owns_lock()) {
    for (DWORD index = 0; index < count; ++index) job(index, 0);
    return;
  }
  Batch batch{&job, count};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (StartLocked()) {
      batch_ = &batch;
      ++generation_;
    }
  }
  wake_.notify_all();
  Work(batch, 0);
  // Every piece is taken: no helper joins any more; those at work finish.
  std::unique_lock<std::mutex> guard(lock_);
  batch_ = nullptr;
  finished_.wait(guard, [&] { return active_ == 0; });
}

void ParallelJobs::Helper(unsigned slot) {
  unsigned long long seen = 0;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    // The generation keeps a helper from joining the same batch twice while batch_ is still set.
    wake_.wait(guard, [&] { return stop_ || (batch_ != nullptr && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    Batch* batch = batch_;
    ++active_;
    guard.unlock();
    Work(*batch, slot);
    guard.lock();
    if (--active_ == 0) finished_.notify_all();
  }
}

void ParallelJobs::Stop() {
  std::lock_guard<std::mutex> run(run_lock_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Joined without lock_, which the helpers need to see stop_ and leave.
  for (std::thread& thread : threads) thread.join();
  std::lock_guard<std::mutex> guard(lock_);
  stop_ = false;
}

}  // namespace zyl::tcp
