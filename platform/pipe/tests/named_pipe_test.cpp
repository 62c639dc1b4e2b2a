// Named pipes over the instance's runtime directory: message boundaries,
// overlapped completion, instances of several processes, peer identity and
// the failure codes the pipe classes rely on.
#include "platform/pipe/named_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::InstanceTest;

constexpr auto kWait = std::chrono::milliseconds(10000);

// Widens each char on its own, so the bare name has to be ASCII: "echo" becomes \\.\pipe\echo,
// while a multi-byte UTF-8 character would turn into one unit per byte.
std::u16string PipePath(const char* bare) {
  std::u16string path = u"\\\\.\\pipe\\";
  for (const char* p = bare; *p; ++p) path += static_cast<char16_t>(*p);
  return path;
}

// The default `extra` makes the handle overlapped, so a ConnectNamedPipe with an OVERLAPPED goes
// pending instead of blocking. An argument for `extra` replaces that flag, it does not add to it.
// Failure is INVALID_HANDLE_VALUE with the reason in GetLastError.
HANDLE MakeServer(const char* bare, DWORD access = PIPE_ACCESS_DUPLEX, DWORD max = 4,
                  DWORD extra = FILE_FLAG_OVERLAPPED) {
  // The two 16384 are buffer sizes per direction, not a limit on a message: the boundary test
  // sends 70000 bytes through such a pipe. 2000 is the default wait in milliseconds that
  // WaitNamedPipe uses when it is given 0.
  return CreateNamedPipeW(PipePath(bare).c_str(), access | extra,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, max, 16384, 16384,
                          2000, nullptr);
}

HANDLE OpenClient(const char* bare, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  HANDLE h = CreateFileW(PipePath(bare).c_str(), access, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  // After a failed open no further API call is made, so the code that CreateFileW set is still
  // there for the caller to check.
  if (h != INVALID_HANDLE_VALUE) {
    // A client handle starts in byte read mode whatever the type of the pipe. Without this switch
    // one read could run two queued messages together, and a short buffer would not be reported as
    // ERROR_MORE_DATA.
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
  }
  return h;
}

// Reads one message with an overlapped read and a bounded wait.
DWORD ReadMessage(HANDLE h, void* buffer, DWORD size, DWORD* bytes, DWORD wait_ms = 10000) {
  // An event of its own for each call keeps this read apart from other operations pending on the
  // same handle.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD error = 0;
  // The read may finish at once, fail at once or go pending. Only ERROR_IO_PENDING leads to the
  // wait; any other code, ERROR_MORE_DATA included, is already the result.
  if (!ReadFile(h, buffer, size, bytes, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event, wait_ms) != WAIT_OBJECT_0) {
        CloseHandle(h);  // ends the read before its buffer goes
        GetOverlappedResult(h, &ov, bytes, TRUE);
        CloseHandle(event);
        // On this path the caller's handle has been closed and must not be used again.
        return WAIT_TIMEOUT;
      }
      // The event has fired, so the result is final and no further wait is needed. A message
      // longer than the buffer gives ERROR_MORE_DATA here too, so callers see the same code
      // whether or not the read had to wait.
      error = GetOverlappedResult(h, &ov, bytes, FALSE) ? 0 : GetLastError();
    }
  }
  CloseHandle(event);
  return error;
}

bool WriteMessage(HANDLE h, const void* data, DWORD size) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD n = 0;
  BOOL ok = WriteFile(h, data, size, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = WaitForSingleObject(event, 10000) == WAIT_OBJECT_0 &&
         GetOverlappedResult(h, &ov, &n, FALSE);
  }
  CloseHandle(event);
  // A write that completes with a smaller count is a failure too, since a message has to go out
  // whole. A size of 0 is valid and sends an empty message.
  return ok && n == size;
}

// Adds nothing to the instance fixture but a suite name; the last two tests use InstanceTest
// directly.
class NamedPipeTest : public InstanceTest {};

// Each code is checked right after the call that failed, because a later API call may overwrite
// the last error.
TEST_F(NamedPipeTest, OpeningFailsWithTheCodeOfTheReason) {
  EXPECT_EQ(OpenClient("absent"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The maximum of 1 lets a single reader use up the name, which the two ERROR_PIPE_BUSY checks
  // below depend on.
  HANDLE out = MakeServer("outbound", PIPE_ACCESS_OUTBOUND, 1);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  // Clients of an outbound pipe may only read, so asking for write access is refused. The refused
  // open must not use up the single instance: the reader below still has to get it.
  EXPECT_EQ(OpenClient("outbound", GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // OpenClient changes the read mode of the handle, which needs FILE_WRITE_ATTRIBUTES when the
  // handle has no write access.
  HANDLE reader = OpenClient("OUTBOUND", GENERIC_READ | FILE_WRITE_ATTRIBUTES);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << "names are case-insensitive";
  // The only instance is taken now.
  EXPECT_EQ(OpenClient("outbound", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // ... and no further instance may be made beyond the maximum.
  EXPECT_EQ(MakeServer("outbound", PIPE_ACCESS_OUTBOUND, 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The name exists already, so asking to be its first instance gives ERROR_ACCESS_DENIED and not
  // the ERROR_PIPE_BUSY of the plain creation above.
  EXPECT_EQ(MakeServer("outbound", PIPE_ACCESS_OUTBOUND, 4, FILE_FLAG_FIRST_PIPE_INSTANCE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  CloseHandle(out);
  EXPECT_EQ(OpenClient("outbound", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "a closed instance is gone";
}

TEST_F(NamedPipeTest, MessagesKeepTheirBoundariesAndLongOnesComeInPieces) {
  HANDLE server = MakeServer("messages");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenClient("messages");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The client opened the pipe before the server listened, so the expected answer is FALSE with
  // ERROR_PIPE_CONNECTED, which means connected. The condition lets a plain TRUE pass as well.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr) == FALSE &&
               GetLastError() != ERROR_PIPE_CONNECTED);

  // Covers an empty message, one that exactly fills the 16384 byte buffer, one beyond it and
  // kMaxPipeMessage. All of them are written before the first is read, so the connection has to
  // hold them together.
  const std::vector<DWORD> sizes = {0, 1, 100, 16384, 70000, zyl::platform::kMaxPipeMessage};
  for (DWORD size : sizes) {
    std::vector<char> data(size);
    // The pattern depends on the size too, so bytes of a wrong message show up: for size 100 it
    // runs 100, 107, 114, while for size 70000 it starts at 112 (70000 mod 256).
    for (DWORD i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + size);
    ASSERT_TRUE(WriteMessage(client, data.data(), size)) << size;
  }
  for (DWORD size : sizes) {
    // The ten spare bytes let a read that merged two messages show itself by a count above `size`.
    // They also give the empty message a real buffer.
    std::vector<char> got(size + 10, 0);
    // Starts at a value that is none of the sizes, so the empty message passes only if the read
    // really stores 0.
    DWORD n = 99;
    ASSERT_EQ(ReadMessage(server, got.data(), static_cast<DWORD>(got.size()), &n), 0u) << size;
    ASSERT_EQ(n, size);
    for (DWORD i = 0; i < size; ++i) ASSERT_EQ(got[i], static_cast<char>(i * 7 + size));
  }
  // A message longer than the buffer: ERROR_MORE_DATA, then the rest.
  const char text[] = "0123456789";
  ASSERT_TRUE(WriteMessage(server, text, 10));
  char part[4];
  DWORD n = 0;
  // The first read takes 4 of the 10 bytes and leaves 6 queued. The count is valid although the
  // call reports an error, and the next line builds its string from it.
  EXPECT_EQ(ReadMessage(client, part, 4, &n), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(std::string(part, n), "0123");
  char rest[16];
  // The 0 here, in place of ERROR_MORE_DATA, tells the reader that the message has ended.
  EXPECT_EQ(ReadMessage(client, rest, sizeof rest, &n), 0u);
  EXPECT_EQ(std::string(rest, n), "456789");
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(NamedPipeTest, PendingOperationsCompleteOnArrivalCloseAndPeerLoss) {
  HANDLE server = MakeServer("pending");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  // No client exists yet, so the connect goes pending. `ov` has to stay alive and unchanged until
  // its event fires.
  ASSERT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  HANDLE client = OpenClient("pending");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  DWORD n;
  EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
  // On a connected instance this fails at once, so the missing OVERLAPPED does not make the call
  // block.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

  ULONG pid = 0;
  // Both ends belong to this process, so the expected pid is our own. The echo server test covers
  // a client in another process.
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));

  // CancelIoEx ends just the operation named; closing the handle ends the
  // rest. Both with ERROR_OPERATION_ABORTED.
  {
    char early[8];
    OVERLAPPED cov{};
    cov.hEvent = event;
    // The manual-reset event still carries the signal of the finished connect; it is cleared
    // before it serves the next operation.
    ResetEvent(event);
    // The byte count pointer may be null because an OVERLAPPED is given; the count comes from
    // GetOverlappedResult.
    ASSERT_FALSE(ReadFile(server, early, sizeof early, nullptr, &cov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(server, &cov));
    // CancelIoEx only requests the end of the read. Waiting here (TRUE) makes sure that it is over
    // before `early` and `cov` leave their scope.
    EXPECT_FALSE(GetOverlappedResult(server, &cov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // The read is finished, so nothing is pending under this OVERLAPPED and a second cancel has
    // nothing to find.
    EXPECT_FALSE(CancelIoEx(server, &cov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  }
  char buffer[64];
  OVERLAPPED rov{};
  rov.hEvent = event;
  ASSERT_FALSE(ReadFile(client, buffer, sizeof buffer, nullptr, &rov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // A copy of the handle's value, not a second handle. It no longer names an open handle after the
  // next line, yet the outcome of the aborted read must still be obtainable with it.
  HANDLE duplicate = client;
  CloseHandle(client);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(duplicate, &rov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  // The server sees the client gone: reads break, writes find no reader.
  EXPECT_EQ(ReadMessage(server, buffer, sizeof buffer, &n), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  n = 0;
  EXPECT_FALSE(WriteFile(server, "x", 1, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  // After a disconnect the instance is busy until it listens again.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  EXPECT_EQ(OpenClient("pending"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // `ov` and its event can serve again because the first connect has completed; the old signal
  // must go first, or a wait would return at once.
  ResetEvent(event);
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  HANDLE again = OpenClient("pending");
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  CloseHandle(server);
  CloseHandle(event);
}

TEST_F(NamedPipeTest, WaitNamedPipeWakesWhenAnInstanceFreesAndTimesOutOtherwise) {
  // Waiting needs a name that exists: with no instance at all the code is ERROR_FILE_NOT_FOUND,
  // not a timeout.
  EXPECT_FALSE(WaitNamedPipeW(PipePath("waited").c_str(), 100));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE server = MakeServer("waited", PIPE_ACCESS_DUPLEX, 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // 0 is NMPWAIT_USE_DEFAULT_WAIT, so the 2000 ms given at creation apply. The new instance counts
  // as free although the server has not called ConnectNamedPipe yet.
  EXPECT_TRUE(WaitNamedPipeW(PipePath("waited").c_str(), 0));
  HANDLE client = OpenClient("waited");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WaitNamedPipeW(PipePath("waited").c_str(), 150));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  ChildProcess waiter = ChildProcess::Start("pipe_waiter", {"waited"});
  // The child says "waiting" just before it calls WaitNamedPipeW, so the instance may come free
  // before that wait starts. Both orders pass, because the instance goes on listening until "free"
  // has been heard.
  ASSERT_TRUE(waiter.WaitForLine("waiting", kWait));
  CloseHandle(client);
  ASSERT_TRUE(DisconnectNamedPipe(server));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  // This makes the instance available and wakes the waiter; after the disconnect alone it would
  // still be busy.
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_TRUE(waiter.WaitForLine("free", kWait));
  EXPECT_EQ(waiter.Wait(kWait), 0);
  CloseHandle(server);
  CloseHandle(event);
}

// Body of the child process that the test starts under this name; `args` is the list given to
// Start, and the return value is the exit code that Wait yields.
ZYL_CHILD(pipe_waiter) {
  zyl::test::ChildSay("waiting");
  if (!WaitNamedPipeW(PipePath(args.at(0).c_str()).c_str(), NMPWAIT_WAIT_FOREVER)) return 1;
  zyl::test::ChildSay("free");
  return 0;
}

// A server process that answers every request with "re:" and the request, and
// the pid of the client as the peer credentials report it.
ZYL_CHILD(pipe_echo_server) {
  // Each instance serves one request and is not made to listen again, so the server answers two
  // clients in all.
  HANDLE instances[2];
  HANDLE events[2];
  OVERLAPPED connects[2] = {};
  for (int i = 0; i < 2; ++i) {
    instances[i] = MakeServer(args.at(0).c_str(), PIPE_ACCESS_DUPLEX, 8);
    if (instances[i] == INVALID_HANDLE_VALUE) return 2;
    events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    connects[i].hEvent = events[i];
    // A connect that does not go pending, for instance because a client is there already, may
    // leave the event unsignalled. Setting it by hand keeps the wait below from missing that
    // client.
    if (ConnectNamedPipe(instances[i], &connects[i]) || GetLastError() != ERROR_IO_PENDING)
      SetEvent(events[i]);
  }
  // Said only once both instances exist, so the parent's first call cannot come too early.
  zyl::test::ChildSay("ready");
  bool served[2] = {false, false};
  for (int round = 0; round < 2; ++round) {
    DWORD r = WaitForMultipleObjects(2, events, FALSE, 10000);
    // As DWORDs, WAIT_TIMEOUT and WAIT_FAILED are both larger than the two valid indexes, so one
    // comparison covers them. Each failure has its own exit code to tell the step that went wrong.
    if (r > WAIT_OBJECT_0 + 1) return 3;
    int i = static_cast<int>(r - WAIT_OBJECT_0);
    // Without the reset this manual-reset event would still be signalled in the next round and the
    // same instance would be picked again.
    ResetEvent(events[i]);
    if (served[i]) return 6;
    served[i] = true;
    char buffer[256];
    DWORD n = 0;
    // A handle made for overlapped use: no OVERLAPPED means a blocking call.
    if (!ReadFile(instances[i], buffer, sizeof buffer, &n, nullptr)) return 4;
    ULONG pid = 0;
    GetNamedPipeClientProcessId(instances[i], &pid);
    // For the request "first" from process 4711 the reply is "re:first:4711".
    std::string reply = "re:" + std::string(buffer, n) + ":" + std::to_string(pid);
    if (!WriteFile(instances[i], reply.data(), static_cast<DWORD>(reply.size()), &n, nullptr))
      return 5;
  }
  // Keeps the process, and with it both instances, alive until the parent closes the input or ten
  // seconds have passed.
  zyl::test::ChildHear(std::chrono::milliseconds(10000));
  return 0;
}

TEST_F(NamedPipeTest, CallNamedPipeReachesInstancesOfAnotherProcess) {
  DWORD got = 0;
  char reply[256];
  EXPECT_FALSE(CallNamedPipeW(PipePath("echo").c_str(), const_cast<char*>("a"), 1, reply,
                              sizeof reply, &got, 500));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  ChildProcess server = ChildProcess::Start("pipe_echo_server", {"echo"});
  ASSERT_TRUE(server.WaitForLine("ready", kWait));
  const std::string me = std::to_string(getpid());
  // Two requests for the server's two single-use instances; a third would find none free.
  for (const char* request : {"first", "second"}) {
    ASSERT_TRUE(CallNamedPipeW(PipePath("echo").c_str(), const_cast<char*>(request),
                               static_cast<DWORD>(strlen(request)), reply, sizeof reply, &got,
                               5000))
        << GetLastError();
    // The pid in the reply is that of this process, which the server can have learned only from
    // the connection, as the request does not contain it.
    EXPECT_EQ(std::string(reply, got), std::string("re:") + request + ":" + me);
  }
  // The server's pid as the connection reports it.
  HANDLE probe = MakeServer("probe");
  HANDLE client = OpenClient("probe");
  ULONG server_pid = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(client, &server_pid));
  EXPECT_EQ(server_pid, static_cast<ULONG>(getpid()));
  CloseHandle(client);
  CloseHandle(probe);
  // Closing the input lets the child leave its final wait; exit code 0 then confirms that both
  // rounds went through.
  server.CloseInput();
  EXPECT_EQ(server.Wait(kWait), 0);
}

TEST_F(NamedPipeTest, InstancesOfADeadProcessAreNotFound) {
  ChildProcess server = ChildProcess::Start("pipe_echo_server", {"dying"});
  ASSERT_TRUE(server.WaitForLine("ready", kWait));
  // A killed process has no chance to tidy up, so whatever it left of its instances must be
  // recognised as dead by the open and the wait below.
  server.Kill();
  // Makes sure the process is gone before the name is tried; its exit code does not matter here.
  server.Wait(kWait);
  EXPECT_EQ(OpenClient("dying"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeW(PipePath("dying").c_str(), 100));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipeTest, BadArgumentsAreRefused) {
  // The rows try an empty pipe name, a path outside \\.\pipe\, no access direction, 0 and 256
  // instances (1 to 255 are allowed), PIPE_NOWAIT, and message read mode on a byte pipe.
  struct Case {
    const char16_t* name;
    DWORD open_mode;
    DWORD pipe_mode;
    DWORD max;
    DWORD error;
  } cases[] = {
      {u"\\\\.\\pipe\\", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, ERROR_INVALID_NAME},
      {u"C:\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\x", 0, PIPE_TYPE_MESSAGE, 1, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 0, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 256, ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_NOWAIT, 1,
       ERROR_INVALID_PARAMETER},
      {u"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateNamedPipeW(c.name, c.open_mode, c.pipe_mode, c.max, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A long name with characters that are not file-name safe still works.
  std::string odd(200, 'x');
  odd += "/../:*?";
  HANDLE h = MakeServer(odd.c_str());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE c = OpenClient(odd.c_str());
  EXPECT_NE(c, INVALID_HANDLE_VALUE);
  CloseHandle(c);
  CloseHandle(h);
}

// A server instance of `bare` and a client connected to it.
bool ConnectedPair(const char* bare, HANDLE* server, HANDLE* client) {
  *server = MakeServer(bare);
  *client = *server != INVALID_HANDLE_VALUE ? OpenClient(bare) : INVALID_HANDLE_VALUE;
  // *server may be open even when this fails; it stays with the caller.
  if (*client == INVALID_HANDLE_VALUE) return false;
  // The client is connected already, so FALSE with ERROR_PIPE_CONNECTED is the usual success.
  return ConnectNamedPipe(*server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
}

TEST_F(InstanceTest, WritesThatFindNoRoomCompleteInOrderOnceTheReaderMakesRoom) {
  HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(ConnectedPair("room", &server, &client));

  // Messages of 64 KiB until one must wait (a connection holds a few MiB),
  // then one more behind it.
  constexpr DWORD kSize = 64 * 1024;
  // Ends the loop even if no write ever has to wait: 400 messages of 64 KiB are 25 MiB.
  constexpr size_t kMost = 400;
  std::vector<std::vector<char>> sent;
  std::vector<OVERLAPPED> blocks(kMost);  // stable addresses for pending writes
  std::vector<HANDLE> waiting;
  while (waiting.size() < 2 && sent.size() < kMost) {
    std::vector<char> message(kSize, static_cast<char>('a' + sent.size() % 26));
    const uint32_t index = static_cast<uint32_t>(sent.size());
    // The fill letter repeats after 26 messages; the index in the first four bytes makes each
    // message unique, so a swap of any two is noticed.
    std::memcpy(message.data(), &index, sizeof index);
    OVERLAPPED& block = blocks[index];
    block.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    // A write that completes at once needs its event no longer. For a pending one the event is
    // kept, and its OVERLAPPED stays in `blocks`.
    if (WriteFile(server, message.data(), kSize, &n, &block)) {
      CloseHandle(block.hEvent);
    } else {
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      waiting.push_back(block.hEvent);
    }
    // Moving the vector keeps its heap buffer, so the pointer that a pending write holds stays
    // valid, also when `sent` grows and moves its elements.
    sent.push_back(std::move(message));
  }
  ASSERT_EQ(waiting.size(), 2u) << "a connection held " << sent.size() << " messages";
  // A zero timeout only polls: the first waiting write must still be waiting before the reader
  // starts.
  EXPECT_EQ(WaitForSingleObject(waiting[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The reader takes everything: the waiting writes go out, in order.
  std::vector<char> buffer(kSize);
  for (size_t i = 0; i < sent.size(); ++i) {
    DWORD n = 0;
    ASSERT_EQ(ReadMessage(client, buffer.data(), kSize, &n), 0u) << i;
    ASSERT_EQ(n, kSize);
    ASSERT_EQ(std::memcmp(buffer.data(), sent[i].data(), kSize), 0) << i;
  }
  ASSERT_EQ(WaitForMultipleObjects(2, waiting.data(), TRUE, 10000), WAIT_OBJECT_0);
  // The loop above stops at the second write that waits, directly behind the first, so the two are
  // the last of `sent`: with 40 messages, blocks 38 and 39.
  for (size_t i = sent.size() - 2; i < sent.size(); ++i) {
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &blocks[i], &n, FALSE));
    EXPECT_EQ(n, kSize);
  }
  for (HANDLE h : waiting) CloseHandle(h);
  CloseHandle(client);
  CloseHandle(server);
}

// A blocking read, the message it waits for, an overlapped read queued behind
// it on the same handle, and a close from another thread.
TEST_F(InstanceTest, BlockingReadsEndOnTheMessageThePeerOrAClose) {
  HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(ConnectedPair("blocking", &server, &client));

  // `error` is 0 on success, and `data` is empty on failure.
  struct Result {
    BOOL ok;
    DWORD error;
    std::string data;
  };
  auto blocking_read = [](HANDLE h) {
    return std::async(std::launch::async, [h] {
      char buffer[64];
      DWORD n = 0;
      BOOL ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr);
      // The last error belongs to the thread, so it has to be read here and carried back in the
      // result.
      return Result{ok, ok ? 0u : GetLastError(), std::string(buffer, ok ? n : 0)};
    });
  };
  const auto kBound = std::chrono::milliseconds(10000);

  // The message the read waits for.
  auto first = blocking_read(client);
  // The thread may not have reached its read yet. That does no harm, since the message stays
  // queued for it.
  ASSERT_TRUE(WriteMessage(server, "one", 3));
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  Result r = first.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data, "one");

  // A blocking read waiting, and an overlapped read queued on the same
  // handle: two messages, in order, the second one well after the first.
  auto second = blocking_read(client);
  char buffer[64];
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD n = 0;
  // Whichever of the two reads was queued first gets "two".
  ASSERT_FALSE(ReadFile(client, buffer, sizeof buffer, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(WriteMessage(server, "two", 3));
  // "three" may be sent only after one read has finished, so that it meets exactly one waiting
  // read.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ||
               WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
      },
      kBound));
  ASSERT_TRUE(WriteMessage(server, "three", 5));
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(client, &ov, &n, FALSE));
  r = second.get();
  EXPECT_TRUE(r.ok);
  std::vector<std::string> got = {r.data, std::string(buffer, n)};
  // Which read got which message is not fixed, so the pair is sorted before the comparison;
  // "three" sorts before "two".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"three", "two"}));

  // The peer going ends a blocking read with ERROR_BROKEN_PIPE; a close
  // from another thread ends one with ERROR_OPERATION_ABORTED, at once.
  auto broken = blocking_read(client);
  ASSERT_TRUE(DisconnectNamedPipe(server));
  ASSERT_EQ(broken.wait_for(kBound), std::future_status::ready);
  r = broken.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));

  HANDLE again = OpenClient("blocking");
  ASSERT_EQ(again, INVALID_HANDLE_VALUE);  // busy until it listens again
  ov = OVERLAPPED{};
  ov.hEvent = event;
  ResetEvent(event);
  // The connect may finish at once or go pending; the wait on the event below covers both.
  if (!ConnectNamedPipe(server, &ov)) { ASSERT_EQ(GetLastError(), ERROR_IO_PENDING); }
  again = OpenClient("blocking");
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  // The peer `again` stays open, so nothing but the close of `server` can end this read.
  auto closed = blocking_read(server);
  // Give the read time to wait, then close its handle under it.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const auto before = std::chrono::steady_clock::now();
  CloseHandle(server);
  ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready);
  // Far below the ten seconds of kBound: the close itself has to end the read, not some later
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  r = closed.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(event);
  CloseHandle(again);
  CloseHandle(client);
}

}  // namespace


