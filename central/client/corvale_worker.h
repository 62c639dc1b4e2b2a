// CorvaleWorker: the start and stop of one worker thread of the central
// communication client (the one-PAL client's watchdog, send and event
// threads; the client proxy's per-connection threads are roles of the
// handler pool, see PooledWorker). It owns the thread's stop, started and
// ended events and its handle.
//
// Lifetime rule: the owner adds a reference to itself for the thread before
// Start, and the thread gives it back as the last thing it does (after
// Leaving). So an owner, and with it this object, is never destroyed while
// its thread runs, also when Stop gave up waiting and left the thread
// running: the thread finishes on live objects.
//
// Threads: Start and Stop may be called from any thread but not from the
// worker itself for Stop with a wait (it would wait for itself: Stop detects
// that and only signals). The owner serializes Start and Stop.
#pragma once

#include <cstdint>
#include <utility>

#include "common/critical_section.h"
#include "platform/base/types.h"
#include "platform/kernel/wait.h"

class CorvaleWorker {
 public:
  // Longest wait of Stop for the thread to end; then it is left running.
  static constexpr DWORD kStopTimeout = 50000;

  CorvaleWorker();
  ~CorvaleWorker();
  CorvaleWorker(const CorvaleWorker&) = delete;
  CorvaleWorker& operator=(const CorvaleWorker&) = delete;

  // Starts `proc(context)` unless a thread runs already (S_OK then). Waits
  // until the thread has called Entered. E_FAIL when it cannot start.
  HRESULT Start(DWORD (*proc)(void*), void* context);
  // Asks the thread to stop and waits up to `timeout` ms for it to end.
  // True when it ended (or none ran); false when it was left running.
  bool Stop(DWORD timeout = kStopTimeout);
  // Asks the thread to stop without waiting.
  void RequestStop();
  bool Running() const;
  bool IsWorkerThread() const;

  // For the thread: serves `queue` (a CWorkQueue) until the stop event.
  // Takes at most 16 items per pop and hands each, owned, to
  // `handle(item, stopping)`; once the stop event is seen, the rest of that
  // pop is handed with stopping = true. Items still queued stay in the queue.
  // With `order`, each pop is taken and handled while holding it.
  template <typename Queue, typename Handle>
  void ServeQueue(Queue& queue, Handle handle, const zyl::CCriticalSection* order = nullptr) {
    constexpr uint16_t kBatch = 16;
    const HANDLE waits[2] = {stop_, queue.GetEvent()};
    typename Queue::Item batch[kBatch];
    bool stop = false;
    while (!stop) {
      // The stop event ends the loop.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
      while (!stop) {
        if (order) order->Enter();
        const uint16_t taken = queue.PopMany(kBatch, batch);
        for (uint16_t i = 0; i < taken; ++i) {
          handle(std::move(batch[i]), stop);
          if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) stop = true;
        }
        if (order) order->Leave();
        if (taken == 0) break;
      }
    }
  }

  // For the thread: first and last calls.
  void Entered();
  void Leaving();
  HANDLE StopEvent() const { return stop_; }
  // On while no thread runs.
  HANDLE EndedEvent() const { return ended_; }

 private:
  HANDLE stop_;
  HANDLE started_;
  HANDLE ended_;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
};
