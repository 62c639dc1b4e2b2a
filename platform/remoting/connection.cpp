#include "platform/remoting/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/apartment/apartment.h"
#include "platform/base/errors.h"

namespace zyl::platform::remoting {
namespace {

// A receive that waits for bytes in poll, not in recv. A thread blocked in
// recv on a Unix stream socket sleeps on the socket's one wait queue, which
// the peer also wakes each time it takes bytes this side sent (the room to
// write grew): a caller that sent its request and waits for the answer, or
// a reader that sent an answer and waits for the next call, woke once for
// nothing per frame. poll waits for POLLIN alone.
ssize_t ReceiveSome(int fd, void* p, size_t n) {
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, -1);  // no bound: the end of the connection ends it
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    const ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return k;
  }
}

bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    const ssize_t k = ReceiveSome(fd, c, n);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

void TraceRemoting(const char* what, int detail) {
  std::fprintf(stderr, "remoting[%d]: %s (%d)\n", static_cast<int>(getpid()), what, detail);
}

Connection::Connection(int fd, bool outgoing, std::string endpoint)
    : fd_(fd), outgoing_(outgoing), endpoint_(std::move(endpoint)) {
  socklen_t len = sizeof peer_;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer_, &len) != 0) peer_ = ucred{0, 0, 0};
}

Connection::~Connection() { ::close(fd_); }

bool Connection::dead() {
  std::lock_guard<std::mutex> lock(mu_);
  return dead_;
}

namespace {

FrameHeader HeaderOf(std::uint16_t type, std::uint64_t id, const std::string& body) {
  return FrameHeader{kFrameMagic, type, 0, id, static_cast<std::uint32_t>(body.size()), 0};
}

void AppendFrame(std::string* out, std::uint16_t type, std::uint64_t id, const std::string& body) {
  const FrameHeader h = HeaderOf(type, id, body);
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  out->append(body);
}

}  // namespace

bool Connection::WriteLocked(iovec* parts, int count) {
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = static_cast<size_t>(count);
  while (m.msg_iovlen && m.msg_iov->iov_len == 0) {
    ++m.msg_iov;
    --m.msg_iovlen;
  }
  while (m.msg_iovlen) {
    ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    auto left = static_cast<size_t>(k);
    while (m.msg_iovlen && left >= m.msg_iov->iov_len) {
      left -= m.msg_iov->iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen) {
      m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
      m.msg_iov->iov_len -= left;
    }
  }
  return true;
}

bool Connection::Send(std::uint16_t type, std::uint64_t id, const std::string& body) {
  FrameHeader h = HeaderOf(type, id, body);
  std::lock_guard<std::mutex> lock(write_mu_);
  // The answers held back, the header and the body in one system call (the
  // rest in more when the socket takes only part).
  iovec parts[3] = {{held_.data(), held_.size()}, {&h, sizeof h}, {const_cast<char*>(body.data()), body.size()}};
  const bool written = WriteLocked(parts, 3);
  held_.clear();
  return written;
}

void Connection::Hold(std::uint16_t type, std::uint64_t id, const std::string& body) {
  std::lock_guard<std::mutex> lock(write_mu_);
  AppendFrame(&held_, type, id, body);
}

bool Connection::FlushHeld() { return SendFrames(std::string()); }

bool Connection::SendFrames(const std::string& frames) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (held_.empty() && frames.empty()) return true;
  iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(frames.data()), frames.size()}};
  const bool written = WriteLocked(parts, 2);
  held_.clear();
  return written;
}

std::uint64_t Connection::Begin(std::uint16_t type, const std::string& body, Pending* pending,
                                std::string* frames) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return 0;
    id = next_id_++;
    pending_[id] = pending;
  }
  if (frames != nullptr) {
    AppendFrame(frames, type, id, body);
  } else if (!Send(type, id, body)) {
    Fail();
  }
  return id;
}

void Connection::Await(std::condition_variable* cv, const std::function<bool()>& done) {
  std::shared_ptr<com::Apartment> apartment = com::CurrentApartment();
  bool pump = apartment && apartment->is_sta();
  std::unique_lock<std::mutex> lock(mu_);
  while (!done() && !dead_) {
    if (!reading_) {
      // Nobody receives on the connection: this thread does, and so gets
      // its own answer without a hand-off. It gives the socket up after
      // each frame; an answer for another waiter wakes that waiter alone,
      // and a thread whose own answer came hands the receiving on to one
      // waiter still waiting (each waits on its own condition, so an
      // answer does not wake every caller of the connection).
      reading_ = true;
      lock.unlock();
      bool alive = ReceiveOne(pump ? 1 : -1);
      if (!alive) Fail();
      lock.lock();
      reading_ = false;
      if (pump || done()) HandReadingOnLocked(cv);
      cv_.notify_all();
    } else if (pump) {
      cv->wait_for(lock, std::chrono::milliseconds(1));
    } else {
      cv->wait(lock);
    }
    if (pump && !done() && !dead_) {
      // Calls into this apartment (call-backs among them) run meanwhile;
      // they may call out over this connection themselves.
      lock.unlock();
      com::PumpComCalls();
      lock.lock();
    }
  }
}

HRESULT Connection::Collect(std::uint64_t id, Pending* pending, std::string* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
  if (!pending->done) return RPC_E_DISCONNECTED;
  *answer = std::move(pending->body);
  return S_OK;
}

HRESULT Connection::Call(std::uint16_t type, const std::string& body, std::string* answer) {
  Pending pending;
  const std::uint64_t id = Begin(type, body, &pending);
  if (id == 0) return RPC_E_DISCONNECTED;
  Await(pending.cv, [&pending] { return pending.done; });
  return Collect(id, &pending, answer);
}

bool Connection::ReceiveOne(int timeout_ms) {
  if (timeout_ms >= 0 && in_at_ == in_.size()) {
    pollfd p{fd_, POLLIN, 0};
    int k = ::poll(&p, 1, timeout_ms);
    if (k == 0 || (k < 0 && errno == EINTR)) return true;  // nothing yet
    if (k < 0) return false;
  }
  FrameHeader h;
  std::string body;
  if (!ReadFrame(&h, &body)) return false;
  Answer(h.call_id, std::move(body));
  return true;
}

void Connection::WatchAnswers() {
  // Callers receive their answers themselves; this thread only waits for
  // the connection to end (a hang-up or error; arriving bytes do not wake
  // it), then takes the answers still on the way.
  for (;;) {
    pollfd p{fd_, POLLRDHUP, 0};
    int k = ::poll(&p, 1, -1);  // no bound: the end of the connection ends it
    if (k < 0 && errno == EINTR) continue;
    if (k != 0) break;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // A caller receiving now meets the same end and gives the socket up.
  cv_.wait(lock, [this] { return !reading_; });
  reading_ = true;
  lock.unlock();
  FrameHeader h;
  std::string body;
  while (ReadFrame(&h, &body)) Answer(h.call_id, std::move(body));
  Fail();
  lock.lock();
  reading_ = false;
  cv_.notify_all();
}

void Connection::Answer(std::uint64_t id, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->body = std::move(body);
  it->second->done = true;
  it->second->cv->notify_one();
}

void Connection::HandReadingOnLocked(const std::condition_variable* self) {
  for (auto& [id, waiter] : pending_)
    if (waiter->cv != self && !waiter->done) {
      waiter->cv->notify_one();
      return;
    }
}

void Connection::Fail() {
  // Whoever meets the end first records it before the waiting calls wake,
  // so that a call made right after one of them returned finds it recorded.
  std::call_once(ended_once_, [this] {
    if (ended_) ended_();
  });
  std::lock_guard<std::mutex> lock(mu_);
  if (!dead_) ::shutdown(fd_, SHUT_RDWR);
  dead_ = true;
  for (auto& [id, waiter] : pending_) waiter->cv->notify_one();
  cv_.notify_all();
}

bool Connection::Take(void* p, size_t n) {
  char* c = static_cast<char*>(p);
  const size_t have = std::min(n, in_.size() - in_at_);
  std::memcpy(c, in_.data() + in_at_, have);
  in_at_ += have;
  c += have;
  n -= have;
  if (n == 0) return true;
  // A long body goes straight where it belongs.
  if (n >= kReadChunk) return ReadAll(fd_, c, n);
  in_.resize(kReadChunk);
  in_at_ = 0;
  size_t filled = 0;
  while (filled < n) {
    const ssize_t k = ReceiveSome(fd_, in_.data() + filled, kReadChunk - filled);
    if (k <= 0) {
      in_.clear();
      return false;
    }
    filled += static_cast<size_t>(k);
  }
  in_.resize(filled);
  std::memcpy(c, in_.data(), n);
  in_at_ = n;
  return true;
}

bool Connection::ReadFrame(FrameHeader* h, std::string* body) {
  if (!Take(h, sizeof *h)) return false;
  if (h->magic != kFrameMagic || h->length > kMaxFrameBody) {
    TraceRemoting("bad frame header dropped the connection", static_cast<int>(peer_.pid));
    return false;
  }
  bool answer = (h->type & kAnswer) != 0;
  std::uint16_t base = h->type & ~kAnswer;
  if (answer != outgoing_ || base < kCall || base > kLastRequest) {
    TraceRemoting("unexpected frame type dropped the connection", h->type);
    return false;
  }
  body->resize(h->length);
  return Take(body->data(), h->length);
}

bool Connection::HasWaitingBytes() {
  if (in_at_ < in_.size()) return true;
  int waiting = 0;
  return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool Connection::HasReadFrame() const {
  const size_t have = in_.size() - in_at_;
  if (have < sizeof(FrameHeader)) return false;
  FrameHeader h;
  std::memcpy(&h, in_.data() + in_at_, sizeof h);
  return have - sizeof h >= h.length;
}

}  // namespace zyl::platform::remoting
