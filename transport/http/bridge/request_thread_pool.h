// CRequestThreadPool: the web bridge's own request threads. HttpExtensionProc
// only posts a request; NumThreads workers (in the multithreaded apartment)
// take them in order and run the dispatch; at most QueueSize requests wait,
// beyond that the client gets 503 at once. It counts the requests and
// serves the statistics page (to local clients only).
//
// One per process, made by GetExtensionVersion and destroyed by
// TerminateExtension (which waits for every worker). Threads: the web
// server's threads call Queue and Statistics; the lock guards the queue;
// counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "platform/webhost/http_extension.h"

class CRequestThreadPool {
 public:
  CRequestThreadPool(long num_threads, long queue_size);
  CRequestThreadPool(const CRequestThreadPool&) = delete;
  CRequestThreadPool& operator=(const CRequestThreadPool&) = delete;
  ~CRequestThreadPool();

  bool Start();
  // The status for the web server: the statistics page, pending, or 503.
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);

  long QueueSize() const { return queue_size_; }
  long NumThreads() const { return num_threads_; }

 private:
  bool QueueRequest(EXTENSION_CONTROL_BLOCK* ecb);
  DWORD SendStatistics(EXTENSION_CONTROL_BLOCK* ecb);
  void Worker();
  void Stop();

  const long num_threads_;
  const long queue_size_;
  std::atomic<long> current_items_{0};
  std::atomic<long> max_items_{0};
  std::atomic<long> served_{0};
  const std::chrono::system_clock::time_point start_time_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<EXTENSION_CONTROL_BLOCK*> requests_;  // nullptr: a worker's stop marker
  std::vector<std::thread> workers_;
};
