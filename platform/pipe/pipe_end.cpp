#include "platform/pipe/pipe_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/net/reactor.h"
#include "platform/pipe/named_pipe.h"
#include "platform/pipe/pipe_names.h"

namespace zyl::platform {

class PipeEnd::Watcher final : public ReadinessHandler {
 public:
  Watcher(std::weak_ptr<PipeEnd> owner, bool listener)
      : owner_(std::move(owner)), listener_(listener) {}
  void OnReady(uint32_t) override {
    auto owner = owner_.lock();
    if (!owner) return;
    if (listener_)
      owner->OnListenerReady();
    else
      owner->OnConnectionReady();
  }

 private:
  std::weak_ptr<PipeEnd> owner_;
  bool listener_;
};

namespace {

// Records up to this size go to the kernel from one buffer: a send of one
// buffer costs it less than a scattered one, by more than copying a small
// message once; longer ones go as two pieces (no copy).
constexpr size_t kCopiedSendMax = 1024;

// The largest record (tag and message), the room of a receive's spill
// buffer; and the longest record that a receive takes whole when the last
// one was as short (past it a scattered receive costs less than the copy).
constexpr size_t kRecordBufferSize = size_t{kMaxPipeMessage} + 1;
constexpr size_t kWholeReceiveMax = 4096;

bool SendRecord(int fd, char tag, const void* data, size_t size, int* err) {
  char record[1 + kCopiedSendMax];
  iovec iov[2] = {{&tag, 1}, {const_cast<void*>(data), size}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = size ? 2 : 1;
  const bool copied = size <= kCopiedSendMax;
  if (copied) {
    record[0] = tag;
    if (size) std::memcpy(record + 1, data, size);
  }
  for (;;) {
    const ssize_t n = copied ? send(fd, record, size + 1, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
}

}  // namespace

ssize_t PipeEnd::ReceiveRecord(int fd, int flags, char* tag, char* buffer, DWORD size, char* spill,
                               const char** rest) {
  ssize_t n;
  if (small_records_.load(std::memory_order_relaxed)) {
    n = recv(fd, spill, kRecordBufferSize, flags);
    if (n > 0) {
      *tag = spill[0];
      const size_t first = std::min<size_t>(static_cast<size_t>(n) - 1, size);
      if (first) std::memcpy(buffer, spill + 1, first);
      *rest = spill + 1 + first;
    }
  } else {
    iovec iov[3] = {{tag, 1}, {buffer, size}, {spill, kMaxPipeMessage}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    n = recvmsg(fd, &msg, flags);
    *rest = spill;
  }
  if (n > 0)
    small_records_.store(static_cast<size_t>(n) <= kWholeReceiveMax, std::memory_order_relaxed);
  return n;
}

namespace {

void SetReceiveTimeout(int fd, DWORD ms) {
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

void PrepareConnection(int fd) {
  // Room for the largest message: past the system-wide maximum where the
  // process may exceed it (the plain request is cut to that maximum, which on
  // a machine with the kernel's default leaves no room for a message of
  // about 400 KB and more).
  int size = static_cast<int>(kMaxPipeMessage) * 2;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SetReceiveTimeout(fd, kReceiveSliceMs);
}

PipeEnd::PipeEnd(bool server, bool overlapped) : server_(server), overlapped_(overlapped) {}

std::shared_ptr<PipeEnd> PipeEnd::NewServer(int dirfd, int listen_fd, std::string file,
                                            uint64_t seq, const ServerSettings& settings,
                                            bool overlapped) {
  std::shared_ptr<PipeEnd> end(new PipeEnd(true, overlapped));
  end->dirfd_ = dirfd;
  end->listen_fd_ = listen_fd;
  end->file_ = std::move(file);
  end->seq_ = seq;
  end->settings_ = settings;
  end->message_read_ = settings.message_read;
  end->can_read_ = (settings.direction & PIPE_ACCESS_INBOUND) != 0;
  end->can_write_ = (settings.direction & PIPE_ACCESS_OUTBOUND) != 0;
  end->state_ = State::kListening;
  std::lock_guard guard(end->lock_);
  end->listen_watcher_ = std::make_shared<Watcher>(end, true);
  end->listen_registration_ = Reactor::Instance().set().Add(listen_fd, end->listen_watcher_);
  if (!end->listen_registration_) {
    SetLastErrorFromErrno();
    return nullptr;  // the destructor closes and removes the socket
  }
  return end;
}

std::shared_ptr<PipeEnd> PipeEnd::NewClient(int fd, bool can_read, bool can_write,
                                            bool overlapped) {
  std::shared_ptr<PipeEnd> end(new PipeEnd(false, overlapped));
  end->fd_ = fd;
  end->can_read_ = can_read;
  end->can_write_ = can_write;
  end->state_ = State::kConnected;
  return end;
}

PipeEnd::~PipeEnd() {
  // Close() ran when the last handle went; this covers objects that never got
  // one.
  if (listen_fd_ >= 0) {
    if (listen_registration_) Reactor::Instance().set().Remove(listen_fd_, listen_registration_);
    ::close(listen_fd_);
    unlinkat(dirfd_, file_.c_str(), 0);
  }
  if (fd_ >= 0) {
    if (registration_) Reactor::Instance().set().Remove(fd_, registration_);
    ::close(fd_);
  }
  // No direct read is left: each one's caller holds a reference.
  for (int fd : retired_fds_) ::close(fd);
  if (dirfd_ >= 0) ::close(dirfd_);
}

std::shared_ptr<PipeEnd> LookupPipeEnd(HANDLE handle) {
  DWORD saved = GetLastError();
  auto object = LookupHandle(handle);
  SetLastError(saved);
  if (!object) return nullptr;
  const KernelObject& exact = *object;
  if (typeid(exact) != typeid(PipeEnd)) return nullptr;
  return std::static_pointer_cast<PipeEnd>(object);
}

namespace {

// The event blocking calls of this thread wait on; closed when the thread
// ends.
HANDLE ThreadEvent() {
  thread_local struct Owned {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Owned() {
      if (handle) CloseHandle(handle);
    }
  } event;
  return event.handle;
}

// A connection is watched for what it has to wait for: the peer's end
// always, room to write only while writes are queued (the peer's every read
// makes a Unix socket writable again: watched all the time, that would wake
// the reactor, and contend for the lock, once per message), input unless a
// direct read found no read queued (from then on until a read is queued for
// the reactor again).
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

bool PipeEnd::WatchConnectionLocked() {
  if (registration_) return true;
  if (!watcher_) watcher_ = std::make_shared<Watcher>(weak_from_this(), false);
  registration_ = Reactor::Instance().set().Add(fd_, watcher_, kConnectionEvents);
  watching_output_ = false;
  watching_input_ = true;
  return registration_ != 0;
}

void PipeEnd::WatchOutputLocked(bool watch) {
  if (!registration_ || watching_output_ == watch) return;
  watching_output_ = watch;
  UpdateWatchLocked();
}

void PipeEnd::UpdateWatchLocked() {
  // A change re-evaluates readiness, so what came meanwhile is reported.
  uint32_t events = kConnectionEvents;
  if (!watching_input_) events &= ~static_cast<uint32_t>(EPOLLIN);
  if (watching_output_) events |= EPOLLOUT;
  Reactor::Instance().set().Modify(fd_, registration_, events);
}

void PipeEnd::RenameLocked(char state) {
  if (dirfd_ < 0) return;
  std::string next = FormatInstanceName(state, getpid(), seq_, settings_.direction,
                                        settings_.message_type, settings_.timeout_ms);
  if (next == file_) return;
  if (renameat(dirfd_, file_.c_str(), dirfd_, next.c_str()) == 0) file_ = std::move(next);
}

void PipeEnd::CompleteLocked(Op& op, DWORD error, DWORD bytes) {
  // Everything is read from the OVERLAPPED before Internal says the operation
  // is done: the owner may reuse it at once.
  op.ov->InternalHigh = bytes;
  __atomic_store_n(&op.ov->Internal, ULONG_PTR{error}, __ATOMIC_RELEASE);
  if (op.event) SetEventObject(*op.event);
}

void PipeEnd::FailAllLocked(DWORD error) {
  for (auto* queue : {&reads_, &writes_, &connects_}) {
    for (auto& op : *queue) CompleteLocked(op, error, 0);
    queue->clear();
  }
}

void PipeEnd::DropConnectionLocked(DWORD error) {
  for (auto* queue : {&reads_, &writes_}) {
    for (auto& op : *queue) CompleteLocked(op, error, 0);
    queue->clear();
  }
  if (fd_ >= 0) {
    if (registration_) Reactor::Instance().set().Remove(fd_, registration_);
    registration_ = 0;
    watching_output_ = false;
    ::shutdown(fd_, SHUT_RDWR);  // ends the receives of direct reads at once
    bool in_use = false;
    for (DirectRead* direct : direct_reads_) {
      if (direct->fd != fd_) continue;
      if (!direct->ended) direct->ended = error;
      in_use = true;
    }
    if (in_use)
      retired_fds_.push_back(fd_);  // the last direct read on it closes it
    else
      ::close(fd_);
    fd_ = -1;
  }
  held_.clear();
}

void PipeEnd::TakeHeldLocked(Op& op, DWORD* error, DWORD* bytes) {
  std::vector<char>& front = held_.front();
  const DWORD n = static_cast<DWORD>(std::min<size_t>(op.size, front.size()));
  if (n) std::memcpy(op.buffer, front.data(), n);
  front.erase(front.begin(), front.begin() + n);
  *bytes = n;
  if (front.empty()) {
    held_.pop_front();
    *error = 0;
  } else {
    *error = message_read_ ? ERROR_MORE_DATA : 0;
  }
}

PipeEnd::Step PipeEnd::TryReadLocked(Op& op, DWORD* error, DWORD* bytes) {
  *bytes = 0;
  if (!held_.empty()) {
    TakeHeldLocked(op, error, bytes);
    return Step::kDone;
  }
  switch (state_) {
    case State::kListening:
      *error = ERROR_PIPE_LISTENING;
      return Step::kDone;
    case State::kBroken:
      *error = ERROR_BROKEN_PIPE;
      return Step::kDone;
    case State::kDisconnected:
      *error = ERROR_PIPE_NOT_CONNECTED;
      return Step::kDone;
    case State::kClosed:
      *error = ERROR_INVALID_HANDLE;
      return Step::kDone;
    case State::kConnected:
      break;
  }
  for (;;) {
    if (!overflow_) overflow_.reset(new char[kRecordBufferSize]);
    char tag = 0;
    const char* rest = nullptr;
    ssize_t n = ReceiveRecord(fd_, MSG_DONTWAIT, &tag, op.buffer, op.size, overflow_.get(), &rest);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWouldBlock;
      state_ = State::kBroken;
      *error = ERROR_BROKEN_PIPE;
      return Step::kDone;
    }
    if (n == 0) {
      state_ = State::kBroken;
      *error = ERROR_BROKEN_PIPE;
      return Step::kDone;
    }
    if (tag != kTagData) continue;  // not a message: nothing a reader sees
    size_t payload = static_cast<size_t>(n) - 1;
    if (payload <= op.size) {
      *bytes = static_cast<DWORD>(payload);
      *error = 0;
      return Step::kDone;
    }
    held_.emplace_back(rest, rest + (payload - op.size));
    *bytes = op.size;
    *error = message_read_ ? ERROR_MORE_DATA : 0;
    return Step::kDone;
  }
}

PipeEnd::Step PipeEnd::TryWriteLocked(Op& op, DWORD* error, DWORD* bytes) {
  *bytes = 0;
  switch (state_) {
    case State::kListening:
      *error = ERROR_PIPE_LISTENING;
      return Step::kDone;
    case State::kBroken:
      *error = ERROR_NO_DATA;
      return Step::kDone;
    case State::kDisconnected:
      *error = ERROR_PIPE_NOT_CONNECTED;
      return Step::kDone;
    case State::kClosed:
      *error = ERROR_INVALID_HANDLE;
      return Step::kDone;
    case State::kConnected:
      break;
  }
  int err = 0;
  if (SendRecord(fd_, kTagData, op.data, op.size, &err)) {
    *bytes = op.size;
    *error = 0;
    return Step::kDone;
  }
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Step::kWouldBlock;
  if (err == EMSGSIZE) {
    *error = ERROR_INVALID_PARAMETER;
    return Step::kDone;
  }
  state_ = State::kBroken;
  *error = ERROR_NO_DATA;
  return Step::kDone;
}

void PipeEnd::DrainLocked() {
  DWORD error = 0, bytes = 0;
  while (!reads_.empty()) {
    if (TryReadLocked(reads_.front(), &error, &bytes) == Step::kWouldBlock) break;
    CompleteLocked(reads_.front(), error, bytes);
    reads_.pop_front();
  }
  while (!writes_.empty()) {
    if (TryWriteLocked(writes_.front(), &error, &bytes) == Step::kWouldBlock) break;
    CompleteLocked(writes_.front(), error, bytes);
    writes_.pop_front();
  }
  if (writes_.empty()) WatchOutputLocked(false);
}

void PipeEnd::AcceptLocked() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: no more; other errors: nothing to accept now
    }
    int err = 0;
    if (state_ != State::kListening || fd_ >= 0) {
      SendRecord(fd, kTagBusy, nullptr, 0, &err);
      ::close(fd);
      continue;
    }
    PrepareConnection(fd);
    // Busy before the client hears that it was accepted, so that nobody it
    // tells finds the instance still free.
    RenameLocked('B');
    if (!SendRecord(fd, kTagAccepted, nullptr, 0, &err)) {
      ::close(fd);
      RenameLocked('L');
      continue;
    }
    // The reactor watches the connection only from the first operation that
    // has to wait: a watched socket is woken on every message and every
    // freed buffer, for nothing while all reads and writes finish in the
    // call.
    fd_ = fd;
    state_ = State::kConnected;
    connection_consumed_ = false;
    if (!connects_.empty()) {
      connection_consumed_ = true;
      for (auto& op : connects_) CompleteLocked(op, 0, 0);
      connects_.clear();
    }
  }
}

void PipeEnd::OnListenerReady() {
  std::lock_guard guard(lock_);
  if (state_ == State::kClosed || listen_fd_ < 0) return;
  AcceptLocked();
}

void PipeEnd::OnConnectionReady() {
  std::lock_guard guard(lock_);
  if (state_ == State::kClosed || fd_ < 0) return;
  DrainLocked();
}

BOOL PipeEnd::Start(Op op, DWORD* bytes, DWORD timeout_ms) {
  if (bytes) *bytes = 0;
  OVERLAPPED own{};
  HANDLE own_event = nullptr;
  const bool blocking = !overlapped_ || !op.ov;
  std::optional<SynchronousIoScope> scope;
  if (blocking) {
    // A blocking call runs as an overlapped one and waits for it, on an
    // event of its thread (one call at a time; it is reset below).
    own_event = ThreadEvent();
    if (!own_event) return FALSE;
    own.hEvent = own_event;
    op.ov = &own;
    op.blocking = true;
    scope.emplace(this);
  }
  if (op.ov->hEvent) {
    op.event = LookupSync(op.ov->hEvent, SyncKind::kEvent);
    if (!op.event) return FALSE;
    ResetEvent(op.ov->hEvent);
  }
  op.tid = CurrentTid();
  DWORD error = 0, done = 0;
  bool pending = false;
  {
    std::lock_guard guard(lock_);
    __atomic_store_n(&op.ov->Internal, ULONG_PTR{ERROR_IO_PENDING}, __ATOMIC_RELEASE);
    op.ov->InternalHigh = 0;
    Step step = Step::kWouldBlock;
    if (state_ == State::kClosed) {
      error = ERROR_INVALID_HANDLE;
      step = Step::kDone;
    } else if (op.kind == OpKind::kRead) {
      if (reads_.empty()) step = TryReadLocked(op, &error, &done);
      if (step == Step::kWouldBlock) {
        if (!WatchConnectionLocked()) {
          error = SetLastErrorFromErrno();
          step = Step::kDone;
        } else {
          reads_.push_back(op);
          if (!watching_input_) {
            watching_input_ = true;
            UpdateWatchLocked();
          }
        }
      }
    } else if (op.kind == OpKind::kWrite) {
      if (writes_.empty()) step = TryWriteLocked(op, &error, &done);
      if (step == Step::kWouldBlock) {
        if (!WatchConnectionLocked()) {
          error = SetLastErrorFromErrno();
          step = Step::kDone;
        } else {
          writes_.push_back(op);
          WatchOutputLocked(true);
        }
      }
    } else {  // connect
      step = Step::kDone;
      if (state_ == State::kConnected && !connection_consumed_) {
        connection_consumed_ = true;
        error = 0;
      } else if (state_ == State::kConnected) {
        error = ERROR_PIPE_CONNECTED;
      } else if (state_ == State::kBroken) {
        error = ERROR_NO_DATA;
      } else {
        if (state_ == State::kDisconnected) {
          state_ = State::kListening;
          RenameLocked('L');
        }
        connects_.push_back(op);
        step = Step::kWouldBlock;
        // A client may be waiting in the backlog already.
        AcceptLocked();
      }
    }
    if (step == Step::kDone) {
      CompleteLocked(op, error, done);
    } else {
      pending = true;
    }
  }
  if (pending && !blocking) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (pending) {
    // Without a time-out the caller chose to wait without limit; closing the
    // handle and cancelling complete the operation.
    if (WaitForSingleObject(own_event, timeout_ms) != WAIT_OBJECT_0) {
      std::lock_guard guard(lock_);
      for (auto* queue : {&reads_, &writes_, &connects_}) {
        auto it = std::find_if(queue->begin(), queue->end(),
                               [&](const Op& queued) { return queued.ov == &own; });
        if (it == queue->end()) continue;
        CompleteLocked(*it, ERROR_SEM_TIMEOUT, 0);
        queue->erase(it);
      }
    }
    // Completed (by the time-out above at the latest) under the lock.
    error = static_cast<DWORD>(__atomic_load_n(&own.Internal, __ATOMIC_ACQUIRE));
    done = static_cast<DWORD>(own.InternalHigh);
  }
  if (bytes) *bytes = done;
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL PipeEnd::ReadBlocking(Op op, DWORD* bytes, DWORD timeout_ms) {
  if (bytes) *bytes = 0;
  op.blocking = true;
  op.tid = CurrentTid();
  std::optional<SynchronousIoScope> scope(std::in_place, this);
  DirectRead direct;
  direct.tid = op.tid;
  std::unique_ptr<char[]> overflow;
  DWORD error = 0, done = 0;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::kClosed) {
      error = ERROR_INVALID_HANDLE;
    } else if (!reads_.empty()) {
      error = ERROR_IO_PENDING;  // behind the queued reads, below
    } else if (!held_.empty() || state_ != State::kConnected || fd_ < 0) {
      TryReadLocked(op, &error, &done);
    } else {
      direct.fd = fd_;
      direct_reads_.push_back(&direct);
      if (!spare_overflows_.empty()) {
        overflow = std::move(spare_overflows_.back());
        spare_overflows_.pop_back();
      }
      if (registration_ && watching_input_) {
        watching_input_ = false;
        UpdateWatchLocked();
      }
    }
  }
  if (error == ERROR_IO_PENDING) {
    op.ov = nullptr;
    scope.reset();  // Start has its own
    return Start(std::move(op), bytes, timeout_ms);
  }
  if (direct.fd >= 0) {
    if (!overflow) overflow.reset(new char[kRecordBufferSize]);
    const bool bounded = timeout_ms != INFINITE;
    const uint64_t deadline = bounded ? GetTickCount64() + timeout_ms : 0;
    // A time-out shorter than the slice is the receive's own; none at all
    // is a receive that does not wait (a receive time-out of 0 would mean
    // none).
    int receive_flags = 0;
    bool short_slice = false;
    if (bounded && timeout_ms == 0) {
      receive_flags = MSG_DONTWAIT;
    } else if (bounded && timeout_ms < kReceiveSliceMs) {
      SetReceiveTimeout(direct.fd, timeout_ms);
      short_slice = true;
    }
    char tag = 0;
    const char* rest = nullptr;
    for (;;) {
      // Blocks for at most the connection's receive time-out.
      const ssize_t n =
          ReceiveRecord(direct.fd, receive_flags, &tag, op.buffer, op.size, overflow.get(), &rest);
      const int receive_error = n < 0 ? errno : 0;
      if ((n > 0 && tag != kTagData) || receive_error == EINTR) continue;
      std::lock_guard guard(lock_);
      if (receive_error == EAGAIN && !direct.ended && !direct.cancelled) {
        if (!bounded) continue;
        const uint64_t now = GetTickCount64();
        if (now < deadline) {
          if (deadline - now < kReceiveSliceMs) {
            SetReceiveTimeout(direct.fd, static_cast<DWORD>(deadline - now));
            short_slice = true;
          }
          continue;
        }
        error = ERROR_SEM_TIMEOUT;
      } else {
        error = FinishDirectReadLocked(direct, op, n, receive_error, rest, &done);
      }
      if (short_slice) SetReceiveTimeout(direct.fd, kReceiveSliceMs);
      direct_reads_.erase(std::find(direct_reads_.begin(), direct_reads_.end(), &direct));
      spare_overflows_.push_back(std::move(overflow));
      auto retired = std::find(retired_fds_.begin(), retired_fds_.end(), direct.fd);
      if (retired != retired_fds_.end() &&
          std::none_of(direct_reads_.begin(), direct_reads_.end(),
                       [&](const DirectRead* other) { return other->fd == direct.fd; })) {
        ::close(direct.fd);
        retired_fds_.erase(retired);
      }
      break;
    }
  }
  if (bytes) *bytes = done;
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

DWORD PipeEnd::FinishDirectReadLocked(DirectRead& direct, Op& op, ssize_t received,
                                      int receive_error, const char* rest, DWORD* bytes) {
  *bytes = 0;
  // Dropped (closed, disconnected): whatever came is gone with the
  // connection.
  if (direct.ended) return direct.ended;
  if (received > 0) {
    const size_t payload = static_cast<size_t>(received) - 1;
    const size_t first = std::min<size_t>(payload, op.size);
    if (direct.cancelled || !held_.empty()) {
      // Bytes held from before go first; a cancelled read leaves its message
      // to the next read.
      std::vector<char> message(op.buffer, op.buffer + first);
      message.insert(message.end(), rest, rest + (payload - first));
      held_.push_back(std::move(message));
      DWORD error = ERROR_OPERATION_ABORTED;
      if (!direct.cancelled) TakeHeldLocked(op, &error, bytes);
      if (!reads_.empty()) DrainLocked();
      return error;
    }
    *bytes = static_cast<DWORD>(first);
    if (payload == first) return 0;
    held_.emplace_back(rest, rest + (payload - first));
    return message_read_ ? ERROR_MORE_DATA : 0;
  }
  if (direct.cancelled) return ERROR_OPERATION_ABORTED;
  // End of the connection (the peer's end went) or a failed receive.
  (void)receive_error;
  if (direct.fd == fd_ && state_ == State::kConnected) state_ = State::kBroken;
  return ERROR_BROKEN_PIPE;
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov) {
  return StartRead(buffer, size, bytes, ov, INFINITE);
}

BOOL PipeEnd::ReadWithin(void* buffer, DWORD size, DWORD* bytes, DWORD timeout_ms) {
  return StartRead(buffer, size, bytes, nullptr, timeout_ms);
}

BOOL PipeEnd::StartRead(void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov,
                        DWORD timeout_ms) {
  if (!can_read_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && size) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  Op op{OpKind::kRead, ov, static_cast<char*>(buffer), nullptr, size, nullptr, 0, false};
  if (!overlapped_ || !ov) return ReadBlocking(std::move(op), bytes, timeout_ms);
  return Start(std::move(op), bytes);
}

BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* bytes, OVERLAPPED* ov) {
  if (!can_write_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((!buffer && size) || size > kMaxPipeMessage) {
    SetLastError(size > kMaxPipeMessage ? ERROR_INVALID_PARAMETER : ERROR_NOACCESS);
    return FALSE;
  }
  Op op{OpKind::kWrite, ov, nullptr, static_cast<const char*>(buffer), size, nullptr, 0, false};
  if (!overlapped_ || !ov) {
    // A blocking write that the socket takes at once needs neither the
    // thread's event nor a completion; only one that has to wait for room
    // goes through Start.
    DWORD error = 0, done = 0;
    {
      std::lock_guard guard(lock_);
      if (!writes_.empty() || TryWriteLocked(op, &error, &done) == Step::kWouldBlock)
        error = ERROR_IO_PENDING;
    }
    if (error != ERROR_IO_PENDING) {
      if (bytes) *bytes = done;
      if (error == 0) return TRUE;
      SetLastError(error);
      return FALSE;
    }
  }
  return Start(std::move(op), bytes);
}

BOOL PipeEnd::Connect(OVERLAPPED* ov) {
  if (!server_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  Op op{OpKind::kConnect, ov, nullptr, nullptr, 0, nullptr, 0, false};
  return Start(std::move(op), nullptr);
}

BOOL PipeEnd::Disconnect() {
  if (!server_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  std::lock_guard guard(lock_);
  if (state_ == State::kClosed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DropConnectionLocked(ERROR_PIPE_NOT_CONNECTED);
  for (auto& op : connects_) CompleteLocked(op, ERROR_PIPE_NOT_CONNECTED, 0);
  connects_.clear();
  state_ = State::kDisconnected;
  connection_consumed_ = false;
  RenameLocked('B');
  return TRUE;
}

BOOL PipeEnd::SetReadMode(DWORD mode) {
  std::lock_guard guard(lock_);
  if ((mode & PIPE_READMODE_MESSAGE) && server_ && !settings_.message_type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (mode & PIPE_NOWAIT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  message_read_ = (mode & PIPE_READMODE_MESSAGE) != 0;
  return TRUE;
}

BOOL PipeEnd::Peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left) {
  std::lock_guard guard(lock_);
  DWORD total = 0;
  const char* source = nullptr;
  std::vector<char> peeked;
  if (!held_.empty()) {
    total = static_cast<DWORD>(held_.front().size());
    source = held_.front().data();
  } else if (state_ == State::kConnected) {
    peeked.resize(kMaxPipeMessage + 1);
    ssize_t n;
    do {
      n = recv(fd_, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      state_ = State::kBroken;
    } else if (n > 0 && peeked[0] == kTagData) {
      total = static_cast<DWORD>(n - 1);
      source = peeked.data() + 1;
    }
  }
  if (state_ == State::kBroken && held_.empty()) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (state_ == State::kListening || state_ == State::kDisconnected) {
    SetLastError(state_ == State::kListening ? ERROR_BAD_PIPE : ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  DWORD copy = std::min(size, total);
  if (buffer && copy && source) std::memcpy(buffer, source, copy);
  if (read) *read = buffer ? copy : 0;
  if (available) *available = total;
  if (left) *left = total - (buffer ? copy : 0);
  return TRUE;
}

bool PipeEnd::PeerCredentials(pid_t* pid, uid_t* uid) {
  std::lock_guard guard(lock_);
  if (fd_ < 0 || state_ != State::kConnected) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (pid) *pid = cred.pid;
  if (uid) *uid = cred.uid;
  return true;
}

size_t PipeEnd::CancelPending(bool this_thread_only, OVERLAPPED* overlapped) {
  std::lock_guard guard(lock_);
  size_t cancelled = 0;
  const int me = CurrentTid();
  if (!overlapped) {
    for (DirectRead* direct : direct_reads_) {
      if ((this_thread_only && direct->tid != me) || direct->cancelled || direct->ended) continue;
      direct->cancelled = true;
      ++cancelled;
    }
  }
  for (auto* queue : {&reads_, &writes_, &connects_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      bool match = overlapped ? it->ov == overlapped : (!this_thread_only || it->tid == me);
      if (!match) {
        ++it;
        continue;
      }
      CompleteLocked(*it, ERROR_OPERATION_ABORTED, 0);
      it = queue->erase(it);
      ++cancelled;
    }
  }
  return cancelled;
}

bool PipeEnd::CancelSynchronous(int tid) {
  std::lock_guard guard(lock_);
  bool found = false;
  for (DirectRead* direct : direct_reads_) {
    if (direct->tid != tid || direct->cancelled || direct->ended) continue;
    direct->cancelled = true;
    found = true;
  }
  for (auto* queue : {&reads_, &writes_, &connects_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (!it->blocking || it->tid != tid) {
        ++it;
        continue;
      }
      CompleteLocked(*it, ERROR_OPERATION_ABORTED, 0);
      it = queue->erase(it);
      found = true;
    }
  }
  return found;
}

bool PipeEnd::AssociatePort(std::shared_ptr<CompletionPort>, ULONG_PTR) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool PipeEnd::SetNotificationModes(UCHAR) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

void PipeEnd::Close() {
  std::lock_guard guard(lock_);
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  FailAllLocked(ERROR_OPERATION_ABORTED);
  DropConnectionLocked(ERROR_OPERATION_ABORTED);
  if (listen_fd_ >= 0) {
    if (listen_registration_) Reactor::Instance().set().Remove(listen_fd_, listen_registration_);
    listen_registration_ = 0;
    unlinkat(dirfd_, file_.c_str(), 0);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace zyl::platform
