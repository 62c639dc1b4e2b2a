// The local channel between two processes, next to a Unix-domain stream
// socket moving the same bytes between the same two processes.
//
// Round trip: one message of the given size goes to the child and comes back;
// the parent checks every byte. Throughput: a batch of messages goes to the
// child, which checks every byte of every message and answers the batch with
// one byte. Both sides allocate one buffer per received message, as the
// channel's receiver does. The child is this program, started again with
// "--zyl-child"; it ends when its input closes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/ipc_object_names.h"
#include "central/access/qve_ipc_receive.h"
#include "central/access/qve_ipc_send.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr int kBatch = 16;
constexpr auto kBound = 20s;  // a lost partner ends the run instead of hanging it

const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> v((1u << 20) + 1);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131u + (i >> 11));
    return v;
  }();
  return pattern;
}

bool CheckPattern(const uint8_t* data, size_t size) {
  return std::memcmp(data, Pattern().data(), size) == 0;
}

// ---- the channel ----------------------------------------------------------

constexpr uint16_t kPrefix = 32;

struct ChannelChild {
  CQvEIPCSend sender;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool echo = true;
  int received = 0;
  bool all_good = true;

  static uint16_t Prefix(void*) { return kPrefix; }
  static HRESULT Deliver(void* context, IpcBlockHeader* h, uint8_t* buffer, uint32_t length,
                         uint32_t*) {
    auto* self = static_cast<ChannelChild*>(context);
    const uint32_t size = length - kPrefix;
    if (self->echo) {
      self->sender.Send(self->abort, 0, 0, 0, h->KindWord, 0, buffer + kPrefix, size);
      return S_OK;
    }
    self->all_good = self->all_good && CheckPattern(buffer + kPrefix, size);
    if (++self->received % kBatch == 0) {
      const uint8_t ok = self->all_good ? 1 : 0;
      self->sender.Send(self->abort, 0, 0, 0, 0, 0, &ok, 1);
      self->all_good = true;
    }
    return S_OK;
  }
};

// args: "echo" or "sink", application process id.
ZYL_CHILD(channel_peer) {
  ChannelChild child;
  child.echo = args.at(0) == "echo";
  const auto pid = static_cast<uint32_t>(std::stoul(args.at(1)));
  CQvEIPCReceive receiver;
  if (FAILED(child.sender.Initialize(pid, 1, 2, 3, QVE_IPC_SERVICE_TO_APP))) return 10;
  if (FAILED(receiver.Initialize(&ChannelChild::Deliver, &ChannelChild::Prefix, &child, pid, 1, 2,
                                 3, QVE_IPC_APP_TO_SERVICE))) {
    return 11;
  }
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(3600s)) {
  }
  receiver.Terminate();
  return 0;
}

// The parent's side: delivered messages, one at a time.
class Mailbox {
 public:
  static uint16_t Prefix(void*) { return kPrefix; }
  static HRESULT Deliver(void* context, IpcBlockHeader*, uint8_t* buffer, uint32_t length,
                         uint32_t* owned) {
    auto* self = static_cast<Mailbox*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->buffer_ = buffer;
    self->length_ = length - kPrefix;
    *owned = 0;
    self->ready_.notify_one();
    return S_OK;
  }
  // The next delivered buffer (the message stands kPrefix bytes in; the
  // caller frees the buffer with IpcMemFree); null when none came in time.
  uint8_t* Take(uint32_t* length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, kBound, [&] { return buffer_ != nullptr; })) return nullptr;
    uint8_t* b = buffer_;
    buffer_ = nullptr;
    *length = length_;
    return b;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  uint8_t* buffer_ = nullptr;
  uint32_t length_ = 0;
};

struct ChannelPair {
  explicit ChannelPair(const char* mode) {
    abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const uint32_t pid = GetCurrentProcessId();
    ok = SUCCEEDED(receiver.Initialize(&Mailbox::Deliver, &Mailbox::Prefix, &mailbox, pid, 1, 2, 3,
                                       QVE_IPC_SERVICE_TO_APP));
    child = ChildProcess::Start("channel_peer", {mode, std::to_string(pid)});
    ok = ok && child.WaitForLine("ready", kBound) &&
         SUCCEEDED(sender.Initialize(pid, 1, 2, 3, QVE_IPC_APP_TO_SERVICE));
  }
  ~ChannelPair() {
    child.CloseInput();
    child.Wait(kBound);
    receiver.Terminate();
    sender.Terminate();
    CloseHandle(abort);
  }
  Mailbox mailbox;
  CQvEIPCReceive receiver;
  CQvEIPCSend sender;
  ChildProcess child;
  HANDLE abort;
  bool ok = false;
};

void BM_ChannelRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  ChannelPair pair("echo");
  if (!pair.ok) {
    state.SkipWithError("channel not set up");
    return;
  }
  for (auto _ : state) {
    if (FAILED(pair.sender.Send(pair.abort, 0, 0, 0, 7, 0, Pattern().data(), size))) {
      state.SkipWithError("send failed");
      break;
    }
    uint32_t length = 0;
    uint8_t* back = pair.mailbox.Take(&length);
    const bool good = back && length == size && CheckPattern(back + kPrefix, size);
    IpcMemFree(back);
    if (!good) {
      state.SkipWithError("echo lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(2 * static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

void BM_ChannelThroughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  ChannelPair pair("sink");
  if (!pair.ok) {
    state.SkipWithError("channel not set up");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (FAILED(pair.sender.Send(pair.abort, 0, 0, 0, 7, 0, Pattern().data(), size))) {
        state.SkipWithError("send failed");
        return;
      }
    }
    uint32_t length = 0;
    uint8_t* ack = pair.mailbox.Take(&length);
    const bool good = ack && length == 1 && ack[kPrefix] == 1;
    IpcMemFree(ack);
    if (!good) {
      state.SkipWithError("batch lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

// ---- the Unix-domain socket ------------------------------------------------

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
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

// One message: u32 length, then the bytes.
bool SendFrame(int fd, const uint8_t* data, uint32_t size) {
  return WriteAll(fd, &size, 4) && WriteAll(fd, data, size);
}

// Receives one message into a new buffer, as the channel's receiver does.
uint8_t* ReceiveFrame(int fd, uint32_t* size) {
  if (!ReadAll(fd, size, 4) || *size > (1u << 20)) return nullptr;
  auto* buffer = static_cast<uint8_t*>(std::malloc(*size + 1));
  if (!ReadAll(fd, buffer, *size)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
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
    if (!buffer) break;
    bool sent = true;
    if (echo) {
      sent = SendFrame(fd, buffer, size);
    } else {
      all_good = all_good && CheckPattern(buffer, size);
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

struct SocketPair {
  explicit SocketPair(const char* mode, const std::string& dir) {
    const std::string path = dir + "/bench.sock";
    const sockaddr_un address = SocketAddress(path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
      close(listener);
      return;
    }
    child = ChildProcess::Start("socket_peer", {mode, path});
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    unlink(path.c_str());
  }
  ~SocketPair() {
    if (fd >= 0) close(fd);
    child.Wait(kBound);
  }
  ChildProcess child;
  int fd = -1;
};

std::string g_socket_dir;

void BM_SocketRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  SocketPair pair("echo", g_socket_dir);
  if (pair.fd < 0) {
    state.SkipWithError("socket not set up");
    return;
  }
  for (auto _ : state) {
    uint32_t length = 0;
    uint8_t* back = nullptr;
    if (SendFrame(pair.fd, Pattern().data(), size)) back = ReceiveFrame(pair.fd, &length);
    const bool good = back && length == size && CheckPattern(back, size);
    std::free(back);
    if (!good) {
      state.SkipWithError("echo lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(2 * static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_SocketRoundTrip)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

void BM_SocketThroughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  SocketPair pair("sink", g_socket_dir);
  if (pair.fd < 0) {
    state.SkipWithError("socket not set up");
    return;
  }
  for (auto _ : state) {
    bool sent = true;
    for (int i = 0; i < kBatch && sent; ++i) sent = SendFrame(pair.fd, Pattern().data(), size);
    uint32_t length = 0;
    uint8_t* ack = sent ? ReceiveFrame(pair.fd, &length) : nullptr;
    const bool good = ack && length == 1 && ack[0] == 1;
    std::free(ack);
    if (!good) {
      state.SkipWithError("batch lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}
BENCHMARK(BM_SocketThroughput)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  // Named objects and the socket live in a private instance of their own.
  zyl::test::TempInstance instance;
  g_socket_dir = instance.root();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
