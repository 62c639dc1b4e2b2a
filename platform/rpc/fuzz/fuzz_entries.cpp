#include "platform/rpc/fuzz/fuzz_entries.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_wire.h"

namespace zyl::rpc::fuzz {
namespace {

// The most input a stream holds: what one socket pair buffers without a
// second thread.
constexpr size_t kMaxStreamInput = 64u << 10;

ULONG Get32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

// Both ends of a local stream socket pair, closed on destruction unless a
// Connection took one over.
struct SocketPair {
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) fd[0] = fd[1] = -1;
    int size = 1 << 20;
    if (fd[0] >= 0) {
      ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int Release(int i) {
    const int f = fd[i];
    fd[i] = -1;
    return f;
  }
  int fd[2];
};

bool WriteAll(int fd, const BYTE* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, BYTE* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the bytes at `at` hold a whole frame that keeps every rule.
bool WholeValidFrameAt(const BYTE* data, size_t size, size_t at) {
  if (size - at < kFrameHeaderSize) return false;
  const BYTE* h = data + at;
  if (Get32(h) != kFrameMagic || h[4] != kFrameVersion) return false;
  if (h[5] < static_cast<BYTE>(FrameType::kRequest) || h[5] > static_cast<BYTE>(FrameType::kCancel))
    return false;
  const ULONG length = Get32(h + 20);
  return length <= kMaxFrameBody && length <= size - at - kFrameHeaderSize;
}

}  // namespace

bool FrameStreamInput(const uint8_t* data, size_t size) {
  if (size > kMaxStreamInput) size = kMaxStreamInput;
  SocketPair in, out;
  if (in.fd[0] < 0 || out.fd[0] < 0) return true;  // no sockets: nothing to check
  if (!WriteAll(in.fd[0], data, size)) return false;
  ::shutdown(in.fd[0], SHUT_WR);
  Connection reader(in.Release(1));
  Connection writer(out.Release(0));

  size_t at = 0;
  for (;;) {
    Frame frame;
    if (!reader.Receive(&frame)) {
      // The reader stops exactly where the stream ends or breaks a rule.
      return !WholeValidFrameAt(data, size, at);
    }
    if (!WholeValidFrameAt(data, size, at)) return false;
    const size_t length = kFrameHeaderSize + frame.body.size();
    if (length > size - at) return false;
    if (!writer.Send(frame.type, frame.call, frame.number, frame.status, frame.body.data(),
                     frame.body.size()))
      return false;
    std::vector<BYTE> again(length);
    if (!ReadAll(out.fd[1], again.data(), again.size())) return false;
    std::vector<BYTE> expected(data + at, data + at + length);
    expected[6] = expected[7] = 0;
    if (again != expected) return false;
    at += length;
  }
}

bool MarshalReaderInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const size_t steps = data[0] % 32u;
  if (steps + 1 > size) return true;
  const uint8_t* program = data + 1;
  // A private copy, exactly as long as the buffer, so that a read past its
  // end is an error the address sanitizer sees.
  std::vector<BYTE> buffer(data + 1 + steps, data + size);
  RpcReader reader(buffer.data(), buffer.size());
  bool failed = false;
  for (size_t step = 0; step < steps; ++step) {
    const uint8_t op = program[step];
    const size_t argument = op >> 3;
    const size_t before = reader.left();
    const BYTE* consumed = buffer.data() + (buffer.size() - before);
    RpcBuffer rewritten;
    RpcWriter writer(&rewritten);
    bool read = false;
    switch (op & 7u) {
      case 0: {
        BYTE v = 0;
        if ((read = reader.U8(&v))) writer.U8(v);
        break;
      }
      case 1: {
        USHORT v = 0;
        if ((read = reader.U16(&v))) writer.U16(v);
        break;
      }
      case 2: {
        ULONG v = 0;
        if ((read = reader.U32(&v))) writer.U32(v);
        break;
      }
      case 3: {
        ULONG64 v = 0;
        if ((read = reader.U64(&v))) writer.U64(v);
        break;
      }
      case 4: {
        // Lengths around the buffer's own, and one that no buffer holds.
        const size_t length = argument == 31 ? SIZE_MAX : argument == 30 ? before : argument * 3;
        const BYTE* view = nullptr;
        if ((read = reader.View(length, &view))) {
          if (view != consumed) return false;
          writer.Bytes(view, length);
        }
        break;
      }
      default: {
        const size_t max_chars = argument == 31 ? 1024 : argument;
        std::u16string storage;
        const WCHAR* text = reinterpret_cast<const WCHAR*>(u"unchanged");
        if ((read = reader.WideString(&storage, &text, max_chars))) {
          if (text != nullptr) {
            if (text != storage.c_str() || storage.empty() || storage.size() > max_chars)
              return false;
            if (storage.back() != 0 || storage.find(u'\0') != storage.size() - 1) return false;
          }
          writer.WideString(text);
        }
        break;
      }
    }
    if (failed && read) return false;  // a read after a failed one must fail too
    if (!read) {
      if (reader.ok()) return false;
      if (failed && reader.left() != before) return false;
      failed = true;
      continue;
    }
    if (!reader.ok()) return false;
    const size_t used = before - reader.left();
    std::vector<BYTE> expected(consumed, consumed + used);
    // Any non-zero presence byte of a string reads as present; it writes as 1.
    if ((op & 7u) >= 5 && !expected.empty() && expected[0] != 0) expected[0] = 1;
    if (expected != rewritten) return false;
  }
  return true;
}

}  // namespace zyl::rpc::fuzz
