// Winsock surface: error codes of real failures, handles, options, event
// selection with conditional accept, blocking calls and name functions.
#include "platform/net/winsock.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <optional>

#include "platform/net/tests/net_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace zyl::test {
namespace {

using WinsockErrors = WinsockTest;

SOCKET Tcp() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// The run member returns 0 when its call unexpectedly succeeds. No expected code in the table is
// 0, so a missing failure shows up as a mismatch under the case's name.
struct ErrorCase {
  const char* name;
  int expected;
  // Performs the failing call and returns WSAGetLastError() after it.
  std::function<int()> run;
};

TEST_F(WinsockErrors, FailuresReportTheirWinsockCodes) {
  const ErrorCase cases[] = {
      {"connect to a closed port is refused", WSAECONNREFUSED,
       [] {
         USHORT port = 0;
         SOCKET l = Listen(&port);
         // Taking the port from a real listener and then closing it gives a port number that
         // nobody is expected to be listening on, so the connect below is refused at once instead
         // of timing out.
         closesocket(l);  // the port is free now
         SOCKET s = Tcp();
         sockaddr_in a = Loopback(port);
         int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         // The code is fetched before closesocket, because later socket calls may overwrite the
         // thread's last error. The other cases keep this order too.
         int e = rc == 0 ? 0 : WSAGetLastError();
         closesocket(s);
         return e;
       }},
      {"bind to a port in use", WSAEADDRINUSE,
       [] {
         USHORT port = 0;
         SOCKET l = Listen(&port);
         SOCKET s = Tcp();
         sockaddr_in a = Loopback(port);
         int rc = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         int e = rc == 0 ? 0 : WSAGetLastError();
         closesocket(s);
         closesocket(l);
         return e;
       }},
      {"bind to an address this host does not have", WSAEADDRNOTAVAIL,
       [] {
         SOCKET s = Tcp();
         // This case depends on the test machine not owning this address. Port 0 rules out a port
         // conflict, so the address is the one thing bind can object to.
         sockaddr_in a = Loopback(0, "10.213.254.1");
         int rc = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         int e = rc == 0 ? 0 : WSAGetLastError();
         closesocket(s);
         return e;
       }},
      {"exclusive use refuses a shared bind", WSAEADDRINUSE,
       [] {
         SOCKET first = Tcp();
         BOOL on = TRUE;
         // Exclusive use has to be set before bind to take effect on it. The second socket then
         // asks for SO_REUSEADDR, which would otherwise be its way to share the port.
         setsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), sizeof(on));
         sockaddr_in a = Loopback(0);
         int len = sizeof(a);
         bind(first, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         listen(first, 1);
         // The bind asked for port 0, so the address is read back here. Without it the second bind
         // would also ask for port 0, get a free port of its own and succeed.
         getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
         SOCKET second = Tcp();
         setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
         int rc = bind(second, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         int e = rc == 0 ? 0 : WSAGetLastError();
         closesocket(second);
         closesocket(first);
         return e;
       }},
      {"a closed SOCKET is not a socket", WSAENOTSOCK,
       [] {
         SOCKET s = Tcp();
         closesocket(s);
         char c;
         return recv(s, &c, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
       }},
      {"another kind of handle is not a socket", WSAENOTSOCK,
       [] {
         WSAEVENT e = WSACreateEvent();
         char c;
         // Events and sockets are both handle values, so the cast compiles and the value refers to
         // a live object. recv has to check what kind of object it is, not just that the handle is
         // open.
         int rc = recv(reinterpret_cast<SOCKET>(e), &c, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
         WSACloseEvent(e);
         return rc;
       }},
      {"send after shutdown for sending", WSAESHUTDOWN,
       [] {
         USHORT port = 0;
         SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
         MakePair(l, port, &c, &s);
         shutdown(c, SD_SEND);
         int e = send(c, "x", 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
         closesocket(c);
         closesocket(s);
         closesocket(l);
         return e;
       }},
      {"non-blocking receive without data", WSAEWOULDBLOCK,
       [] {
         USHORT port = 0;
         SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
         MakePair(l, port, &c, &s);
         ULONG on = 1;
         ioctlsocket(c, FIONBIO, &on);
         char b;
         int e = recv(c, &b, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
         closesocket(c);
         closesocket(s);
         closesocket(l);
         return e;
       }},
      {"receive after the peer reset", WSAECONNRESET,
       [] {
         USHORT port = 0;
         SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
         MakePair(l, port, &c, &s);
         // Linger on with a time of zero makes closesocket abort the connection with a reset. An
         // ordinary close would end the stream in order, recv would return 0 and the case would
         // report 0.
         linger reset{1, 0};
         setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&reset), sizeof(reset));
         closesocket(s);
         char b;
         int e = recv(c, &b, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
         closesocket(c);
         closesocket(l);
         return e;
       }},
      {"accept on a socket that does not listen", WSAEINVAL,
       [] {
         SOCKET s = Tcp();
         int e = accept(s, nullptr, nullptr) == INVALID_SOCKET ? WSAGetLastError() : 0;
         closesocket(s);
         return e;
       }},
      {"receive time-out", WSAETIMEDOUT,
       [] {
         USHORT port = 0;
         SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
         MakePair(l, port, &c, &s);
         // Winsock takes this time-out as a DWORD of milliseconds, not as the timeval that POSIX
         // sockets use. Both ends stay open and send nothing, so the time-out is what ends the
         // call.
         DWORD ms = 30;
         setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof(ms));
         char b;
         int e = recv(c, &b, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
         closesocket(c);
         closesocket(s);
         closesocket(l);
         return e;
       }},
      {"address buffer too small", WSAEFAULT,
       [] {
         SOCKET s = Tcp();
         sockaddr_in a = Loopback(0);
         bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         // A sockaddr_in takes 16 bytes, so a length of 4 cannot hold it. Winsock reports that as
         // an error, whereas the POSIX call truncates the address and succeeds.
         int len = 4;
         int e = getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == SOCKET_ERROR
                     ? WSAGetLastError()
                     : 0;
         closesocket(s);
         return e;
       }},
      {"unsupported socket type", WSAESOCKTNOSUPPORT,
       [] {
         SOCKET s = socket(AF_INET, 77, 0);
         return s == INVALID_SOCKET ? WSAGetLastError() : 0;
       }},
  };
  for (const auto& c : cases) {
    // Clearing the last error keeps a code left by the previous case from passing as the result of
    // a call that fails without setting one.
    WSASetLastError(0);
    EXPECT_EQ(c.expected, c.run()) << c.name;
  }
}

// The body needs a start-up count of zero when it begins, hence a plain TEST without the fixture.
// The count then goes: refused 0.9 leaves 0, 3.0 makes 1, 1.1 makes 2, the first cleanup leaves 1
// and sockets still work, the second leaves 0, and the third has nothing to release and fails.
TEST(WinsockStartup, VersionsReferenceCountAndUninitialisedUse) {
  WSADATA data;
  EXPECT_EQ(WSAVERNOTSUPPORTED, WSAStartup(MAKEWORD(0, 9), &data));
  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  ASSERT_EQ(0, WSAStartup(MAKEWORD(3, 0), &data));
  // A request above the highest supported version is granted at 2.2, while the later request for
  // 1.1 is answered with 1.1 although 2.2 was already negotiated.
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &data));
  EXPECT_EQ(MAKEWORD(1, 1), data.wVersion);
  EXPECT_EQ(0, WSACleanup());
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);  // one start-up still holds
  EXPECT_NE(INVALID_SOCKET, s);
  closesocket(s);
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
}

TEST_F(WinsockTest, SocketIsAHandleThatCloseHandleCloses) {
  SOCKET s = Tcp();
  ASSERT_NE(INVALID_SOCKET, s);
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(s)));
  // CloseHandle must have ended the socket itself, so a second close through the socket function
  // finds nothing and reports WSAENOTSOCK.
  EXPECT_EQ(SOCKET_ERROR, closesocket(s));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  // A completion port handle is no socket.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  EXPECT_EQ(SOCKET_ERROR, closesocket(reinterpret_cast<SOCKET>(port)));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  CloseHandle(port);
}

TEST_F(WinsockTest, OptionsAndKeepAliveValues) {
  SOCKET s = Tcp();
  BOOL on = TRUE;
  ASSERT_EQ(0, setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on)));
  int value = 0, len = sizeof(value);
  ASSERT_EQ(0, getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &len));
  EXPECT_NE(0, value);
  EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, nullptr, 0));
  EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0));
  int size = 128 * 1024;
  EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof(size)));

  // The fields are on/off, idle time and probe interval, the last two in milliseconds. 2500 is
  // deliberately not a whole number of seconds, so the rounding shows when the idle time is read
  // back below.
  tcp_keepalive ka{1, 2500, 1000};
  // Starting at 7 proves that the call writes the count: a zero afterwards cannot be the initial
  // value.
  DWORD returned = 7;
  ASSERT_EQ(0, WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned, nullptr,
                        nullptr));
  EXPECT_EQ(0u, returned);
  // getsockopt uses the length as input and output, so it is set again before the next query in
  // case the last one changed it.
  len = sizeof(value);
  // Nothing here sets SO_KEEPALIVE directly; the ioctl has to switch it on along with the times.
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value), &len));
  EXPECT_EQ(1, value);
  len = sizeof(value);
  ASSERT_EQ(0, getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<char*>(&value), &len));
  EXPECT_EQ(3, value);  // 2500 ms rounded up to whole seconds
  // Four bytes cover just the first of the structure's three fields, so the input is refused.
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, 4, nullptr, 0, &returned, nullptr,
                                   nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  closesocket(s);
}

TEST_F(WinsockTest, WaitAllReceiveFillsTheWholeBuffer) {
  USHORT port = 0;
  SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
  ASSERT_TRUE(MakePair(l, port, &c, &s));
  // The six bytes leave in three sends while the main thread is receiving. Without MSG_WAITALL,
  // recv could return after the first two.
  std::thread writer([&] {
    for (const char* part : {"ab", "cd", "ef"}) {
      send(s, part, 2, 0);
      std::this_thread::yield();
    }
  });
  char b[6];
  EXPECT_EQ(6, recv(c, b, sizeof(b), MSG_WAITALL));
  EXPECT_EQ(0, std::memcmp(b, "abcdef", 6));
  writer.join();
  // At end of stream it returns what it has.
  ASSERT_EQ(2, send(s, "gh", 2, 0));
  // Ending the stream is what lets the next recv finish. It asks for six bytes and just two were
  // sent, so with the sending side still open it would wait for four more.
  shutdown(s, SD_SEND);
  EXPECT_EQ(2, recv(c, b, sizeof(b), MSG_WAITALL));
  closesocket(c);
  closesocket(s);
  closesocket(l);
}

TEST_F(WinsockTest, FionreadCountsQueuedBytes) {
  USHORT port = 0;
  SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
  ASSERT_TRUE(MakePair(l, port, &c, &s));
  ASSERT_EQ(6, send(c, "abcdef", 6, 0));
  ULONG avail = 0;
  // A successful send does not mean that the bytes are already in the peer's queue, so the count
  // is polled. Smaller counts on the way to 6 are simply tried again.
  ASSERT_TRUE(WaitUntil([&] { return ioctlsocket(s, FIONREAD, &avail) == 0 && avail == 6; },
                        kDefaultWait));
  char b[6];
  EXPECT_EQ(6, recv(s, b, sizeof(b), 0));
  closesocket(c);
  closesocket(s);
  closesocket(l);
}

// The listener pattern: an accept event bound to the listening socket, a
// bounded wait, network events, and an accept condition refusing a caller.
struct Banned {
  // Kept in network byte order, as inet_addr returns it, so it can be compared with
  // sin_addr.s_addr without conversion.
  ULONG address;
};
// WSAAccept calls this with the caller's address in the first buffer and hands its own last
// argument through as data. That argument is a pointer to a Banned on the test's stack, which must
// outlive the accept.
int CALLBACK_Condition(LPWSABUF caller, LPWSABUF, LPQOS, LPQOS, LPWSABUF, LPWSABUF, GROUP*,
                       DWORD_PTR data) {
  auto* banned = reinterpret_cast<Banned*>(data);
  auto* from = reinterpret_cast<sockaddr_in*>(caller->buf);
  return from->sin_addr.s_addr == banned->address ? CF_REJECT : CF_ACCEPT;
}

TEST_F(WinsockTest, EventSelectAcceptWithCondition) {
  USHORT port = 0;
  SOCKET l = Listen(&port);
  WSAEVENT ev = WSACreateEvent();
  ASSERT_NE(WSA_INVALID_EVENT, ev);
  ASSERT_EQ(0, WSAEventSelect(l, ev, FD_ACCEPT));
  // Nobody has connected yet, so the event must stay unsignalled for the whole 30 ms. This shows
  // that selecting FD_ACCEPT does not signal by itself.
  EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(1, &ev, FALSE, 30, FALSE));

  Banned banned{inet_addr("127.0.0.2")};
  // Binding to a chosen loopback address before connecting is what makes callers distinguishable
  // to the condition. The connect succeeds even for the banned address, because the kernel
  // completes the handshake into the listen queue before any accept runs.
  auto connect_from = [&](const char* source) {
    SOCKET c = Tcp();
    sockaddr_in from = Loopback(0, source);
    EXPECT_EQ(0, bind(c, reinterpret_cast<sockaddr*>(&from), sizeof(from)));
    sockaddr_in to = Loopback(port);
    EXPECT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    return c;
  };
  // Waits, collects the events, then accepts, and the order matters. WSAEnumNetworkEvents resets
  // the event and clears the record, so running it after the accept could wipe out a notification
  // for the next waiting connection.
  auto accept_next = [&](sockaddr_in* peer) {
    EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &ev, FALSE, 10000, FALSE));
    WSANETWORKEVENTS events{};
    EXPECT_EQ(0, WSAEnumNetworkEvents(l, ev, &events));
    EXPECT_TRUE(events.lNetworkEvents & FD_ACCEPT);
    EXPECT_EQ(0, events.iErrorCode[FD_ACCEPT_BIT]);
    int len = sizeof(*peer);
    return WSAAccept(l, reinterpret_cast<sockaddr*>(peer), &len, CALLBACK_Condition,
                     reinterpret_cast<DWORD_PTR>(&banned));
  };

  SOCKET bad = connect_from("127.0.0.2");
  sockaddr_in peer{};
  EXPECT_EQ(INVALID_SOCKET, accept_next(&peer));
  // The two ends see the refusal differently. The listener gets WSAECONNREFUSED from WSAAccept,
  // while the caller, whose connect had already succeeded, finds its connection reset.
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
  char b;
  EXPECT_EQ(SOCKET_ERROR, recv(bad, &b, 1, 0));  // the refused caller was reset
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());

  SOCKET good = connect_from("127.0.0.3");
  SOCKET accepted = accept_next(&peer);
  ASSERT_NE(INVALID_SOCKET, accepted);
  EXPECT_EQ(inet_addr("127.0.0.3"), peer.sin_addr.s_addr);
  EXPECT_EQ(1, send(good, "z", 1, 0));
  EXPECT_EQ(1, recv(accepted, &b, 1, 0));
  EXPECT_EQ('z', b);
  // The event was reset by WSAEnumNetworkEvents and no connection waits.
  EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(1, &ev, FALSE, 0, FALSE));

  closesocket(accepted);
  closesocket(good);
  closesocket(bad);
  closesocket(l);
  EXPECT_TRUE(WSACloseEvent(ev));
}

// Events of a connecting socket: connect, read, close; and a refused connect.
TEST_F(WinsockTest, EventSelectConnectReadClose) {
  USHORT port = 0;
  SOCKET l = Listen(&port);
  SOCKET c = Tcp();
  WSAEVENT ev = WSACreateEvent();
  ASSERT_EQ(0, WSAEventSelect(c, ev, FD_CONNECT | FD_READ | FD_CLOSE));
  // Captures c by reference, so it also serves the second socket that c holds later. Enumerating
  // resets ev, which makes the next wait depend on a new event. The callers compare the whole
  // event mask, so an extra event fails the test as well.
  auto next_events = [&] {
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &ev, FALSE, 10000, FALSE));
    EXPECT_EQ(0, WSAEnumNetworkEvents(c, ev, &events));
    return events;
  };
  EXPECT_EQ(WSA_WAIT_TIMEOUT, WSAWaitForMultipleEvents(1, &ev, FALSE, 0, FALSE));
  sockaddr_in to = Loopback(port);
  // WSAEventSelect has made the socket non-blocking, so connect reports WSAEWOULDBLOCK and the
  // outcome arrives as FD_CONNECT.
  ASSERT_EQ(SOCKET_ERROR, connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  WSANETWORKEVENTS events = next_events();
  EXPECT_EQ(FD_CONNECT, events.lNetworkEvents);
  EXPECT_EQ(0, events.iErrorCode[FD_CONNECT_BIT]);
  SOCKET s = accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_EQ(2, send(s, "hi", 2, 0));
  events = next_events();
  EXPECT_EQ(FD_READ, events.lNetworkEvents);
  char b[4];
  // Both bytes are read before the peer closes, so no data is left and the next report should be
  // FD_CLOSE alone.
  EXPECT_EQ(2, recv(c, b, sizeof(b), 0));
  closesocket(s);
  events = next_events();
  EXPECT_EQ(FD_CLOSE, events.lNetworkEvents);
  EXPECT_EQ(0, events.iErrorCode[FD_CLOSE_BIT]);
  closesocket(c);

  // A refused connect reports FD_CONNECT with its error.
  closesocket(l);
  // The address in to still names the port of the listener just closed, so this connect is
  // refused. The selection belongs to a socket, not to the event, so the new socket needs its own.
  c = Tcp();
  ASSERT_EQ(0, WSAEventSelect(c, ev, FD_CONNECT));
  ASSERT_EQ(SOCKET_ERROR, connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  events = next_events();
  EXPECT_EQ(FD_CONNECT, events.lNetworkEvents);
  EXPECT_EQ(WSAECONNREFUSED, events.iErrorCode[FD_CONNECT_BIT]);
  closesocket(c);
  WSACloseEvent(ev);
}

TEST_F(WinsockTest, ClosesocketWakesABlockedReceive) {
  USHORT port = 0;
  SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
  ASSERT_TRUE(MakePair(l, port, &c, &s));
  std::atomic<int> result{0};
  std::atomic<bool> started{false};
  std::thread reader([&] {
    char b;
    started = true;
    result = recv(c, &b, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : -1;
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }, kDefaultWait));
  // Closing may come before or during the wait; either way recv must return.
  closesocket(c);
  reader.join();
  // WSAEINTR is the result when the close interrupts a recv already waiting, WSAENOTSOCK when the
  // handle was gone before recv looked at it. The started flag is set before the call, so both
  // orders can happen. The peer stays open until after the join and cannot be what ended the call.
  EXPECT_TRUE(result == WSAEINTR || result == WSAENOTSOCK) << result;
  closesocket(s);
  closesocket(l);
}

// True while thread `tid` of this process sits in poll(2), where the blocking
// Winsock calls wait.
bool BlockedInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_poll;
}

// closesocket from another thread ends every kind of blocking call on the
// socket, whichever readiness the call waits for. If it does not, the test
// ends the call another way (peer gone, a connection, a receive time-out) so
// that a failure cannot hang it.
TEST_F(WinsockTest, ClosesocketWakesEveryBlockedCall) {
  struct Case {
    const char* name;
    // Prepares the pair; returns the socket the blocking call uses.
    std::function<SOCKET(SOCKET listener, SOCKET client, SOCKET server)> target;
    std::function<int(SOCKET)> call;  // WSA code after the call, -1 on success
  };
  // Has to run on the thread that made the call, straight after it, because the last error is kept
  // per thread.
  auto fail_code = [](int rc) { return rc == SOCKET_ERROR ? WSAGetLastError() : -1; };
  const Case cases[] = {
      {"receive", [](SOCKET, SOCKET c, SOCKET) { return c; },
       [&](SOCKET s) {
         char b;
         return fail_code(recv(s, &b, 1, 0));
       }},
      {"send into a full connection",
       [](SOCKET, SOCKET c, SOCKET) {
         // The socket is non-blocking just while it is being filled, so that the loop ends when no
         // more fits. It is then made blocking again, or the send under test would return
         // WSAEWOULDBLOCK instead of waiting. The server end never reads.
         ULONG on = 1, off = 0;
         ioctlsocket(c, FIONBIO, &on);
         std::string chunk(1 << 16, 'x');
         while (send(c, chunk.data(), static_cast<int>(chunk.size()), 0) != SOCKET_ERROR) {
         }
         ioctlsocket(c, FIONBIO, &off);
         return c;
       },
       [&](SOCKET s) {
         // More than both buffers can take even once the kernel has grown
         // them, so the call blocks whatever the filling above left free.
         std::string chunk(64 << 20, 'y');
         return fail_code(send(s, chunk.data(), static_cast<int>(chunk.size()), 0));
       }},
      {"datagram receive",
       [](SOCKET, SOCKET, SOCKET) {
         SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
         sockaddr_in a = Loopback(0);
         bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         // This socket has no peer or listener that the fallback below could use, so a time-out is
         // its way out. A call ended that way returns WSAETIMEDOUT, which the result check does
         // not accept.
         DWORD way_out_ms = 15000;  // ends the call if closing does not
         setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&way_out_ms),
                    sizeof(way_out_ms));
         return u;
       },
       [&](SOCKET s) {
         char b[16];
         sockaddr_in from{};
         int from_len = sizeof(from);
         return fail_code(recvfrom(s, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &from_len));
       }},
      {"accept", [](SOCKET l, SOCKET, SOCKET) { return l; },
       [&](SOCKET s) {
         SOCKET a = accept(s, nullptr, nullptr);
         if (a != INVALID_SOCKET) closesocket(a);
         return a == INVALID_SOCKET ? WSAGetLastError() : -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    USHORT port = 0;
    SOCKET l = Listen(&port), client = INVALID_SOCKET, server = INVALID_SOCKET;
    ASSERT_TRUE(MakePair(l, port, &client, &server));
    SOCKET target = c.target(l, client, server);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
    std::thread caller([&] {
      // The kernel's thread id, not std::thread::id, is what names the thread's directory under
      // /proc. Zero means that the thread has not stored it yet.
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = c.call(target);
      returned = true;
    });
    // Closing waits until the thread is really blocked, so the close meets a call in progress.
    // This is an EXPECT because a fatal assertion would leave the test with the thread still
    // joinable, and its destructor would terminate the process.
    EXPECT_TRUE(WaitUntil([&] { return tid.load() != 0 && BlockedInPoll(tid.load()); },
                          kDefaultWait));
    closesocket(target);
    bool woken = WaitUntil([&] { return returned.load(); }, kDefaultWait);
    if (!woken && (target == client || target == server || target == l)) {
      // The way out: the peer goes away, or someone connects.
      closesocket(server == target ? client : server);
      SOCKET extra = INVALID_SOCKET, accepted = INVALID_SOCKET;
      if (target == l) MakePair(l, port, &extra, &accepted);
      if (extra != INVALID_SOCKET) closesocket(extra);
    }
    caller.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(result == WSAEINTR || result == WSAENOTSOCK) << result;
    // The target is already closed, so it is left out here. In the datagram case it is none of
    // these three, and all of them are closed.
    if (target != client) closesocket(client);
    if (target != server) closesocket(server);
    if (target != l) closesocket(l);
  }
}

TEST_F(WinsockTest, OverlappedWithEventAndNoPort) {
  USHORT port = 0;
  SOCKET l = Listen(&port), c = INVALID_SOCKET, s = INVALID_SOCKET;
  ASSERT_TRUE(MakePair(l, port, &c, &s));
  // The structure, the WSABUF's data and the event have to stay alive until the operation
  // completes, since the receive finishes long after WSARecv has returned.
  OVERLAPPED ov{};
  ov.hEvent = WSACreateEvent();
  char data[8];
  WSABUF b{sizeof(data), data};
  DWORD flags = 0, bytes = 0;
  // Nothing has been sent yet, so the receive cannot complete at once. The byte count pointer is
  // null because the count comes from WSAGetOverlappedResult.
  ASSERT_EQ(SOCKET_ERROR, WSARecv(c, &b, 1, nullptr, &flags, &ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  EXPECT_FALSE(WSAGetOverlappedResult(c, &ov, &bytes, FALSE, &flags));
  EXPECT_EQ(WSA_IO_INCOMPLETE, WSAGetLastError());
  ASSERT_EQ(3, send(s, "abc", 3, 0));
  ASSERT_EQ(WSA_WAIT_EVENT_0, WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, 10000, FALSE));
  ASSERT_TRUE(WSAGetOverlappedResult(c, &ov, &bytes, TRUE, &flags));
  // Three bytes complete a receive with room for eight: the operation ends with the data that
  // arrived and does not wait to fill the buffer.
  EXPECT_EQ(3u, bytes);
  WSACloseEvent(ov.hEvent);
  closesocket(c);
  closesocket(s);
  closesocket(l);
}

TEST_F(WinsockTest, NamesAndAddresses) {
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  ADDRINFOW* result = nullptr;
  ASSERT_EQ(0, GetAddrInfoW(u"127.0.0.5", u"8080", &hints, &result));
  ASSERT_NE(nullptr, result);
  ASSERT_EQ(AF_INET, result->ai_family);
  auto* a = reinterpret_cast<sockaddr_in*>(result->ai_addr);
  EXPECT_EQ(inet_addr("127.0.0.5"), a->sin_addr.s_addr);
  EXPECT_EQ(htons(8080), a->sin_port);
  FreeAddrInfoW(result);
  EXPECT_EQ(WSAHOST_NOT_FOUND, GetAddrInfoW(u"127.0.0.999", nullptr, &hints, &result));
  // The pointer still held the freed list from the first query, so null here proves that a failing
  // call clears it.
  EXPECT_EQ(nullptr, result);

  in_addr addr{};
  EXPECT_EQ(1, InetPtonW(AF_INET, u"10.213.1.2", &addr));
  // Three parts are refused, although inet_addr would accept such a short form. The result is 0
  // for malformed text.
  EXPECT_EQ(0, InetPtonW(AF_INET, u"10.213.1", &addr));
  WCHAR text[INET_ADDRSTRLEN];
  in_addr back{};
  back.s_addr = inet_addr("10.213.1.2");
  ASSERT_NE(nullptr, InetNtopW(AF_INET, &back, text, INET_ADDRSTRLEN));
  EXPECT_EQ(std::u16string(u"10.213.1.2"), std::u16string(text));
  // The text has 10 characters and needs 11 with its terminator, so room for 4 must give null.
  EXPECT_EQ(nullptr, InetNtopW(AF_INET, &back, text, 4));

  char host[256];
  ASSERT_EQ(0, gethostname(host, static_cast<int>(sizeof(host))));
  EXPECT_GT(std::strlen(host), 0u);
  // One byte has room for the terminator alone, and the name was just shown not to be empty.
  EXPECT_EQ(SOCKET_ERROR, gethostname(host, 1));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

}  // namespace
}  // namespace zyl::test

namespace zyl::test {

// A process that has used up its descriptors: the accept fails with
// WSAEMFILE, turns the oldest waiting caller away so that the queue moves,
// and the accept notification comes again for the callers behind it, so a
// listener that waits for it serves them once descriptors are free again.
namespace {

// Talks to the parent test in a fixed order: it prints its port, waits for "connected", prints the
// outcome of one accept without descriptors and of one after they are freed, then waits for a last
// line. Status 1 means that the set-up or the first, ordinary accept failed.
ZYL_CHILD(accept_without_descriptors) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  USHORT port = 0;
  SOCKET listener = zyl::test::Listen(&port);
  WSAEVENT ev = WSACreateEvent();
  if (listener == INVALID_SOCKET || WSAEventSelect(listener, ev, FD_ACCEPT) != 0) return 1;
  zyl::test::ChildSay("port " + std::to_string(port));
  // All three callers must be in the listen queue before the first accept, or the later ones might
  // find nobody waiting.
  if (zyl::test::ChildHear(std::chrono::seconds(20)) != "connected") return 1;
  auto next_accept = [&]() -> std::string {
    if (WSAWaitForMultipleEvents(1, &ev, FALSE, 10000, FALSE) != WSA_WAIT_EVENT_0)
      return "no notification";
    WSANETWORKEVENTS events{};
    WSAEnumNetworkEvents(listener, ev, &events);
    SOCKET s = WSAAccept(listener, nullptr, nullptr, nullptr, 0);
    if (s != INVALID_SOCKET) {
      closesocket(s);
      return "accepted";
    }
    return WSAGetLastError() == WSAEMFILE ? "no descriptors" : "error";
  };
  // The first caller is served as usual (which also lets the sanitizers'
  // type checks of these calls run while descriptors are still there).
  if (next_accept() != "accepted") return 1;
  // Every descriptor in use, a few above those the process has now.
  rlimit old_limit{};
  getrlimit(RLIMIT_NOFILE, &old_limit);
  rlimit low = old_limit;
  // dup returns the lowest free descriptor, and the limit is one above the highest number allowed.
  // If dup returns 10, the limit becomes 18 and numbers up to 17 can be used. Lowering the soft
  // limit alone lets the process raise it again afterwards.
  low.rlim_cur = static_cast<rlim_t>(dup(0)) + 8;
  setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> fillers;
  // Runs until dup fails, which leaves no descriptor below the new limit for an accepted
  // connection.
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  zyl::test::ChildSay(next_accept());
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  zyl::test::ChildSay(next_accept());
  // Stays alive until the parent has checked its sockets. Exiting earlier would close the listener
  // and could reset callers still queued, which would hide whether the failed accept turned the
  // oldest one away.
  zyl::test::ChildHear(std::chrono::seconds(20));
  return 0;
}

}  // namespace

TEST_F(WinsockTest, AcceptWithoutDescriptorsKeepsTheQueueMoving) {
  ChildProcess child = ChildProcess::Start("accept_without_descriptors");
  std::optional<std::string> line = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line && line->rfind("port ", 0) == 0);
  const USHORT port = static_cast<USHORT>(std::stoi(line->substr(5)));
  SOCKET served = Tcp();
  SOCKET first = Tcp();
  SOCKET second = Tcp();
  sockaddr_in to = Loopback(port);
  // The connects run one after another so that the queue order is known: served is taken by the
  // ordinary accept, first meets the lack of descriptors, and second is the one accepted
  // afterwards. They succeed without an accept because the listen queue holds them.
  ASSERT_EQ(0, connect(served, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  ASSERT_EQ(0, connect(first, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  ASSERT_EQ(0, connect(second, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  child.WriteLine("connected");
  EXPECT_EQ(child.ReadLine(std::chrono::seconds(20)).value_or(""), "no descriptors");
  EXPECT_EQ(child.ReadLine(std::chrono::seconds(20)).value_or(""), "accepted")
      << "the notification came again for the caller still waiting";
  char b;
  EXPECT_EQ(SOCKET_ERROR, recv(first, &b, 1, 0)) << "the oldest caller was turned away";
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
  child.WriteLine("end");
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)).value_or(-1), 0);
  closesocket(served);
  closesocket(first);
  closesocket(second);
}

}  // namespace zyl::test
