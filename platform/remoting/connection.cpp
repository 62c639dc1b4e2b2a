#include "platform/remoting/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/apartment/apartment.h"
#include "platform/base/errors.h"

namespace zyl::platform::remoting {
namespace {

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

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
  std::lock_guard<std::mutex> lock(write_mu_);
  return WriteAll(fd_, &h, sizeof h) && WriteAll(fd_, body.data(), body.size());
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
