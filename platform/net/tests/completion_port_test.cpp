// Completion ports with overlapped socket I/O: ordering and completeness under
// load, error completions, cancellation, time-outs and posted packets.
#include "platform/net/completion_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tests/net_test_util.h"
#include "tests/support/wait.h"
#include "platform/net/winsock.h"

namespace zyl::test {
namespace {

class CompletionPortTest : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    listener_ = Listen(&port_);
    ASSERT_NE(INVALID_SOCKET, listener_);
    iocp_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(nullptr, iocp_);
  }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    if (iocp_) CloseHandle(iocp_);
    closesocket(listener_);
    WinsockTest::TearDown();
  }
  void Pair(SOCKET* client, SOCKET* server) {
    ASSERT_TRUE(MakePair(listener_, port_, client, server));
    sockets_.push_back(*client);
    sockets_.push_back(*server);
  }
  // Small socket buffers between `sender` and `receiver`, so that a large
  // send has to wait for the peer.
  static void SmallBuffers(SOCKET sender, SOCKET receiver, int bytes) {
    ASSERT_EQ(0, setsockopt(sender, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&bytes),
                            sizeof(bytes)));
    ASSERT_EQ(0, setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes),
                            sizeof(bytes)));
  }
  void Associate(SOCKET s, ULONG_PTR key) {
    ASSERT_EQ(iocp_, CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), iocp_, key, 0));
  }
  struct Packet {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
  };
  Packet Next(DWORD timeout_ms = 10000) {
    Packet p{};
    p.ok = GetQueuedCompletionStatus(iocp_, &p.bytes, &p.key, &p.ov, timeout_ms);
    p.error = p.ok ? 0 : GetLastError();
    return p;
  }
  // A connected pair whose `a` side is associated with the port under
  // `key`, skipping the port on immediate success when `skip`.
  void PortPair(SOCKET* a, SOCKET* b, ULONG_PTR key, bool skip) {
    Pair(a, b);
    Associate(*a, key);
    if (skip) {
      ASSERT_TRUE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(*a),
                                                     FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    }
  }
  // Waits (bounded) until exactly `n` bytes wait to be read on `s`.
  static bool Queued(SOCKET s, u_long n) {
    return WaitUntil([&] { u_long q = 0; return ioctlsocket(s, FIONREAD, &q) == 0 && q == n; },
                     kDefaultWait);
  }
  size_t PortWaiters() {
    auto port = zyl::platform::LookupHandleAs<zyl::platform::CompletionPort>(iocp_);
    return port ? port->waiters() : 0;
  }
  // A receive on `s` that completes at once (`skip`: the socket skips the
  // port on success) or through the port: its bytes, 0xFFFFFFFF on failure.
  DWORD ReceiveNowOrThroughPort(SOCKET s, bool skip, char* data, ULONG length, OVERLAPPED* ov) {
    DWORD got = 0;
    std::memset(ov, 0, sizeof(*ov));
    WSABUF buf{length, data};
    DWORD flags = MSG_PARTIAL;
    const int rc = WSARecv(s, &buf, 1, &got, &flags, ov, nullptr);
    if (rc == 0 && skip) return got;
    if (rc != 0 && WSAGetLastError() != WSA_IO_PENDING) return 0xFFFFFFFF;
    Packet p = Next(5000);
    return p.ov == ov ? p.bytes : 0xFFFFFFFF;
  }
  int PostRecv(SOCKET s, char* buffer, ULONG length, OVERLAPPED* ov) {
    std::memset(ov, 0, sizeof(*ov));
    WSABUF b{length, buffer};
    DWORD flags = MSG_PARTIAL;
    return WSARecv(s, &b, 1, nullptr, &flags, ov, nullptr);
  }

  SOCKET listener_ = INVALID_SOCKET;
  USHORT port_ = 0;
  HANDLE iocp_ = nullptr;
  std::vector<SOCKET> sockets_;
};

// 200 connections, 4 worker threads, 64 KiB messages in queued overlapped
// sends; every receiving socket keeps two receives pending and puts their data
// back in posting order by sequence number. Every byte must arrive in order on
// its connection and every send must complete with all of its bytes.
TEST_F(CompletionPortTest, LoadEveryByteArrivesInOrderAndNoCompletionIsLost) {
  constexpr int kPairs = 200;
  constexpr int kMessages = 3;
  constexpr ULONG kMessage = 64 * 1024;
  constexpr ULONG kChunk = 16 * 1024;
  constexpr size_t kStream = size_t{kMessages} * kMessage;

  struct Io {
    OVERLAPPED ov;  // first: the packet's OVERLAPPED is the Io
    bool is_send;
    uint32_t seq;
    std::vector<char> data;
  };
  struct Conn {
    int index = 0;
    SOCKET tx = INVALID_SOCKET, rx = INVALID_SOCKET;
    std::mutex lock;
    uint32_t next_post = 0, next_process = 0;
    std::map<uint32_t, std::unique_ptr<Io>> parked;
    size_t received = 0;
    bool failed = false;
    bool finished = false;
    std::vector<std::unique_ptr<Io>> sends;
  };
  auto expected = [](int index, size_t offset) {
    return static_cast<char>((index * 7 + offset) % 251);
  };

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kPairs; ++i) {
    auto c = std::make_unique<Conn>();
    c->index = i;
    Pair(&c->tx, &c->rx);
    Associate(c->tx, reinterpret_cast<ULONG_PTR>(c.get()));
    Associate(c->rx, reinterpret_cast<ULONG_PTR>(c.get()));
    conns.push_back(std::move(c));
  }

  std::mutex done_lock;
  std::condition_variable done_cv;
  int finished = 0;
  std::atomic<int> send_completions{0}, bad_sends{0}, failures{0};

  // Posts one numbered receive; the number follows the posting order.
  auto post_recv = [&](Conn* c, std::unique_ptr<Io> io) {
    if (!io) {
      io = std::make_unique<Io>();
      io->data.resize(kChunk);
    }
    std::memset(&io->ov, 0, sizeof(io->ov));
    io->is_send = false;
    std::lock_guard guard(c->lock);
    io->seq = c->next_post++;
    WSABUF b{kChunk, io->data.data()};
    DWORD flags = 0;
    Io* raw = io.release();
    if (WSARecv(c->rx, &b, 1, nullptr, &flags, &raw->ov, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING) {
      delete raw;
      failures++;
    }
  };
  for (auto& c : conns) {
    post_recv(c.get(), nullptr);
    post_recv(c.get(), nullptr);
  }

  auto worker = [&] {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(iocp_, &bytes, &key, &ov, 30000);
      if (!ov) return;  // stop packet or time-out
      std::unique_ptr<Io> io(reinterpret_cast<Io*>(ov));
      auto* c = reinterpret_cast<Conn*>(key);
      if (io->is_send) {
        if (!ok || bytes != kMessage) bad_sends++;
        send_completions++;
        io.release();  // owned by c->sends
        continue;
      }
      if (!ok) {
        failures++;
        continue;
      }
      io->data.resize(bytes);
      bool complete = false;
      {
        std::lock_guard guard(c->lock);
        c->parked[io->seq] = std::move(io);
        for (auto it = c->parked.find(c->next_process); it != c->parked.end();
             it = c->parked.find(c->next_process)) {
          for (char ch : it->second->data)
            if (ch != expected(c->index, c->received++)) c->failed = true;
          c->parked.erase(it);
          c->next_process++;
        }
        if (c->received >= kStream && !c->finished) {
          c->finished = true;
          complete = true;
        }
      }
      if (complete) {
        std::lock_guard guard(done_lock);
        ++finished;
        done_cv.notify_all();
      } else if (bytes > 0) {
        post_recv(c, nullptr);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker);

  // Queue every message of every connection at once.
  for (auto& c : conns) {
    for (int m = 0; m < kMessages; ++m) {
      auto io = std::make_unique<Io>();
      io->is_send = true;
      io->data.resize(kMessage);
      for (ULONG i = 0; i < kMessage; ++i)
        io->data[i] = expected(c->index, size_t{static_cast<size_t>(m)} * kMessage + i);
      // Two WSABUFs per send to exercise gather writes.
      WSABUF b[2] = {{kMessage / 2, io->data.data()}, {kMessage / 2, io->data.data() + kMessage / 2}};
      int rc = WSASend(c->tx, b, 2, nullptr, MSG_PARTIAL, &io->ov, nullptr);
      if (rc != 0 && WSAGetLastError() != WSA_IO_PENDING) failures++;
      c->sends.push_back(std::move(io));
    }
  }

  {
    std::unique_lock guard(done_lock);
    EXPECT_TRUE(done_cv.wait_for(guard, std::chrono::seconds(60), [&] { return finished == kPairs; }))
        << finished << " of " << kPairs << " connections complete";
  }
  ASSERT_TRUE(WaitUntil([&] { return send_completions.load() == kPairs * kMessages; }, kDefaultWait));
  for (int i = 0; i < 4; ++i) PostQueuedCompletionStatus(iocp_, 0, 0, nullptr);
  for (auto& t : workers) t.join();

  EXPECT_EQ(0, bad_sends.load());
  EXPECT_EQ(0, failures.load());
  for (auto& c : conns) {
    EXPECT_FALSE(c->failed) << "connection " << c->index;
    EXPECT_EQ(kStream, c->received) << "connection " << c->index;
  }
  // Each connection still has one receive pending; closing completes it with
  // an error and frees it here.
  for (auto& c : conns) {
    closesocket(c->rx);
    std::erase(sockets_, c->rx);
  }
  for (int i = 0; i < kPairs; ++i) {
    Packet p = Next();
    ASSERT_NE(nullptr, p.ov);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.error);
    delete reinterpret_cast<Io*>(p.ov);
  }
}

// Several threads send on one socket at once while a worker keeps a receive
// pending on the same socket and the peer streams back. Sends that find the
// socket busy or full queue behind the one in progress: each send's bytes
// must arrive together and in the order its thread issued them, every send
// must complete with all its bytes, and the receive side must lose nothing.
TEST_F(CompletionPortTest, ConcurrentSendsAndAReceiveOnOneSocketKeepEverySendWhole) {
  constexpr int kThreads = 4;
  constexpr uint32_t kSends = 150;
  constexpr size_t kFrame = 24 * 1024;  // [thread][sequence][pattern]
  constexpr size_t kBack = 4 * 1024 * 1024;  // streamed by the peer
  SOCKET a, b;
  Pair(&a, &b);
  int small = 32 * 1024;  // sends fill the socket and queue
  ASSERT_EQ(0, setsockopt(a, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof(small)));
  Associate(a, 1);
  auto pattern = [](uint32_t thread, uint32_t seq, size_t i) {
    return static_cast<char>((thread * 31 + seq * 7 + i) % 253);
  };
  struct Send {
    OVERLAPPED ov;
    std::vector<char> data;
  };
  struct Recv {
    OVERLAPPED ov;
    char data[16 * 1024];
  };

  // The peer: checks every frame and streams its own bytes back at once.
  std::atomic<bool> frames_ok{true};
  std::atomic<uint32_t> frames{0};
  std::thread peer_reader([&] {
    uint32_t next[kThreads] = {};
    std::vector<char> frame(kFrame);
    while (frames.load() < kThreads * kSends) {
      size_t got = 0;
      while (got < kFrame) {
        int n = recv(b, frame.data() + got, static_cast<int>(kFrame - got), 0);
        if (n <= 0) {
          frames_ok = false;
          return;
        }
        got += static_cast<size_t>(n);
      }
      uint32_t thread = static_cast<unsigned char>(frame[0]), seq;
      std::memcpy(&seq, frame.data() + 1, 4);
      bool ok = thread < kThreads && seq == next[thread];
      for (size_t i = 5; ok && i < kFrame; ++i) ok = frame[i] == pattern(thread, seq, i);
      if (!ok) {
        frames_ok = false;
        return;
      }
      ++next[thread];
      ++frames;
    }
  });
  std::thread peer_writer([&] {
    std::vector<char> chunk(64 * 1024);
    for (size_t sent = 0; sent < kBack;) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((sent + i) % 241);
      size_t n = std::min(chunk.size(), kBack - sent);
      if (send(b, chunk.data(), static_cast<int>(n), 0) != static_cast<int>(n)) return;
      sent += n;
    }
  });

  // The worker: takes every packet, checks and re-posts the receive.
  std::atomic<uint32_t> sends_done{0}, bad_sends{0};
  std::atomic<size_t> received{0};
  std::atomic<bool> recv_ok{true};
  auto recv_io = std::make_unique<Recv>();
  auto post = [&] {
    int rc = PostRecv(a, recv_io->data, sizeof(recv_io->data), &recv_io->ov);
    if (rc != 0 && WSAGetLastError() != WSA_IO_PENDING) recv_ok = false;
  };
  post();
  std::thread worker([&] {
    while (sends_done.load() < kThreads * kSends || received.load() < kBack) {
      Packet p = Next(20000);
      if (p.ov == nullptr) return;  // time-out: the checks below fail
      if (p.ov == &recv_io->ov) {
        if (!p.ok || p.bytes == 0) {
          recv_ok = false;
          return;
        }
        size_t at = received.load();
        for (DWORD i = 0; i < p.bytes; ++i)
          if (recv_io->data[i] != static_cast<char>((at + i) % 241)) recv_ok = false;
        received += p.bytes;
        if (received.load() < kBack) post();
        continue;
      }
      auto* send_io = reinterpret_cast<Send*>(p.ov);
      if (!p.ok || p.bytes != send_io->data.size()) ++bad_sends;
      delete send_io;
      ++sends_done;
    }
  });

  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t seq = 0; seq < kSends; ++seq) {
        auto* io = new Send{};
        io->data.resize(kFrame);
        io->data[0] = static_cast<char>(t);
        std::memcpy(io->data.data() + 1, &seq, 4);
        for (size_t i = 5; i < kFrame; ++i) io->data[i] = pattern(t, seq, i);
        WSABUF buf{static_cast<ULONG>(kFrame), io->data.data()};
        if (WSASend(a, &buf, 1, nullptr, 0, &io->ov, nullptr) != 0 &&
            WSAGetLastError() != WSA_IO_PENDING) {
          delete io;
          ++bad_sends;
          ++sends_done;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  worker.join();
  peer_writer.join();
  // Every send completed: its bytes are on their way to the peer.
  if (!WaitUntil([&] { return frames.load() == kThreads * kSends || !frames_ok.load(); },
                 std::chrono::seconds(20)))
    shutdown(b, SD_BOTH);  // ends a stuck reader
  peer_reader.join();
  EXPECT_TRUE(frames_ok.load());
  EXPECT_EQ(frames.load(), kThreads * kSends);
  EXPECT_EQ(sends_done.load(), kThreads * kSends);
  EXPECT_EQ(bad_sends.load(), 0u);
  EXPECT_TRUE(recv_ok.load());
  EXPECT_EQ(received.load(), kBack);
}

TEST_F(CompletionPortTest, ClosingSocketCompletesEveryPendingReceiveWithAbortInOrder) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 7);
  char buffers[3][16];
  OVERLAPPED ov[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SOCKET_ERROR, PostRecv(a, buffers[i], sizeof(buffers[i]), &ov[i]));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  ASSERT_EQ(0, closesocket(a));
  std::erase(sockets_, a);
  for (int i = 0; i < 3; ++i) {
    Packet p = Next();
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.error);
    EXPECT_EQ(&ov[i], p.ov);
    EXPECT_EQ(7u, p.key);
    EXPECT_EQ(0u, p.bytes);
  }
}

TEST_F(CompletionPortTest, ClosingSocketAbortsQueuedSendsAfterTheCompletedOnes) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 2);
  // The peer does not read, so sends queue up once the socket buffers are full.
  constexpr ULONG kSize = 1 << 20;
  std::vector<char> data(kSize, 'q');
  std::vector<std::unique_ptr<OVERLAPPED>> sends;
  int immediate = 0;
  for (int i = 0; i < 64; ++i) {
    sends.push_back(std::make_unique<OVERLAPPED>());
    WSABUF buf{kSize, data.data()};
    if (WSASend(a, &buf, 1, nullptr, 0, sends.back().get(), nullptr) == 0) {
      ++immediate;
      continue;
    }
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    if (sends.size() - static_cast<size_t>(immediate) == 3) break;
  }
  ASSERT_EQ(3u, sends.size() - static_cast<size_t>(immediate)) << "sends never queued";
  ASSERT_EQ(0, closesocket(a));
  std::erase(sockets_, a);
  // Every send reports once, in issue order; the queued ones fail. The first
  // queued one may have been written in part and counts those bytes.
  for (size_t i = 0; i < sends.size(); ++i) {
    Packet p = Next();
    ASSERT_EQ(sends[i].get(), p.ov) << i;
    if (i < static_cast<size_t>(immediate)) {
      EXPECT_TRUE(p.ok);
      EXPECT_EQ(kSize, p.bytes);
    } else {
      EXPECT_FALSE(p.ok);
      EXPECT_EQ(ERROR_OPERATION_ABORTED, p.error);
      EXPECT_LT(p.bytes, kSize);
    }
  }
  EXPECT_EQ(nullptr, Next(50).ov);
}

TEST_F(CompletionPortTest, PeerResetCompletesPendingReceivesWithNetnameDeleted) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 1);
  char buffers[2][16];
  char probe_buffer[1];
  OVERLAPPED ov[2], probe;
  ASSERT_EQ(SOCKET_ERROR, PostRecv(a, probe_buffer, 0, &probe));  // zero-byte receive
  ASSERT_EQ(SOCKET_ERROR, PostRecv(a, buffers[0], sizeof(buffers[0]), &ov[0]));
  ASSERT_EQ(SOCKET_ERROR, PostRecv(a, buffers[1], sizeof(buffers[1]), &ov[1]));
  linger reset{1, 0};
  ASSERT_EQ(0, setsockopt(b, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&reset), sizeof(reset)));
  ASSERT_EQ(0, closesocket(b));
  std::erase(sockets_, b);
  OVERLAPPED* order[] = {&probe, &ov[0], &ov[1]};
  for (OVERLAPPED* expected : order) {
    Packet p = Next();
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(ERROR_NETNAME_DELETED, p.error);
    EXPECT_EQ(expected, p.ov);
  }
  // A later receive fails at once, with the Winsock name of the reset.
  char more[4];
  OVERLAPPED later;
  EXPECT_EQ(SOCKET_ERROR, PostRecv(a, more, sizeof(more), &later));
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST_F(CompletionPortTest, ZeroByteReceiveSignalsDataAndEndOfStreamComesFromRealRead) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 1);
  char unused[1];
  OVERLAPPED zero;
  ASSERT_EQ(SOCKET_ERROR, PostRecv(a, unused, 0, &zero));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  EXPECT_EQ(nullptr, Next(50).ov);  // nothing to read yet
  ASSERT_EQ(5, send(b, "hello", 5, 0));
  Packet p = Next();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(&zero, p.ov);
  EXPECT_EQ(0u, p.bytes);
  // The data is still there for a real receive (which completes at once and
  // still queues its packet).
  char data[16];
  OVERLAPPED read;
  ASSERT_EQ(0, PostRecv(a, data, sizeof(data), &read));
  p = Next();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(&read, p.ov);
  EXPECT_EQ(5u, p.bytes);
  EXPECT_EQ(0, std::memcmp(data, "hello", 5));
  // End of stream: the zero-byte receive completes with 0, so does the real one.
  ASSERT_EQ(0, shutdown(b, SD_SEND));
  PostRecv(a, unused, 0, &zero);
  p = Next();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(&zero, p.ov);
  PostRecv(a, data, sizeof(data), &read);
  p = Next();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(&read, p.ov);
  EXPECT_EQ(0u, p.bytes);
}

TEST_F(CompletionPortTest, SkipCompletionPortOnSuccessQueuesNothingForImmediateSuccess) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 1);
  ASSERT_TRUE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(a),
                                                 FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  OVERLAPPED ov{};
  WSABUF buf{4, const_cast<char*>("ping")};
  DWORD sent = 0;
  ASSERT_EQ(0, WSASend(a, &buf, 1, &sent, 0, &ov, nullptr));
  EXPECT_EQ(4u, sent);
  EXPECT_EQ(nullptr, Next(50).ov);
  // A pending operation still completes through the port.
  char data[8];
  OVERLAPPED read;
  ASSERT_EQ(SOCKET_ERROR, PostRecv(a, data, sizeof(data), &read));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_EQ(2, send(b, "ok", 2, 0));
  Packet p = Next();
  EXPECT_EQ(&read, p.ov);
  EXPECT_EQ(2u, p.bytes);
}

// A stream receive that got fewer bytes than it asked for emptied the
// socket, so the next receive waits for readiness without trying first. No
// byte and no end of stream may be missed on the way: bytes that came after
// the short receive and before the next was posted, bytes that come after it
// was posted, the peer closing, each with and without immediate success
// skipping the port; then the same with the peer's send racing the post.
TEST_F(CompletionPortTest, AReceiveAfterOneThatEmptiedTheSocketMissesNothing) {
  enum class Then { kBytesBeforePost, kBytesAfterPost, kPeerCloses };
  for (bool skip : {false, true}) {
    for (Then next : {Then::kBytesBeforePost, Then::kBytesAfterPost, Then::kPeerCloses}) {
      SCOPED_TRACE(testing::Message() << "skip " << skip << ", case " << static_cast<int>(next));
      SOCKET a, b;
      ASSERT_NO_FATAL_FAILURE(PortPair(&a, &b, 7, skip));
      auto receive = [&](char* data, ULONG length, OVERLAPPED* ov) {
        return ReceiveNowOrThroughPort(a, skip, data, length, ov);
      };
      char data[100];
      OVERLAPPED ov;
      ASSERT_EQ(10, send(b, "0123456789", 10, 0));
      ASSERT_TRUE(Queued(a, 10));
      ASSERT_EQ(10u, receive(data, sizeof(data), &ov));  // short: the socket is empty now
      if (next == Then::kBytesBeforePost) {
        ASSERT_EQ(5, send(b, "abcde", 5, 0));
        ASSERT_TRUE(Queued(a, 5));
        ASSERT_EQ(5u, receive(data, sizeof(data), &ov));
        EXPECT_EQ(0, std::memcmp(data, "abcde", 5));
      } else if (next == Then::kBytesAfterPost) {
        std::memset(&ov, 0, sizeof(ov));
        WSABUF buf{sizeof(data), data};
        DWORD flags = MSG_PARTIAL;
        ASSERT_EQ(SOCKET_ERROR, WSARecv(a, &buf, 1, nullptr, &flags, &ov, nullptr));
        ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
        ASSERT_EQ(3, send(b, "xyz", 3, 0));
        Packet p = Next(5000);
        ASSERT_EQ(&ov, p.ov);
        EXPECT_EQ(3u, p.bytes);
        EXPECT_EQ(0, std::memcmp(data, "xyz", 3));
      } else {
        ASSERT_EQ(0, shutdown(b, SD_SEND));
        EXPECT_EQ(0u, receive(data, sizeof(data), &ov));  // end of stream
      }
    }
  }
  // The peer's next bytes race the next post: every byte still arrives.
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 8);
  std::atomic<bool> go{false};
  constexpr int kRounds = 300;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (!go.exchange(false)) std::this_thread::yield();
      const char byte = static_cast<char>(i);
      if (send(b, &byte, 1, 0) != 1) return;
    }
  });
  int lost = 0;
  std::vector<char> got;
  for (int i = 0; i < kRounds && lost == 0; ++i) {
    char data[64];
    OVERLAPPED ov{};
    WSABUF buf{sizeof(data), data};
    DWORD flags = MSG_PARTIAL;
    DWORD bytes = 0;
    go = true;  // the byte may come before, while or after the receive is posted
    if (WSARecv(a, &buf, 1, &bytes, &flags, &ov, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
      ++lost;
      break;
    }
    Packet p = Next(5000);
    if (p.ov != &ov || p.bytes != 1) {
      ++lost;
      break;
    }
    got.push_back(data[0]);
  }
  go = true;
  peer.join();
  EXPECT_EQ(0, lost) << "after " << got.size() << " rounds";
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<char>(i), got[i]);
}

// Bytes that come while no receive is posted, after a receive that emptied
// the socket (so that the next receive waits without trying a read): one,
// two or three arrivals while a thread waits on the port. No completion
// appears for them, the next receive gets them all, and receives after it
// still hear of bytes that come later.
TEST_F(CompletionPortTest, BytesThatComeBetweenReceivesWaitForTheNextOne) {
  for (bool skip : {false, true}) {
    for (int arrivals : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "skip " << skip << ", arrivals " << arrivals);
      SOCKET a, b;
      ASSERT_NO_FATAL_FAILURE(PortPair(&a, &b, 9, skip));
      char data[100];
      OVERLAPPED ov;
      auto receive = [&] { return ReceiveNowOrThroughPort(a, skip, data, sizeof(data), &ov); };
      auto queued = [&](u_long n) { return Queued(a, n); };
      ASSERT_EQ(4, send(b, "head", 4, 0));
      ASSERT_TRUE(queued(4));
      ASSERT_EQ(4u, receive());  // short: the socket is empty now
      std::string sent;
      for (int i = 0; i < arrivals; ++i) {
        const char byte = static_cast<char>('a' + i);
        ASSERT_EQ(1, send(b, &byte, 1, 0));
        sent += byte;
        ASSERT_TRUE(queued(static_cast<u_long>(sent.size())));
        // Nothing is posted: the port stays empty while its waiter hears
        // of the arrival.
        Packet none = Next(20);
        ASSERT_FALSE(none.ok);
        ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), none.error);
      }
      ASSERT_EQ(sent.size(), receive());
      EXPECT_EQ(sent, std::string(data, sent.size()));
      // Posted first, the bytes after it.
      for (const char* later : {"xyz", "uv"}) {
        ASSERT_EQ(SOCKET_ERROR, PostRecv(a, data, sizeof(data), &ov));
        ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
        const int n = static_cast<int>(std::strlen(later));
        ASSERT_EQ(n, send(b, later, n, 0));
        Packet p = Next(5000);
        ASSERT_EQ(&ov, p.ov);
        ASSERT_EQ(static_cast<DWORD>(n), p.bytes);
        EXPECT_EQ(0, std::memcmp(data, later, n));
      }
    }
  }
}

// A stream whose bytes now and then, often or always come before the
// receive that takes them, over many receives: the socket moves between
// listening for arrivals all along and arming for each receive as the share
// of such arrivals changes, and no receive misses bytes or waits for bytes
// that have come.
TEST_F(CompletionPortTest, ArrivalsBeforeTheirReceiveAtAnyRateMissNothing) {
  struct Rate {
    const char* name;
    int every;  // every n-th receive is posted after its bytes came (0: none)
  };
  for (bool skip : {false, true}) {
    for (Rate rate : {Rate{"never", 0}, Rate{"rarely", 100}, Rate{"sometimes", 30},
                      Rate{"often", 3}, Rate{"always", 1}}) {
      SCOPED_TRACE(testing::Message() << "skip " << skip << ", late " << rate.name);
      SOCKET a, b;
      ASSERT_NO_FATAL_FAILURE(PortPair(&a, &b, 12, skip));
      char data[64];
      OVERLAPPED ov;
      for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        char message[8];
        const int n = 1 + round % 7;
        for (int i = 0; i < n; ++i) message[i] = static_cast<char>('a' + (round + i) % 26);
        DWORD got = 0;
        if (rate.every != 0 && round % rate.every == 0) {
          ASSERT_EQ(n, send(b, message, n, 0));
          ASSERT_TRUE(Queued(a, static_cast<u_long>(n)));
          got = ReceiveNowOrThroughPort(a, skip, data, sizeof(data), &ov);
        } else {
          std::memset(&ov, 0, sizeof(ov));
          WSABUF buf{sizeof(data), data};
          DWORD flags = 0;
          ASSERT_EQ(SOCKET_ERROR, WSARecv(a, &buf, 1, nullptr, &flags, &ov, nullptr));
          ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
          ASSERT_EQ(n, send(b, message, n, 0));
          Packet p = Next(5000);
          ASSERT_EQ(&ov, p.ov);
          got = p.bytes;
        }
        ASSERT_EQ(static_cast<DWORD>(n), got);
        ASSERT_EQ(0, std::memcmp(data, message, n));
      }
    }
  }
}

// A stream socket that a port receives from, through a long run of receives
// in a mixed order: posted before the peer's bytes come (the receive waits,
// the socket listening for arrivals between its receives), and after bytes
// that came while no receive was posted (which makes the socket listen only
// while a receive waits, for a while that grows each time). Every receive
// gets the bytes of its step, whole and in order, whatever the socket
// listens for at the moment; and the peer's close ends the stream while a
// receive waits, while none is posted, and when it comes with the last bytes
// (one report for both: the receive after them must not wait for another).
TEST_F(CompletionPortTest, ReceivesInAnyOrderAgainstArrivalsMissNothingUpToTheClose) {
  // 'P': posted first; 'B': the bytes first. Bursts of 'B' end the waits
  // without re-arming at different points of the growing pauses.
  std::string script;
  uint32_t random = 12345;
  for (int i = 0; i < 400; ++i) {
    random = random * 1103515245u + 12345u;
    script += (random >> 16) % 100 < 15 ? 'B' : 'P';
  }
  enum class End { kWhilePosted, kWhileNonePosted, kWithTheLastBytes };
  for (bool skip : {false, true}) {
    for (End end : {End::kWhilePosted, End::kWhileNonePosted, End::kWithTheLastBytes}) {
      // The end with the last bytes races the report of those bytes: tried
      // on several connections, after a few receives each.
      const int connections = end == End::kWithTheLastBytes ? 20 : 1;
      const size_t steps = connections > 1 ? 10 : script.size();
      for (int connection = 0; connection < connections; ++connection) {
        SCOPED_TRACE(testing::Message() << "skip " << skip << ", end " << static_cast<int>(end)
                                        << ", connection " << connection);
        SOCKET a, b;
        ASSERT_NO_FATAL_FAILURE(PortPair(&a, &b, 11, skip));
        char data[64];
        OVERLAPPED ov;
        for (size_t step = 0; step < steps; ++step) {
          SCOPED_TRACE(testing::Message() << "step " << step << " " << script[step]);
          const std::string bytes(1 + step % 3, static_cast<char>('a' + step % 26));
          const int n = static_cast<int>(bytes.size());
          if (script[step] == 'B') {
            ASSERT_EQ(n, send(b, bytes.data(), n, 0));
            ASSERT_TRUE(Queued(a, static_cast<u_long>(n)));
            ASSERT_EQ(static_cast<DWORD>(n),
                      ReceiveNowOrThroughPort(a, skip, data, sizeof(data), &ov));
          } else {
            ASSERT_EQ(SOCKET_ERROR, PostRecv(a, data, sizeof(data), &ov));
            ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
            ASSERT_EQ(n, send(b, bytes.data(), n, 0));
            Packet p = Next(5000);
            ASSERT_EQ(&ov, p.ov);
            ASSERT_EQ(static_cast<DWORD>(n), p.bytes);
          }
          ASSERT_EQ(bytes, std::string(data, bytes.size()));
        }
        if (end == End::kWhilePosted) {
          ASSERT_EQ(SOCKET_ERROR, PostRecv(a, data, sizeof(data), &ov));
          ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
          ASSERT_EQ(0, shutdown(b, SD_SEND));
          Packet p = Next(5000);
          ASSERT_EQ(&ov, p.ov);
          EXPECT_TRUE(p.ok);
          EXPECT_EQ(0u, p.bytes);
        } else if (end == End::kWithTheLastBytes) {
          ASSERT_EQ(SOCKET_ERROR, PostRecv(a, data, sizeof(data), &ov));
          ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
          ASSERT_EQ(4, send(b, "tail", 4, 0));
          ASSERT_EQ(0, shutdown(b, SD_SEND));
          Packet p = Next(5000);
          ASSERT_EQ(&ov, p.ov);
          ASSERT_EQ(4u, p.bytes);
          EXPECT_EQ(0u, ReceiveNowOrThroughPort(a, skip, data, sizeof(data), &ov));
        } else {
          ASSERT_EQ(0, shutdown(b, SD_SEND));
          // The end is reported while nothing is posted; the next receive
          // still learns of it.
          Packet none = Next(50);
          ASSERT_FALSE(none.ok);
          ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), none.error);
          EXPECT_EQ(0u, ReceiveNowOrThroughPort(a, skip, data, sizeof(data), &ov));
        }
      }
    }
  }
}

// A non-blocking socket of a port sent on by two threads at once: one with
// plain sends, which transfer outside the socket's lock, the other with
// overlapped sends, which queue behind a plain send in progress and go out
// when it is done. Every send goes out whole (the socket has room for all of
// them, so none is cut), each thread's in its order, and every overlapped
// send completes.
TEST_F(CompletionPortTest, PlainAndOverlappedSendsAtOnceEachGoOutWhole) {
  constexpr uint32_t kSends = 1500;
  constexpr size_t kBlock = 64;  // [thread][sequence][pattern]
  SOCKET a, b;
  Pair(&a, &b);
  int room = 4 * 1024 * 1024;
  ASSERT_EQ(0, setsockopt(a, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&room), sizeof(room)));
  ASSERT_EQ(0, setsockopt(b, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&room), sizeof(room)));
  DWORD patience = 10000;
  ASSERT_EQ(0, setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&patience),
                          sizeof(patience)));
  Associate(a, 12);
  ASSERT_TRUE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(a),
                                                 FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  u_long non_blocking = 1;
  ASSERT_EQ(0, ioctlsocket(a, FIONBIO, &non_blocking));
  auto block = [](char thread, uint32_t seq) {
    std::vector<char> bytes(kBlock);
    bytes[0] = thread;
    std::memcpy(bytes.data() + 1, &seq, 4);
    for (size_t i = 5; i < kBlock; ++i) bytes[i] = static_cast<char>(thread + seq * 3 + i);
    return bytes;
  };
  std::atomic<bool> plain_ok{true}, overlapped_ok{true};
  std::thread plain([&] {
    for (uint32_t seq = 0; seq < kSends && plain_ok; ++seq) {
      const std::vector<char> bytes = block('p', seq);
      if (send(a, bytes.data(), static_cast<int>(kBlock), 0) != static_cast<int>(kBlock))
        plain_ok = false;
    }
  });
  std::thread overlapped([&] {
    for (uint32_t seq = 0; seq < kSends && overlapped_ok; ++seq) {
      std::vector<char> bytes = block('o', seq);
      OVERLAPPED ov{};
      WSABUF buf{static_cast<ULONG>(kBlock), bytes.data()};
      DWORD sent = 0;
      if (WSASend(a, &buf, 1, &sent, 0, &ov, nullptr) == 0) {
        if (sent != kBlock) overlapped_ok = false;
        continue;
      }
      if (WSAGetLastError() != WSA_IO_PENDING) {
        overlapped_ok = false;
        continue;
      }
      Packet p = Next(5000);  // it waited behind a plain send: it goes out after it
      if (p.ov != &ov || p.bytes != kBlock) overlapped_ok = false;
    }
  });
  uint32_t next[2] = {};
  bool whole = true;
  std::vector<char> got(kBlock);
  while (whole && next[0] + next[1] < 2 * kSends) {
    size_t have = 0;
    while (have < kBlock) {
      const int n = recv(b, got.data() + have, static_cast<int>(kBlock - have), 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (have < kBlock) break;
    const int from = got[0] == 'p' ? 0 : got[0] == 'o' ? 1 : -1;
    uint32_t seq = 0;
    std::memcpy(&seq, got.data() + 1, 4);
    whole = from >= 0 && seq == next[from] && got == block(got[0], seq);
    if (whole) ++next[from];
  }
  plain.join();
  overlapped.join();
  EXPECT_TRUE(plain_ok);
  EXPECT_TRUE(overlapped_ok);
  EXPECT_TRUE(whole) << "after " << next[0] << " plain and " << next[1] << " overlapped sends";
  EXPECT_EQ(kSends, next[0]);
  EXPECT_EQ(kSends, next[1]);
}

// Closing a socket while another thread sends on it: the sends that were
// under way end, later ones fail, and the descriptor is not used after it
// went (the sanitizers watch that).
TEST_F(CompletionPortTest, ClosingASocketWhilePlainSendsRunEndsThem) {
  SOCKET a, b;
  ASSERT_TRUE(MakePair(listener_, port_, &a, &b));
  sockets_.push_back(b);
  Associate(a, 13);
  u_long non_blocking = 1;
  ASSERT_EQ(0, ioctlsocket(a, FIONBIO, &non_blocking));
  std::atomic<int> sends{0};
  std::atomic<int> last_error{0};
  std::thread sender([&] {
    std::vector<char> bytes(16 * 1024, 'x');
    const auto give_up = std::chrono::steady_clock::now() + kDefaultWait;
    while (std::chrono::steady_clock::now() < give_up) {
      if (send(a, bytes.data(), static_cast<int>(bytes.size()), 0) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
          std::this_thread::yield();
          continue;
        }
        last_error = error;
        return;
      }
      ++sends;
    }
  });
  // The peer reads on, so that the sends keep going out.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<char> sink(64 * 1024);
    while (reading && recv(b, sink.data(), static_cast<int>(sink.size()), 0) > 0) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return sends.load() >= 20; }, kDefaultWait));
  ASSERT_EQ(0, closesocket(a));
  sender.join();
  // A send under way when the socket went meets its shut-down descriptor;
  // later ones no socket.
  const int error = last_error.load();
  EXPECT_TRUE(error == WSAENOTSOCK || error == WSAESHUTDOWN || error == WSAECONNABORTED ||
              error == WSAECONNRESET)
      << "the sends ended with " << error;
  reading = false;
  shutdown(b, SD_BOTH);
  reader.join();
}

// Operations finish whether or not a thread waits on the port: with nobody
// waiting, without a waiter again after one left, and with one blocked
// (which then takes the packet the moment it exists).
TEST_F(CompletionPortTest, OperationsCompleteWithAndWithoutAWaiter) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 7);
  char data[8];
  OVERLAPPED read;
  auto completed = [&] {
    return __atomic_load_n(&read.Internal, __ATOMIC_ACQUIRE) != ULONG_PTR{ERROR_IO_PENDING};
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(SOCKET_ERROR, PostRecv(a, data, sizeof(data), &read));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    if (round == 1) {
      // A waiter blocked without a time limit takes the packet.
      Packet got{};
      std::thread waiter([&] { got = Next(INFINITE); });
      EXPECT_TRUE(WaitUntil([&] { return PortWaiters() == 1; }, kDefaultWait));
      EXPECT_EQ(3, send(b, "abc", 3, 0));
      waiter.join();
      // The waiter that took the packet no longer counts as waiting: the
      // reactor stands in for the next round.
      EXPECT_EQ(0u, PortWaiters());
      EXPECT_EQ(&read, got.ov);
      EXPECT_EQ(7u, got.key);
      EXPECT_EQ(3u, got.bytes);
      continue;
    }
    // Nobody waits: the receive still completes and its packet waits.
    ASSERT_EQ(3, send(b, "xyz", 3, 0));
    ASSERT_TRUE(WaitUntil(completed, kDefaultWait));
    EXPECT_EQ(3u, read.InternalHigh);
    Packet p = Next(0);
    EXPECT_EQ(&read, p.ov);
    EXPECT_EQ(3u, p.bytes);
  }
}

// Overlapped sends and receives naming from one to many buffers, of uneven
// lengths (empty ones among them): a send that has to wait for the peer and
// a receive that has to wait for bytes keep their buffer lists while they
// queue, and every byte lands where its buffer says, in order.
struct BufferListCase {
  const char* name;
  size_t buffers;
};

class BufferListTest : public CompletionPortTest,
                       public ::testing::WithParamInterface<BufferListCase> {};

TEST_P(BufferListTest, QueuedScatterAndGatherKeepEveryByteInPlace) {
  const size_t count = GetParam().buffers;
  SOCKET a, b;
  Pair(&a, &b);
  SmallBuffers(a, b, 32 * 1024);
  Associate(a, 11);

  // Gather: far more than the socket takes at once, so the send queues.
  constexpr size_t kTotal = 3 << 20;
  std::vector<char> out(kTotal);
  for (size_t i = 0; i < kTotal; ++i) out[i] = static_cast<char>((i * 7) % 253);
  std::vector<WSABUF> parts;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    // Every third buffer is empty (where there are several); the rest
    // share the bytes unevenly.
    size_t len = last ? kTotal - at : (i % 3 == 1 ? 0 : (kTotal - at) / (count - i + 1));
    parts.push_back({static_cast<ULONG>(len), out.data() + at});
    at += len;
  }
  OVERLAPPED send_ov{};
  DWORD sent = 0;
  const int rc = WSASend(a, parts.data(), static_cast<DWORD>(parts.size()), &sent, 0, &send_ov,
                         nullptr);
  ASSERT_EQ(SOCKET_ERROR, rc);
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());

  // Scatter: a receive into `count` buffers waits for bytes the peer sends
  // only after it has drained the send.
  constexpr size_t kPiece = 5;
  std::vector<char> in(count * kPiece, '\0');
  std::vector<WSABUF> slots;
  for (size_t i = 0; i < count; ++i) slots.push_back({static_cast<ULONG>(kPiece), in.data() + i * kPiece});
  OVERLAPPED recv_ov{};
  DWORD flags = MSG_WAITALL;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(a, slots.data(), static_cast<DWORD>(slots.size()), nullptr, &flags,
                                  &recv_ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());

  std::vector<char> got;
  got.reserve(kTotal);
  std::thread drainer([&] {
    std::vector<char> chunk(64 * 1024);
    while (got.size() < kTotal) {
      int n = recv(b, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  std::map<OVERLAPPED*, Packet> done;
  while (done.count(&send_ov) == 0) {
    Packet p = Next(10000);
    if (p.ov == nullptr) break;
    done[p.ov] = p;
  }
  if (done.count(&send_ov) == 0) shutdown(b, SD_BOTH);  // ends a stuck drainer
  drainer.join();
  ASSERT_EQ(1u, done.count(&send_ov)) << "send never completed";
  EXPECT_TRUE(done[&send_ov].ok);
  EXPECT_EQ(kTotal, done[&send_ov].bytes);
  ASSERT_EQ(kTotal, got.size());
  EXPECT_TRUE(got == out) << "the gathered bytes came out of order or changed";

  // The peer answers in three writes; the receive fills its buffers in turn.
  std::string answer;
  for (size_t i = 0; i < in.size(); ++i) answer.push_back(static_cast<char>('a' + i % 26));
  const size_t third = answer.size() / 3;
  for (size_t from = 0; from < answer.size();) {
    const size_t n = std::min(answer.size() - from, std::max<size_t>(third, 1));
    ASSERT_EQ(static_cast<int>(n), send(b, answer.data() + from, static_cast<int>(n), 0));
    from += n;
  }
  Packet r = done.count(&recv_ov) ? done[&recv_ov] : Next(10000);
  ASSERT_EQ(&recv_ov, r.ov);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(in.size(), r.bytes);
  EXPECT_EQ(answer, std::string(in.begin(), in.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferListTest,
                         ::testing::Values(BufferListCase{"OneBuffer", 1},
                                           BufferListCase{"FourBuffers", 4},
                                           BufferListCase{"FiveBuffers", 5},
                                           BufferListCase{"FortyBuffers", 40}),
                         [](const ::testing::TestParamInfo<BufferListCase>& info) {
                           return info.param.name;
                         });

// A socket watched for events before it joins a port (a bounded connect does
// that) completes its operations through the port's waiters afterwards.
TEST_F(CompletionPortTest, SocketSelectedForEventsBeforeItsAssociation) {
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, c);
  sockets_.push_back(c);
  WSAEVENT ev = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(c, ev, FD_CONNECT));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (rc != 0) {
    ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    ASSERT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &ev, FALSE, 10000, FALSE));
  }
  ASSERT_EQ(0, WSAEventSelect(c, nullptr, 0));
  WSACloseEvent(ev);
  SOCKET s = accept(listener_, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, s);
  sockets_.push_back(s);
  Associate(c, 3);
  char data[8];
  OVERLAPPED read;
  ASSERT_EQ(SOCKET_ERROR, PostRecv(c, data, sizeof(data), &read));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_EQ(2, send(s, "hi", 2, 0));
  Packet p = Next();
  EXPECT_EQ(&read, p.ov);
  EXPECT_EQ(3u, p.key);
  EXPECT_EQ(2u, p.bytes);
  EXPECT_EQ(0, std::memcmp(data, "hi", 2));
}

TEST_F(CompletionPortTest, EventWithLowBitSetKeepsThePacketOffThePort) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 1);
  WSAEVENT ev = WSACreateEvent();
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ev) | 1);
  char data[4];
  WSABUF buf{sizeof(data), data};
  DWORD flags = 0, bytes = 0;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(a, &buf, 1, nullptr, &flags, &ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_EQ(2, send(b, "hi", 2, 0));
  ASSERT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &ev, FALSE, 10000, FALSE));
  ASSERT_TRUE(WSAGetOverlappedResult(a, &ov, &bytes, FALSE, &flags));
  EXPECT_EQ(2u, bytes);
  EXPECT_EQ(nullptr, Next(50).ov);
  WSACloseEvent(ev);
}

// The event of an overlapped operation is the object its handle named when
// the operation started: closing that handle early and getting the same
// handle value for a new event must not make the completion set the new one.
// A closed handle's value comes back once its slot has cycled through its
// generations; the fixture creates and closes events until it does.
TEST_F(CompletionPortTest, CompletionSetsTheEventTheOperationStartedWith) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 1);
  WSAEVENT first = WSACreateEvent();
  OVERLAPPED ov{};
  ov.hEvent = first;
  char data[4];
  WSABUF buf{sizeof(data), data};
  DWORD flags = 0;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(a, &buf, 1, nullptr, &flags, &ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  ASSERT_TRUE(WSACloseEvent(first));
  WSAEVENT second = WSACreateEvent();
  for (int tries = 0; second != first && tries < 1000; ++tries) {
    ASSERT_TRUE(WSACloseEvent(second));
    second = WSACreateEvent();
  }
  ASSERT_EQ(first, second) << "the fixture needs the handle value to be reused";
  ASSERT_EQ(2, send(b, "hi", 2, 0));
  Packet p = Next();
  EXPECT_EQ(&ov, p.ov);
  EXPECT_EQ(2u, p.bytes);
  EXPECT_EQ(static_cast<DWORD>(WSA_WAIT_TIMEOUT),
            WSAWaitForMultipleEvents(1, &second, FALSE, 0, FALSE));
  WSACloseEvent(second);
}

TEST_F(CompletionPortTest, CancelIoAbortsPendingOperations) {
  SOCKET a, b;
  Pair(&a, &b);
  Associate(a, 3);
  char data[3][8];
  OVERLAPPED ov[3];
  for (int i = 0; i < 3; ++i) PostRecv(a, data[i], sizeof(data[i]), &ov[i]);

  // CancelIoEx with one OVERLAPPED cancels exactly that one.
  ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(a), &ov[1]));
  Packet p = Next();
  EXPECT_EQ(&ov[1], p.ov);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, p.error);

  // CancelIo cancels only what this thread started.
  std::thread other([&] { EXPECT_TRUE(CancelIo(reinterpret_cast<HANDLE>(a))); });
  other.join();
  EXPECT_EQ(nullptr, Next(50).ov);
  ASSERT_TRUE(CancelIo(reinterpret_cast<HANDLE>(a)));
  for (int i : {0, 2}) {
    p = Next();
    EXPECT_EQ(&ov[i], p.ov);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.error);
  }
  EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(a), nullptr));
  EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
  // The connection still works after the cancellation.
  ASSERT_EQ(3, send(b, "abc", 3, 0));
  ASSERT_EQ(0, PostRecv(a, data[0], sizeof(data[0]), &ov[0]));
  p = Next();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(3u, p.bytes);
}

TEST_F(CompletionPortTest, TimeOutReturnsFalseWithNullOverlapped) {
  DWORD bytes = 1;
  ULONG_PTR key = 1;
  OVERLAPPED dummy;
  OVERLAPPED* ov = &dummy;
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp_, &bytes, &key, &ov, 30));
  EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
  EXPECT_EQ(nullptr, ov);
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp_, &bytes, &key, &ov, 0));
  EXPECT_EQ(WAIT_TIMEOUT, GetLastError());

  OVERLAPPED_ENTRY entries[4];
  ULONG removed = 9;
  EXPECT_FALSE(GetQueuedCompletionStatusEx(iocp_, entries, 4, &removed, 30, FALSE));
  EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
  EXPECT_EQ(0u, removed);
}

TEST_F(CompletionPortTest, PostedPacketsComeOutInOrderWithTheirValues) {
  OVERLAPPED ov[100];
  for (DWORD i = 0; i < 100; ++i)
    ASSERT_TRUE(PostQueuedCompletionStatus(iocp_, i, 1000 + i, i % 2 ? &ov[i] : nullptr));
  for (DWORD i = 0; i < 50; ++i) {
    Packet p = Next(0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(i, p.bytes);
    EXPECT_EQ(1000u + i, p.key);
    EXPECT_EQ(i % 2 ? &ov[i] : nullptr, p.ov);
  }
  OVERLAPPED_ENTRY entries[64];
  ULONG removed = 0;
  ASSERT_TRUE(GetQueuedCompletionStatusEx(iocp_, entries, 64, &removed, 0, FALSE));
  ASSERT_EQ(50u, removed);
  for (ULONG i = 0; i < removed; ++i) {
    EXPECT_EQ(50u + i, entries[i].dwNumberOfBytesTransferred);
    EXPECT_EQ(1050u + i, entries[i].lpCompletionKey);
  }
}

TEST_F(CompletionPortTest, ClosingThePortWakesEveryWaiterWithAbandoned) {
  std::vector<std::thread> waiters;
  std::atomic<int> abandoned{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      DWORD bytes;
      ULONG_PTR key;
      OVERLAPPED* ov;
      if (!GetQueuedCompletionStatus(iocp_, &bytes, &key, &ov, 10000) && ov == nullptr &&
          GetLastError() == ERROR_ABANDONED_WAIT_0)
        abandoned++;
    });
  }
  auto port = zyl::platform::LookupHandleAs<zyl::platform::CompletionPort>(iocp_);
  ASSERT_NE(nullptr, port);
  ASSERT_TRUE(WaitUntil([&] { return port->waiters() == 3; }, kDefaultWait));
  ASSERT_TRUE(CloseHandle(iocp_));
  iocp_ = nullptr;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, abandoned.load());
}

TEST_F(CompletionPortTest, AssociationRules) {
  SOCKET a, b;
  Pair(&a, &b);
  // Creating a port from a socket associates it with the new port.
  HANDLE own = CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), nullptr, 5, 1);
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(nullptr, CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), iocp_, 6, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(nullptr, CreateIoCompletionPort(INVALID_HANDLE_VALUE, iocp_, 0, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(own, CreateIoCompletionPort(reinterpret_cast<HANDLE>(b), own, 0, 0));
  // Packets of `a` go to its own port with its key.
  ASSERT_EQ(1, send(b, "x", 1, 0));
  char c;
  OVERLAPPED ov;
  ASSERT_EQ(0, PostRecv(a, &c, 1, &ov));
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* got;
  ASSERT_TRUE(GetQueuedCompletionStatus(own, &bytes, &key, &got, 10000));
  EXPECT_EQ(5u, key);
  EXPECT_EQ(&ov, got);
  EXPECT_TRUE(CloseHandle(own));
  // Not a port.
  EXPECT_FALSE(PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(a), 0, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// How a test collects the completions of its socket.
enum class Collect {
  kWaiterOnPort,     // a thread blocked on the port gathers the readiness
  kNobodyWaits,      // the port has no waiter: the reactor gathers it
  kEventWithoutPort  // no port: OVERLAPPED events only
};

struct BothWaysCase {
  const char* name;
  Collect collect;
  bool data_first;  // the receive is satisfied before the send can go on
};

void PrintTo(const BothWaysCase& c, std::ostream* os) { *os << c.name; }

class QueuedBothWaysTest : public CompletionPortTest,
                           public ::testing::WithParamInterface<BothWaysCase> {
 protected:
  void TearDown() override {
    if (collector_.joinable()) collector_.join();
    // Closing the sockets ends what is still pending, into these members.
    CompletionPortTest::TearDown();
    for (OVERLAPPED* ov : {&send_ov_, &recv_ov_})
      if (ov->hEvent) WSACloseEvent(ov->hEvent);
  }
  // Starts collecting `count` packets on a thread that waits on the port.
  void CollectOnPort(size_t count) {
    collector_ = std::thread([this, count] {
      for (size_t i = 0; i < count; ++i) {
        Packet p = Next(kDefaultWait.count());
        if (p.ov == nullptr) return;  // time-out: the waits below fail
        std::lock_guard guard(lock_);
        packets_.push_back(p);
      }
    });
  }
  // Waits for the completion of `ov`; false on time-out. *bytes: its count.
  bool Completion(SOCKET s, OVERLAPPED* ov, DWORD* bytes) {
    switch (GetParam().collect) {
      case Collect::kWaiterOnPort:
        return WaitUntil(
            [&] {
              std::lock_guard guard(lock_);
              for (const Packet& p : packets_) {
                if (p.ov != ov) continue;
                *bytes = p.ok ? p.bytes : ~DWORD{0};
                return true;
              }
              return false;
            },
            kDefaultWait);
      case Collect::kNobodyWaits: {
        if (!WaitUntil([&] { return Done(ov); }, kDefaultWait)) return false;
        Packet p = Next(0);
        if (p.ov != ov || !p.ok) return false;
        *bytes = p.bytes;
        return true;
      }
      case Collect::kEventWithoutPort: {
        if (WSAWaitForMultipleEvents(1, &ov->hEvent, TRUE, kDefaultWait.count(), FALSE) !=
            WSA_WAIT_EVENT_0)
          return false;
        DWORD flags = 0;
        return WSAGetOverlappedResult(s, ov, bytes, FALSE, &flags) == TRUE;
      }
    }
    return false;
  }
  static bool Done(const OVERLAPPED* ov) {
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != ULONG_PTR{ERROR_IO_PENDING};
  }

  std::thread collector_;
  std::mutex lock_;
  std::vector<Packet> packets_;
  OVERLAPPED send_ov_{};
  OVERLAPPED recv_ov_{};
  std::vector<char> out_;
  char in_[16] = {};
};

// A send that waits for space and a receive that waits for bytes on the same
// socket: a report for one direction must not leave the other unheard.
TEST_P(QueuedBothWaysTest, QueuedSendAndQueuedReceiveBothComplete) {
  const BothWaysCase& c = GetParam();
  SOCKET a, b;
  Pair(&a, &b);
  SmallBuffers(a, b, 32 * 1024);
  if (c.collect != Collect::kEventWithoutPort) Associate(a, 4);

  OVERLAPPED& send_ov = send_ov_;
  OVERLAPPED& recv_ov = recv_ov_;
  if (c.collect == Collect::kEventWithoutPort) {
    send_ov.hEvent = WSACreateEvent();
    recv_ov.hEvent = WSACreateEvent();
  }
  constexpr size_t kSize = 4 << 20;
  out_.resize(kSize);
  for (size_t i = 0; i < kSize; ++i) out_[i] = static_cast<char>(i % 251);
  WSABUF send_buf{static_cast<ULONG>(kSize), out_.data()};
  ASSERT_EQ(SOCKET_ERROR, WSASend(a, &send_buf, 1, nullptr, 0, &send_ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  char* in = in_;
  WSABUF recv_buf{sizeof(in_), in_};
  DWORD flags = 0;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(a, &recv_buf, 1, nullptr, &flags, &recv_ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  if (c.collect == Collect::kWaiterOnPort) {
    CollectOnPort(2);
    ASSERT_TRUE(WaitUntil([&] { return PortWaiters() == 1; }, kDefaultWait));
  }

  // The peer drains everything the send carries and checks it.
  std::atomic<bool> drained_ok{false};
  auto drain = [&] {
    std::vector<char> got(64 * 1024);
    size_t at = 0;
    bool ok = true;
    while (at < kSize) {
      int n = recv(b, got.data(), static_cast<int>(got.size()), 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) ok = ok && got[i] == static_cast<char>((at + i) % 251);
      at += static_cast<size_t>(n);
    }
    drained_ok = ok && at == kSize;
  };
  DWORD bytes = 0;
  if (c.data_first) {
    ASSERT_EQ(4, send(b, "ping", 4, 0));
    ASSERT_TRUE(Completion(a, &recv_ov, &bytes)) << "receive never completed";
    EXPECT_EQ(4u, bytes);
    EXPECT_EQ(0, std::memcmp(in, "ping", 4));
    EXPECT_FALSE(Done(&send_ov)) << "the peer has not read yet";
    if (c.collect == Collect::kWaiterOnPort) {
      ASSERT_TRUE(WaitUntil([&] { return PortWaiters() == 1; }, kDefaultWait));
    }
    std::thread drainer(drain);
    const bool sent = Completion(a, &send_ov, &bytes);
    if (!sent) shutdown(b, SD_BOTH);  // ends a stuck drainer
    drainer.join();
    ASSERT_TRUE(sent) << "send never completed";
    EXPECT_EQ(kSize, bytes);
  } else {
    std::thread drainer(drain);
    const bool sent = Completion(a, &send_ov, &bytes);
    if (!sent) shutdown(b, SD_BOTH);
    drainer.join();
    ASSERT_TRUE(sent) << "send never completed";
    EXPECT_EQ(kSize, bytes);
    EXPECT_FALSE(Done(&recv_ov)) << "the peer has sent nothing yet";
    ASSERT_EQ(4, send(b, "pong", 4, 0));
    ASSERT_TRUE(Completion(a, &recv_ov, &bytes)) << "receive never completed";
    EXPECT_EQ(4u, bytes);
    EXPECT_EQ(0, std::memcmp(in, "pong", 4));
  }
  EXPECT_TRUE(drained_ok.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueuedBothWaysTest,
    ::testing::Values(BothWaysCase{"WaiterOnPortDataFirst", Collect::kWaiterOnPort, true},
                      BothWaysCase{"WaiterOnPortSpaceFirst", Collect::kWaiterOnPort, false},
                      BothWaysCase{"NobodyWaitsDataFirst", Collect::kNobodyWaits, true},
                      BothWaysCase{"NobodyWaitsSpaceFirst", Collect::kNobodyWaits, false},
                      BothWaysCase{"EventWithoutPortDataFirst", Collect::kEventWithoutPort, true},
                      BothWaysCase{"EventWithoutPortSpaceFirst", Collect::kEventWithoutPort, false}),
    [](const ::testing::TestParamInfo<BothWaysCase>& info) { return info.param.name; });

// A receive that has to wait and a send that has to wait, issued on one
// socket by two threads at the same moment: each re-arms the socket's
// registration for its own direction after letting go of the socket, so the
// two changes reach the kernel in either order. The one made last must not
// take away the direction the other one needs: both complete every round.
TEST_F(CompletionPortTest, AReceiveAndASendThatWaitAtOnceBothComplete) {
  constexpr int kRounds = 200;
  constexpr size_t kSend = 256 * 1024;
  SOCKET a, b;
  Pair(&a, &b);
  SmallBuffers(a, b, 16 * 1024);
  Associate(a, 5);
  std::vector<char> out(kSend);
  for (size_t i = 0; i < kSend; ++i) out[i] = static_cast<char>(i % 253);
  std::vector<char> got(64 * 1024);
  OVERLAPPED send_ov{}, recv_ov{};
  char in[8] = {};
  // Whatever ends the test, the socket goes first, so that operations still
  // pending are aborted while their OVERLAPPEDs live.
  struct CloseFirst {
    std::vector<SOCKET>& sockets;
    SOCKET s;
    ~CloseFirst() {
      closesocket(s);
      std::erase(sockets, s);
    }
  } close_first{sockets_, a};
  for (int round = 0; round < kRounds; ++round) {
    send_ov = OVERLAPPED{};
    recv_ov = OVERLAPPED{};
    std::memset(in, 0, sizeof(in));
    std::atomic<int> ready{0};
    int send_rc = 0, recv_rc = 0, send_error = 0, recv_error = 0;
    auto at_once = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread sender([&] {
      WSABUF buf{static_cast<ULONG>(kSend), out.data()};
      at_once();
      send_rc = WSASend(a, &buf, 1, nullptr, 0, &send_ov, nullptr);
      send_error = WSAGetLastError();
    });
    {
      WSABUF buf{sizeof(in), in};
      DWORD flags = 0;
      at_once();
      recv_rc = WSARecv(a, &buf, 1, nullptr, &flags, &recv_ov, nullptr);
      recv_error = WSAGetLastError();
    }
    sender.join();
    ASSERT_EQ(SOCKET_ERROR, send_rc) << "round " << round << ": the send did not wait";
    ASSERT_EQ(WSA_IO_PENDING, send_error);
    ASSERT_EQ(SOCKET_ERROR, recv_rc) << "round " << round << ": the receive did not wait";
    ASSERT_EQ(WSA_IO_PENDING, recv_error);
    // The peer reads the whole send, then answers the receive.
    size_t drained = 0;
    bool intact = true;
    while (drained < kSend) {
      const int n = recv(b, got.data(), static_cast<int>(got.size()), 0);
      ASSERT_GT(n, 0) << "round " << round;
      for (int i = 0; i < n; ++i) intact = intact && got[i] == static_cast<char>((drained + i) % 253);
      drained += static_cast<size_t>(n);
    }
    ASSERT_TRUE(intact) << "round " << round;
    ASSERT_EQ(4, send(b, "pong", 4, 0));
    bool sent = false, received = false;
    for (int i = 0; i < 2; ++i) {
      const Packet p = Next(10000);
      ASSERT_TRUE(p.ok) << "round " << round << ": a completion never came (error " << p.error
                        << ", send " << (sent ? "done" : "waiting") << ", receive "
                        << (received ? "done" : "waiting") << ")";
      if (p.ov == &send_ov) {
        EXPECT_EQ(kSend, p.bytes);
        sent = true;
      } else if (p.ov == &recv_ov) {
        EXPECT_EQ(4u, p.bytes);
        EXPECT_EQ(0, std::memcmp(in, "pong", 4));
        received = true;
      }
    }
    ASSERT_TRUE(sent && received) << "round " << round;
  }
}

// Ping-pong on one socket served by two worker threads: every message costs a
// receive that waits, and the peer answers in two parts, so reports often
// come while the other worker still reads the first part. No round trip may
// stall.
TEST_F(CompletionPortTest, RoundTripsWithTwoWorkersNeverStall) {
  constexpr int kRounds = 2000;
  constexpr size_t kMessage = 64;
  SOCKET a, b;
  Pair(&a, &b);
  int on = 1;
  ASSERT_EQ(0, setsockopt(b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on)));
  ASSERT_EQ(0, setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on)));
  Associate(a, 9);

  // The peer echoes each message in two halves.
  std::thread echo([&] {
    char message[kMessage];
    for (;;) {
      size_t got = 0;
      while (got < kMessage) {
        int n = recv(b, message + got, static_cast<int>(kMessage - got), 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (send(b, message, kMessage / 2, 0) != kMessage / 2) return;
      if (send(b, message + kMessage / 2, kMessage / 2, 0) != kMessage / 2) return;
    }
  });

  // Only the worker that completed the receive touches these until it posts
  // the next one.
  char out[kMessage];
  char in[kMessage];
  size_t have = 0;
  OVERLAPPED recv_ov{}, send_ov{};
  std::atomic<int> rounds{0};
  std::atomic<bool> failed{false};
  auto fill = [&](int round) {
    for (size_t i = 0; i < kMessage; ++i) out[i] = static_cast<char>(round * 7 + i);
  };
  auto post_recv = [&] {
    int rc = PostRecv(a, in + have, static_cast<ULONG>(kMessage - have), &recv_ov);
    if (rc != 0 && WSAGetLastError() != WSA_IO_PENDING) failed = true;
  };
  auto post_send = [&] {
    std::memset(&send_ov, 0, sizeof(send_ov));
    WSABUF buf{kMessage, out};
    if (WSASend(a, &buf, 1, nullptr, 0, &send_ov, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING)
      failed = true;
  };
  auto worker = [&] {
    while (!failed.load() && rounds.load() < kRounds) {
      Packet p = Next(200);
      if (p.ov == nullptr) continue;  // the bound of the whole run is below
      if (p.ov == &send_ov) {
        if (!p.ok || p.bytes != kMessage) failed = true;
        continue;
      }
      if (p.ov != &recv_ov || !p.ok || p.bytes == 0) {
        failed = true;
        continue;
      }
      have += p.bytes;
      if (have < kMessage) {
        post_recv();
        continue;
      }
      if (std::memcmp(in, out, kMessage) != 0) failed = true;
      have = 0;
      const int done = ++rounds;
      if (done == kRounds) break;
      fill(done);
      post_recv();
      post_send();
    }
  };
  fill(0);
  post_recv();
  post_send();
  std::thread w1(worker), w2(worker);
  const bool finished = WaitUntil(
      [&] { return rounds.load() == kRounds || failed.load(); }, std::chrono::seconds(60));
  if (!finished) failed = true;  // ends the workers
  w1.join();
  w2.join();
  // A stalled receive ends here, while its OVERLAPPED still lives.
  closesocket(a);
  std::erase(sockets_, a);
  shutdown(b, SD_BOTH);
  echo.join();
  EXPECT_TRUE(finished) << "stalled after " << rounds.load() << " round trips";
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(kRounds, rounds.load());
}

}  // namespace
}  // namespace zyl::test
