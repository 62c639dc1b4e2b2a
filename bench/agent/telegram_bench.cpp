// The discovery telegram codec next to the bare work it wraps, on the same
// bytes: a V2 encode + decode of a 1 KB and a 30 KB XML body per
// compression, next to the same compression and decompression alone (copy,
// zlib, splay coder); and the sealing of a V2 telegram's region next to one
// AES-256-GCM encryption of the same bytes on a context keyed once.
// Also datagrams per second on loopback: a telegram received with recvfrom,
// decoded and pushed into the inbound queue (whose worker runs a no-op
// interpreter), next to the bare sendto/recvfrom loop on the same bytes;
// and bursts of a V1 telegram through the agent's socket layer (readiness
// posted to this thread, read, admitted, decoded and queued), next to a
// plain recvfrom loop that decodes and queues the same bursts.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N so that both sides alternate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/proxy_table.h"
#include "agent/socket_comm.h"
#include "agent/tele_buffer2.h"
#include "agent/telegram_reception.h"
#include "agent/telegram_receive_queue.h"
#include "platform/net/winsock.h"
#include "agent/tele_crypto.h"
#include "commlib/splay_coder.h"
#include "platform/kernel/message_queue.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::agent::CTeleBuffer2;
using zyl::agent::CTeleCrypto;
using zyl::agent::TeleCryptoRef;

std::u16string Body(size_t bytes) {
  std::u16string text = u"<UBXObjectList>";
  int i = 0;
  while ((text.size() + 1) * 2 < bytes - 40) {
    text += u"<UBXObject><Name>tank" + std::u16string(1, u'0' + i % 10) +
            u"</Name><Type>LEVEL</Type><Value>" + std::u16string(1, u'0' + i % 7) +
            u"</Value></UBXObject>";
    ++i;
  }
  text.resize(bytes / 2 - 17);
  text += u"</UBXObjectList>";
  return text;
}

void BM_TelegramEncodeDecode(benchmark::State& state) {
  const std::u16string body = Body(static_cast<size_t>(state.range(0)));
  const int compression = static_cast<int>(state.range(1));
  CTeleBuffer2 encoder(2), decoder(0);
  std::vector<BYTE> wire;
  bool intact = true;
  for (auto _ : state) {
    DWORD length = 0;
    if (encoder.Encode(body.c_str(), u"*", &length, 1, compression) != S_OK) {
      state.SkipWithError("encode");
      break;
    }
    wire.assign(encoder.Data(), encoder.Data() + length);
    const WCHAR* text = nullptr;
    if (decoder.Decode(wire.data(), length, &text) != S_OK) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(text);
    intact = intact && text[body.size() - 1] == body.back();
  }
  if (!intact) state.SkipWithError("decoded body differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same compression and decompression of the same UTF-16LE bytes, with
// the copy onto the wire buffer that the codec also makes.
void BM_CompressionAlone(benchmark::State& state) {
  const std::u16string body = Body(static_cast<size_t>(state.range(0)));
  const int compression = static_cast<int>(state.range(1));
  const DWORD size = static_cast<DWORD>((body.size() + 1) * 2);
  const BYTE* plain = reinterpret_cast<const BYTE*>(body.c_str());
  std::vector<BYTE> packed(compressBound(size) + 256), wire, out(size + 2);
  bool intact = true;
  for (auto _ : state) {
    DWORD packed_length = 0;
    switch (compression) {
      case 0:
        std::memcpy(packed.data(), plain, size);
        packed_length = size;
        break;
      case 1: {
        uLongf room = packed.size();
        compress(packed.data(), &room, plain, size);
        packed_length = static_cast<DWORD>(room);
        break;
      }
      case 2:
        packed_length = size;
        QvSplayCompress(plain, size, packed.data(), &packed_length);
        break;
    }
    wire.assign(packed.data(), packed.data() + packed_length);
    switch (compression) {
      case 0:
        std::memcpy(out.data(), wire.data(), packed_length);
        break;
      case 1: {
        uLongf room = size;
        uncompress(out.data(), &room, wire.data(), packed_length);
        break;
      }
      case 2: {
        DWORD room = size;
        QvSplayDecompress(wire.data(), packed_length, out.data(), &room);
        break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    intact = intact && std::memcmp(out.data(), plain, size) == 0;
  }
  if (!intact) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void CodecArgs(benchmark::internal::Benchmark* b) {
  for (int64_t bytes : {1024, 30 * 1024}) {
    for (int64_t compression : {0, 1, 2}) b->Args({bytes, compression});
  }
  b->ArgNames({"bytes", "c"})->UseRealTime();
}
BENCHMARK(BM_TelegramEncodeDecode)->Apply(CodecArgs);
BENCHMARK(BM_CompressionAlone)->Apply(CodecArgs);

std::vector<BYTE> KeyMaterial() {
  std::vector<BYTE> key(128);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i * 13 + 7);
  return key;
}

// The region of a V2 telegram (from byte 23 on) sealed in place.
void BM_TelegramSeal(benchmark::State& state) {
  const std::vector<BYTE> key = KeyMaterial();
  TeleCryptoRef cipher(new CTeleCrypto());
  if (cipher->Init(key.data(), 128, 2, 2) != S_OK) {
    state.SkipWithError("cipher");
    return;
  }
  const DWORD size = static_cast<DWORD>(state.range(0));
  std::vector<BYTE> plain(size, 0x41), region(size + 72);
  for (auto _ : state) {
    std::memcpy(region.data(), plain.data(), size);
    DWORD length = size;
    if (cipher->Encrypt(region.data(), &length, static_cast<DWORD>(region.size())) != S_OK) {
      state.SkipWithError("seal");
      break;
    }
    benchmark::DoNotOptimize(region.data());
  }
  DWORD length = static_cast<DWORD>(region.size());
  if (cipher->Decrypt(region.data(), &length) != S_OK || length != size ||
      std::memcmp(region.data(), plain.data(), size) != 0) {
    state.SkipWithError("sealed region does not open");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One AES-256-GCM encryption of the same bytes: a context keyed once, a
// fresh nonce per call, the same copy of the plain bytes.
void BM_AesGcmKeptContext(benchmark::State& state) {
  const std::vector<BYTE> key = KeyMaterial();
  const DWORD size = static_cast<DWORD>(state.range(0));
  std::vector<BYTE> plain(size, 0x41), region(size + 72), nonce(12), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  ULONGLONG counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce.data(), &counter, sizeof counter);
    std::memcpy(region.data(), plain.data(), size);
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, region.data() + 72, &n, region.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, region.data() + 72 + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(region.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_TelegramSeal)->Arg(1024)->Arg(30 * 1024)->UseRealTime();
BENCHMARK(BM_AesGcmKeptContext)->Arg(1024)->Arg(30 * 1024)->UseRealTime();

// One UDP socket pair on 127.0.0.1 and a 1 KB V2 telegram to carry.
struct DatagramPath {
  SOCKET receiver = INVALID_SOCKET, sender = INVALID_SOCKET;
  sockaddr_in to{};
  std::vector<BYTE> telegram;
  std::vector<char> buffer = std::vector<char>(65536);
  DatagramPath() : DatagramPath(V2Telegram()) {}
  explicit DatagramPath(std::vector<BYTE> bytes) : telegram(std::move(bytes)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    receiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    int len = sizeof(to);
    bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len);
    // The sender's own address: the agent drops datagrams from its own.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  }
  static std::vector<BYTE> Encoded(WORD version, int compression) {
    CTeleBuffer2 encoder(version);
    const std::u16string body = Body(1024);
    DWORD length = 0;
    encoder.Encode(body.c_str(), u"*", &length, 1, compression);
    return {encoder.Data(), encoder.Data() + length};
  }
  static std::vector<BYTE> V2Telegram() { return Encoded(2, 1); }
  static std::vector<BYTE> V1Telegram() { return Encoded(1, 2); }
  ~DatagramPath() {
    closesocket(receiver);
    closesocket(sender);
    WSACleanup();
  }
  void Send() {
    sendto(sender, reinterpret_cast<const char*>(telegram.data()),
           static_cast<int>(telegram.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // One datagram there and back into `buffer`; its length, or -1.
  int Carry() {
    Send();
    sockaddr_in from{};
    int from_len = sizeof(from);
    return recvfrom(receiver, buffer.data(), static_cast<int>(buffer.size()), 0,
                    reinterpret_cast<sockaddr*>(&from), &from_len);
  }
};

void BM_RecvfromLoop(benchmark::State& state) {
  DatagramPath path;
  for (auto _ : state) {
    if (path.Carry() != static_cast<int>(path.telegram.size())) {
      state.SkipWithError("datagram lost");
      break;
    }
    benchmark::DoNotOptimize(path.buffer.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

class CountingInterpreter : public zyl::agent::ITelegramInterpreter {
 public:
  void interpretTelegram(const WCHAR* text, WORD) override {
    if (text[0] == u'<') ++seen;
  }
  std::atomic<int64_t> seen{0};
};

// The agent's socket layer on 127.0.0.1 in a machine instance of its own
// (an insecure agent: V1 telegrams, which carry no key and so are never
// redundant when the same bytes come again).
class LoopbackAgent : public zyl::agent::CSocketComm, public zyl::agent::ILocalAdapter {
 public:
  LoopbackAgent(zyl::agent::CAgentSecurity* security, zyl::agent::CTelegramReceiveQueue* queue,
                zyl::agent::ITelegramInterpreter* interpreter)
      : CSocketComm(this), reception(security, this, queue, interpreter, &proxies) {}
  HRESULT initIP(DWORD* address) override {
    *address = inet_addr("127.0.0.1");
    return S_OK;
  }
  HRESULT isNetworkIdentificationFinished() override { return S_OK; }
  zyl::agent::CProxyTable proxies;
  zyl::agent::CTelegramReception reception;

 protected:
  void Receive(BYTE* bytes, DWORD length, DWORD source, WORD port) override {
    reception.onReceiveSocketTelegram(bytes, length, source, port);
  }
};

// Datagrams sent back to back before the receiver drains them, as when
// several agents announce themselves at once.
constexpr int kBurst = 16;

// Waits (at most 10 s) until every telegram pushed reached the interpreter.
bool AllInterpreted(const CountingInterpreter& interpreter, int64_t pushed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (interpreter.seen.load() < pushed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return interpreter.seen.load() == pushed;
}

// Bursts of `telegram` read by a plain recvfrom loop, decoded and queued.
void RecvfromDecodeQueue(benchmark::State& state, std::vector<BYTE> telegram, int burst) {
  DatagramPath path(std::move(telegram));
  CountingInterpreter interpreter;
  CTeleBuffer2 decoder(0);
  int64_t pushed = 0;
  {
    zyl::agent::CTelegramReceiveQueue queue(&interpreter);
    for (auto _ : state) {
      for (int i = 0; i < burst; ++i) path.Send();
      for (int i = 0; i < burst; ++i) {
        sockaddr_in from{};
        int from_len = sizeof(from);
        const int got = recvfrom(path.receiver, path.buffer.data(),
                                 static_cast<int>(path.buffer.size()), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
        const WCHAR* text = nullptr;
        if (got <= 0 || decoder.Decode(reinterpret_cast<BYTE*>(path.buffer.data()),
                                       static_cast<DWORD>(got), &text) != S_OK) {
          state.SkipWithError("datagram lost or not decoded");
          return;
        }
        auto* item = new zyl::agent::CTelegramQueueItem(text, decoder.Version(), queue.Now());
        queue.Push(item);
        item->Release();
        ++pushed;
      }
    }
    if (!AllInterpreted(interpreter, pushed)) state.SkipWithError("telegrams not interpreted");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
}

void BM_RecvfromDecodeQueue(benchmark::State& state) {
  RecvfromDecodeQueue(state, DatagramPath::V2Telegram(), 1);
}

void BM_RecvfromDecodeQueueV1(benchmark::State& state) {
  RecvfromDecodeQueue(state, DatagramPath::V1Telegram(), kBurst);
}

void BM_SocketCommIntoQueue(benchmark::State& state) {
  zyl::test::TempInstance instance;
  DatagramPath path(DatagramPath::V1Telegram());
  // The agent's V1 port: a port free right now.
  const DWORD port = ntohs(path.to.sin_port);
  closesocket(path.receiver);
  path.receiver = INVALID_SOCKET;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, zyl::agent::kDiscoveryKey, u"MulticastPort", REG_DWORD, &port,
                  sizeof port);
  zyl::agent::CAgentSecurity security;
  CountingInterpreter interpreter;
  int64_t sent = 0;
  {
    zyl::agent::CTelegramReceiveQueue queue(&interpreter);
    LoopbackAgent agent(&security, &queue, &interpreter);
    if (security.InitializeSecurity() != S_OK || agent.initComm() != S_OK) {
      state.SkipWithError("no agent sockets");
      return;
    }
    for (auto _ : state) {
      for (int i = 0; i < kBurst; ++i) path.Send();
      sent += kBurst;
      // Until the burst is handed over (its read messages are handled).
      bool handed = false;
      while (!handed) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (!agent.NotifyWndProc(msg)) DispatchMessageW(&msg);
          handed = agent.reception.Counters().received.load() == sent;
        } else if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_ALLPOSTMESSAGE) ==
                   WAIT_TIMEOUT) {
          break;
        }
      }
      if (!handed) {
        state.SkipWithError("datagram lost");
        break;
      }
    }
    if (!AllInterpreted(interpreter, sent)) state.SkipWithError("telegrams not interpreted");
    queue.StopThread();
    agent.cleanUpComm();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
}

BENCHMARK(BM_RecvfromLoop)->UseRealTime();
BENCHMARK(BM_RecvfromDecodeQueue)->UseRealTime();
BENCHMARK(BM_RecvfromDecodeQueueV1)->UseRealTime();
BENCHMARK(BM_SocketCommIntoQueue)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
