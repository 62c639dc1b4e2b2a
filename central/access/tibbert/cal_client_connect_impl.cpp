/*
 * Lists the running callbacks by thread and keeps idle_ in step with that list: the manual-reset
 * event starts signalled, BeginCallback resets it, and the EndCallback that empties the list sets
 * it again. A non-null result of BeginCallback must be matched by EndCallback on the same thread,
 * or a CloseCallbacks on another thread waits out its timeout.
 */
#include "central/access/tibbert/cal_client_connect_impl.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>

#include "central/access/rpc_client/rpc_client_counter.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread_id.h"

CCALClientConnectImpl::CCALClientConnectImpl()
    : idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CCALClientConnectImpl::~CCALClientConnectImpl() {
  caller_context = 0;
  reserved = 0;
  if (idle_) CloseHandle(idle_);
  SysFreeString(network_address);
  SysFreeString(endpoint);
  SysFreeString(service_id);
  SysFreeString(connect_name);
}

ULONG CCALClientConnectImpl::AddRef() { return ++references_; }

ULONG CCALClientConnectImpl::Release() {
  const ULONG before = DecrementNotBelowZero(references_);
  // The step from 1 to 0 deletes the object; a release at 0 returns 0 and deletes nothing.
  if (before == 1) delete this;
  return before > 0 ? before - 1 : 0;
}

CalEventCallback CCALClientConnectImpl::BeginCallback() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!callbacks_enabled_ || !callback) return nullptr;
  try {
    running_threads_.push_back(GetCurrentThreadId());
  } catch (const std::bad_alloc&) {
    return nullptr;  // a call that cannot be counted is not made
  }
  if (idle_) ResetEvent(idle_);
  return callback;
}

void CCALClientConnectImpl::EndCallback() {
  std::lock_guard<std::mutex> lock(lock_);
  const auto own = std::find(running_threads_.rbegin(), running_threads_.rend(),
                             GetCurrentThreadId());
  // next(own).base() is the forward iterator to the element own refers to: with threads 7, 9, 7
  // listed, an end on 7 removes the last entry and leaves 7, 9.
  if (own != running_threads_.rend()) running_threads_.erase(std::next(own).base());
  if (running_threads_.empty() && idle_) SetEvent(idle_);
  // Notified even while entries remain: if thread 5 closes from its own callback and 5 and 8 are
  // listed, the end of 8 completes the wait.
  callback_ended_.notify_all();
}

void CCALClientConnectImpl::EnableCallbacks(uint32_t flag) {
  std::lock_guard<std::mutex> lock(lock_);
  callbacks_enabled_ = closed_ ? 0 : flag;
  if (callbacks_enabled_ == 0 && running_threads_.empty() && idle_) SetEvent(idle_);
}

bool CCALClientConnectImpl::CloseCallbacks(DWORD timeout_ms) {
  const DWORD self = GetCurrentThreadId();
  std::unique_lock<std::mutex> lock(lock_);
  closed_ = true;
  callbacks_enabled_ = 0;
  if (running_threads_.empty() && idle_) SetEvent(idle_);
  // Waiting gives up lock_, which EndCallback needs to remove its entry.
  return callback_ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::all_of(running_threads_.begin(), running_threads_.end(),
                       [self](DWORD thread) { return thread == self; });
  });
}

bool CCALClientConnectImpl::IsIdle() {
  return idle_ && WaitForSingleObject(idle_, 0) == WAIT_OBJECT_0;
}
