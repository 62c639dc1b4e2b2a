// The Unix-domain stream socket that the transport benchmarks measure beside
// their own channels: a child of the benchmark program connects to a socket
// of the parent and either echoes each message or checks each batch.
#include "bench/common/socket_bench.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/child_process.h"

namespace zyl::bench {

const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> v((1u << 20) + 1);
    // The factor 131 is odd, so the low byte repeats only after 256 positions; the shifted term
    // changes the sequence every 2048 bytes. Byte 1 is 131, byte 2 is 262 - 256 = 6, and byte 2048
    // is 1 where byte 0 is 0, so a block shifted by 2048 bytes is noticed.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131u + (i >> 11));
    return v;
  }();
  return pattern;
}

// The size must not exceed the pattern's 1 MiB + 1 bytes, since memcmp reads that far unchecked;
// ReceiveFrame's limit keeps received messages within it.
bool CheckPattern(const uint8_t* data, size_t size) {
  return std::memcmp(data, Pattern().data(), size) == 0;
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so a path that is cut still ends
  // in a zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

namespace {

std::string g_socket_dir;

using zyl::test::ChildProcess;

// ---- the Unix-domain socket ------------------------------------------------

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    // A stream may deliver fewer bytes than asked for, so the loop goes on from where the last
    // read stopped; 0 means the peer closed.
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// args: "echo" or "sink", socket path.
ZYL_CHILD(socket_peer) {
  const bool echo = args.at(0) == "echo";
  const sockaddr_un address = SocketAddress(args.at(1));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 10;
  int received = 0;
  bool all_good = true;
  for (;;) {
    uint32_t size = 0;
    uint8_t* buffer = ReceiveFrame(fd, &size);
    // The parent closing its end is the normal way out of this loop.
    if (!buffer) break;
    bool sent = true;
    if (echo) {
      sent = SendFrame(fd, buffer, size);
    } else {
      all_good = all_good && CheckPattern(buffer, size);
      // Answers follow messages 16, 32 and so on; the verdict then starts afresh, so one bad batch
      // does not spoil the next.
      if (++received % kBatch == 0) {
        const uint8_t ok = all_good ? 1 : 0;
        sent = SendFrame(fd, &ok, 1);
        all_good = true;
      }
    }
    std::free(buffer);
    if (!sent) break;
  }
  close(fd);
  return 0;
}

void BM_SocketRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  // Set up ahead of the timed loop, so starting the child and connecting are not measured.
  SocketPair pair("echo", SocketDirectory());
  if (pair.fd < 0) {
    state.SkipWithError("socket not set up");
    return;
  }
  for (auto _ : state) {
    if (!SocketRoundTrip(pair.fd, size)) {
      state.SkipWithError("echo lost or changed");
      break;
    }
  }
  // Each message travels both ways: 1000 iterations of 64 bytes count as 128000.
  state.SetBytesProcessed(2 * static_cast<int64_t>(state.iterations()) * size);
}
// Real time, because the peer works in another process whose share this process's CPU time would
// miss.
BENCHMARK(BM_SocketRoundTrip)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(1 << 20)->UseRealTime();

void BM_SocketThroughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  SocketPair pair("sink", SocketDirectory());
  if (pair.fd < 0) {
    state.SkipWithError("socket not set up");
    return;
  }
  for (auto _ : state) {
    if (!SocketBatch(pair.fd, size)) {
      state.SkipWithError("batch lost or changed");
      break;
    }
  }
  // One iteration moves 16 messages one way, 1024 bytes for a size of 64; the answer is not
  // counted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}
BENCHMARK(BM_SocketThroughput)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace

bool SocketRoundTrip(int fd, uint32_t size) {
  uint32_t length = 0;
  uint8_t* back = nullptr;
  if (SendFrame(fd, Pattern().data(), size)) back = ReceiveFrame(fd, &length);
  // The length is compared first, so the pattern check reads only bytes that were received.
  const bool good = back && length == size && CheckPattern(back, size);
  std::free(back);
  return good;
}

bool SocketBatch(int fd, uint32_t size) {
  bool sent = true;
  // The whole batch has to go out before waiting, as the sink stays silent until the last message
  // of it.
  for (int i = 0; i < kBatch && sent; ++i) sent = SendFrame(fd, Pattern().data(), size);
  uint32_t length = 0;
  uint8_t* ack = sent ? ReceiveFrame(fd, &length) : nullptr;
  const bool good = ack && length == 1 && ack[0] == 1;
  std::free(ack);
  return good;
}

void SetSocketDirectory(const std::string& directory) { g_socket_dir = directory; }
const std::string& SocketDirectory() { return g_socket_dir; }

bool SendFrame(int fd, const uint8_t* data, uint32_t size) {
  // The length goes in the machine's own byte order, which suits two processes on one host.
  return WriteAll(fd, &size, 4) && WriteAll(fd, data, size);
}

uint8_t* ReceiveFrame(int fd, uint32_t* size) {
  if (!ReadAll(fd, size, 4) || *size > (1u << 20)) return nullptr;
  // The extra byte keeps an empty message from asking malloc for 0 bytes, which may yield null and
  // look like a lost peer.
  auto* buffer = static_cast<uint8_t*>(std::malloc(*size + 1));
  if (!ReadAll(fd, buffer, *size)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

SocketPair::SocketPair(const char* mode, const std::string& dir) {
  const std::string path = dir + "/bench.sock";
  const sockaddr_un address = SocketAddress(path);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail.
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    return;
  }
  // Started only once the socket listens, so the child's connect finds it; the connection can
  // queue until accept4 takes it.
  child = ChildProcess::Start("socket_peer", {mode, path});
  fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  unlink(path.c_str());
}

SocketPair::~SocketPair() {
  // Closing comes before the wait: the child leaves its loop only when its read sees the end of
  // the stream.
  if (fd >= 0) close(fd);
  child.Wait(kBound);
}

}  // namespace zyl::bench
