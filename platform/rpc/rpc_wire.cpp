/*
 * Moves frames over a connected stream socket, and holds the helpers that open such a socket and
 * find the port to connect to. Send and Receive share one header layout: magic at byte 0, version
 * at 4, type at 5, then call, number, status and body length as 32-bit values from byte 8 on. A
 * send lock keeps frames from mixing and orders them against Shutdown, while reading takes no lock
 * and so relies on a single reader. The endpoint map is a set of small files in the instance's
 * runtime directory, each holding one port as text.
 */
#include "platform/rpc/rpc_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/base/utf.h"
#include "platform/instance/instance.h"

namespace zyl::rpc {

namespace {

// Stores the low byte first whatever the host's byte order, so 300 becomes 2C 01 00 00; Get32 is
// the inverse.
void Put32(BYTE* p, ULONG v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}
ULONG Get32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(FrameType type, ULONG call, ULONG number, ULONG status, const BYTE* first,
                      size_t first_length, const BYTE* second, size_t second_length) {
  const size_t body = first_length + second_length;
  if (body > kMaxFrameBody) return false;
  BYTE header[kFrameHeaderSize];
  Put32(header, kFrameMagic);
  header[4] = kFrameVersion;
  header[5] = static_cast<BYTE>(type);
  header[6] = header[7] = 0;
  Put32(header + 8, call);
  Put32(header + 12, number);
  Put32(header + 16, status);
  Put32(header + 20, static_cast<ULONG>(body));
  iovec parts[3] = {{header, sizeof header},
                    {const_cast<BYTE*>(first), first_length},
                    {const_cast<BYTE*>(second), second_length}};
  std::lock_guard<std::mutex> lock(send_lock_);
  // Tested under the lock that Shutdown also takes, so no new frame starts once the connection is
  // shut, and a frame already being written finishes or fails first.
  if (shut_.load()) return false;
  int index = 0;
  while (index < 3) {
    if (parts[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + index;
    message.msg_iovlen = static_cast<size_t>(3 - index);
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    // sendmsg may take part of the data. With parts of 24, 100 and 50 bytes and 60 taken, the
    // header is used up, 36 bytes remain to count, and the next round starts 36 bytes into `first`
    // with 64 left.
    while (index < 3 && done >= parts[index].iov_len) {
      done -= parts[index].iov_len;
      parts[index].iov_len = 0;
      ++index;
    }
    if (index < 3) {
      parts[index].iov_base = static_cast<BYTE*>(parts[index].iov_base) + done;
      parts[index].iov_len -= done;
    }
  }
  return true;
}

bool Connection::ReadExact(BYTE* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd_, data, length, 0);
    // The peer ended the stream. Bytes already read for this item are given up, so a frame cut
    // short is reported like a closed connection.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool Connection::Receive(Frame* frame) {
  BYTE header[kFrameHeaderSize];
  if (!ReadExact(header, sizeof header)) return false;
  if (Get32(header) != kFrameMagic || header[4] != kFrameVersion) return false;
  const BYTE type = header[5];
  // This range check is what makes the cast to FrameType below yield a named value.
  if (type < static_cast<BYTE>(FrameType::kRequest) || type > static_cast<BYTE>(FrameType::kCancel))
    return false;
  const ULONG length = Get32(header + 20);
  if (length > kMaxFrameBody) return false;
  frame->type = static_cast<FrameType>(type);
  frame->call = Get32(header + 8);
  frame->number = Get32(header + 12);
  frame->status = Get32(header + 16);
  // The body grows as its bytes arrive: a header alone never makes the
  // reader hold more memory than one step beyond what the peer really sent.
  frame->body.clear();
  size_t done = 0;
  while (done < length) {
    const size_t step = std::min<size_t>(length - done, kFrameBodyStep);
    frame->body.resize(done + step);
    if (!ReadExact(frame->body.data() + done, step)) return false;
    done += step;
  }
  return true;
}

void Connection::Shutdown() {
  std::lock_guard<std::mutex> lock(send_lock_);
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

int ConnectTcp(ULONG address, USHORT port, int timeout_ms) {
  // Non-blocking mode makes connect return at once, so that poll can apply the time limit;
  // blocking mode is restored before the descriptor is handed out, because Send and ReadExact
  // treat EAGAIN as a failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      // A writable socket tells only that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      rc = error == 0 ? 0 : -1;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool ResolveNetworkAddress(const std::u16string& text, ULONG* address) {
  std::string name = platform::Utf16ToUtf8Lossy(text);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (name.empty() || upper == "LOCALHOST") {
    *address = htonl(INADDR_LOOPBACK);
    return true;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, name.c_str(), &parsed) == 1) {
    *address = parsed.s_addr;
    return true;
  }
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what allows the cast to sockaddr_in below. The first address
  // found is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

namespace {
// Each pair of interface and object has its own file. An empty path means there is no runtime
// directory; writing and removing then do nothing, and reading fails.
std::string EndpointMapPath(const GUID& iface, const GUID& object) {
  const std::string dir = platform::RuntimeDir();
  if (dir.empty()) return {};
  return dir + "/rpcep-" + platform::FormatGuidA(iface, platform::GuidForm::kPlainLower) + "-" +
         platform::FormatGuidA(object, platform::GuidForm::kPlainLower);
}
}  // namespace

void EndpointMapWrite(const GUID& iface, const GUID& object, USHORT port) {
  const std::string path = EndpointMapPath(iface, object);
  if (path.empty()) return;
  // The port goes to a side file first, and the inner block closes the stream so that the text is
  // flushed before the rename puts it in place. A reader sees the old content or the new, not half
  // a number.
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
  }
  std::rename(temp.c_str(), path.c_str());
}

void EndpointMapRemove(const GUID& iface, const GUID& object) {
  const std::string path = EndpointMapPath(iface, object);
  if (!path.empty()) ::unlink(path.c_str());
}

bool EndpointMapRead(const GUID& iface, const GUID& object, USHORT* port) {
  const std::string path = EndpointMapPath(iface, object);
  if (path.empty()) return false;
  std::ifstream in(path);
  unsigned long value = 0;
  // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
  if (!(in >> value) || value == 0 || value > 65535) return false;
  *port = static_cast<USHORT>(value);
  return true;
}

}  // namespace zyl::rpc
