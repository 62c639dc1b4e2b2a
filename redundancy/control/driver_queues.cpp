/*
 * Each Worker pairs a locked deque with one thread. Post appends a message and wakes the thread,
 * which takes messages from the front and runs the handler on them with the lock released. Stop
 * makes later posts fail, lets each thread finish what is already queued and then joins it.
 */
#include "redundancy/control/driver_queues.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zyl::redundancy {

struct CDriverThreads::Worker {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<DriverMessage> messages;
  bool stopping = false;
  std::thread thread;
};

CDriverThreads::CDriverThreads(Handler handler) {
  for (int i = 0; i < kDriverQueueCount; ++i) {
    workers_[i] = std::make_unique<Worker>();
    Worker* worker = workers_[i].get();
    const auto queue = static_cast<DriverQueue>(i);
    // The thread keeps a raw Worker pointer, which stays valid because Stop joins the thread
    // before workers_ is destroyed. Each thread has its own copy of the handler, and the copies
    // can run at the same time.
    worker->thread = std::thread([worker, queue, handler] {
      std::unique_lock<std::mutex> hold(worker->lock);
      for (;;) {
        // No bound: the thread waits for work until Stop.
        worker->ready.wait(hold, [&] { return worker->stopping || !worker->messages.empty(); });
        // The wait ends with an empty deque only when stopping is set, so messages queued before
        // Stop are still run before the thread returns.
        if (worker->messages.empty()) return;
        DriverMessage message = std::move(worker->messages.front());
        worker->messages.pop_front();
        // The handler runs unlocked so that it can post to its own queue, and so that posters do
        // not wait for a slow message.
        hold.unlock();
        handler(queue, message);
        hold.lock();
      }
    });
  }
}

CDriverThreads::~CDriverThreads() { Stop(); }

bool CDriverThreads::Post(DriverQueue queue, DriverMessage message) {
  Worker* worker = workers_[static_cast<int>(queue)].get();
  std::lock_guard<std::mutex> hold(worker->lock);
  if (worker->stopping) return false;
  worker->messages.push_back(std::move(message));
  worker->ready.notify_one();
  return true;
}

void CDriverThreads::Stop() {
  // Workers end one after another, so a message still draining on a later queue gets false when it
  // posts to an earlier one. A second call finds no joinable thread and does nothing more.
  for (auto& worker : workers_) {
    {
      std::lock_guard<std::mutex> hold(worker->lock);
      worker->stopping = true;
      worker->ready.notify_one();
    }
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace zyl::redundancy
