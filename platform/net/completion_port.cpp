#include "platform/net/completion_port.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/base/errors.h"

namespace zyl::platform {

struct CompletionPort::State {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<CompletionPacket> queue;
  bool closed = false;
  size_t waiters = 0;
};

CompletionPort::CompletionPort(DWORD concurrency)
    : state_(std::make_unique<State>()), concurrency_(concurrency) {
  if (concurrency_ == 0) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    concurrency_ = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  }
}

CompletionPort::~CompletionPort() = default;

bool CompletionPort::Push(const CompletionPacket& packet) {
  {
    std::lock_guard guard(state_->lock);
    if (state_->closed) return false;
    state_->queue.push_back(packet);
  }
  state_->ready.notify_one();
  return true;
}

size_t CompletionPort::Pop(CompletionPacket* out, size_t max, DWORD timeout_ms, DWORD* error) {
  std::unique_lock guard(state_->lock);
  auto has_work = [&] { return state_->closed || !state_->queue.empty(); };
  ++state_->waiters;
  bool woken = true;
  if (timeout_ms == INFINITE) {
    state_->ready.wait(guard, has_work);
  } else {
    woken = state_->ready.wait_for(guard, std::chrono::milliseconds(timeout_ms), has_work);
  }
  --state_->waiters;
  if (!woken) {
    *error = WAIT_TIMEOUT;
    return 0;
  }
  if (state_->closed) {
    *error = ERROR_ABANDONED_WAIT_0;
    return 0;
  }
  size_t n = 0;
  while (n < max && !state_->queue.empty()) {
    out[n++] = state_->queue.front();
    state_->queue.pop_front();
  }
  // Another waiter may take what is left.
  if (!state_->queue.empty()) state_->ready.notify_one();
  return n;
}

size_t CompletionPort::waiters() const {
  std::lock_guard guard(state_->lock);
  return state_->waiters;
}

void CompletionPort::Close() {
  {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    state_->queue.clear();
  }
  state_->ready.notify_all();
}

}  // namespace zyl::platform

using zyl::platform::CompletionPacket;
using zyl::platform::CompletionPort;
using zyl::platform::IoCompletionTarget;

namespace {

// The object behind `handle` as a target of completions, kept alive by the
// pointer; null with ERROR_INVALID_HANDLE when it is none.
std::shared_ptr<IoCompletionTarget> LookupTarget(HANDLE handle) {
  auto object = zyl::platform::LookupHandle(handle);
  if (!object) return nullptr;
  auto* target = dynamic_cast<IoCompletionTarget*>(object.get());
  if (!target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::shared_ptr<IoCompletionTarget>(std::move(object), target);
}

}  // namespace

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads) {
  if (FileHandle == INVALID_HANDLE_VALUE) {
    if (ExistingCompletionPort != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return zyl::platform::InsertHandle(std::make_shared<CompletionPort>(NumberOfConcurrentThreads));
  }
  auto target = LookupTarget(FileHandle);
  if (!target) return nullptr;
  std::shared_ptr<CompletionPort> port;
  HANDLE port_handle = ExistingCompletionPort;
  if (ExistingCompletionPort) {
    port = zyl::platform::LookupHandleAs<CompletionPort>(ExistingCompletionPort);
    if (!port) return nullptr;
  } else {
    port = std::make_shared<CompletionPort>(NumberOfConcurrentThreads);
  }
  if (!target->AssociatePort(port, CompletionKey)) return nullptr;
  if (!port_handle) {
    port_handle = zyl::platform::InsertHandle(port);
    if (!port_handle) return nullptr;
  }
  return port_handle;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               ULONG_PTR* lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds) {
  if (!lpNumberOfBytesTransferred || !lpCompletionKey || !lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpOverlapped = nullptr;
  auto port = zyl::platform::LookupHandleAs<::zyl::platform::CompletionPort>(CompletionPort);
  if (!port) return FALSE;
  CompletionPacket packet;
  DWORD error = 0;
  if (port->Pop(&packet, 1, dwMilliseconds, &error) == 0) {
    SetLastError(error);
    return FALSE;
  }
  *lpNumberOfBytesTransferred = packet.bytes;
  *lpCompletionKey = packet.key;
  *lpOverlapped = packet.overlapped;
  if (packet.error != 0) {
    SetLastError(packet.error);
    return FALSE;
  }
  return TRUE;
}

BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                 ULONG ulCount, PULONG ulNumEntriesRemoved, DWORD dwMilliseconds,
                                 BOOL /*fAlertable*/) {
  if (!lpCompletionPortEntries || ulCount == 0 || !ulNumEntriesRemoved) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ulNumEntriesRemoved = 0;
  auto port = zyl::platform::LookupHandleAs<::zyl::platform::CompletionPort>(CompletionPort);
  if (!port) return FALSE;
  constexpr ULONG kChunk = 64;
  CompletionPacket packets[kChunk];
  DWORD error = 0;
  size_t n = port->Pop(packets, ulCount < kChunk ? ulCount : kChunk, dwMilliseconds, &error);
  if (n == 0) {
    SetLastError(error);
    return FALSE;
  }
  for (size_t i = 0; i < n; ++i) {
    lpCompletionPortEntries[i].lpCompletionKey = packets[i].key;
    lpCompletionPortEntries[i].lpOverlapped = packets[i].overlapped;
    lpCompletionPortEntries[i].Internal = packets[i].error;
    lpCompletionPortEntries[i].dwNumberOfBytesTransferred = packets[i].bytes;
  }
  *ulNumEntriesRemoved = static_cast<ULONG>(n);
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
  auto port = zyl::platform::LookupHandleAs<::zyl::platform::CompletionPort>(CompletionPort);
  if (!port) return FALSE;
  if (!port->Push({dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped, 0})) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags) {
  auto target = LookupTarget(FileHandle);
  if (!target) return FALSE;
  return target->SetNotificationModes(Flags) ? TRUE : FALSE;
}

BOOL CancelIo(HANDLE hFile) {
  auto target = LookupTarget(hFile);
  if (!target) return FALSE;
  target->CancelPending(true, nullptr);
  return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto target = LookupTarget(hFile);
  if (!target) return FALSE;
  if (target->CancelPending(false, lpOverlapped) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
