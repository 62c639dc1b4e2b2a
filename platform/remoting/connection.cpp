#include "platform/remoting/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/apartment/apartment.h"
#include "platform/base/errors.h"

namespace zyl::platform::remoting {
namespace {

bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    ssize_t k = ::recv(fd, c, n, 0);
    if (k < 0 && errno == EINTR) continue;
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

bool Connection::Send(std::uint16_t type, std::uint64_t id, const std::string& body) {
  FrameHeader h{kFrameMagic, type, 0, id, static_cast<std::uint32_t>(body.size()), 0};
  // Header and body in one system call (the rest in more when the socket
  // takes only part).
  iovec parts[2] = {{&h, sizeof h}, {const_cast<char*>(body.data()), body.size()}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = body.empty() ? 1 : 2;
  std::lock_guard<std::mutex> lock(write_mu_);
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

HRESULT Connection::Call(std::uint16_t type, const std::string& body, std::string* answer) {
  Pending pending;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return RPC_E_DISCONNECTED;
    id = next_id_++;
    pending_[id] = &pending;
  }
  if (!Send(type, id, body)) {
    Fail();
  }
  std::shared_ptr<com::Apartment> apartment = com::CurrentApartment();
  bool pump = apartment && apartment->is_sta();
  std::unique_lock<std::mutex> lock(mu_);
  while (!pending.done && !dead_) {
    if (pump) {
      cv_.wait_for(lock, std::chrono::milliseconds(1));
      lock.unlock();
      com::PumpComCalls();
      lock.lock();
    } else {
      cv_.wait(lock);
    }
  }
  pending_.erase(id);
  if (!pending.done) return RPC_E_DISCONNECTED;
  *answer = std::move(pending.body);
  return S_OK;
}

void Connection::Answer(std::uint64_t id, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->body = std::move(body);
  it->second->done = true;
  cv_.notify_all();
}

void Connection::Fail() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!dead_) ::shutdown(fd_, SHUT_RDWR);
  dead_ = true;
  cv_.notify_all();
}

bool Connection::ReadFrame(FrameHeader* h, std::string* body) {
  if (!ReadAll(fd_, h, sizeof *h)) return false;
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
  return ReadAll(fd_, body->data(), h->length);
}

}  // namespace zyl::platform::remoting
