// Framing shared by the RPC library doubles: messages between the client and
// the server double travel over a Unix-domain socket in the instance's
// runtime directory as {u32 kind, u32 call id, u32 length, bytes}.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/instance/instance.h"

namespace rpc_double {

enum FrameKind : uint32_t {
  kHello = 1,  // client name
  kCall = 2,   // header + data; call id != 0 when the client waits
  kReply = 3,  // header + reply bytes, for the call id
  kPush = 4,   // server to client, unasked: header + data
  kBye = 5,    // the client ends the connection
};

inline constexpr uint32_t kMaxFrame = 64u << 20;

// Threads that ended their connection by themselves: joined when the
// library is unloaded, so that no thread runs in unmapped code.
class Retired {
 public:
  void Add(std::thread thread) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_threads.push_back(std::move(thread));
  }
  ~Retired() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      threads.swap(m_threads);
    }
    for (std::thread& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  std::mutex m_lock;
  std::vector<std::thread> m_threads;
};
inline constexpr size_t kHeaderSize = 20;

struct Frame {
  uint32_t kind = 0;
  uint32_t call_id = 0;
  std::vector<uint8_t> bytes;
};

inline std::string SocketPath(const char16_t* endpoint) {
  std::string name = zyl::platform::Utf16ToUtf8Lossy(endpoint != nullptr ? endpoint : u"");
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return zyl::platform::RuntimeDir() + "/rpcd-" + name + ".sock";
}

inline bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One writer at a time per socket: `lock` guards the whole frame.
inline bool SendFrame(int fd, std::mutex& lock, uint32_t kind, uint32_t call_id, const void* a,
                      size_t a_size, const void* b = nullptr, size_t b_size = 0) {
  uint32_t head[3] = {kind, call_id, static_cast<uint32_t>(a_size + b_size)};
  std::lock_guard<std::mutex> guard(lock);
  return WriteAll(fd, head, sizeof(head)) && (a_size == 0 || WriteAll(fd, a, a_size)) &&
         (b_size == 0 || WriteAll(fd, b, b_size));
}

// False at the end of the stream or for a frame that breaks the format.
inline bool ReadFrame(int fd, Frame* frame) {
  uint32_t head[3];
  if (!ReadAll(fd, head, sizeof(head))) return false;
  if (head[2] > kMaxFrame) return false;
  if ((head[0] == kCall || head[0] == kReply || head[0] == kPush) && head[2] < kHeaderSize)
    return false;
  frame->kind = head[0];
  frame->call_id = head[1];
  frame->bytes.resize(head[2]);
  return head[2] == 0 || ReadAll(fd, frame->bytes.data(), head[2]);
}

// The address of the socket at `path`; false when the path does not fit.
inline bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

inline int ConnectTo(const std::string& path) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ListenOn(const std::string& path) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace rpc_double
