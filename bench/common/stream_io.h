// Whole-buffer reads and writes on a stream socket, and loopback TCP
// sockets, for the raw sides of the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zyl::bench {

// Reads exactly `length` bytes; false when the peer closed or a read failed.
inline bool ReadAll(int fd, void* data, size_t length) {
  auto* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all `length` bytes; false when the peer went or a write failed
// (never SIGPIPE).
inline bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Messages with a 4-byte length in front, read from a stream socket with as
// few reads as the bytes allow: a read that starts a message asks for up to
// 64 KiB, later reads for the rest of the message, into a buffer that grows
// to hold the largest message; so a message that came whole takes one read,
// as a receiver with a buffer of its own does.
class FrameReader {
 public:
  // The next message, valid until the next call; false when the stream
  // ended or a read failed.
  bool Next(int fd, const char** data, uint32_t* length) {
    start_ += consumed_;
    consumed_ = 0;
    constexpr size_t kFirstRead = 64 * 1024;
    for (;;) {
      const size_t have = end_ - start_;
      size_t want = kFirstRead;
      if (have >= 4) {
        uint32_t size = 0;
        std::memcpy(&size, buffer_.data() + start_, 4);
        if (have - 4 >= size) {
          *data = buffer_.data() + start_ + 4;
          *length = size;
          consumed_ = 4 + size;
          return true;
        }
        want = 4 + size - have;
      }
      // Only the unfinished message moves to the front.
      if (start_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      if (buffer_.size() < end_ + want) buffer_.resize(end_ + want);
      const ssize_t n = ::recv(fd, buffer_.data() + end_, want, 0);
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  std::vector<char> buffer_;
  size_t start_ = 0;     // the first byte not yet handed out
  size_t end_ = 0;       // the end of the bytes read
  size_t consumed_ = 0;  // the message handed out last
};

// A loopback TCP socket on `port` without Nagle's delay: listening with
// `backlog`, or connected to it (-1 when the connect fails).
inline int LoopbackTcpSocket(int port, bool listen_side, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_side) {
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, backlog);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zyl::bench
