// Blocking reads that wait in the socket's receive: what ends them (close,
// disconnect, the peer, CancelIoEx, CancelSynchronousIo, a time-out), that a
// message meeting a cancel is never lost, and several readers of one handle.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
using std::chrono::steady_clock;
using zyl::test::InstanceTest;

constexpr milliseconds kBound{10000};
// What "at once" means for a read that is ended: well above the receive
// slice, far below any hang.
constexpr milliseconds kPrompt{1000};

std::u16string PipePath(const std::string& bare) {
  std::u16string path = u"\\\\.\\pipe\\";
  for (char c : bare) path += static_cast<char16_t>(c);
  return path;
}

// A connected pair of overlapped ends (the pipe classes' flags); blocking
// calls are those without an OVERLAPPED.
struct Pair {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;

  explicit Pair(const std::string& bare) {
    server = CreateNamedPipeW(PipePath(bare).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 4, 16384,
                              16384, 2000, nullptr);
    if (server == INVALID_HANDLE_VALUE) return;
    client = CreateFileW(PipePath(bare).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (client == INVALID_HANDLE_VALUE) return;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
      client = INVALID_HANDLE_VALUE;
  }
  ~Pair() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
  bool ok() const { return client != INVALID_HANDLE_VALUE; }
};

bool Send(HANDLE h, const std::string& text) {
  DWORD n = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
         n == text.size();
}

// Whether thread `tid` of this process is inside a receive right now (a
// short record is received whole, a long one scattered).
bool InReceive(DWORD tid) {
  const long number = zyl::test::SystemCallOf(static_cast<int>(tid));
  return number == SYS_recvfrom || number == SYS_recvmsg;
}

// One blocking read on a thread of its own (a platform thread, so that
// CancelSynchronousIo can name it).
class BlockedReader {
 public:
  struct Result {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string data;
  };

  // `timeout_ms` other than INFINITE reads with ReadPipeWithin.
  BlockedReader(HANDLE pipe, DWORD size = 256, DWORD timeout_ms = INFINITE)
      : pipe_(pipe), size_(size), timeout_ms_(timeout_ms) {
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &BlockedReader::Run, this, 0, &tid_);
  }
  ~BlockedReader() {
    // Bounded: every case ends its read; a read that hangs fails the test
    // (and the pipe's close at the end of the test ends it).
    if (WaitForSingleObject(thread_, static_cast<DWORD>(kBound.count())) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the reader thread did not end";
      CancelSynchronousIo(thread_);
      WaitForSingleObject(thread_, static_cast<DWORD>(kBound.count()));
    }
    CloseHandle(thread_);
    CloseHandle(done_);
  }
  HANDLE thread() const { return thread_; }
  // Waits until the read sits in the kernel's receive, or has ended already
  // (a read with a short time-out may end before it is seen waiting).
  bool WaitInReceive() {
    return zyl::test::WaitUntil([&] { return InReceive(tid_) || Wait(milliseconds(0)); }, kBound);
  }
  // Waits for the read to end; false when it did not within `bound`.
  bool Wait(milliseconds bound = kBound) {
    return WaitForSingleObject(done_, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
  }
  const Result& result() const { return result_; }

 private:
  static DWORD Run(void* self_pointer) {
    auto* self = static_cast<BlockedReader*>(self_pointer);
    std::vector<char> buffer(self->size_);
    DWORD n = 0;
    BOOL ok = self->timeout_ms_ == INFINITE
                  ? ReadFile(self->pipe_, buffer.data(), self->size_, &n, nullptr)
                  : zyl::platform::ReadPipeWithin(self->pipe_, buffer.data(), self->size_, &n,
                                                  self->timeout_ms_);
    self->result_.ok = ok;
    self->result_.error = ok ? 0 : GetLastError();
    self->result_.data.assign(buffer.data(), n);
    SetEvent(self->done_);
    return 0;
  }

  HANDLE pipe_;
  DWORD size_;
  DWORD timeout_ms_;
  HANDLE done_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD tid_ = 0;
  Result result_;
};

class BlockingReadTest : public InstanceTest {};

// Each way of ending a read that waits in the kernel, the code it gives, and
// whether the connection goes on (then the next message is read intact).
TEST_F(BlockingReadTest, AWaitingReadEndsPromptlyWithTheCodeOfWhatEndedIt) {
  struct Case {
    const char* name;
    bool reader_on_server;
    DWORD timeout_ms;  // of the read
    std::function<void(Pair&, BlockedReader&)> end;
    DWORD error;
    bool connection_goes_on;
  } cases[] = {
      {"its handle closed by another thread", false, INFINITE,
       [](Pair& p, BlockedReader&) {
         ASSERT_TRUE(CloseHandle(p.client));
         p.client = INVALID_HANDLE_VALUE;
       },
       ERROR_OPERATION_ABORTED, false},
      {"DisconnectNamedPipe of its instance", true, INFINITE,
       [](Pair& p, BlockedReader&) { ASSERT_TRUE(DisconnectNamedPipe(p.server)); },
       ERROR_PIPE_NOT_CONNECTED, false},
      {"the peer's close", false, INFINITE,
       [](Pair& p, BlockedReader&) {
         ASSERT_TRUE(CloseHandle(p.server));
         p.server = INVALID_HANDLE_VALUE;
       },
       ERROR_BROKEN_PIPE, false},
      {"CancelIoEx of its handle", false, INFINITE,
       [](Pair& p, BlockedReader&) { ASSERT_TRUE(CancelIoEx(p.client, nullptr)); },
       ERROR_OPERATION_ABORTED, true},
      {"CancelSynchronousIo of its thread", false, INFINITE,
       [](Pair&, BlockedReader& r) { ASSERT_TRUE(CancelSynchronousIo(r.thread())); },
       ERROR_OPERATION_ABORTED, true},
      {"its time-out", false, 300, [](Pair&, BlockedReader&) {}, ERROR_SEM_TIMEOUT, true},
      {"its time-out shorter than a slice", false, 7, [](Pair&, BlockedReader&) {},
       ERROR_SEM_TIMEOUT, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair("ended" + std::to_string(round++));
    ASSERT_TRUE(pair.ok());
    const auto started = steady_clock::now();
    {
      BlockedReader reader(c.reader_on_server ? pair.server : pair.client, 256, c.timeout_ms);
      ASSERT_TRUE(reader.WaitInReceive() || c.timeout_ms != INFINITE);
      const auto acted = steady_clock::now();
      c.end(pair, reader);
      ASSERT_TRUE(reader.Wait());
      const auto ended = steady_clock::now();
      EXPECT_LT(ended - acted, kPrompt);
      if (c.timeout_ms != INFINITE) {
        EXPECT_GE(ended - started, milliseconds(c.timeout_ms));
        EXPECT_LT(ended - started, milliseconds(c.timeout_ms) + kPrompt);
      }
      EXPECT_FALSE(reader.result().ok);
      EXPECT_EQ(reader.result().error, c.error);
    }
    if (!c.connection_goes_on) continue;
    ASSERT_TRUE(Send(pair.server, "after"));
    BlockedReader next(pair.client);
    ASSERT_TRUE(next.Wait());
    EXPECT_TRUE(next.result().ok) << next.result().error;
    EXPECT_EQ(next.result().data, "after");
  }
}

// A close under a waiting read leaves it nothing freed or reused: the
// descriptor number the read waits on is not handed to the connection made
// right after, whose message its own reader gets.
TEST_F(BlockingReadTest, ACloseUnderAWaitingReadLeavesItsDescriptorToNobodyElse) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto first = std::make_unique<Pair>("closed" + std::to_string(round));
    ASSERT_TRUE(first->ok());
    BlockedReader reader(first->client);
    ASSERT_TRUE(reader.WaitInReceive());
    ASSERT_TRUE(CloseHandle(first->client));
    first->client = INVALID_HANDLE_VALUE;
    Pair second("reused" + std::to_string(round));
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(Send(second.server, "for the second"));
    ASSERT_TRUE(reader.Wait());
    EXPECT_EQ(reader.result().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(reader.result().data, "");
    BlockedReader own(second.client);
    ASSERT_TRUE(own.Wait());
    EXPECT_EQ(own.result().data, "for the second");
    first.reset();
  }
}

// A message that comes as its read is cancelled is either that read's (the
// read succeeded) or left for the next read (the read was aborted), which
// PeekNamedPipe shows first; none is lost or given twice, in either way of
// cancelling.
TEST_F(BlockingReadTest, AMessageMeetingACancelStaysForTheNextRead) {
  Pair pair("cancelled");
  ASSERT_TRUE(pair.ok());
  int aborted = 0, completed = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const std::string message = "message " + std::to_string(i);
    BlockedReader reader(pair.client);
    ASSERT_TRUE(reader.WaitInReceive());
    ASSERT_TRUE(Send(pair.server, message));
    if (i % 2)
      CancelSynchronousIo(reader.thread());
    else
      CancelIoEx(pair.client, nullptr);
    ASSERT_TRUE(reader.Wait());
    if (reader.result().ok) {
      ++completed;
      EXPECT_EQ(reader.result().data, message);
      continue;
    }
    ++aborted;
    ASSERT_EQ(reader.result().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    char peeked[64];
    DWORD n = 0, available = 0, left = 0;
    ASSERT_TRUE(PeekNamedPipe(pair.client, peeked, sizeof peeked, &n, &available, &left));
    EXPECT_EQ(std::string(peeked, n), message);
    EXPECT_EQ(available, message.size());
    BlockedReader next(pair.client);
    ASSERT_TRUE(next.Wait());
    EXPECT_TRUE(next.result().ok);
    EXPECT_EQ(next.result().data, message);
  }
  // Nothing is left over either.
  DWORD available = 99;
  ASSERT_TRUE(PeekNamedPipe(pair.client, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);
  RecordProperty("aborted", aborted);
  RecordProperty("completed", completed);
}

// A message longer than the waiting read's buffer: ERROR_MORE_DATA, and the
// rest, which PeekNamedPipe shows, goes to the next read before any later
// message.
TEST_F(BlockingReadTest, TheRestOfALongMessageGoesFirstToTheNextRead) {
  Pair pair("long");
  ASSERT_TRUE(pair.ok());
  BlockedReader reader(pair.client, 4);
  ASSERT_TRUE(reader.WaitInReceive());
  ASSERT_TRUE(Send(pair.server, "0123456789"));
  ASSERT_TRUE(reader.Wait());
  EXPECT_EQ(reader.result().error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(reader.result().data, "0123");
  ASSERT_TRUE(Send(pair.server, "later"));
  char peeked[16];
  DWORD n = 0, available = 0, left = 0;
  ASSERT_TRUE(PeekNamedPipe(pair.client, peeked, sizeof peeked, &n, &available, &left));
  EXPECT_EQ(std::string(peeked, n), "456789");
  BlockedReader rest(pair.client, 64);
  ASSERT_TRUE(rest.Wait());
  EXPECT_TRUE(rest.result().ok);
  EXPECT_EQ(rest.result().data, "456789");
  BlockedReader later(pair.client, 64);
  ASSERT_TRUE(later.Wait());
  EXPECT_EQ(later.result().data, "later");
}

// Blocking calls that wait on their thread's event rather than in the
// receive (a read behind an overlapped one, a blocking ConnectNamedPipe) end
// by CancelSynchronousIo and by their time-out too, and leave nothing behind
// that takes a later message.
TEST_F(BlockingReadTest, BlockingCallsQueuedBehindOthersEndByCancelAndTimeOut) {
  Pair pair("queued");
  ASSERT_TRUE(pair.ok());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED first{};
  first.hEvent = event;
  char first_buffer[64];
  ASSERT_FALSE(ReadFile(pair.client, first_buffer, sizeof first_buffer, nullptr, &first));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  {  // Cancelled: the thread is found while its read waits in the queue.
    BlockedReader behind(pair.client);
    ASSERT_TRUE(
        zyl::test::WaitUntil([&] { return CancelSynchronousIo(behind.thread()) == TRUE; }, kBound));
    ASSERT_TRUE(behind.Wait(kPrompt));
    EXPECT_EQ(behind.result().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelSynchronousIo(behind.thread()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  }
  {  // Timed out: taken out of the queue.
    BlockedReader behind(pair.client, 256, 200);
    ASSERT_TRUE(behind.Wait());
    EXPECT_EQ(behind.result().error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  }
  // The overlapped read, still first, gets the first message, the next read
  // the second one.
  ASSERT_TRUE(Send(pair.server, "first"));
  ASSERT_TRUE(Send(pair.server, "second"));
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(pair.client, &first, &n, FALSE));
  EXPECT_EQ(std::string(first_buffer, n), "first");
  BlockedReader next(pair.client);
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.result().data, "second");
  CloseHandle(event);

  // A blocking ConnectNamedPipe on another thread.
  HANDLE listener =
      CreateNamedPipeW(PipePath("listening").c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  ASSERT_NE(listener, INVALID_HANDLE_VALUE);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Connect {
    HANDLE listener, done;
    DWORD error = 0;
  } connect{listener, done};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* c = static_cast<Connect*>(p);
        c->error = ConnectNamedPipe(c->listener, nullptr) ? 0 : GetLastError();
        SetEvent(c->done);
        return 0;
      },
      &connect, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return CancelSynchronousIo(thread) == TRUE; }, kBound));
  EXPECT_EQ(WaitForSingleObject(done, static_cast<DWORD>(kPrompt.count())), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, static_cast<DWORD>(kBound.count())), WAIT_OBJECT_0);
  EXPECT_EQ(connect.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(thread);
  CloseHandle(done);
  CloseHandle(listener);
}

// The bytes of message `index`: its index, then a pattern of it, so that
// any reader can check a message whole.
std::string NumberedMessage(uint32_t index) {
  const size_t size = 8 + (index * 7919u) % 40000u;
  std::string message(size, '\0');
  std::memcpy(message.data(), &index, sizeof index);
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(message.data() + 4, &length, sizeof length);
  for (size_t i = 8; i < size; ++i) message[i] = static_cast<char>(index * 31 + i);
  return message;
}

// Several threads blocked in reads of one handle: each message reaches
// exactly one of them, whole, and each reader sees its messages in the order
// they were written.
TEST_F(BlockingReadTest, ManyReadersOfOneHandleEachGetWholeMessages) {
  Pair pair("many");
  ASSERT_TRUE(pair.ok());
  constexpr int kReaders = 6;
  constexpr uint32_t kMessages = 3000;
  std::mutex lock;
  std::vector<int> times_seen(kMessages, 0);
  std::atomic<uint32_t> received{0};
  std::atomic<int> damaged{0}, out_of_order{0};
  std::vector<DWORD> ending(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<char> buffer(65536);
      int64_t last = -1;
      for (;;) {
        DWORD n = 0;
        if (!ReadFile(pair.client, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
          ending[r] = GetLastError();
          return;
        }
        uint32_t index = 0;
        if (n < 8) {
          ++damaged;
          continue;
        }
        std::memcpy(&index, buffer.data(), sizeof index);
        if (index >= kMessages || std::string(buffer.data(), n) != NumberedMessage(index)) {
          ++damaged;
          continue;
        }
        if (static_cast<int64_t>(index) <= last) ++out_of_order;
        last = index;
        {
          std::lock_guard guard(lock);
          ++times_seen[index];
        }
        ++received;
      }
    });
  }
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(Send(pair.server, NumberedMessage(i)));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return received.load() == kMessages; }, kBound));
  CloseHandle(pair.client);  // ends the readers that wait
  pair.client = INVALID_HANDLE_VALUE;
  for (auto& t : readers) t.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(std::count(times_seen.begin(), times_seen.end(), 1), static_cast<long>(kMessages));
  for (DWORD e : ending) EXPECT_EQ(e, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// A server process that reads one request and never answers, until told to
// end.
ZYL_CHILD(pipe_silent_server) {
  HANDLE instance = CreateNamedPipeW(PipePath(args.at(0)).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 2000, nullptr);
  if (instance == INVALID_HANDLE_VALUE) return 2;
  zyl::test::ChildSay("ready");
  if (!ConnectNamedPipe(instance, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 3;
  char request[64];
  DWORD n = 0;
  if (!ReadFile(instance, request, sizeof request, &n, nullptr)) return 4;
  zyl::test::ChildSay("request " + std::string(request, n));
  zyl::test::ChildHear(milliseconds(10000));
  CloseHandle(instance);
  return 0;
}

// CallNamedPipeW against another process that never answers: its read of
// the reply ends at the caller's time-out.
TEST_F(BlockingReadTest, CallNamedPipeEndsItsReplyWaitAtItsTimeOut) {
  auto server = zyl::test::ChildProcess::Start("pipe_silent_server", {"silent"});
  ASSERT_TRUE(server.WaitForLine("ready", kBound));
  char reply[16];
  DWORD got = 99;
  const auto before = steady_clock::now();
  EXPECT_FALSE(CallNamedPipeW(PipePath("silent").c_str(), const_cast<char*>("ask"), 3, reply,
                              sizeof reply, &got, 400));
  const auto spent = steady_clock::now() - before;
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(spent, milliseconds(390));  // tick granularity
  EXPECT_LT(spent, milliseconds(400) + kPrompt);
  EXPECT_TRUE(server.WaitForLine("request ask", kBound));
  server.CloseInput();
  EXPECT_EQ(server.Wait(kBound), 0);
}

}  // namespace
