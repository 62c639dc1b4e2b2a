// CRequestThreadPool: the web bridge's own request threads. At most
// NumThreads requests are dispatched at once (in the multithreaded
// apartment). A request that finds a dispatch free and no request waiting
// is dispatched at once on the web server's thread that brought it (that
// thread serves no other request meanwhile), which saves the hand-over to
// a worker; any other is posted: NumThreads workers take the posted
// requests in order as dispatches become free; at most QueueSize requests
// wait, beyond that the client gets 503 at once. It counts the requests and
// serves the statistics page (to local clients only).
//
// One per process, made by GetExtensionVersion and destroyed by
// TerminateExtension (which waits for every worker; the web server has
// ended its request threads first). Threads: the web server's threads call
// HttpExtensionProc; the lock guards the queue and the count of running
// dispatches; the other counters are atomic.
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
  // Claims a dispatch for a request that arrived now: true when one is
  // free and no request waits.
  bool ClaimDispatch();
  // Gives a dispatch back; a waiting request's worker may start.
  void ReleaseDispatch();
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
  std::deque<EXTENSION_CONTROL_BLOCK*> requests_;
  long running_ = 0;    // dispatches under way, on workers or web server threads
  bool stopping_ = false;  // workers end once no request waits
  std::vector<std::thread> workers_;
};
