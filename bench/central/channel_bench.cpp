// The local channel between two processes, next to a Unix-domain stream
// socket moving the same bytes between the same two processes.
//
// Round trip: one message of the given size goes to the child and comes back;
// the parent checks every byte. Throughput: a batch of messages goes to the
// child, which checks every byte of every message and answers the batch with
// one byte. Both sides allocate one buffer per received message, as the
// channel's receiver does. The child is this program, started again with
// "--zyl-child"; it ends when its input closes.
//
// Sizes from 1 byte to 1 MiB, across the channel's 16 KiB blocks and its
// ring. BM_RoundTripChannelVsSocket and BM_ThroughputChannelVsSocket run
// both sides alternated in one run and print the median ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/alternate.h"
#include "bench/common/socket_bench.h"
#include "central/access/channel/ipc_object_names.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

using zyl::bench::CheckPattern;
using zyl::bench::kBatch;
using zyl::bench::kBound;
using zyl::bench::Pattern;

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

// One message there and back through an echoing peer, checked.
bool ChannelRoundTrip(ChannelPair& pair, uint32_t size) {
  if (FAILED(pair.sender.Send(pair.abort, 0, 0, 0, 7, 0, Pattern().data(), size))) return false;
  uint32_t length = 0;
  uint8_t* back = pair.mailbox.Take(&length);
  const bool good = back && length == size && CheckPattern(back + kPrefix, size);
  IpcMemFree(back);
  return good;
}

// kBatch messages to a checking peer and its answer, checked.
bool ChannelBatch(ChannelPair& pair, uint32_t size) {
  for (int i = 0; i < kBatch; ++i)
    if (FAILED(pair.sender.Send(pair.abort, 0, 0, 0, 7, 0, Pattern().data(), size))) return false;
  uint32_t length = 0;
  uint8_t* ack = pair.mailbox.Take(&length);
  const bool good = ack && length == 1 && ack[kPrefix] == 1;
  IpcMemFree(ack);
  return good;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1, 64, 1024, 4096, 16384, 65536, 1 << 20}) b->Arg(size);
  b->UseRealTime();
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  ChannelPair pair("echo");
  if (!pair.ok) {
    state.SkipWithError("channel not set up");
    return;
  }
  for (auto _ : state) {
    if (!ChannelRoundTrip(pair, size)) {
      state.SkipWithError("echo lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(2 * static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ChannelRoundTrip)->Apply(Sizes);

void BM_ChannelThroughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  ChannelPair pair("sink");
  if (!pair.ok) {
    state.SkipWithError("channel not set up");
    return;
  }
  for (auto _ : state) {
    if (!ChannelBatch(pair, size)) {
      state.SkipWithError("batch lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}
BENCHMARK(BM_ChannelThroughput)->Apply(Sizes);

// Both in one run, alternated (bench/common/alternate.h): round trips give
// the ratio of times (channel/socket, goal at most 1.5), batches the ratio
// of rates (channel/socket, goal at least 0.7).
void BM_RoundTripChannelVsSocket(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  ChannelPair channel("echo");
  zyl::bench::SocketPair socket("echo", zyl::bench::SocketDirectory());
  if (!channel.ok || socket.fd < 0) {
    state.SkipWithError("not set up");
    return;
  }
  zyl::bench::Alternate(
      state, zyl::bench::UnitsPerTurn(size), false, "channel",
      [&] { return ChannelRoundTrip(channel, size); }, "socket",
      [&] { return zyl::bench::SocketRoundTrip(socket.fd, size); });
}
BENCHMARK(BM_RoundTripChannelVsSocket)->Apply(Sizes);

void BM_ThroughputChannelVsSocket(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  ChannelPair channel("sink");
  zyl::bench::SocketPair socket("sink", zyl::bench::SocketDirectory());
  if (!channel.ok || socket.fd < 0) {
    state.SkipWithError("not set up");
    return;
  }
  zyl::bench::Alternate(
      state, zyl::bench::UnitsPerTurn(size_t{size} * kBatch), true, "channel",
      [&] { return ChannelBatch(channel, size); }, "socket",
      [&] { return zyl::bench::SocketBatch(socket.fd, size); });
}
BENCHMARK(BM_ThroughputChannelVsSocket)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  // Named objects and the socket live in a private instance of their own.
  zyl::test::TempInstance instance;
  zyl::bench::SetSocketDirectory(instance.root());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
