#include "platform/net/socket_object.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/net/socket_errors.h"
#include "platform/net/wsa_event.h"

#undef socket

namespace zyl::platform {
namespace {

// A datagram socket's receive buffer of `size` bytes holds that many bytes
// of datagrams on Windows. The kernel counts each queued datagram's whole
// buffer against it instead: its bytes rounded up to the allocation's size
// and about a kilobyte of bookkeeping, so that a buffer of 1 KB held two small
// datagrams and a burst lost the rest. The value for the kernel (which keeps
// twice what it is given) makes room for twice the bytes and the bookkeeping
// of one datagram per 64 of them, up to 64 datagrams (a flood is still cut
// off near the size asked for).
constexpr int64_t kSmallDatagram = 64;
constexpr int64_t kBookkeptDatagrams = 64;
constexpr int64_t kDatagramBookkeeping = 1024;
int DatagramReceiveBuffer(int size) {
  const int64_t datagrams = std::min<int64_t>(
      (static_cast<int64_t>(size) + kSmallDatagram - 1) / kSmallDatagram, kBookkeptDatagrams);
  const int64_t room = 2 * static_cast<int64_t>(size) + datagrams * kDatagramBookkeeping;
  return static_cast<int>(std::min<int64_t>((room + 1) / 2, std::numeric_limits<int>::max() / 2));
}

// Flags a caller may pass; MSG_PARTIAL is dropped (its value is MSG_MORE).
int KernelFlags(DWORD flags) {
  return static_cast<int>(flags) & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE | MSG_WAITALL);
}

bool IsConnectionError(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Drops `n` transferred bytes from the front of the operation's iovecs.
template <class Op>
void Advance(Op& op, size_t n) {
  op.done += n;
  while (n > 0 && op.first < op.iov.size()) {
    iovec& v = op.iov[op.first];
    if (n >= v.iov_len) {
      n -= v.iov_len;
      v.iov_len = 0;
      ++op.first;
    } else {
      v.iov_base = static_cast<char*>(v.iov_base) + n;
      v.iov_len -= n;
      n = 0;
    }
  }
  while (op.first < op.iov.size() && op.iov[op.first].iov_len == 0) ++op.first;
}

// The event an OVERLAPPED names; the low bit of hEvent is a flag.
std::shared_ptr<WsaEvent> EventOf(const OVERLAPPED* ov) {
  auto handle = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t{1});
  return handle ? LookupWsaEvent(handle) : nullptr;
}

// A descriptor kept open for the moment the process has none left: an
// accept that fails for want of descriptors gives it up for an instant to
// take the oldest waiting connection and reset it, so that the listen queue
// moves and later callers are not left hanging in it. Opened with the first
// listening socket; one per process.
std::mutex g_reserve_lock;
int g_reserve_fd = -1;

void OpenReserveDescriptor() {
  std::lock_guard guard(g_reserve_lock);
  if (g_reserve_fd < 0) g_reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TurnAwayOneWaitingConnection(int listen_fd) {
  std::lock_guard guard(g_reserve_lock);
  if (g_reserve_fd < 0) return;
  ::close(g_reserve_fd);
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
  }
  g_reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Index of the interface that holds IPv4 `address`, or 0.
int InterfaceIndexOf(in_addr address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* a = list; a && index == 0; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address.s_addr)
      index = static_cast<int>(::if_nametoindex(a->ifa_name));
  }
  ::freeifaddrs(list);
  return index;
}

}  // namespace

Socket::Socket(int fd, int type, bool connected)
    : fd_(fd), type_(type), connected_(connected || type != SOCK_STREAM) {}

Socket::~Socket() {
  if (fd_ >= 0) {
    if (registration_) watcher_->Remove(fd_, registration_);
    ::close(fd_);
  }
}

std::shared_ptr<Socket> LookupSocket(SOCKET s) {
  auto socket = LookupHandleAs<Socket>(reinterpret_cast<HANDLE>(s));
  if (!socket) SetLastError(WSAENOTSOCK);
  return socket;
}

SOCKET NewSocketHandle(int fd, int type, bool connected) {
  std::shared_ptr<Socket> object;
  try {
    object = std::make_shared<Socket>(fd, type, connected);
  } catch (...) {
    ::close(fd);
    SetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  HANDLE handle = InsertHandle(object);
  if (!handle) {
    SetLastError(WSAEMFILE);
    return INVALID_SOCKET;  // the object closes the descriptor
  }
  return reinterpret_cast<SOCKET>(handle);
}

bool Socket::EnsureRegisteredLocked() {
  if (registration_) return true;
  // With a port, the threads waiting on it gather the readiness; before or
  // without one, the process's reactor does.
  watcher_ = port_ ? &port_->readiness() : &Reactor::Instance().set();
  armed_ = WantedLocked();
  registration_ = watcher_->Add(fd_, weak_from_this(), armed_);
  if (registration_ != 0 && port_) port_->WatchFromReactor();
  return registration_ != 0;
}

uint32_t Socket::WantedLocked() const {
  if (select_mask_) return ReadinessSet::kSocketEvents;
  // Arrivals stay reported between receives, so a receive that waits needs
  // no re-arm; while sends wait for room the registration is one-shot, so
  // that send space nobody waits for any more wakes no thread.
  if (in_.persistent && out_.queue.empty()) return EPOLLET | EPOLLIN | EPOLLRDHUP;
  // One-shot: a report disables the registration in the kernel, so stopping
  // to listen after it costs no system call; whoever still waits arms again.
  uint32_t events = EPOLLET | EPOLLONESHOT;
  if (!in_.queue.empty()) events |= EPOLLIN | EPOLLRDHUP;
  if (!out_.queue.empty()) events |= EPOLLOUT;
  return events;
}

void Socket::ArmLocked(PendingRearm* later) {
  if (!registration_ || closed_) return;
  const uint32_t wanted = WantedLocked();
  constexpr uint32_t kDirections = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
  const bool missing = (wanted & ~armed_ & kDirections) != 0;
  const bool to_persistent = !(wanted & EPOLLONESHOT) && (armed_ & EPOLLONESHOT);
  if (!missing && !to_persistent) return;
  // Changing the events reports the present readiness at once, so an
  // operation queued after its bytes arrived still hears of them.
  armed_ = wanted;
  if (later == nullptr) return ModifyLocked(armed_);
  // The descriptor stays open until the change is made or dropped: closing
  // drops the changes still to be made (DropRearmsLocked) under
  // modify_lock_ before the descriptor can go.
  *later = {++rearms_numbered_, fd_, registration_, armed_, watcher_};
}

void Socket::Rearm(const PendingRearm& change) {
  if (change.number == 0) return;
  std::lock_guard guard(modify_lock_);
  if (change.number <= rearm_made_) return;  // a later change was made, or the socket closed
  change.watcher->Modify(change.fd, change.registration, change.events);
  rearm_made_ = change.number;
}

void Socket::ModifyLocked(uint32_t events) {
  std::lock_guard guard(modify_lock_);
  rearm_made_ = ++rearms_numbered_;
  watcher_->Modify(fd_, registration_, events);
}

void Socket::DropRearmsLocked() {
  std::lock_guard guard(modify_lock_);
  rearm_made_ = rearms_numbered_;
}

void Socket::DisarmIdleLocked() {
  // Only a persistent registration left from an event selection that has
  // ended needs this: a one-shot one is disabled by the report itself. A
  // transfer in progress needs no reports: when it meets a full or empty
  // socket it queues its operation and arms again, which reports the
  // readiness of that moment.
  if (!registration_ || closed_ || select_mask_ || (armed_ & EPOLLONESHOT) || armed_ == 0) return;
  const uint32_t wanted = WantedLocked();
  if (wanted == armed_) return;
  armed_ = wanted;
  ModifyLocked(armed_);
}

namespace {
// What an arrival that finds no receive waiting costs a persistent stream,
// and how much of it its receives save up: the stream keeps listening for
// arrivals between its receives while at most about one arrival in
// kIdleArrivalCost receives comes early (a receiving thread that was held up
// now and then costs one needless wake-up, less than arming the registration
// for every receive as the one-shot phase does), and ends the persistence
// after a few such arrivals close together (a peer that sends on while the
// receiver is busy).
constexpr uint32_t kIdleArrivalCost = 16;
constexpr uint32_t kIdleCreditLimit = 4 * kIdleArrivalCost;
}  // namespace

void Socket::NoteReceiveLocked() {
  if (!port_ || type_ != SOCK_STREAM) return;
  Direction& d = in_;
  if (!d.persistent) {
    if (d.oneshot_left > 0) {
      --d.oneshot_left;
      return;
    }
    d.persistent = true;
    d.persistent_receives = 0;
    d.idle_credit = kIdleArrivalCost;
  }
  ++d.persistent_receives;
  if (d.idle_credit < kIdleCreditLimit) ++d.idle_credit;
}

void Socket::NoteIdleArrivalLocked() {
  // Arrivals that come between receives wake a port's thread for nothing
  // each time. One now and then passes (kIdleArrivalCost); when they come
  // close together the stream goes back to one-shot for a while, the longer
  // the sooner it showed this again.
  constexpr uint32_t kFirstBackoff = 8;
  constexpr uint32_t kMaxBackoff = 4096;
  constexpr uint32_t kSettledPhase = 256;
  Direction& d = in_;
  if (d.idle_credit >= kIdleArrivalCost) {
    d.idle_credit -= kIdleArrivalCost;
    return;
  }
  d.persistent = false;
  d.backoff = d.persistent_receives >= kSettledPhase || d.backoff == 0
                  ? kFirstBackoff
                  : std::min(d.backoff * 2, kMaxBackoff);
  d.oneshot_left = d.backoff;
}

bool Socket::AssociatePort(std::shared_ptr<CompletionPort> port, ULONG_PTR key) {
  std::lock_guard guard(lock_);
  if (closed_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (port_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (registration_ && !select_mask_ && in_.queue.empty() && out_.queue.empty() && !in_.busy &&
      !out_.busy) {
    // Watched by the reactor so far (an earlier event selection): the port's
    // waiters take over. Adding reports the present readiness, so no edge is
    // lost in the move.
    DropRearmsLocked();
    watcher_->Remove(fd_, registration_);
    registration_ = 0;
  }
  port_ = std::move(port);
  key_ = key;
  if (!EnsureRegisteredLocked()) {
    port_.reset();
    key_ = 0;
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool Socket::SetNotificationModes(UCHAR flags) {
  if (flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard guard(lock_);
  skip_on_success_ = (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
  return true;
}

void Socket::CompleteLocked(OVERLAPPED* ov, const std::shared_ptr<WsaEvent>& event, DWORD error,
                            DWORD bytes) {
  // Everything read from the OVERLAPPED is read before Internal says the
  // operation is done: a caller polling Internal may reuse or free it at once.
  // An event handle with its low bit set asks for no completion packet.
  auto tagged = reinterpret_cast<uintptr_t>(ov->hEvent);
  ov->InternalHigh = bytes;
  __atomic_store_n(&ov->Internal, ULONG_PTR{error}, __ATOMIC_RELEASE);
  if (event) event->Set();
  if (port_ && !(tagged & 1)) port_->Push({bytes, key_, ov, error});
}

void Socket::CompleteImmediately(OVERLAPPED* ov, DWORD bytes) {
  std::lock_guard guard(lock_);
  if (port_ && skip_on_success_) {
    ov->Internal = 0;
    ov->InternalHigh = bytes;
    return;
  }
  CompleteLocked(ov, EventOf(ov), 0, bytes);
}

size_t Socket::CancelPending(bool this_thread_only, OVERLAPPED* overlapped) {
  std::lock_guard guard(lock_);
  size_t cancelled = 0;
  auto me = std::this_thread::get_id();
  for (Direction* d : {&in_, &out_}) {
    // The operation a thread transfers right now ends when that transfer
    // returns: completed if it got its bytes, aborted if it would wait.
    if (d->inflight && !d->inflight_cancelled && (!overlapped || d->inflight == overlapped) &&
        (overlapped || !this_thread_only)) {
      d->inflight_cancelled = true;
      ++cancelled;
    }
    for (auto it = d->queue.begin(); it != d->queue.end();) {
      bool match = overlapped ? it->ov == overlapped : (!this_thread_only || it->thread == me);
      if (!match) {
        ++it;
        continue;
      }
      CompleteLocked(it->ov, it->event, ERROR_OPERATION_ABORTED, static_cast<DWORD>(it->done));
      it = d->queue.erase(it);
      ++cancelled;
    }
  }
  return cancelled;
}

void Socket::Close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  for (Direction* d : {&in_, &out_}) {
    for (auto& op : d->queue)
      CompleteLocked(op.ov, op.event, ERROR_OPERATION_ABORTED, static_cast<DWORD>(op.done));
    d->queue.clear();
  }
  DropRearmsLocked();
  if (registration_) {
    watcher_->Remove(fd_, registration_);
    registration_ = 0;
  }
  if (users_ > 0) {
    // Threads transfer on or are blocked in poll on this descriptor. A full
    // shutdown makes it report POLLHUP to each of them for good, whatever readiness it waits
    // for (a receive-only shutdown does not wake a blocked send, and closing
    // alone wakes nobody). The last of them closes the descriptor, so that
    // its number cannot be reused by another socket while they still poll
    // it. The peer sees the end of the stream a moment earlier than the
    // close would send it.
    ::shutdown(fd_, SHUT_RDWR);
  } else {
    ::close(fd_);
    fd_ = -1;
  }
  select_event_.reset();
  select_mask_ = 0;
  async_thread_ = 0;
}

Socket::Step Socket::Transfer(int fd, int type, bool send, Op& op, int* err) {
  if (send) {
    while (op.done < op.total) {
      msghdr msg{};
      msg.msg_iov = op.iov.data() + op.first;
      msg.msg_iovlen = op.iov.size() - op.first;
      ssize_t n = ::sendmsg(fd, &msg, op.flags | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWouldBlock;
        *err = errno;
        return Step::kFailed;
      }
      Advance(op, static_cast<size_t>(n));
    }
    return Step::kDone;
  }
  if (op.total == 0) {
    // Zero-byte receive: readiness. Ready with data or at end of stream.
    char probe;
    for (;;) {
      ssize_t n = ::recv(fd, static_cast<void*>(&probe), size_t{1}, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) return Step::kDone;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWouldBlock;
      *err = errno;
      return Step::kFailed;
    }
  }
  // MSG_WAITALL: the operation completes when its buffers are full, at end of
  // stream or on failure; without it, with whatever one receive gets.
  const bool wait_all = (op.flags & MSG_WAITALL) && type == SOCK_STREAM;
  for (;;) {
    msghdr msg{};
    msg.msg_iov = op.iov.data() + op.first;
    msg.msg_iovlen = op.iov.size() - op.first;
    ssize_t n = ::recvmsg(fd, &msg, (op.flags & ~MSG_WAITALL) | MSG_DONTWAIT);
    if (n > 0) {
      Advance(op, static_cast<size_t>(n));
      if (!wait_all || op.done >= op.total) return Step::kDone;
      continue;
    }
    if (n == 0) return Step::kDone;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWouldBlock;
    *err = errno;
    return Step::kFailed;
  }
}

int Socket::PrecheckLocked(bool send) const {
  if (hard_error_) return hard_error_;
  if (send && send_shut_) return ESHUTDOWN;
  return 0;
}

Socket::Step Socket::TryRecvLocked(Op& op, int* err) {
  if ((*err = PrecheckLocked(false)) != 0) return Step::kFailed;
  Step step = Transfer(fd_, type_, false, op, err);
  if (step == Step::kFailed && IsConnectionError(*err)) hard_error_ = *err;
  return step;
}

Socket::Step Socket::TrySendLocked(Op& op, int* err) {
  if ((*err = PrecheckLocked(true)) != 0) return Step::kFailed;
  Step step = Transfer(fd_, type_, true, op, err);
  if (step == Step::kFailed && IsConnectionError(*err)) hard_error_ = *err;
  return step;
}

void Socket::LeaveDescriptorLocked() {
  if (closed_ && users_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket::Step Socket::RunLocked(std::unique_lock<std::mutex>& guard, Direction& d, bool send,
                               Op* first, int* first_err, DWORD* first_bytes) {
  Step first_step = Step::kWouldBlock;
  d.busy = true;
  bool have_first = first != nullptr;
  while (have_first || (!d.queue.empty() && !closed_)) {
    Op op;
    const bool is_first = have_first;
    if (is_first) {
      op = std::move(*first);
      have_first = false;
    } else {
      op = std::move(d.queue.front());
      d.queue.pop_front();
    }
    d.inflight = op.ov;
    d.inflight_cancelled = false;
    int err = 0;
    Step step;
    for (;;) {
      if (closed_) {
        step = Step::kWouldBlock;  // ended below as aborted
        break;
      }
      if ((err = PrecheckLocked(send)) != 0) {
        step = Step::kFailed;
        break;
      }
      const uint64_t reports = d.reports;
      const int fd = fd_;
      ++users_;
      guard.unlock();
      step = Transfer(fd, type_, send, op, &err);
      guard.lock();
      --users_;
      if (step == Step::kFailed && IsConnectionError(err)) hard_error_ = err;
      // A stream read that got less than it asked for emptied the socket
      // (a peek leaves the bytes, a wait for all bytes that ended short met
      // the end of the stream).
      if (!send && step == Step::kDone && d.reports == reports && type_ == SOCK_STREAM &&
          !(op.flags & (MSG_PEEK | MSG_WAITALL)) && op.done > 0 && op.done < op.total)
        d.drained_at = reports;
      // A readiness report that came while this thread transferred was not
      // acted on by its thread: try again rather than wait for an edge that
      // has passed.
      if (step != Step::kWouldBlock || d.reports == reports || d.inflight_cancelled) break;
    }
    const bool cancelled = d.inflight_cancelled;
    d.inflight = nullptr;
    d.inflight_cancelled = false;
    const DWORD done = static_cast<DWORD>(op.done);
    if (step == Step::kWouldBlock) {
      if (closed_ || cancelled) {
        CompleteLocked(op.ov, op.event, ERROR_OPERATION_ABORTED, done);
        continue;
      }
      // Operations issued meanwhile queued behind this one.
      d.queue.push_front(std::move(op));
      break;
    }
    if (step == Step::kDone) {
      if (is_first) {
        first_step = Step::kDone;
        *first_bytes = done;
        if (port_ && skip_on_success_) {
          op.ov->Internal = 0;
          op.ov->InternalHigh = done;
        } else {
          CompleteLocked(op.ov, op.event, 0, done);
        }
      } else {
        CompleteLocked(op.ov, op.event, 0, done);
      }
      continue;
    }
    // Failed.
    if (is_first && (!send || done == 0)) {
      // Nothing started: the call itself reports it.
      first_step = Step::kFailed;
      *first_err = err;
      op.ov->Internal = CompletionErrorFromErrno(err);
      continue;
    }
    // A send that put part of its bytes out, or a queued operation: the
    // failure is reported through its completion.
    CompleteLocked(op.ov, op.event, CompletionErrorFromErrno(err), send ? done : 0);
  }
  d.busy = false;
  if (!d.queue.empty()) ArmLocked();
  LeaveDescriptorLocked();
  return first_step;
}

void Socket::OnReady(uint32_t epoll_events) {
  std::unique_lock guard(lock_);
  if (closed_) return;
  // A one-shot registration is disabled now, whatever direction it reported.
  // (A report taken before another thread re-armed it leaves it enabled
  // while armed_ says otherwise: that costs at most a needless re-arm or
  // one wake-up for nothing, never a lost report.)
  if (armed_ & EPOLLONESHOT) armed_ = 0;
  // Counted per direction: a transfer that met a full or empty socket
  // tries again only when its own direction was reported meanwhile.
  if (epoll_events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    ++in_.reports;
    // (A hang-up alone is what a stream socket that is not connected yet
    // reports; one that ends a connection comes with EPOLLRDHUP.)
    if (epoll_events & (EPOLLRDHUP | EPOLLERR)) in_.end_reported = true;
    if (in_.persistent && in_.queue.empty() && !in_.busy) NoteIdleArrivalLocked();
  }
  if (epoll_events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ++out_.reports;
  int err;
  DWORD bytes;
  if (!in_.busy && !in_.queue.empty()) RunLocked(guard, in_, false, nullptr, &err, &bytes);
  if (!closed_ && !out_.busy && !out_.queue.empty())
    RunLocked(guard, out_, true, nullptr, &err, &bytes);
  if (closed_) return;
  if (select_mask_) PollSelectLocked();
  // Operations still queued (in a direction no thread transfers) wait for
  // the next report; a busy direction's thread arms when it queues. Nothing
  // else is listened for, so bytes or send space nobody asked for wake no
  // thread.
  DisarmIdleLocked();
  ArmLocked();
}

int Socket::WaitLocked(std::unique_lock<std::mutex>& guard, short events, DWORD timeout_ms) {
  const int64_t deadline = timeout_ms ? static_cast<int64_t>(GetTickCount64()) + timeout_ms : -1;
  int fd = fd_;
  ++users_;
  guard.unlock();
  pollfd p{fd, events, 0};
  int rc;
  for (;;) {
    int wait = -1;  // no limit: the caller asked to block; closesocket wakes us
    if (deadline >= 0) {
      int64_t left = deadline - static_cast<int64_t>(GetTickCount64());
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  guard.lock();
  --users_;
  if (closed_) {
    LeaveDescriptorLocked();
    return WSAEINTR;
  }
  if (rc == 0) return WSAETIMEDOUT;
  return 0;
}

int Socket::Bind(const sockaddr* name, int namelen) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (!name || namelen <= 0) return FailWith(WSAEFAULT);
  if (::bind(fd_, name, static_cast<socklen_t>(namelen)) != 0) return FailWithErrno(errno);
  return 0;
}

int Socket::Listen(int backlog) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (::listen(fd_, backlog) != 0) return FailWithErrno(errno);
  listening_ = true;
  OpenReserveDescriptor();
  return 0;
}

SOCKET Socket::Accept(sockaddr* addr, int* addrlen, LPCONDITIONPROC condition, DWORD_PTR data) {
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
    FailWith(WSAEFAULT);
    return INVALID_SOCKET;
  }
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  int fd;
  {
    std::unique_lock guard(lock_);
    for (;;) {
      if (closed_) {
        FailWith(WSAENOTSOCK);
        return INVALID_SOCKET;
      }
      fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) break;
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        if (err == EMFILE || err == ENFILE) TurnAwayOneWaitingConnection(fd_);
        // The accept notification is armed again: whatever still waits in
        // the queue is reported, so a listener that waits for it goes on.
        select_armed_ |= FD_ACCEPT;
        if (select_mask_) PollSelectLocked();
        FailWithErrno(err == EINVAL && !listening_ ? EINVAL : err);
        return INVALID_SOCKET;
      }
      if (user_nonblocking_) {
        select_armed_ |= FD_ACCEPT;
        FailWith(WSAEWOULDBLOCK);
        return INVALID_SOCKET;
      }
      if (int wsa = WaitLocked(guard, POLLIN, 0)) {
        FailWith(wsa);
        return INVALID_SOCKET;
      }
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    // Accepting re-enables the accept notification.
    select_armed_ |= FD_ACCEPT;
    if (select_mask_) PollSelectLocked();
  }
  if (condition) {
    WSABUF caller{static_cast<ULONG>(peer_len), reinterpret_cast<CHAR*>(&peer)};
    WSABUF callee{static_cast<ULONG>(local_len), reinterpret_cast<CHAR*>(&local)};
    GROUP group = 0;
    int verdict = condition(&caller, nullptr, nullptr, nullptr, &callee, nullptr, &group, data);
    if (verdict != CF_ACCEPT) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
      FailWith(verdict == CF_REJECT ? WSAECONNREFUSED : WSATRY_AGAIN);
      return INVALID_SOCKET;
    }
  }
  if (addr) {
    int n = static_cast<int>(peer_len) < *addrlen ? static_cast<int>(peer_len) : *addrlen;
    std::memcpy(addr, &peer, static_cast<size_t>(n));
    *addrlen = static_cast<int>(peer_len);
  }
  return NewSocketHandle(fd, type_, true);
}

int Socket::Connect(const sockaddr* name, int namelen) {
  if (!name || namelen <= 0) return FailWith(WSAEFAULT);
  std::unique_lock guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (::connect(fd_, name, static_cast<socklen_t>(namelen)) == 0) {
    connected_ = true;
    return 0;
  }
  int err = errno;
  if (err != EINPROGRESS) return FailWithErrno(err);
  if (user_nonblocking_) {
    connecting_ = true;
    select_armed_ |= FD_CONNECT | FD_WRITE;
    if (select_mask_) PollSelectLocked();
    return FailWith(WSAEWOULDBLOCK);
  }
  if (int wsa = WaitLocked(guard, POLLOUT, 0)) return FailWith(wsa);
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error) return FailWithErrno(so_error);
  connected_ = true;
  return 0;
}

int Socket::Recv(const WSABUF* buffers, DWORD count, DWORD* bytes, DWORD* flags, OVERLAPPED* ov,
                 sockaddr* from, int* fromlen) {
  if ((!buffers && count) || !flags) return FailWith(WSAEFAULT);
  Op op;
  op.iov.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    op.iov.push_back({buffers[i].buf, buffers[i].len});
    op.total += buffers[i].len;
  }
  op.flags = KernelFlags(*flags);
  // Peeking cannot wait for a full buffer: the same bytes would be read again.
  if ((op.flags & MSG_PEEK) && (op.flags & MSG_WAITALL)) return FailWith(WSAEOPNOTSUPP);
  op.ov = ov;
  if (ov) op.event = EventOf(ov);
  op.thread = std::this_thread::get_id();
  *flags = 0;

  std::unique_lock guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  select_armed_ |= FD_READ;
  if (ov) {
    if (from) return FailWith(WSAEOPNOTSUPP);
    ov->Internal = ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    if (!EnsureRegisteredLocked()) return FailWithErrno(errno);
    NoteReceiveLocked();
    // Tried at once on this thread, outside the lock, unless the last read
    // emptied the stream and nothing came since: then it only waits, armed
    // below for the next arrival (arming reports one that came meanwhile).
    // Once the end of the stream or a failure was reported, a read never
    // waits: a registration that stays armed reports it only once, and the
    // report may have come with the last bytes.
    if (in_.queue.empty() && !in_.busy &&
        (in_.drained_at != in_.reports || hard_error_ || in_.end_reported)) {
      int err = 0;
      DWORD done = 0;
      Step step = RunLocked(guard, in_, false, &op, &err, &done);
      if (step == Step::kDone) {
        if (bytes) *bytes = done;
        if (!closed_ && select_mask_) PollSelectLocked();
        return 0;
      }
      if (step == Step::kFailed) return FailWithErrno(err);
      return FailWith(WSA_IO_PENDING);
    }
    in_.queue.push_back(std::move(op));
    PendingRearm rearm;
    ArmLocked(&rearm);
    guard.unlock();
    Rearm(rearm);
    return FailWith(WSA_IO_PENDING);
  }
  // Synchronous.
  if (!from) {
    if (op.total == 0) {
      if (bytes) *bytes = 0;
      return 0;
    }
    for (;;) {
      int err = 0;
      Step step = TryRecvLocked(op, &err);
      if (step == Step::kFailed) return FailWithErrno(err);
      if (step == Step::kDone || (user_nonblocking_ && op.done > 0)) {
        if (bytes) *bytes = static_cast<DWORD>(op.done);
        if (select_mask_) PollSelectLocked();
        return 0;
      }
      if (user_nonblocking_) return FailWith(WSAEWOULDBLOCK);
      if (int wsa = WaitLocked(guard, POLLIN, recv_timeout_)) return FailWith(wsa);
    }
  }
  for (;;) {
    if (hard_error_) return FailWithErrno(hard_error_);
    msghdr msg{};
    msg.msg_iov = op.iov.data();
    msg.msg_iovlen = op.iov.size();
    sockaddr_storage source{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    if (from) {
      msg.msg_name = &source;
      msg.msg_namelen = sizeof(source);
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
    }
    ssize_t n = ::recvmsg(fd_, &msg, op.flags | MSG_DONTWAIT);
    if (n >= 0) {
      for (cmsghdr* c = from ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
          std::memcpy(&dropped_, CMSG_DATA(c), sizeof(uint32_t));
      }
      if (from && fromlen) {
        int copy = static_cast<int>(msg.msg_namelen) < *fromlen ? static_cast<int>(msg.msg_namelen)
                                                                : *fromlen;
        std::memcpy(from, &source, static_cast<size_t>(copy));
        *fromlen = static_cast<int>(msg.msg_namelen);
      }
      if (bytes) *bytes = static_cast<DWORD>(n);
      if (select_mask_) PollSelectLocked();
      return 0;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (IsConnectionError(err)) hard_error_ = err;
      return FailWithErrno(err);
    }
    if (user_nonblocking_) return FailWith(WSAEWOULDBLOCK);
    if (int wsa = WaitLocked(guard, POLLIN, recv_timeout_)) return FailWith(wsa);
  }
}

int Socket::Send(const WSABUF* buffers, DWORD count, DWORD* bytes, DWORD flags, OVERLAPPED* ov,
                 const sockaddr* to, int tolen) {
  if (!buffers && count) return FailWith(WSAEFAULT);
  Op op;
  op.iov.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    if (buffers[i].len == 0) continue;
    op.iov.push_back({buffers[i].buf, buffers[i].len});
    op.total += buffers[i].len;
  }
  op.flags = KernelFlags(flags);
  op.ov = ov;
  if (ov) op.event = EventOf(ov);
  op.thread = std::this_thread::get_id();

  std::unique_lock guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (ov) {
    if (to) return FailWith(WSAEOPNOTSUPP);
    ov->Internal = ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    if (!EnsureRegisteredLocked()) return FailWithErrno(errno);
    if (out_.queue.empty() && !out_.busy) {
      // Sent at once on this thread, outside the lock; what the socket cannot
      // take now waits in the queue. A failure after part of the bytes went
      // out is reported through the port.
      int err = 0;
      DWORD done = 0;
      Step step = RunLocked(guard, out_, true, &op, &err, &done);
      if (step == Step::kDone) {
        if (bytes) *bytes = done;
        return 0;
      }
      if (step == Step::kFailed)
        return FailWith(err == ESHUTDOWN ? WSAESHUTDOWN : WsaErrorFromErrno(err));
      return FailWith(WSA_IO_PENDING);
    }
    out_.queue.push_back(std::move(op));
    PendingRearm rearm;
    ArmLocked(&rearm);
    guard.unlock();
    Rearm(rearm);
    return FailWith(WSA_IO_PENDING);
  }
  // Synchronous: a blocking send writes everything; a non-blocking one what fits.
  for (;;) {
    if (closed_) return FailWith(WSAENOTSOCK);
    if (hard_error_) return FailWithErrno(hard_error_);
    if (send_shut_) return FailWith(WSAESHUTDOWN);
    msghdr msg{};
    msg.msg_iov = op.iov.data() + op.first;
    msg.msg_iovlen = op.iov.size() - op.first;
    if (to) {
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = static_cast<socklen_t>(tolen);
    }
    ssize_t n;
    if (type_ == SOCK_STREAM && !out_.busy && out_.queue.empty()) {
      // Outside the lock, as an overlapped transfer: a stream send can take
      // long (on loopback it runs the receiving side's processing too), and
      // the receive direction's thread must not wait for it. Overlapped
      // sends issued meanwhile queue behind it and run when it is done.
      out_.busy = true;
      ++users_;
      const int fd = fd_;
      guard.unlock();
      n = ::sendmsg(fd, &msg, op.flags | MSG_DONTWAIT | MSG_NOSIGNAL);
      const int sent_errno = errno;
      guard.lock();
      --users_;
      out_.busy = false;
      if (!out_.queue.empty() && !closed_) {
        int queued_err = 0;
        DWORD queued_bytes = 0;
        RunLocked(guard, out_, true, nullptr, &queued_err, &queued_bytes);
      } else {
        LeaveDescriptorLocked();
      }
      errno = sent_errno;
    } else {
      n = ::sendmsg(fd_, &msg, op.flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n >= 0) {
      Advance(op, static_cast<size_t>(n));
      if (op.done >= op.total || user_nonblocking_ || type_ != SOCK_STREAM) {
        if (bytes) *bytes = static_cast<DWORD>(op.done);
        return 0;
      }
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (IsConnectionError(err)) hard_error_ = err;
      return FailWithErrno(err);
    }
    if (user_nonblocking_) {
      select_armed_ |= FD_WRITE;
      if (op.done > 0) {
        if (bytes) *bytes = static_cast<DWORD>(op.done);
        return 0;
      }
      return FailWith(WSAEWOULDBLOCK);
    }
    if (int wsa = WaitLocked(guard, POLLOUT, send_timeout_)) return FailWith(wsa);
  }
}

int Socket::Shutdown(int how) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  int mode;
  switch (how) {
    case SD_RECEIVE: mode = SHUT_RD; break;
    case SD_SEND: mode = SHUT_WR; break;
    case SD_BOTH: mode = SHUT_RDWR; break;
    default: return FailWith(WSAEINVAL);
  }
  if (::shutdown(fd_, mode) != 0) return FailWithErrno(errno);
  if (how != SD_RECEIVE) send_shut_ = true;
  return 0;
}

int Socket::SetOption(int level, int name, const char* value, int length) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (!value && length > 0) return FailWith(WSAEFAULT);
  if (length < 0) return FailWith(WSAEFAULT);
  auto as_int = [&](int* out) {
    if (length >= static_cast<int>(sizeof(int))) {
      std::memcpy(out, value, sizeof(int));
      return true;
    }
    if (length >= 1) {  // a one-byte BOOL
      *out = static_cast<unsigned char>(value[0]);
      return true;
    }
    return false;
  };
  if (level == SOL_SOCKET) {
    switch (name) {
      case SO_UPDATE_ACCEPT_CONTEXT:
      case SO_UPDATE_CONNECT_CONTEXT:
        return 0;
      case SO_EXCLUSIVEADDRUSE: {
        int on;
        if (!as_int(&on)) return FailWith(WSAEFAULT);
        int off = 0;
        if (on && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) != 0)
          return FailWithErrno(errno);
        exclusive_ = on != 0;
        return 0;
      }
      case SO_REUSEADDR: {
        int on;
        if (!as_int(&on)) return FailWith(WSAEFAULT);
        if (on && exclusive_) return FailWith(WSAEINVAL);
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
          return FailWithErrno(errno);
        return 0;
      }
      case SO_RCVTIMEO:
      case SO_SNDTIMEO: {
        if (length < static_cast<int>(sizeof(DWORD))) return FailWith(WSAEFAULT);
        DWORD ms;
        std::memcpy(&ms, value, sizeof(ms));
        (name == SO_RCVTIMEO ? recv_timeout_ : send_timeout_) = ms;
        return 0;
      }
      case SO_LINGER: {
        linger l{};
        if (length >= static_cast<int>(sizeof(linger))) {
          std::memcpy(&l, value, sizeof(l));
        } else if (length >= 4) {  // two 16-bit fields
          unsigned short pair[2];
          std::memcpy(pair, value, sizeof(pair));
          l.l_onoff = pair[0];
          l.l_linger = pair[1];
        } else {
          return FailWith(WSAEFAULT);
        }
        if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0)
          return FailWithErrno(errno);
        return 0;
      }
      case SO_RCVBUF:
      case SO_SNDBUF: {
        // The size asked for, not capped by the system-wide maximum when
        // the process may exceed it. The kernel keeps twice the value (its
        // bookkeeping counts against the buffer too); getsockopt halves it.
        int size;
        if (!as_int(&size)) return FailWith(WSAEFAULT);
        if (size < 0) return FailWith(WSAEINVAL);
        const bool datagram_receive = name == SO_RCVBUF && type_ == SOCK_DGRAM;
        int kernel_size = datagram_receive ? DatagramReceiveBuffer(size) : size;
        int forced = name == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (::setsockopt(fd_, SOL_SOCKET, forced, &kernel_size, sizeof(kernel_size)) != 0 &&
            ::setsockopt(fd_, SOL_SOCKET, name, &kernel_size, sizeof(kernel_size)) != 0)
          return FailWithErrno(errno);
        if (datagram_receive) datagram_rcvbuf_ = size;
        return 0;
      }
      case SO_KEEPALIVE:
      case SO_BROADCAST:
      case SO_DONTROUTE:
      case SO_OOBINLINE: {
        int on;
        if (!as_int(&on)) return FailWith(WSAEFAULT);
        on = on ? 1 : 0;
        if (::setsockopt(fd_, level, name, &on, sizeof(on)) != 0) return FailWithErrno(errno);
        return 0;
      }
      default:
        break;
    }
  }
  if (level == IPPROTO_IP && (name == IP_ADD_MEMBERSHIP || name == IP_DROP_MEMBERSHIP) &&
      length == static_cast<int>(sizeof(ip_mreq))) {
    // Joined on the interface that holds the given address, by its index,
    // so that the membership follows the interface, not a route.
    ip_mreq asked;
    std::memcpy(&asked, value, sizeof(asked));
    ip_mreqn join{};
    join.imr_multiaddr = asked.imr_multiaddr;
    join.imr_address = asked.imr_interface;
    if (asked.imr_interface.s_addr != htonl(INADDR_ANY)) {
      join.imr_ifindex = InterfaceIndexOf(asked.imr_interface);
      if (join.imr_ifindex == 0) return FailWith(WSAEADDRNOTAVAIL);
    }
    if (::setsockopt(fd_, IPPROTO_IP, name, &join, sizeof(join)) != 0) return FailWithErrno(errno);
    return 0;
  }
  if (level == IPPROTO_TCP && name == TCP_NODELAY) {
    int on;
    if (!as_int(&on)) return FailWith(WSAEFAULT);
    on = on ? 1 : 0;
    if (::setsockopt(fd_, level, name, &on, sizeof(on)) != 0) return FailWithErrno(errno);
    return 0;
  }
  if (::setsockopt(fd_, level, name, static_cast<const void*>(value), static_cast<socklen_t>(length)) != 0)
    return FailWithErrno(errno);
  return 0;
}

int Socket::GetOption(int level, int name, char* value, int* length) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (!value || !length || *length < 0) return FailWith(WSAEFAULT);
  auto put_int = [&](int v) {
    if (*length < static_cast<int>(sizeof(int))) return FailWith(WSAEFAULT);
    std::memcpy(value, &v, sizeof(v));
    *length = sizeof(int);
    return 0;
  };
  if (level == SOL_SOCKET) {
    switch (name) {
      case SO_ERROR: {
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailWithErrno(errno);
        return put_int(WsaErrorFromErrno(err));
      }
      case SO_EXCLUSIVEADDRUSE:
        return put_int(exclusive_ ? 1 : 0);
      case SO_RCVBUF:
      case SO_SNDBUF: {
        if (name == SO_RCVBUF && datagram_rcvbuf_ >= 0) return put_int(datagram_rcvbuf_);
        int size = 0;
        socklen_t len = sizeof(size);
        if (::getsockopt(fd_, SOL_SOCKET, name, &size, &len) != 0) return FailWithErrno(errno);
        return put_int(size / 2);
      }
      case SO_RCVTIMEO:
      case SO_SNDTIMEO:
        return put_int(static_cast<int>(name == SO_RCVTIMEO ? recv_timeout_ : send_timeout_));
      default:
        break;
    }
  }
  socklen_t len = static_cast<socklen_t>(*length);
  if (::getsockopt(fd_, level, name, value, &len) != 0) return FailWithErrno(errno);
  *length = static_cast<int>(len);
  return 0;
}

int Socket::Ioctl(LONG command, ULONG* argument) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (!argument) return FailWith(WSAEFAULT);
  if (command == static_cast<LONG>(FIONBIO)) {
    if (*argument == 0 && select_mask_) return FailWith(WSAEINVAL);
    user_nonblocking_ = *argument != 0;
    return 0;
  }
  if (command == static_cast<LONG>(FIONREAD)) {
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) != 0) return FailWithErrno(errno);
    *argument = static_cast<ULONG>(pending);
    return 0;
  }
  return FailWith(WSAEINVAL);
}

int Socket::SetKeepAlive(const tcp_keepalive& values) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  int on = values.onoff ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return FailWithErrno(errno);
  if (!on) return 0;
  // Whole seconds, rounded up, at least one; ten probes as Windows sends.
  int idle = static_cast<int>((values.keepalivetime + 999) / 1000);
  int interval = static_cast<int>((values.keepaliveinterval + 999) / 1000);
  int probes = 10;
  if (idle < 1) idle = 1;
  if (interval < 1) interval = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0)
    return FailWithErrno(errno);
  return 0;
}

int Socket::GetName(sockaddr* name, int* namelen, bool peer) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (!name || !namelen) return FailWith(WSAEFAULT);
  sockaddr_storage address{};
  socklen_t len = sizeof(address);
  int rc = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &len)
                : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
  if (rc != 0) return FailWithErrno(errno);
  if (static_cast<int>(len) > *namelen) return FailWith(WSAEFAULT);
  std::memcpy(name, &address, len);
  *namelen = static_cast<int>(len);
  return 0;
}

void Socket::RecordLocked(LONG events, int error) {
  LONG fresh = events & select_mask_ & select_armed_;
  if (!fresh) return;
  for (int bit = 0; bit < FD_MAX_EVENTS; ++bit)
    if (fresh & (1 << bit)) select_errors_[bit] = error;
  select_armed_ &= ~fresh;
  if (async_thread_) {
    // One message per event, as a window would get them; a thread whose
    // queue is gone gets nothing.
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
      if (!(fresh & (1 << bit))) continue;
      LPARAM reply = static_cast<LPARAM>(WSAMAKESELECTREPLY(1 << bit, error));
      PostThreadMessageW(async_thread_, async_message_, static_cast<WPARAM>(async_handle_), reply);
    }
    return;
  }
  select_recorded_ |= fresh;
  if (select_event_) select_event_->Set();
}

void Socket::PollSelectLocked() {
  pollfd p{fd_, POLLIN | POLLOUT | POLLRDHUP | POLLPRI, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  int so_error = 0;
  if (p.revents & POLLERR) {
    socklen_t len = sizeof(so_error);
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error && IsConnectionError(so_error)) hard_error_ = so_error;
  }
  if (listening_) {
    if (p.revents & POLLIN) RecordLocked(FD_ACCEPT, 0);
    return;
  }
  if (connecting_ && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
    connecting_ = false;
    RecordLocked(FD_CONNECT, WsaErrorFromErrno(so_error));
    if (so_error) return;
    connected_ = true;
  }
  if (!connected_) return;
  int pending = 0;
  ::ioctl(fd_, FIONREAD, &pending);
  // A datagram may be empty: it is still there to be read.
  if ((p.revents & POLLIN) && (pending > 0 || type_ != SOCK_STREAM)) RecordLocked(FD_READ, 0);
  if (p.revents & POLLPRI) RecordLocked(FD_OOB, 0);
  if ((p.revents & POLLOUT) && !connecting_) RecordLocked(FD_WRITE, 0);
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) && pending == 0) {
    RecordLocked(FD_CLOSE, so_error ? WsaErrorFromErrno(so_error) : 0);
  }
}

int Socket::StartSelectLocked() {
  if (!select_mask_) return 0;
  user_nonblocking_ = true;
  if (!EnsureRegisteredLocked()) return FailWithErrno(errno);
  ArmLocked();
  PollSelectLocked();
  return 0;
}

int Socket::EventSelect(std::shared_ptr<WsaEvent> event, LONG events) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (events & ~FD_ALL_EVENTS) return FailWith(WSAEINVAL);
  select_event_ = std::move(event);
  select_mask_ = select_event_ ? events : 0;
  async_thread_ = 0;
  select_recorded_ = 0;
  select_armed_ = FD_ALL_EVENTS;
  return StartSelectLocked();
}

int Socket::EnumNetworkEvents(std::shared_ptr<WsaEvent> event, WSANETWORKEVENTS* out) {
  if (!out) return FailWith(WSAEFAULT);
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  out->lNetworkEvents = select_recorded_;
  for (int bit = 0; bit < FD_MAX_EVENTS; ++bit)
    out->iErrorCode[bit] = (select_recorded_ & (1 << bit)) ? select_errors_[bit] : 0;
  select_recorded_ = 0;
  if (event) event->Reset();
  return 0;
}

int Socket::AsyncSelect(SOCKET handle, DWORD thread_id, UINT message, LONG events) {
  std::lock_guard guard(lock_);
  if (closed_) return FailWith(WSAENOTSOCK);
  if (events & ~FD_ALL_EVENTS) return FailWith(WSAEINVAL);
  if (events && !thread_id) return FailWith(WSAEINVAL);
  select_event_.reset();
  select_recorded_ = 0;
  select_armed_ = FD_ALL_EVENTS;
  select_mask_ = events;
  async_thread_ = events ? thread_id : 0;
  async_message_ = message;
  async_handle_ = handle;
  return StartSelectLocked();
}

DWORD Socket::DroppedDatagrams() {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace zyl::platform
