/*
 * Implements I/O completion ports on top of epoll. Packets wait in a locked queue; a thread in Pop
 * takes them, or sleeps in epoll_wait on the port's readiness set, dispatches what it reports and
 * looks at the queue again. An eventfd in the same set wakes sleepers when another thread pushes
 * or the port closes. While nobody waits, the shared reactor can watch the set and dispatch in
 * their place; armed_ and the waiter count, both changed under the state lock, decide whose turn
 * it is. The Win32 functions at the end turn handles into ports or targets and results into
 * last-error codes.
 */
#include "platform/net/completion_port.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <deque>
#include <mutex>

#include "platform/base/errors.h"

namespace zyl::platform {

namespace {
// The port whose readiness reports the calling thread is dispatching: packets
// it pushes meanwhile need no wake-up, it takes them itself right after.
thread_local const CompletionPort* t_dispatching = nullptr;
// Epoll data of the port's eventfd (registrations start at 1).
constexpr uint64_t kWakeRegistration = 0;
}  // namespace

struct CompletionPort::State {
  std::mutex lock;
  std::deque<CompletionPacket> queue;
  // Written under the lock, but atomic because Pop also reads it without the lock while
  // dispatching.
  std::atomic<bool> closed{false};
  size_t waiters = 0;  // threads between their last look at the queue and their wake-up
};

CompletionPort::CompletionPort(DWORD concurrency)
    : state_(std::make_unique<State>()), concurrency_(concurrency) {
  // Zero asks for one thread per online processor, so 0 on an 8-processor machine becomes 8. If
  // the count can't be had, 1 is used.
  if (concurrency_ == 0) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    concurrency_ = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0 && readiness_.valid()) {
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: stays set until a waiter reads it
    event.data.u64 = kWakeRegistration;
    epoll_ctl(readiness_.epoll_fd(), EPOLL_CTL_ADD, wake_fd_, &event);
  }
}

// The reactor entry refers to the readiness set's epoll descriptor, so it is removed here, while
// that member still exists.
CompletionPort::~CompletionPort() {
  if (reactor_registration_ != 0)
    Reactor::Instance().set().Remove(readiness_.epoll_fd(), reactor_registration_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Adds 1 to the eventfd counter. Rings that nobody has read yet merge: three rings followed by one
// read leave the counter at 0.
void CompletionPort::Ring() {
  const uint64_t one = 1;
  ssize_t rc = ::write(wake_fd_, &one, sizeof(one));
  (void)rc;  // EAGAIN only when the counter is full, which still wakes
}

// Queues a packet, or returns false once the port is closed. The decision to ring is made under
// the lock that guards the waiter count: a thread that has not been counted yet will look at the
// queue first and find the packet, so it needs no ring.
bool CompletionPort::Push(const CompletionPacket& packet) {
  bool ring;
  {
    std::lock_guard guard(state_->lock);
    if (state_->closed.load(std::memory_order_relaxed)) return false;
    state_->queue.push_back(packet);
    ring = state_->waiters > 0 && t_dispatching != this;
  }
  if (ring) Ring();
  return true;
}

// Needs state_->lock held. A true result obliges the caller to follow with SetReactorEvents once
// the lock is released; armed_ is set already, so no second caller does the same.
bool CompletionPort::ArmLocked() {
  if (reactor_registration_ == 0 || armed_ || state_->waiters != 0 ||
      state_->closed.load(std::memory_order_relaxed))
    return false;
  armed_ = true;
  return true;
}

void CompletionPort::SetReactorEvents(uint32_t events) {
  Reactor::Instance().set().Modify(readiness_.epoll_fd(), reactor_registration_, events);
}

// Registers the port with the reactor once; later calls return early. The port must be owned by a
// shared_ptr, since the reactor is given a weak pointer to it.
void CompletionPort::WatchFromReactor() {
  bool arm;
  {
    std::lock_guard guard(state_->lock);
    if (reactor_registration_ != 0 || state_->closed.load()) return;
    // Added with no events requested; whether the watch starts at once depends on there being no
    // waiter, which ArmLocked decides.
    reactor_registration_ = Reactor::Instance().set().Add(readiness_.epoll_fd(), weak_from_this(), 0);
    arm = ArmLocked();
  }
  if (arm) SetReactorEvents(EPOLLIN | EPOLLONESHOT);
}

// Runs the readiness handlers when no thread is in Pop, so that I/O goes on and its packets are
// queued for the next caller. The watch is one-shot and has to be armed again at the end.
void CompletionPort::OnReady(uint32_t) {
  // The reactor thread: no thread waited on the port when the watch was armed.
  {
    std::lock_guard guard(state_->lock);
    if (state_->waiters != 0 || state_->closed.load()) {
      armed_ = false;  // the waiters take the reports
      return;
    }
  }
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  // Timeout 0, so the reactor thread never sleeps on one port. At most 64 reports are handled per
  // call.
  int n = epoll_wait(readiness_.epoll_fd(), events, kBatch, 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeRegistration) {
      // A ring nobody took: read it only while no thread waits (a waiter
      // counted under the lock may need it).
      std::lock_guard guard(state_->lock);
      if (state_->waiters == 0 && !state_->closed.load()) {
        uint64_t count;
        ssize_t rc = ::read(wake_fd_, &count, sizeof(count));
        (void)rc;
      }
      continue;
    }
    readiness_.Dispatch(events[i].data.u64, events[i].events);
  }
  bool arm;
  {
    // armed_ is cleared and tested again in one locked step. If a thread began waiting during the
    // dispatch, ArmLocked refuses and that thread takes over the reports.
    std::lock_guard guard(state_->lock);
    armed_ = false;
    arm = ArmLocked();
  }
  if (arm) SetReactorEvents(EPOLLIN | EPOLLONESHOT);
}

// Takes up to max packets and returns how many; 0 comes with a code in *error. Readiness handlers
// run on the calling thread without the lock, which lets them push to this port. Packets already
// queued are taken even when the deadline has passed, because the queue is checked first.
size_t CompletionPort::Pop(CompletionPacket* out, size_t max, DWORD timeout_ms, DWORD* error) {
  if (wake_fd_ < 0 || !readiness_.valid()) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  const bool forever = timeout_ms == INFINITE;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  size_t taken = 0;
  *error = 0;
  bool arm = false;
  for (;;) {
    bool disarm = false;
    {
      std::lock_guard guard(state_->lock);
      if (state_->closed.load(std::memory_order_relaxed)) {
        *error = ERROR_ABANDONED_WAIT_0;
        break;
      }
      if (!state_->queue.empty()) {
        while (taken < max && !state_->queue.empty()) {
          out[taken++] = state_->queue.front();
          state_->queue.pop_front();
        }
        // Another waiter may take what is left.
        if (!state_->queue.empty() && state_->waiters > 0) Ring();
        arm = ArmLocked();
        break;
      }
      // With a timeout of 0 the deadline has been reached on the first pass, so only packets
      // already queued can be returned.
      if (!forever && std::chrono::steady_clock::now() >= deadline) {
        *error = WAIT_TIMEOUT;
        arm = ArmLocked();
        break;
      }
      // Counted under the lock: a packet pushed from here on rings.
      if (++state_->waiters == 1 && armed_) {
        armed_ = false;  // a waiter gathers the reports now
        disarm = true;
      }
    }
    // Done after the lock is released but before this thread stops counting as a waiter, so
    // ArmLocked can't arm the watch again in between.
    if (disarm) SetReactorEvents(0);
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // The conversion drops fractions, so 1 is added to avoid waking early: 2.7 ms left becomes
      // 2, then a wait of 3.
      wait_ms = left > 0 ? static_cast<int>(left) + 1 : 0;
    }
    int n = epoll_wait(readiness_.epoll_fd(), events, kBatch, wait_ms);
    {
      std::lock_guard guard(state_->lock);
      --state_->waiters;
    }
    // An interrupted wait is no error: with n at -1 the dispatch loop is skipped, and the next
    // pass checks the queue and the deadline again.
    if (n < 0 && errno != EINTR) {
      *error = ERROR_INVALID_HANDLE;
      break;
    }
    // Set only around the dispatch, since this thread goes back to the queue right afterwards.
    // Pushes it makes to another port still ring there.
    t_dispatching = this;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeRegistration) {
        // A closed port leaves the eventfd set so that every waiter wakes.
        if (!state_->closed.load()) {
          uint64_t count;
          ssize_t rc = ::read(wake_fd_, &count, sizeof(count));
          (void)rc;
        }
        continue;
      }
      readiness_.Dispatch(events[i].data.u64, events[i].events);
    }
    t_dispatching = nullptr;
  }
  // Reached from every exit of the loop, but arm is true only if this thread left no waiter behind
  // and the reactor is to watch again.
  if (arm) SetReactorEvents(EPOLLIN | EPOLLONESHOT);
  return taken;
}

size_t CompletionPort::waiters() const {
  std::lock_guard guard(state_->lock);
  return state_->waiters;
}

// Drops the packets still queued and wakes the waiters, whose next look at the queue ends with
// ERROR_ABANDONED_WAIT_0. A second call does nothing.
void CompletionPort::Close() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->closed.load()) return;
    state_->closed.store(true);
    state_->queue.clear();
  }
  if (wake_fd_ >= 0) Ring();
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
  // The returned pointer addresses the target part but shares ownership of the whole object, so
  // the object outlives the call even if its handle is closed meanwhile.
  return std::shared_ptr<IoCompletionTarget>(std::move(object), target);
}

}  // namespace

// Creates a port alone when given INVALID_HANDLE_VALUE; otherwise ties the file to the given port,
// or to a new one if none is given. The thread count matters only when a port is created.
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
  // Comes before a new port gets its handle, so a refused association leaves no handle to close.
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
  // The outputs are filled in before this test: FALSE with a non-null overlapped pointer means a
  // failed operation was dequeued, while a wait that took nothing leaves the pointer null.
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
  // One call returns at most 64 entries: a ulCount of 200 still asks Pop for 64, and the rest stay
  // queued.
  size_t n = port->Pop(packets, ulCount < kChunk ? ulCount : kChunk, dwMilliseconds, &error);
  if (n == 0) {
    SetLastError(error);
    return FALSE;
  }
  for (size_t i = 0; i < n; ++i) {
    lpCompletionPortEntries[i].lpCompletionKey = packets[i].key;
    lpCompletionPortEntries[i].lpOverlapped = packets[i].overlapped;
    // A failed operation doesn't fail the call; its error travels in its own entry.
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
  // Posted packets carry error 0, so GetQueuedCompletionStatus returns TRUE for them. The key and
  // overlapped pointer are passed on without being looked into.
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
  // The result is ignored, so having nothing to cancel still counts as success, unlike in
  // CancelIoEx.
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
