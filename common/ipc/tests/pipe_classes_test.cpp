// The pipe classes between real processes: a duplex server with many
// instances and several client processes, an outbound broadcast, broken
// pipes, stop within its bounds and messages that do not fit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/pipe_client.h"
#include "common/ipc/pipe_server.h"
#include "platform/base/errors.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "platform/pipe/named_pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::CPipe;
using zyl::CPipeClient;
using zyl::CPipeServer;
using zyl::test::ChildProcess;
using zyl::test::InstanceTest;

constexpr auto kWait = std::chrono::milliseconds(15000);

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Answers each request with "re:" + request.
class EchoServer : public CPipeServer {
 public:
  HRESULT onReceiveData(HANDLE pipe, const void* data, DWORD size) override {
    std::string reply = "re:" + std::string(static_cast<const char*>(data), size);
    return sendToClient(pipe, reply.data(), static_cast<DWORD>(reply.size()));
  }
};

// Collects what the read thread hands over.
class Collector : public CPipeClient {
 public:
  // The read thread ends before the members it fills go.
  ~Collector() override { disconnect(); }
  void onReceiveData(const void* data, DWORD size) override {
    std::lock_guard guard(lock_);
    messages_.emplace_back(static_cast<const char*>(data), size);
    changed_.notify_all();
  }
  void onPipeError(HRESULT hr) override {
    std::lock_guard guard(lock_);
    errors_.push_back(hr);
    changed_.notify_all();
  }
  bool WaitFor(size_t messages, size_t errors) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(
        guard, kWait, [&] { return messages_.size() >= messages && errors_.size() >= errors; });
  }
  std::vector<std::string> messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }
  std::vector<HRESULT> errors() {
    std::lock_guard guard(lock_);
    return errors_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<HRESULT> errors_;
};

// Connects as callers of the pipe classes do: retrying while the server's
// next instance is not there yet.
HRESULT ConnectWhenFree(CPipeClient& client, const char16_t* name, DWORD mode, DWORD size) {
  HRESULT hr = E_FAIL;
  zyl::test::WaitUntil(
      [&] {
        hr = client.connect(name, mode, size);
        return hr != HRESULT_FROM_WIN32(ERROR_PIPE_BUSY) &&
               hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      },
      kWait);
  return hr;
}

ZYL_CHILD(ipc_echo_server) {
  EchoServer server;
  if (server.start(Wide(args.at(0)).c_str(), CPipeServer::kDuplex, 200, 16384) != S_OK) return 2;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(std::chrono::milliseconds(60000));
  server.stop();
  return 0;
}

// Sends `count` requests through callNamedPipe and checks every reply.
ZYL_CHILD(ipc_requester) {
  const std::u16string name = Wide(args.at(0));
  const int count = std::stoi(args.at(1));
  zyl::test::ChildSay("ready");
  if (!zyl::test::ChildHear(std::chrono::milliseconds(15000))) return 3;
  for (int i = 0; i < count; ++i) {
    std::string request = "p" + std::to_string(getpid()) + "-" + std::to_string(i);
    char reply[256];
    LONG n = CPipe::callNamedPipe(name.c_str(), request.data(), static_cast<DWORD>(request.size()),
                                  reply, sizeof reply, 5000);
    if (n < 0 || std::string(reply, n) != "re:" + request) {
      zyl::test::ChildSay("failed " + std::to_string(n));
      return 4;
    }
  }
  zyl::test::ChildSay("done");
  return 0;
}

TEST_F(InstanceTest, DuplexServerAnswersSeveralClientProcessesAtOnce) {
  ChildProcess server = ChildProcess::Start("ipc_echo_server", {"Echo"});
  ASSERT_TRUE(server.WaitForLine("ready", kWait));
  std::vector<ChildProcess> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ChildProcess::Start("ipc_requester", {"Echo", "40"}));
    ASSERT_TRUE(clients.back().WaitForLine("ready", kWait));
  }
  // A kept connection of this process is served at the same time.
  Collector kept;
  ASSERT_EQ(kept.connect(u"Echo", CPipeClient::kReadWrite, 16384), S_OK);
  for (auto& c : clients) c.WriteLine("go");
  for (int i = 0; i < 10; ++i) {
    std::string m = "kept" + std::to_string(i);
    ASSERT_EQ(kept.send(m.data(), static_cast<DWORD>(m.size())), S_OK);
  }
  ASSERT_TRUE(kept.WaitFor(10, 0));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kept.messages()[i], "re:kept" + std::to_string(i));
  for (auto& c : clients) {
    auto line = c.ReadLine(kWait);
    EXPECT_EQ(line.value_or("none"), "done");
    EXPECT_EQ(c.Wait(kWait), 0);
  }
  // The server stops: the kept connection learns it once, with E_FAIL.
  server.CloseInput();
  EXPECT_EQ(server.Wait(kWait), 0);
  ASSERT_TRUE(kept.WaitFor(10, 1));
  EXPECT_EQ(kept.errors(), std::vector<HRESULT>{E_FAIL});
  // The read that was pending when the pipe broke is handed over empty first.
  ASSERT_EQ(kept.messages().size(), 11u);
  EXPECT_EQ(kept.messages().back(), "");
  EXPECT_EQ(kept.disconnect(), S_OK);
}

ZYL_CHILD(ipc_listener) {
  Collector reader;
  HRESULT hr = reader.connect(Wide(args.at(0)).c_str(), CPipeClient::kRead, 16384);
  if (hr != S_OK) return 2;
  zyl::test::ChildSay("connected");
  const size_t expected = std::stoul(args.at(1));
  if (!reader.WaitFor(expected, 0)) return 3;
  std::string all;
  for (auto& m : reader.messages()) all += m + ",";
  zyl::test::ChildSay(all);
  zyl::test::ChildHear(std::chrono::milliseconds(30000));
  return 0;
}

TEST_F(InstanceTest, OutboundServerBroadcastsAndDropsClientsThatWentAway) {
  CPipeServer server;
  ASSERT_EQ(server.start(u"Changes", CPipeServer::kOutbound, 200, 16384), S_OK);
  std::vector<ChildProcess> listeners;
  for (int i = 0; i < 3; ++i) {
    listeners.push_back(ChildProcess::Start("ipc_listener", {"Changes", "3"}));
    ASSERT_TRUE(listeners.back().WaitForLine("connected", kWait));
  }
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return server.clientCount() == 3; }, kWait));
  for (const char* m : {"one", "two", "three"})
    EXPECT_EQ(server.sendToAll(m, static_cast<DWORD>(strlen(m))), S_OK);
  for (auto& l : listeners) EXPECT_TRUE(l.WaitForLine("one,two,three,", kWait));

  // A listener that died is found broken by the next broadcast and removed.
  listeners[1].Kill();
  listeners[1].Wait(kWait);
  EXPECT_EQ(server.sendToAll("four", 4), S_OK);
  EXPECT_EQ(server.clientCount(), 2u);
  EXPECT_EQ(server.sendToClient(reinterpret_cast<HANDLE>(0x7777), "x", 1),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  for (auto& l : listeners) l.CloseInput();
  EXPECT_EQ(server.stop(), S_OK);
  EXPECT_FALSE(server.isStarted());
}

// A client has every message sent after its open returned, also when the
// server's accept thread has not taken the new connection yet.
TEST_F(InstanceTest, AnOutboundClientGetsWhatIsSentRightAfterItsOpen) {
  CPipeServer server;
  ASSERT_EQ(server.start(u"Fresh", CPipeServer::kOutbound, 200, 16384), S_OK);
  WCHAR path[260];
  ASSERT_TRUE(CPipe::formatPipePath(u"Fresh", path));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int missed = 0;
  std::string first_missed;
  for (int i = 0; i < 100; ++i) {
    // The instance of the client before may still be the only one: busy.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    zyl::test::WaitUntil(
        [&] {
          pipe = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                             nullptr);
          if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(path, 1000);
          return pipe != INVALID_HANDLE_VALUE;
        },
        kWait);
    if (pipe == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "no instance for client " << i;
      break;
    }
    const std::string message = "n" + std::to_string(i);
    EXPECT_EQ(server.sendToAll(message.data(), static_cast<DWORD>(message.size())), S_OK);
    char buffer[64];
    OVERLAPPED block{};
    block.hEvent = event;
    ResetEvent(event);
    DWORD got = 0;
    BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &got, &block);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) {
        ok = GetOverlappedResult(pipe, &block, &got, FALSE);
      } else {
        CancelIoEx(pipe, &block);
        GetOverlappedResult(pipe, &block, &got, TRUE);
        ok = FALSE;
      }
    }
    if (!ok || std::string(buffer, got) != message) {
      if (missed++ == 0) first_missed = message;
    }
    CloseHandle(pipe);
  }
  CloseHandle(event);
  EXPECT_EQ(server.stop(), S_OK);
  EXPECT_EQ(missed, 0) << "first: " << first_missed;
}

TEST_F(InstanceTest, OverlongMessagesEndOnlyTheirConnection) {
  EchoServer server;
  ASSERT_EQ(server.start(u"Small", CPipeServer::kDuplex, 10, 64), S_OK);
  // A request that does not fit the server's block ends that connection...
  std::string big(64, 'x');
  char reply[256];
  LONG n = CPipe::callNamedPipe(u"Small", big.data(), 64, reply, sizeof reply, 2000);
  EXPECT_LT(n, 0);
  // ... and the server keeps serving (its next instance may take a moment).
  ASSERT_TRUE(zyl::test::WaitUntil([] { return WaitNamedPipeW(u"\\\\.\\pipe\\Small", 0) != FALSE; },
                                   kWait));
  n = CPipe::callNamedPipe(u"Small", "ok", 2, reply, sizeof reply, 2000);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(reply, 5), "re:ok");

  // A reply longer than the client's read buffer ends its reading with
  // 0x800700EA.
  Collector tiny;
  ASSERT_EQ(ConnectWhenFree(tiny, u"Small", CPipeClient::kReadWrite, 4), S_OK);
  ASSERT_EQ(tiny.send("hello", 5), S_OK);
  ASSERT_TRUE(tiny.WaitFor(0, 1));
  EXPECT_EQ(tiny.errors(), std::vector<HRESULT>{HRESULT_FROM_WIN32(ERROR_MORE_DATA)});
  EXPECT_TRUE(tiny.messages().empty());
  tiny.disconnect();
  server.stop();
}

TEST_F(InstanceTest, PipeClassesAnswerTheEdgeCasesWithTheirCodes) {
  char reply[8];
  EXPECT_EQ(CPipe::callNamedPipe(u"Nobody", "x", 1, reply, sizeof reply, 200),
            static_cast<LONG>(0x800700E9));
  Collector client;
  EXPECT_EQ(client.connect(nullptr, CPipeClient::kRead, 0), E_INVALIDARG);
  EXPECT_EQ(client.connect(u"Nobody", CPipeClient::kRead, 0),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(client.disconnect(), S_FALSE);
  EXPECT_EQ(client.send("x", 1), E_INVALIDARG);
  std::u16string tooLong(251, u'n');
  EXPECT_EQ(client.connect(tooLong.c_str(), CPipeClient::kRead, 0), E_INVALIDARG);

  EchoServer server;
  EXPECT_EQ(server.start(nullptr), E_INVALIDARG);
  ASSERT_EQ(server.start(u"Edges"), S_OK);
  EXPECT_EQ(server.start(u"Edges"), S_FALSE);
  EXPECT_EQ(server.sendToAll("x", 1), S_OK);
  EXPECT_EQ(server.onSend(), E_ABORT);

  // Mode 2 writes only: no read thread, so no reply is ever handed over.
  Collector writer;
  ASSERT_EQ(writer.connect(u"Edges", CPipeClient::kWrite, 0), S_OK);
  EXPECT_EQ(writer.connect(u"Edges", CPipeClient::kWrite, 0), S_FALSE);
  EXPECT_TRUE(writer.isConnected());
  EXPECT_EQ(writer.send("w", 1), S_OK);
  EXPECT_EQ(writer.transact("t", 1, reply, sizeof reply, 2000), 4);
  EXPECT_EQ(std::string(reply, 4), "re:t");
  EXPECT_TRUE(writer.messages().empty());
  EXPECT_EQ(writer.disconnect(), S_OK);
  EXPECT_FALSE(writer.isConnected());

  // Stopped and started again, the server accepts clients again.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), S_OK);
  // Two threads at most (one connection's, one waiting): one group, bounded
  // by 1000 + 100 x 2 ms, with room for a loaded machine's scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  EXPECT_EQ(CPipe::callNamedPipe(u"Edges", "x", 1, reply, sizeof reply, 200),
            static_cast<LONG>(0x800700E9));
  ASSERT_EQ(server.start(u"Edges"), S_OK);
  EXPECT_EQ(CPipe::callNamedPipe(u"Edges", "y", 1, reply, sizeof reply, 2000), 4);
  server.stop();
}

// Answers "free" when, while it serves a request, another instance waits
// for the next client; "none" otherwise.
class NextInstanceServer : public CPipeServer {
 public:
  HRESULT onReceiveData(HANDLE pipe, const void*, DWORD) override {
    WCHAR path[260];
    CPipe::formatPipePath(u"NextInstance", path);
    const char* reply = WaitNamedPipeW(path, NMPWAIT_NOWAIT) ? "free" : "none";
    return sendToClient(pipe, reply, 4);
  }
};

TEST_F(InstanceTest, TheNextClientAlwaysFindsAnInstanceWaiting) {
  NextInstanceServer server;
  ASSERT_EQ(server.start(u"NextInstance"), S_OK);
  // Exchanges one after the other, none retried: each finds an instance,
  // and while one is served the next instance is there already.
  int none = 0, failed = 0;
  LONG first_failure = 0;
  for (int i = 0; i < 200; ++i) {
    char reply[8];
    const LONG n = CPipe::callNamedPipe(u"NextInstance", "x", 1, reply, sizeof reply, 5000);
    if (n != 4) {
      if (failed++ == 0) first_failure = n;
    } else if (std::string(reply, 4) != "free") {
      ++none;
    }
  }
  server.stop();
  EXPECT_EQ(failed, 0) << std::hex << first_failure;
  EXPECT_EQ(none, 0);
}

// Announces every request to all its clients, the requester included,
// before it replies with "re:" + request.
class AnnouncingServer : public CPipeServer {
 public:
  HRESULT onReceiveData(HANDLE pipe, const void* data, DWORD size) override {
    const std::string request(static_cast<const char*>(data), size);
    for (int i = 0; i < 3; ++i) sendToAll(("ann:" + request).data(), size + 4);
    return sendToClient(pipe, ("re:" + request).data(), size + 3);
  }
};

bool IsEchoReply(const void*, DWORD, const void* message, DWORD length) {
  return length >= 3 && std::string(static_cast<const char*>(message), 3) == "re:";
}
bool NoReply(const void*, DWORD, const void*, DWORD) { return false; }

TEST_F(InstanceTest, AnExchangeReadsPastAnnouncementsToItsReply) {
  AnnouncingServer server;
  ASSERT_EQ(server.start(u"Announcing"), S_OK);
  char reply[64];
  // Unfiltered, the first announcement is taken for the reply.
  ASSERT_EQ(CPipe::callNamedPipe(u"Announcing", "a", 1, reply, sizeof reply, 2000), 5);
  EXPECT_EQ(std::string(reply, 5), "ann:a");
  for (const char* request : {"b", "cd", "efg"}) {
    LONG n = 0;
    // Retried while the server's next instance is not there yet.
    zyl::test::WaitUntil(
        [&] {
          n = CPipe::callNamedPipe(u"Announcing", request, static_cast<DWORD>(std::strlen(request)),
                                   reply, sizeof reply, 2000, IsEchoReply);
          return n != static_cast<LONG>(0x800700E9);
        },
        kWait);
    ASSERT_GT(n, 0) << request;
    EXPECT_EQ(std::string(reply, n), std::string("re:") + request);
  }
  // No reply among the messages: the exchange ends at its time-out.
  LONG n = 0;
  auto before = std::chrono::steady_clock::now();
  zyl::test::WaitUntil(
      [&] {
        before = std::chrono::steady_clock::now();
        n = CPipe::callNamedPipe(u"Announcing", "h", 1, reply, sizeof reply, 300, NoReply);
        return n != static_cast<LONG>(0x800700E9);
      },
      kWait);
  EXPECT_EQ(n, static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3000));
  server.stop();
  EXPECT_EQ(CPipe::callNamedPipe(u"Announcing", "i", 1, reply, sizeof reply, 200, IsEchoReply),
            static_cast<LONG>(0x800700E9));
}

// Opens the pipe and reads nothing until told to; then reports the messages'
// tags that had reached it, in order, and how its end was left ("broken":
// the server cut it off; "open": it is still connected).
ZYL_CHILD(ipc_idle_client) {
  const std::u16string path = u"\\\\.\\pipe\\" + Wide(args.at(0));
  HANDLE pipe = INVALID_HANDLE_VALUE;
  zyl::test::WaitUntil(
      [&] {
        pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        return pipe != INVALID_HANDLE_VALUE;
      },
      kWait);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return 2;
  zyl::test::ChildSay("connected");
  if (!zyl::test::ChildHear(std::chrono::milliseconds(30000))) return 3;
  std::string report;
  std::vector<char> message;
  for (;;) {
    DWORD left = 0;
    bool peeked = true;
    const bool ready = zyl::test::WaitUntil(
        [&] {
          peeked = PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left) != FALSE;
          return !peeked || left != 0;
        },
        std::chrono::milliseconds(3000));
    if (!ready) {
      report += "open";
      break;
    }
    if (!peeked) {
      report += GetLastError() == ERROR_BROKEN_PIPE ? "broken" : "error";
      break;
    }
    message.resize(left);
    DWORD read = 0;
    if (!ReadFile(pipe, message.data(), left, &read, nullptr)) return 4;
    report += std::string(message.data(), strnlen(message.data(), read)) + ",";
  }
  CloseHandle(pipe);
  zyl::test::ChildSay(report);
  return 0;
}

// A reader that notes, for each message, whether the broadcast of it was
// still running when the message arrived.
class BroadcastReader : public Collector {
 public:
  explicit BroadcastReader(const std::atomic<int>& sending) : sending_(sending) {}
  void onReceiveData(const void* data, DWORD size) override {
    const int index = std::atoi(static_cast<const char*>(data) + 1);
    {
      std::lock_guard guard(lock_);
      if (sending_.load() == index) during_.push_back(index);
    }
    Collector::onReceiveData(data,
                             static_cast<DWORD>(strnlen(static_cast<const char*>(data), size)));
  }
  std::vector<int> during() {
    std::lock_guard guard(lock_);
    return during_;
  }

 private:
  const std::atomic<int>& sending_;
  std::mutex lock_;
  std::vector<int> during_;
};

TEST_F(InstanceTest, AClientThatReadsNothingIsCutOffWithoutHoldingUpTheOthers) {
  constexpr DWORD kSize = 64 * 1024;
  CPipeServer server;
  ASSERT_EQ(server.start(u"Notices", CPipeServer::kDuplex, 200, 16384), S_OK);
  ChildProcess idle = ChildProcess::Start("ipc_idle_client", {"Notices"});
  ASSERT_TRUE(idle.WaitForLine("connected", kWait));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return server.clientCount() == 1; }, kWait));
  std::atomic<int> sending{-1};
  BroadcastReader reader(sending);
  ASSERT_EQ(ConnectWhenFree(reader, u"Notices", CPipeClient::kReadWrite, 2 * kSize), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return server.clientCount() == 2; }, kWait));

  // Far more than the idle end's socket holds: its send buffer is at most
  // 4 MiB.
  constexpr int kMessages = 100;
  std::vector<std::chrono::steady_clock::duration> took(kMessages);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string message = "n" + std::to_string(i);
      message.resize(kSize, '\0');
      sending.store(i);
      const auto before = std::chrono::steady_clock::now();
      server.sendToAll(message.data(), static_cast<DWORD>(message.size()));
      took[i] = std::chrono::steady_clock::now() - before;
      sending.store(-1);
    }
  });
  const bool all = reader.WaitFor(kMessages, 0);
  sender.join();
  ASSERT_TRUE(all);
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("n" + std::to_string(i));
  EXPECT_EQ(reader.messages(), expected);

  // One broadcast waited the time-out for the idle client; the reader had
  // that message while it waited, and no later broadcast waited again.
  const auto timeout = std::chrono::milliseconds(CPipeServer::kDefaultTimeoutMs - 100);
  std::vector<int> waited;
  for (int i = 0; i < kMessages; ++i)
    if (took[i] >= timeout) waited.push_back(i);
  ASSERT_EQ(waited.size(), 1u);
  const std::vector<int> during = reader.during();
  EXPECT_NE(std::find(during.begin(), during.end(), waited[0]), during.end());

  // The idle client was cut off: what reached it is the messages before the
  // one it did not take, in order, then the end of the connection.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return server.clientCount() == 1; }, kWait));
  idle.WriteLine("read");
  std::string report;
  for (int i = 0; i < waited[0]; ++i) report += "n" + std::to_string(i) + ",";
  EXPECT_EQ(idle.ReadLine(kWait).value_or("none"), report + "broken");
  EXPECT_EQ(idle.Wait(kWait), 0);

  // The reader is served on as before, replies included.
  std::string last = "n" + std::to_string(kMessages);
  EXPECT_EQ(server.sendToAll(last.c_str(), static_cast<DWORD>(last.size() + 1)), S_OK);
  ASSERT_TRUE(reader.WaitFor(kMessages + 1, 0));
  EXPECT_EQ(reader.messages().back(), last);
  EXPECT_EQ(reader.disconnect(), S_OK);
  EXPECT_EQ(server.stop(), S_OK);
}

}  // namespace
