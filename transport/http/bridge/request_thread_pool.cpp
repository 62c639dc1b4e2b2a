#include "transport/http/bridge/request_thread_pool.h"

#include <strings.h>

#include <cstdio>
#include <ctime>

#include "platform/apartment/com_apartment.h"
#include "transport/http/bridge/bridge_dispatch.h"
#include "transport/http/bridge/http_bridge_server.h"
#include "transport/http/client/diagnosis_hook.h"

using haskel::kError;
using haskel::Trace;

CRequestThreadPool::CRequestThreadPool(long num_threads, long queue_size)
    : num_threads_(num_threads), queue_size_(queue_size), start_time_(std::chrono::system_clock::now()) {}

CRequestThreadPool::~CRequestThreadPool() { Stop(); }

bool CRequestThreadPool::Start() {
  for (long i = 0; i < num_threads_; ++i) {
    try {
      workers_.emplace_back([this] { Worker(); });
    } catch (...) {
      Trace(kError, 1, "InitThreadPool: Error 0x%X occured creating pool thread #%d.", 8u, static_cast<int>(i));
      Stop();
      return false;
    }
  }
  return true;
}

void CRequestThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Without a bound: a worker in a long dispatch delays the end of the
  // extension, as the web server expects of TerminateExtension.
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  {
    // Dispatches on the web server's threads end here too, for the same
    // reason without a bound: they still use the pool when they end.
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }
  current_items_ = 0;
}

DWORD CRequestThreadPool::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  ++served_;
  if (ecb->lpszQueryString && strcasecmp(ecb->lpszQueryString, "statistics") == 0) return SendStatistics(ecb);
  if (ClaimDispatch()) {
    // The web server's thread joins the multithreaded apartment for the
    // provider's interfaces while it dispatches, as a worker does; a thread
    // that cannot (it is in another apartment) posts the request instead.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD status = HSE_STATUS_ERROR;
    if (SUCCEEDED(hr)) {
      status = nesbrin::DispatchRequest(ecb);
      CoUninitialize();
    }
    ReleaseDispatch();
    if (SUCCEEDED(hr)) return status;
  }
  if (QueueRequest(ecb)) return HSE_STATUS_PENDING;
  nesbrin::SendErrorReply(ecb, "503;3 Service Unavailable", "SendQueue is full\r\n");
  return HSE_STATUS_ERROR;
}

bool CRequestThreadPool::ClaimDispatch() {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_ || running_ >= num_threads_ || !requests_.empty()) return false;
  ++running_;
  return true;
}

void CRequestThreadPool::ReleaseDispatch() {
  std::lock_guard<std::mutex> lock(lock_);
  --running_;
  if (!requests_.empty() || stopping_) changed_.notify_all();
}

bool CRequestThreadPool::QueueRequest(EXTENSION_CONTROL_BLOCK* ecb) {
  const long now = ++current_items_;
  long seen = max_items_.load();
  if (now > seen) max_items_ = now;  // a concurrent raise may be lost
  std::lock_guard<std::mutex> lock(lock_);
  // After Stop no worker would take it.
  if (now > queue_size_ || stopping_) {
    --current_items_;
    return false;
  }
  requests_.push_back(ecb);
  changed_.notify_one();
  return true;
}

void CRequestThreadPool::Worker() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool entered = SUCCEEDED(hr);
  if (!entered)
    Trace(kError, 1, "WorkerThreadProc: Attempt to initialized thread %d failed.  Error 0x%X.", 0,
          static_cast<unsigned>(hr));
  for (;;) {
    EXTENSION_CONTROL_BLOCK* ecb = nullptr;
    {
      std::unique_lock<std::mutex> lock(lock_);
      // Without a bound: a worker waits for a request and a free dispatch
      // until Stop; the requests that wait then are served first.
      changed_.wait(lock, [&] {
        return (!requests_.empty() && running_ < num_threads_) || (stopping_ && requests_.empty());
      });
      if (requests_.empty()) break;
      ecb = requests_.front();
      requests_.pop_front();
      ++running_;
    }
    --current_items_;
    // The web server runs every request under its own user: there is no
    // token to impersonate.
    DWORD status = HSE_STATUS_ERROR;
    if (entered) status = nesbrin::DispatchRequest(ecb);
    else nesbrin::SendErrorReply(ecb, "503;3 Service Unavailable", "Worker not available\r\n");
    if (status != HSE_STATUS_PENDING)
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
    ReleaseDispatch();
  }
  if (entered) CoUninitialize();
}

DWORD CRequestThreadPool::SendStatistics(EXTENSION_CONTROL_BLOCK* ecb) {
  if (!nesbrin::IsLocalClient(ecb)) {
    nesbrin::SendErrorReply(ecb, "403 Forbidden", "Statistics are shown to local clients only.\r\n");
    return HSE_STATUS_ERROR;
  }
  const std::time_t start = std::chrono::system_clock::to_time_t(start_time_);
  std::tm local{};
  localtime_r(&start, &local);
  char date[64], time[32], when[128];
  std::strftime(date, sizeof date, "%a, %b %d %Y", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  std::snprintf(when, sizeof when, "[%s - %s] ", date, time);
  char page[1025];
  const int n = std::snprintf(
      page, sizeof page,
      "<html>\r\n<head> <title> %s.dll </title> </head>\r\n<h2> %s.dll Statistics:</h2>\r\n<hr>\r\n"
      "The extension was started at: %s<br>\r\nTotal Requestes Served: %d<br><br>\r\n<table>\r\n"
      "<tr><td valign=top>\r\n<table>\r\n<tr><td><B>Thread pool</B></td></tr>\r\n<tr><td>\r\n"
      "<table cellSpacing=1 cellPadding=5 border=1>\r\n<tr><td>QueueSize</td><td>%d</td></tr>\r\n"
      "<tr><td>NumThreads</td><td>%d</td></tr>\r\n<tr><td>Max Items in Queue</td><td>%d</td></tr>\r\n"
      "<tr><td>Current Items in Queue</td><td>%d</td></tr>\r\n</table>\r\n</td></tr>\r\n</table>\r\n"
      "</td><td valign=top>\r\n<table>\r\n<tr><td><B>Connection info</B></td></tr>\r\n<tr><td>\r\n"
      "<table cellSpacing=1 cellPadding=5 border=1>\r\n<tr><td>Max connections</td><td>%d</td></tr>\r\n"
      "<tr><td>Current connections</td><td>%d</td></tr>\r\n</table>\r\n</td></tr>\r\n</table>\r\n"
      "</td></tr>\r\n</table>\r\n<br><hr>\r\n",
      "Nesbrin", "Nesbrin", when, static_cast<int>(served_.load()), static_cast<int>(queue_size_),
      static_cast<int>(num_threads_), static_cast<int>(max_items_.load()), static_cast<int>(current_items_.load()),
      static_cast<int>(CHttpBridgeServer::MaxConnections()), static_cast<int>(CHttpBridgeServer::CurrentConnections()));
  const DWORD length = n < 0 ? 0 : std::min<DWORD>(static_cast<DWORD>(n), 1024);
  return nesbrin::SendOkReply(ecb, page, length);
}
