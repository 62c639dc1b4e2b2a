// Blocking writes, which the socket mostly takes within the call: a write that
// finds no room waits for the reader and keeps the order of the messages; a
// reader process that dies under a waiting write ends it at once. A
// connection that so far carried only calls finished within the call still
// completes the overlapped operations that have to wait. Short and long
// records in turn through every kind of read.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "platform/pipe/named_pipe.h"
#include "platform/thread/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using std::chrono::milliseconds;
using zyl::test::ChildProcess;
using zyl::test::InstanceTest;

constexpr milliseconds kBound{10000};
constexpr DWORD kBoundMs = 10000;
constexpr milliseconds kPrompt{1000};
// Large enough that a few dozen fill a connection (which holds a few MiB).
constexpr DWORD kSize = 256 * 1024;
constexpr uint32_t kMost = 200;

std::u16string PipePath(const std::string& bare) {
  std::u16string path = u"\\\\.\\pipe\\";
  for (char c : bare) path += static_cast<char16_t>(c);
  return path;
}

HANDLE MakeServer(const std::string& bare) {
  return CreateNamedPipeW(PipePath(bare).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 4, 16384, 16384,
                          2000, nullptr);
}

HANDLE OpenClient(const std::string& bare) {
  HANDLE h = CreateFileW(PipePath(bare).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (h != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  return h;
}

// Waits (bounded) for a client of `server`.
bool AwaitClient(HANDLE server) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  bool connected = ConnectNamedPipe(server, &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
  if (!connected && GetLastError() == ERROR_IO_PENDING) {
    DWORD n = 0;
    if (WaitForSingleObject(event, kBoundMs) != WAIT_OBJECT_0) CancelIoEx(server, &ov);
    connected = GetOverlappedResult(server, &ov, &n, TRUE);
  }
  CloseHandle(event);
  return connected;
}

// One message, read within the bound.
bool Read(HANDLE pipe, void* buffer, DWORD size, DWORD* n) {
  return zyl::platform::ReadPipeWithin(pipe, buffer, size, n, kBoundMs);
}

// A server instance of `name` and a client of it in process `child`
// (started with the name), connected; INVALID_HANDLE_VALUE when that failed.
HANDLE ServeChild(const std::string& name, const char* child, ChildProcess* process) {
  HANDLE server = MakeServer(name);
  if (server == INVALID_HANDLE_VALUE) return server;
  *process = ChildProcess::Start(child, {name});
  if (AwaitClient(server)) return server;
  CloseHandle(server);
  return INVALID_HANDLE_VALUE;
}

// Message `index`: its number in the first bytes, then a letter of it.
std::vector<char> Numbered(uint32_t index) {
  std::vector<char> message(kSize, static_cast<char>('a' + index % 26));
  std::memcpy(message.data(), &index, sizeof index);
  return message;
}

// Whether thread `tid` of this process sleeps in a futex wait (the wait of a
// blocking call for its completion).
bool InFutexWait(DWORD tid) {
  const long number = zyl::test::SystemCallOf(static_cast<int>(tid));
  return number == SYS_futex || number == SYS_futex_waitv;
}

// Blocking writes of numbered messages on a thread of its own until one
// fails or `count` went; records how many went and the error of the failed
// one.
class Writer {
 public:
  Writer(HANDLE pipe, uint32_t count) : pipe_(pipe), count_(count) {
    thread_ = CreateThread(nullptr, 0, &Writer::Run, this, 0, &tid_);
  }
  ~Writer() {
    if (WaitForSingleObject(thread_, kBoundMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the writer did not end";
      CancelIoEx(pipe_, nullptr);
      WaitForSingleObject(thread_, kBoundMs);
    }
    CloseHandle(thread_);
  }
  // Waits until a write waits for room; false when none did in time.
  bool WaitBlocked() {
    return zyl::test::WaitUntil([&] { return InFutexWait(tid_) || ended_.load(); }, kBound) &&
           !ended_.load();
  }
  bool Join(milliseconds bound = kBound) {
    return WaitForSingleObject(thread_, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
  }
  uint32_t written() const { return written_.load(); }
  DWORD error() const { return error_; }

 private:
  static DWORD Run(void* self_pointer) {
    auto* self = static_cast<Writer*>(self_pointer);
    for (uint32_t i = 0; i < self->count_; ++i) {
      const std::vector<char> message = Numbered(i);
      DWORD n = 0;
      if (!WriteFile(self->pipe_, message.data(), kSize, &n, nullptr)) {
        self->error_ = GetLastError();
        break;
      }
      if (n != kSize) {
        self->error_ = ERROR_INVALID_DATA;
        break;
      }
      self->written_.fetch_add(1);
    }
    self->ended_.store(true);
    return 0;
  }

  HANDLE pipe_;
  uint32_t count_;
  HANDLE thread_ = nullptr;
  DWORD tid_ = 0;
  std::atomic<uint32_t> written_{0};
  std::atomic<bool> ended_{false};
  DWORD error_ = 0;
};

class BlockingWriteTest : public InstanceTest {};

// Either end writing: the writes go on until one finds no room and waits;
// the reader then takes every message, whole and in order, and the waiting
// writes finish.
TEST_F(BlockingWriteTest, AWriteThatFindsNoRoomWaitsForTheReaderAndKeepsTheOrder) {
  for (const bool server_writes : {true, false}) {
    SCOPED_TRACE(server_writes ? "the server writes" : "the client writes");
    const std::string name = server_writes ? "room.server" : "room.client";
    HANDLE server = MakeServer(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(AwaitClient(server));
    HANDLE writing = server_writes ? server : client;
    HANDLE reading = server_writes ? client : server;
    {
      Writer writer(writing, kMost);
      ASSERT_TRUE(writer.WaitBlocked()) << "every write went: " << writer.written();
      const uint32_t before = writer.written();
      EXPECT_LT(before, kMost);
      std::vector<char> buffer(kSize);
      for (uint32_t i = 0; i < kMost; ++i) {
        DWORD n = 0;
        ASSERT_TRUE(Read(reading, buffer.data(), kSize, &n)) << i << " " << GetLastError();
        ASSERT_EQ(n, kSize) << i;
        ASSERT_EQ(buffer, Numbered(i)) << i;
      }
      ASSERT_TRUE(writer.Join());
      EXPECT_EQ(writer.written(), kMost);
      EXPECT_EQ(writer.error(), 0u);
    }
    CloseHandle(client);
    CloseHandle(server);
  }
}

// A reader that took a few messages, then stops reading and waits to be
// killed.
ZYL_CHILD(pipe_stalled_reader) {
  HANDLE pipe = OpenClient(args.at(0));
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  std::vector<char> buffer(kSize);
  for (uint32_t i = 0; i < 3; ++i) {
    DWORD n = 0;
    if (!Read(pipe, buffer.data(), kSize, &n) || buffer != Numbered(i)) return 3;
  }
  zyl::test::ChildSay("stalled");
  zyl::test::ChildHear(std::chrono::minutes(1));
  return 0;
}

// The reader's process dies while a write waits for room: the write fails
// at once with ERROR_NO_DATA, and so does every later one; reads find the
// pipe broken.
TEST_F(BlockingWriteTest, AReaderKilledUnderAWaitingWriteEndsItAtOnce) {
  ChildProcess reader;
  HANDLE server = ServeChild("stalled", "pipe_stalled_reader", &reader);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  {
    Writer writer(server, kMost);
    ASSERT_TRUE(reader.WaitForLine("stalled", kBound));
    ASSERT_TRUE(writer.WaitBlocked()) << "every write went: " << writer.written();
    const auto killed = std::chrono::steady_clock::now();
    reader.Kill();
    ASSERT_TRUE(writer.Join());
    EXPECT_LT(std::chrono::steady_clock::now() - killed, kPrompt);
    EXPECT_EQ(writer.error(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_LT(writer.written(), kMost);
  }
  reader.Wait(kBound);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(server, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  char buffer[8];
  EXPECT_FALSE(Read(server, buffer, sizeof buffer, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(server);
}

// A client that says hello, answers the ping, writes "late" when told to and
// then waits to be killed.
ZYL_CHILD(pipe_talker) {
  HANDLE pipe = OpenClient(args.at(0));
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  DWORD n = 0;
  char buffer[16];
  if (!WriteFile(pipe, "hello", 5, &n, nullptr)) return 3;
  if (!Read(pipe, buffer, sizeof buffer, &n) || std::string(buffer, n) != "ping") return 4;
  if (!WriteFile(pipe, "pong", 4, &n, nullptr)) return 5;
  if (zyl::test::ChildHear(kBound) != "send") return 6;
  if (!WriteFile(pipe, "late", 4, &n, nullptr)) return 7;
  zyl::test::ChildHear(std::chrono::minutes(1));
  return 0;
}

// A connection that carried only calls finished within the call: an
// overlapped read that has to wait completes when the message comes, and one
// waiting when the peer's process dies completes with ERROR_BROKEN_PIPE.
TEST_F(BlockingWriteTest, OverlappedReadsThatWaitCompleteAfterCallsThatDidNot) {
  ChildProcess talker;
  HANDLE server = ServeChild("talk", "pipe_talker", &talker);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  char buffer[16];
  DWORD n = 0;
  ASSERT_TRUE(Read(server, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "hello");
  ASSERT_TRUE(WriteFile(server, "ping", 4, &n, nullptr));
  ASSERT_TRUE(Read(server, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "pong");

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(talker.WriteLine("send"));
  ASSERT_EQ(WaitForSingleObject(event, kBoundMs), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(std::string(buffer, n), "late");

  ResetEvent(event);
  ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  talker.Kill();
  EXPECT_EQ(WaitForSingleObject(event, kBoundMs), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  talker.Wait(kBound);
  CloseHandle(event);
  CloseHandle(server);
}

// Short and long messages in turn (a receive takes a short record whole and
// a long one scattered, after the size of the one before), through each
// kind of read, with a buffer that takes the message whole and one that
// takes only its start: every message comes whole or as its start with
// ERROR_MORE_DATA and then the rest, in order.
TEST_F(BlockingWriteTest, ShortAndLongMessagesInTurnComeWholeThroughEveryRead) {
  enum class ReadKind { kBlocking, kOverlappedAtOnce, kOverlappedWaiting };
  struct Case {
    const char* name;
    ReadKind kind;
    DWORD first_read;  // buffer of the first read of each message
  } cases[] = {
      {"blocking, whole", ReadKind::kBlocking, zyl::platform::kMaxPipeMessage},
      {"blocking, in pieces", ReadKind::kBlocking, 100},
      {"overlapped at once, whole", ReadKind::kOverlappedAtOnce, zyl::platform::kMaxPipeMessage},
      {"overlapped at once, in pieces", ReadKind::kOverlappedAtOnce, 100},
      {"overlapped waiting, whole", ReadKind::kOverlappedWaiting, zyl::platform::kMaxPipeMessage},
      {"overlapped waiting, in pieces", ReadKind::kOverlappedWaiting, 100},
  };
  const DWORD sizes[] = {0,   1,    5000, 3,        zyl::platform::kMaxPipeMessage,
                         0,   4095, 4096, 40000,    64,
                         100, 101,  2,    1u << 19, 7};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "sizes" + std::to_string(round++);
    HANDLE server = MakeServer(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(AwaitClient(server));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> got(zyl::platform::kMaxPipeMessage);
    // One read into `got` + `at` of at most `size` bytes: its error code.
    auto read = [&](DWORD at, DWORD size, DWORD* n, const std::vector<char>* to_send) -> DWORD {
      *n = 0;
      if (c.kind == ReadKind::kBlocking) {
        if (to_send &&
            !WriteFile(client, to_send->data(), static_cast<DWORD>(to_send->size()), n, nullptr))
          return GetLastError();
        return Read(server, got.data() + at, size, n) ? 0 : GetLastError();
      }
      OVERLAPPED ov{};
      ov.hEvent = event;
      ResetEvent(event);
      DWORD written = 0;
      const bool write_first = c.kind == ReadKind::kOverlappedAtOnce && to_send;
      if (write_first && !WriteFile(client, to_send->data(), static_cast<DWORD>(to_send->size()),
                                    &written, nullptr))
        return GetLastError();
      DWORD error = 0;
      if (!ReadFile(server, got.data() + at, size, n, &ov)) error = GetLastError();
      if (c.kind == ReadKind::kOverlappedWaiting && to_send) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
        if (!WriteFile(client, to_send->data(), static_cast<DWORD>(to_send->size()), &written,
                       nullptr))
          return GetLastError();
      }
      if (error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event, kBoundMs) != WAIT_OBJECT_0) CancelIoEx(server, &ov);
        error = GetOverlappedResult(server, &ov, n, TRUE) ? 0 : GetLastError();
      }
      return error;
    };
    for (const DWORD size : sizes) {
      SCOPED_TRACE(size);
      std::vector<char> message(size);
      for (DWORD i = 0; i < size; ++i) message[i] = static_cast<char>(i * 13 + size);
      DWORD n = 0;
      const DWORD first = std::min(size, c.first_read);
      const DWORD error = read(0, c.first_read, &n, &message);
      ASSERT_EQ(error, size > c.first_read ? static_cast<DWORD>(ERROR_MORE_DATA) : 0u);
      ASSERT_EQ(n, first);
      if (size > first) {
        ASSERT_EQ(read(first, zyl::platform::kMaxPipeMessage - first, &n, nullptr), 0u);
        ASSERT_EQ(n, size - first);
      }
      ASSERT_TRUE(std::equal(message.begin(), message.end(), got.begin()));
    }
    CloseHandle(event);
    CloseHandle(client);
    CloseHandle(server);
  }
}

}  // namespace
