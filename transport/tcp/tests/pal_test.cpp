// The provider through its PAL_ exports, in one process on loopback: message
// delivery, connection events and texts, buffer ownership, supervision, the
// settings watcher and a scripted raw-socket peer for the wire-level cases.
// The provider loads the real ping library beside it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/computer_name.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "transport/tcp/tcp_package.h"
#include "transport/tcp/tests/pal_fixture.h"

namespace grendam_test {
namespace {

using namespace std::chrono_literals;

std::vector<BYTE> Prefix(DWORD length);
std::vector<BYTE> DataPackage(const std::vector<BYTE>& payload);
bool SendBytes(int fd, const std::vector<BYTE>& bytes);

TEST_F(PalTest, ArgumentChecksComeFirstAndKeepTheBuffer) {
  ULONG64 handle = 1;
  VARIANT v;
  VariantInit(&v);
  BYTE byte = 1;
  DWORD length = 4;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"listen without callback", [&] { return pal_->Listen(u"1", nullptr, nullptr, nullptr, 0, &handle); }, PAL_E_INVALID_ARG},
      {"listen with only a free function", [&] { return pal_->Listen(u"1", &ServerCallback, nullptr, &CountingFree, 0, &handle); }, PAL_E_INVALID_ARG},
      {"stop listen 0", [&] { return pal_->StopListen(0); }, PAL_E_INVALID_ARG},
      {"stop listen all-ones", [&] { return pal_->StopListen(PAL_INVALID_LISTEN_HANDLE); }, PAL_E_INVALID_ARG},
      {"stop listen without listener", [&] { return pal_->StopListen(42); }, E_UNEXPECTED},
      {"server send length 0", [&] { return pal_->ServerSend(42, 1, &byte, 0); }, PAL_E_INVALID_ARG},
      {"server send without listener", [&] { return pal_->ServerSend(42, 1, &byte, 1); }, E_POINTER},
      {"server info without variant", [&] { return pal_->ServerGetConnectionInfo(42, 1, 1, nullptr); }, PAL_E_INFO_INVALID_ARG},
      {"send without client", [&] { return pal_->Send(99, &byte, 1); }, E_UNEXPECTED},
      {"connect without name", [&] { return pal_->Connect(nullptr, u"1", &ClientCallback, nullptr, nullptr, 0, &handle); }, PAL_E_INVALID_ARG},
      {"connect without endpoint", [&] { return pal_->Connect(u"localhost", nullptr, &ClientCallback, nullptr, nullptr, 0, &handle); }, PAL_E_INVALID_ARG},
      {"connect to a name nobody knows", [&] { return pal_->Connect(u"no-such-host", u"1", &ClientCallback, nullptr, nullptr, 0, &handle); }, PAL_E_NAME_UNRESOLVED},
      {"disconnect 0", [&] { return pal_->Disconnect(0); }, PAL_E_INVALID_ARG},
      {"send to an unknown handle", [&] { return pal_->Send(99, &byte, 1); }, PAL_E_INVALID_ARG},
      {"info without variant", [&] { return pal_->GetConnectionInfo(5, 2, nullptr); }, PAL_E_INVALID_ARG},
      {"normalize without length", [&] { return pal_->NormalizeName(u"x", nullptr, nullptr); }, PAL_E_INVALID_ARG},
      {"normalize asks the length", [&] { return pal_->NormalizeName(u"LocalHost", nullptr, &length); }, HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(length, 10u);  // "LOCALHOST" and its terminating zero
  WCHAR name[10];
  ASSERT_EQ(pal_->NormalizeName(u"localHOST", name, &length), S_OK);
  EXPECT_EQ(std::u16string(name), u"LOCALHOST");
}

TEST_F(PalTest, MessagesArriveWholeAndInOrderBothWays) {
  Listen();
  const ULONG64 handle = Connect(&CountingFree);
  ASSERT_NE(handle, 0u);
  const DWORD client = WaitConnected();
  const size_t sizes[] = {1, 1024, 31440, 31441, 100000, 1u << 20};
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    std::vector<BYTE> bytes = Pattern(sizes[i], i);
    ASSERT_EQ(pal_->Send(handle, Copy(bytes), static_cast<DWORD>(bytes.size())), S_OK);
    ASSERT_EQ(pal_->ServerSend(listen_, client, Copy(bytes), static_cast<DWORD>(bytes.size())), S_OK);
  }
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return !e.server && e.event == PAL_DATA && e.data.size() == (1u << 20); }, nullptr));
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DATA && e.data.size() == (1u << 20); }, nullptr));
  std::vector<std::vector<BYTE>> to_server, to_client;
  for (const Event& e : Recorder::Get().Snapshot()) {
    if (e.server && e.event == PAL_SERVER_DATA) to_server.push_back(e.data);
    if (!e.server && e.event == PAL_DATA) to_client.push_back(e.data);
  }
  ASSERT_EQ(to_server.size(), std::size(sizes));
  ASSERT_EQ(to_client.size(), std::size(sizes));
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(to_server[i], Pattern(sizes[i], i)) << "to server, message " << i;
    EXPECT_EQ(to_client[i], Pattern(sizes[i], i)) << "to client, message " << i;
  }

  // Connection texts of both sides.
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(pal_->ServerGetConnectionInfo(listen_, client, PAL_INFO_ADDRESS, &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"IP=127.000.000.001");
  VariantClear(&v);
  ASSERT_EQ(pal_->ServerGetConnectionInfo(listen_, client, PAL_INFO_COMPUTER_NAME, &v), S_OK);
  WCHAR own[64];
  DWORD own_size = 64;
  ASSERT_TRUE(GetComputerNameW(own, &own_size));
  EXPECT_EQ(std::u16string(v.bstrVal), std::u16string(own, own_size).substr(0, 15));
  VariantClear(&v);
  EXPECT_EQ(pal_->ServerGetConnectionInfo(listen_, client, PAL_INFO_SERVER_NAME, &v), PAL_E_INVALID_ARG);
  // The server's name is the ping library's name of its address: the
  // loopback address names this computer.
  ASSERT_EQ(pal_->GetConnectionInfo(handle, PAL_INFO_SERVER_NAME, &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), std::u16string(own, own_size));
  VariantClear(&v);
  ASSERT_EQ(pal_->GetConnectionInfo(handle, PAL_INFO_PORT, &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), port_text_);
  VariantClear(&v);
  EXPECT_EQ(pal_->GetConnectionInfo(handle, 7, &v), PAL_E_INVALID_ARG);

  // A closed connection gives the server event 2 and the client no rundown.
  ASSERT_EQ(pal_->Disconnect(handle), S_OK);
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id == client; }, nullptr));
  EXPECT_EQ(pal_->GetConnectionInfo(handle, PAL_INFO_PORT, &v), E_UNEXPECTED);  // the client object went with its last connection

  // Stopping the listener ends the connections: rundown on the client side,
  // event 2 on the server side before PAL_StopListen returns.
  const ULONG64 second = Connect();
  const DWORD second_client = WaitConnected() == client ? 0 : 0;
  (void)second_client;
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_CONNECTED && e.id != client; }, nullptr));
  ASSERT_EQ(pal_->StopListen(listen_), S_OK);
  listen_ = 0;
  EXPECT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id != client; }, nullptr, 0ms));
  EXPECT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return !e.server && e.event == PAL_RUNDOWN && e.id == second; }, nullptr));
  EXPECT_EQ(pal_->Disconnect(second), PAL_E_INVALID_ARG);
}

TEST_F(PalTest, SendBuffersBelongToTheProviderOnceTheChecksPass) {
  Listen();
  const ULONG64 handle = Connect(&CountingFree);
  const DWORD client = WaitConnected();
  g_frees = 0;
  void* kept = ::malloc(8);
  EXPECT_EQ(pal_->Send(handle + 1000, kept, 8), PAL_E_INVALID_ARG);
  EXPECT_EQ(pal_->Send(handle, kept, 0), PAL_E_INVALID_ARG);
  EXPECT_EQ(pal_->ServerSend(listen_, client, kept, 0), PAL_E_INVALID_ARG);
  EXPECT_EQ(pal_->ServerSend(listen_ + 8, client, kept, 8), E_POINTER);
  EXPECT_EQ(g_frees.load(), 0);
  ::free(kept);
  EXPECT_EQ(pal_->Send(handle, ::malloc(8), 8), S_OK);
  EXPECT_EQ(g_frees.load(), 1);
  EXPECT_EQ(pal_->ServerSend(listen_, client, ::malloc(8), 8), S_OK);
  EXPECT_EQ(g_frees.load(), 2);
  // A client id that has no connection is not an error; the buffer is released.
  EXPECT_EQ(pal_->ServerSend(listen_, client + 5000, ::malloc(8), 8), S_OK);
  EXPECT_EQ(g_frees.load(), 3);
}

// ---- bounds of the send path ----

TEST_F(PalTest, AMessageAboveTheMaximumSizeIsRefusedAtTheSender) {
  SetDword(kPalKey, u"MaxMessageSize", 100000);
  Listen();
  const ULONG64 handle = Connect(&CountingFree);
  ASSERT_NE(handle, 0u);
  const DWORD client = WaitConnected();
  const HRESULT too_big = HRESULT_FROM_WIN32(WSAEMSGSIZE);
  struct Case {
    size_t size;
    HRESULT expected;
  };
  // One package is never held against the limit (the receiver takes any);
  // a chunked message is, up to and including the limit.
  const Case cases[] = {{31440, S_OK}, {100000, S_OK}, {100001, too_big}, {1u << 20, too_big}, {99999, S_OK}};
  std::vector<size_t> accepted;
  for (unsigned i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].size);
    const std::vector<BYTE> bytes = Pattern(cases[i].size, i);
    const int frees = g_frees.load();
    EXPECT_EQ(pal_->Send(handle, Copy(bytes), static_cast<DWORD>(bytes.size())), cases[i].expected);
    EXPECT_EQ(pal_->ServerSend(listen_, client, Copy(bytes), static_cast<DWORD>(bytes.size())), cases[i].expected);
    EXPECT_EQ(g_frees.load(), frees + 2) << "the provider releases a refused buffer too";
    if (cases[i].expected == S_OK) accepted.push_back(cases[i].size);
  }
  // The connection goes on: a marker after them arrives, and exactly the
  // accepted messages came before it, whole and in order.
  const std::vector<BYTE> marker = {'e', 'n', 'd'};
  ASSERT_EQ(pal_->Send(handle, Copy(marker), 3), S_OK);
  ASSERT_EQ(pal_->ServerSend(listen_, client, Copy(marker), 3), S_OK);
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DATA && e.data == marker; }, nullptr));
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return !e.server && e.event == PAL_DATA && e.data == marker; }, nullptr));
  std::vector<size_t> to_server, to_client;
  for (const Event& e : Recorder::Get().Snapshot()) {
    if (e.data == marker) continue;
    if (e.server && e.event == PAL_SERVER_DATA) to_server.push_back(e.data.size());
    if (!e.server && e.event == PAL_DATA) to_client.push_back(e.data.size());
  }
  EXPECT_EQ(to_server, accepted);
  EXPECT_EQ(to_client, accepted);
}

TEST_F(PalTest, ConnectToAListenerThatDropsTheRequestEndsWithinTheSetting) {
  SetDword(kPalKey, u"ConnectTimeout", 300);
  // A listener that never accepts, with its queue full: the kernel drops
  // further connection requests, as a filtering host does.
  const int listener = RawListener(0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = Loopback();
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) break;  // this request was dropped: the queue is full
  }
  ASSERT_LT(fillers.size(), 16u) << "the listener's queue never filled";
  ULONG64 handle = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, nullptr, nullptr, 9, &handle),
            PAL_E_NOT_REACHABLE);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The kernel alone would retry for minutes.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(handle, 0u);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(PalTest, QueuedSendsToAPeerThatDoesNotReadAreBounded) {
  constexpr DWORD kLimit = 1u << 20;
  SetDword(kPalKey, u"MaxQueuedSendBytes", kLimit);
  Listen();
  const int fd = RawConnect();  // reads nothing for now
  const DWORD client = WaitConnected();
  const std::vector<BYTE> message = Pattern(64 * 1024, 5);
  // Wire bytes of one message: three chunks with their 48-byte headers.
  const size_t wire = message.size() + 3 * (4 + grendam::kPartialHeaderLength);
  HRESULT hr = S_OK;
  size_t accepted = 0;
  // The kernel's buffers take some megabytes first; then the queue grows to
  // the limit. 2000 messages bound the loop should the limit not hold.
  for (int i = 0; i < 2000 && hr == S_OK; ++i) {
    hr = pal_->ServerSend(listen_, client, Copy(message), static_cast<DWORD>(message.size()));
    if (hr == S_OK) ++accepted;
  }
  ASSERT_EQ(hr, HRESULT_FROM_WIN32(WSAENOBUFS));
  // The peer reads now: everything accepted arrives, nothing of the refused
  // message, and once the queue drained sends are taken again.
  size_t received = 0;
  std::vector<char> sink(1 << 16);
  auto drain = [&](size_t until, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    pollfd p{fd, POLLIN, 0};
    while (received < until && std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
  };
  drain(accepted * wire, 30s);
  EXPECT_EQ(received, accepted * wire);
  // The last completions may still be on their way to a worker: a refused
  // attempt sends nothing, so try until one is taken.
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        return pal_->ServerSend(listen_, client, Copy(message), static_cast<DWORD>(message.size())) ==
               S_OK;
      },
      10000ms));
  drain((accepted + 1) * wire, 10s);
  EXPECT_EQ(received, (accepted + 1) * wire);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "no byte beyond the accepted messages";
  ::close(fd);
}

// Frees a buffer after overwriting it: the provider sends its own copy, so
// the peer must never see these bytes.
void ScribblingFree(void* p) {
  std::memset(p, 0xEE, malloc_usable_size(p));
  ::free(p);
}

// A listener whose free function scribbles over each buffer it releases,
// and a peer with a small receive buffer that reads nothing until the test
// has sent everything: most of what is sent waits in the send queue, long
// after the caller's buffer was released.
class SlowPeerTest : public PalTest {
 protected:
  // Listens and connects the slow peer; its connection id (0 on failure).
  DWORD ConnectSlowPeer() {
    if (pal_->Listen(port_text_.c_str(), &ServerCallback, &CountingAlloc, &ScribblingFree, 7,
                     &listen_) != S_OK)
      return 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 8192;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = Loopback();
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      return 0;
    return WaitConnected();
  }
  // What the peer reads now, until `count` bytes came (or one more, which
  // would be too many), the connection ends or 30 s passed.
  std::vector<BYTE> ReadLate(size_t count) {
    std::vector<BYTE> received(count + 1);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    pollfd p{fd_, POLLIN, 0};
    while (got < count && std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_, received.data() + got, received.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    received.resize(got);
    return received;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    PalTest::TearDown();
  }
  int fd_ = -1;
};

// Messages that the socket cannot take at once wait in the send queue (and
// partly sent ones go on where they stopped): each arrives as the package a
// peer frames for it.
TEST_F(SlowPeerTest, MessagesThatWaitForThePeerArriveAsTheirPackages) {
  const DWORD client = ConnectSlowPeer();
  ASSERT_NE(client, 0u);
  const DWORD sizes[] = {1, 4095, 4096, 31440};  // one package each
  std::vector<BYTE> expected;
  for (unsigned i = 0; i < 400; ++i) {
    const std::vector<BYTE> message = Pattern(sizes[i % std::size(sizes)], i);
    ASSERT_EQ(pal_->ServerSend(listen_, client, Copy(message), static_cast<DWORD>(message.size())),
              S_OK);
    const std::vector<BYTE> package = DataPackage(message);
    expected.insert(expected.end(), package.begin(), package.end());
  }
  const std::vector<BYTE> received = ReadLate(expected.size());
  ASSERT_EQ(received.size(), expected.size());
  const auto differ = std::mismatch(expected.begin(), expected.end(), received.begin());
  EXPECT_TRUE(differ.first == expected.end())
      << "first difference at byte " << (differ.first - expected.begin());
}

// Messages of several packages go to the socket from the caller's buffer
// as far as it takes them; the rest waits in the queue as a copy, since the
// buffer is released (and here scribbled over) when the send returns. The
// peer gets every chunk whole, in order, with the headers of its message.
TEST_F(SlowPeerTest, ChunkedMessagesThatWaitForThePeerArriveWhole) {
  const DWORD client = ConnectSlowPeer();
  ASSERT_NE(client, 0u);
  // Cut into 2, 3, 4 and 34 chunks; the socket's room ends inside one of
  // them, wherever that is.
  const DWORD sizes[] = {31441, 65536, 100003, (1u << 20) + 5};
  std::vector<std::vector<BYTE>> messages;
  size_t wire = 0;
  for (unsigned i = 0; i < 12; ++i) {
    messages.push_back(Pattern(sizes[i % std::size(sizes)], i));
    const std::vector<BYTE>& message = messages.back();
    ASSERT_EQ(pal_->ServerSend(listen_, client, Copy(message), static_cast<DWORD>(message.size())),
              S_OK);
    const grendam::ChunkPlan plan =
        grendam::PlanChunks(static_cast<DWORD>(message.size()), grendam::kChunkLimitPlain);
    wire += message.size() + plan.count * (4 + grendam::kPartialHeaderLength);
  }
  const std::vector<BYTE> received = ReadLate(wire);
  const size_t got = received.size();
  ASSERT_EQ(got, wire);
  size_t at = 0;
  std::vector<std::vector<BYTE>> ids;
  for (size_t m = 0; m < messages.size(); ++m) {
    const std::vector<BYTE>& message = messages[m];
    const grendam::ChunkPlan plan =
        grendam::PlanChunks(static_cast<DWORD>(message.size()), grendam::kChunkLimitPlain);
    for (DWORD i = 0; i < plan.count; ++i) {
      SCOPED_TRACE("message " + std::to_string(m) + ", chunk " + std::to_string(i));
      ASSERT_LE(at + 4 + grendam::kPartialHeaderLength, got);
      const BYTE* package = received.data() + at;
      const DWORD prefix = grendam::ReadU32(package);
      ASSERT_TRUE(grendam::CheckLengthPrefix(prefix, nullptr));
      ASSERT_EQ(grendam::ReadU32(package + grendam::off::kType), grendam::PT_DATA_PARTIAL);
      const grendam::PartialHeader header = grendam::ReadPartialHeader(package);
      const DWORD offset = i * plan.size;
      const DWORD chunk = std::min<DWORD>(plan.size, static_cast<DWORD>(message.size()) - offset);
      EXPECT_EQ(header.mode, grendam::kEncryptionNone);
      EXPECT_EQ(header.total_length, message.size());
      EXPECT_EQ(header.count, plan.count);
      EXPECT_EQ(header.index, i);
      EXPECT_EQ(header.offset, offset);
      ASSERT_EQ(header.chunk_length, chunk);
      ASSERT_EQ(grendam::PrefixLength(prefix), grendam::kPartialHeaderLength + chunk);
      const std::vector<BYTE> id(header.message_id, header.message_id + 16);
      if (i == 0) {
        EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << "a message id used twice";
        ids.push_back(id);
      } else {
        EXPECT_EQ(id, ids.back()) << "a chunk of another message";
      }
      const BYTE* payload = package + grendam::off::kPartialPayload;
      ASSERT_TRUE(std::equal(payload, payload + chunk, message.begin() + offset));
      at += 4 + grendam::PrefixLength(prefix);
    }
  }
  EXPECT_EQ(at, got);
}

TEST_F(PalTest, BanListKeepsTheNewestAddressesWithinItsBound) {
  SetDword(kPalKey, u"MaxBanListEntries", 1);
  Listen();
  auto offend = [&](DWORD from) {
    const int fd = RawConnect(from);
    SendBytes(fd, Prefix(40000));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  };
  // Refused: reset at once and never announced to the callback.
  auto refused = [&](DWORD from) {
    Recorder::Get().Clear();
    const int fd = RawConnect(from);
    const bool connected = Recorder::Get().WaitFor(
        [](const Event& e) { return e.server && e.event == PAL_SERVER_CONNECTED; }, nullptr, 500ms);
    const bool closed = !connected && ClosedByPeer(fd);
    ::close(fd);
    return closed;
  };
  const DWORD two = inet_addr("127.0.0.2"), three = inet_addr("127.0.0.3");
  offend(two);
  EXPECT_TRUE(refused(two));
  offend(three);  // pushes 127.0.0.2 out of a list of one
  EXPECT_TRUE(refused(three));
  EXPECT_FALSE(refused(two));
  DeleteValue(kPalKey, u"MaxBanListEntries");
}

std::mutex g_stuck_lock;
std::condition_variable g_stuck_changed;
bool g_stuck_inside = false;
bool g_stuck_release = false;
HRESULT StuckCallback(ULONG64, DWORD, DWORD event, void*, DWORD, ULONG64) {
  if (event != PAL_SERVER_DATA) return S_OK;
  std::unique_lock<std::mutex> lock(g_stuck_lock);
  g_stuck_inside = true;
  g_stuck_changed.notify_all();
  g_stuck_changed.wait_for(lock, 30s, [] { return g_stuck_release; });
  return S_OK;
}

TEST_F(PalTest, StopListenIsBoundedWhenACallbackNeverReturns) {
  SetDword(kPalKey, u"ShutdownTimeout", 300);
  ULONG64 handle = 0;
  ASSERT_EQ(pal_->Listen(port_text_.c_str(), &StuckCallback, nullptr, nullptr, 0, &handle), S_OK);
  const int fd = RawConnect();
  SendBytes(fd, DataPackage({'x'}));
  {
    std::unique_lock<std::mutex> lock(g_stuck_lock);
    ASSERT_TRUE(g_stuck_changed.wait_for(lock, 10s, [] { return g_stuck_inside; }));
  }
  // The worker inside the callback cannot end; the stop returns anyway.
  EXPECT_EQ(pal_->StopListen(handle), S_OK);
  {
    std::lock_guard<std::mutex> lock(g_stuck_lock);
    g_stuck_release = true;
    g_stuck_changed.notify_all();
  }
  ::close(fd);
  DeleteValue(kPalKey, u"ShutdownTimeout");
  // A new listener on the same port works.
  Listen();
  const int again = RawConnect();
  EXPECT_NE(WaitConnected(), 0u);
  ::close(again);
}

// A PAL_Listen that comes while PAL_StopListen is still ending its
// listener: the stop's disconnect event waits (bounded) for that Listen.
struct Relisten {
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  bool returned = false;
} g_relisten;
HRESULT StoppingCallback(ULONG64 handle, DWORD client_id, DWORD event, void* data, DWORD length,
                         ULONG64 context) {
  ServerCallback(handle, client_id, event, data, length, context);
  if (event != PAL_SERVER_DISCONNECTED) return S_OK;
  std::unique_lock<std::mutex> lock(g_relisten.lock);
  g_relisten.stopping = true;
  g_relisten.changed.notify_all();
  // A Listen ordered after the stop cannot return before it: the wait ends
  // by its bound then.
  g_relisten.changed.wait_for(lock, 500ms, [] { return g_relisten.returned; });
  return S_OK;
}

TEST_F(PalTest, AListenDuringAStopGetsANewListenerThatListens) {
  ULONG64 old_handle = 0;
  ASSERT_EQ(pal_->Listen(port_text_.c_str(), &StoppingCallback, nullptr, nullptr, 0, &old_handle),
            S_OK);
  const int fd = RawConnect();
  WaitConnected();
  HRESULT relisten_hr = E_FAIL;
  std::thread relisten([&] {
    {
      std::unique_lock<std::mutex> lock(g_relisten.lock);
      if (!g_relisten.changed.wait_for(lock, 10s, [] { return g_relisten.stopping; })) return;
    }
    relisten_hr = pal_->Listen(port_text_.c_str(), &ServerCallback, nullptr, nullptr, 0, &listen_);
    std::lock_guard<std::mutex> lock(g_relisten.lock);
    g_relisten.returned = true;
    g_relisten.changed.notify_all();
  });
  EXPECT_EQ(pal_->StopListen(old_handle), S_OK);
  relisten.join();
  ::close(fd);
  ASSERT_EQ(relisten_hr, S_OK);
  EXPECT_NE(listen_, old_handle) << "the new listener is the one that was stopped";
  // The port listens after both calls have returned.
  Recorder::Get().Clear();
  const int again = RawConnect();
  EXPECT_NE(WaitConnected(), 0u);
  ::close(again);
  EXPECT_EQ(pal_->StopListen(old_handle), E_POINTER);
}

TEST_F(PalTest, ChangedSettingsRestartTheListener) {
  const char16_t* discovery = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery";
  const char16_t* revision = u"Software\\Wow6432Node\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";
  SetString(discovery, u"LocalMAC", u"adapter-a");
  SetDword(revision, u"Revision", 1);
  Listen();
  const ULONG64 handle = Connect();
  WaitConnected();
  SetString(discovery, u"LocalMAC", u"adapter-b");
  SetDword(revision, u"Revision", 2);
  EXPECT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return !e.server && e.event == PAL_RUNDOWN && e.id == handle; }, nullptr));
  // The restarted listener takes new connections on the same port.
  ULONG64 again = 0;
  ASSERT_TRUE(zyl::test::WaitUntil([&] {
    return pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, nullptr, nullptr, 0, &again) == S_OK;
  }, 5000ms));
  EXPECT_NE(again, 0u);
}

// Without the ping server the provider cannot be loaded at all: a loader then
// reports the protocol as unavailable.
ZYL_CHILD(load_without_ping_server) {
  char dir[] = "/tmp/grendam-noping-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 3;
  const std::string link = std::string(dir) + "/libGrendam.so";
  if (::symlink(GRENDAM_TEST_LIB_DIR "/libGrendam.so", link.c_str()) != 0) return 4;
  setenv("ZYL_LIB_DIR", dir, 1);
  HMODULE module = LoadLibraryW(u"Grendam_x64.dll");
  const DWORD error = GetLastError();
  ::unlink(link.c_str());
  ::rmdir(dir);
  if (module != nullptr) return 1;
  return error == ERROR_DLL_INIT_FAILED ? 0 : 2;
}

TEST(PalLoad, RefusedWithoutThePingServer) {
  auto child = zyl::test::ChildProcess::Start("load_without_ping_server");
  EXPECT_EQ(child.Wait(30s), 0);
}

#ifdef GRENDAM_TEST_ELSMERE
// With the diagnosis library present, the provider traces through it: a
// connection, its data and its end appear as trace lines.
ZYL_CHILD(trace_through_diagnosis) {
  char dir[] = "/tmp/grendam-trace-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 3;
  const std::string d(dir);
  if (::symlink(GRENDAM_TEST_LIB_DIR "/libGrendam.so", (d + "/libGrendam.so").c_str()) != 0 ||
      ::symlink(GRENDAM_TEST_LIB_DIR "/libPlonder.so", (d + "/libPlonder.so").c_str()) != 0 ||
      ::symlink(GRENDAM_TEST_ELSMERE, (d + "/libElsmere.so").c_str()) != 0)
    return 4;
  setenv("ZYL_LIB_DIR", dir, 1);
  setenv("ZYL_DEBUG_OUTPUT", (d + "/trace.txt").c_str(), 1);
  SetDword(u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\GRENDAM", u"DefaultType", 7);
  SetDword(u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\GRENDAM", u"DefaultLevel", 0xFFFFFFFFu);
  const Pal& pal = LoadPal();
  if (pal.Listen == nullptr) return 5;
  ULONG64 listen = 0, handle = 0;
  // A port no other test process takes.
  const zyl::test::HeldTcpPort held;
  if (held.number() == 0) return 9;
  const std::string port = held.text();
  const std::u16string wide_port(port.begin(), port.end());
  if (pal.Listen(wide_port.c_str(), &ServerCallback, nullptr, nullptr, 0, &listen) != S_OK) return 6;
  if (pal.Connect(u"localhost", wide_port.c_str(), &ClientCallback, nullptr, nullptr, 0, &handle) != S_OK)
    return 7;
  std::vector<BYTE> message = Pattern(100000, 1);
  pal.Send(handle, message.data(), static_cast<DWORD>(message.size()));
  Recorder::Get().WaitFor([](const Event& e) { return e.server && e.event == PAL_SERVER_DATA; }, nullptr);
  pal.StopListen(listen);
  Recorder::Get().WaitFor([](const Event& e) { return !e.server && e.event == PAL_RUNDOWN; }, nullptr);
  pal.Stop();
  std::string text;
  if (FILE* f = fopen((d + "/trace.txt").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
    fclose(f);
  }
  zyl::test::RemoveTree(d);
  const std::string connected = "CClient::Connect to localhost (127.0.0.1:" + port + ") succeeded";
  for (const char* expected : {"CListener::NotifyNewConnection: new connection from", connected.c_str(),
                               "CIOCPBase::NotifyReceivedPackage - ENTER, PkgType:PT_DATA_PARTIAL",
                               "CServerInfo::NotifyRundown - connection", "CIOCPBase::ShutDown - End"}) {
    if (text.find(expected) == std::string::npos) {
      zyl::test::ChildSay(std::string("missing: ") + expected);
      return 8;
    }
  }
  return 0;
}

TEST(PalTrace, TracesGoThroughTheDiagnosisLibrary) {
  auto child = zyl::test::ChildProcess::Start("trace_through_diagnosis");
  std::optional<int> code = child.Wait(60s);
  if (code != 0) {
    auto line = child.ReadLine(100ms);
    ADD_FAILURE() << "exit " << (code ? *code : -1) << " " << (line ? *line : "");
  }
}
#endif

// ---- the scripted raw peer ----

std::vector<BYTE> Prefix(DWORD length) {
  std::vector<BYTE> b(4);
  grendam::WriteU32(b.data(), grendam::MakeLengthPrefix(static_cast<WORD>(length), {}));
  return b;
}

std::vector<BYTE> DataPackage(const std::vector<BYTE>& payload) {
  std::vector<BYTE> b(16);
  grendam::WriteDataHeader(b.data(), {}, 0, static_cast<DWORD>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<BYTE> Chunk(BYTE id, DWORD total, DWORD index, DWORD count, DWORD offset,
                        const std::vector<BYTE>& payload) {
  grendam::PartialHeader h;
  std::memset(h.message_id, id, 16);
  h.total_length = total;
  h.chunk_length = static_cast<DWORD>(payload.size());
  h.index = index;
  h.count = count;
  h.offset = offset;
  std::vector<BYTE> b(48);
  grendam::WritePartialHeader(b.data(), {}, h);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A peer that has been closed refuses further bytes; that is not an error here.
bool SendBytes(int fd, const std::vector<BYTE>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST_F(PalTest, ListenerAnswersTheVersionPackageWithItsOwn) {
  Listen();
  const int fd = RawConnect();
  BYTE version[48];
  grendam::WriteVersionPackage(version, {}, grendam::kProductVersion, 0x00060001, u"RAWPEER");
  ASSERT_TRUE(SendBytes(fd, std::vector<BYTE>(version, version + 48)));
  BYTE answer[48] = {};
  size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < 48 && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(fd, answer + got, 48 - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, 48u);
  EXPECT_EQ(grendam::ReadU32(answer), grendam::MakeLengthPrefix(44, {}));
  EXPECT_EQ(grendam::ReadU32(answer + 4), 2u);
  EXPECT_EQ(grendam::ReadU32(answer + 8), 0x07030100u);
  const DWORD client = WaitConnected();
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(pal_->ServerGetConnectionInfo(listen_, client, PAL_INFO_COMPUTER_NAME, &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"RAWPEER");
  VariantClear(&v);
  ::close(fd);
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// Peers that declare a package of 31998 bytes (too long for the listener,
// not long enough to be banned) and send other bytes: each is cut off
// within a bound, and none leaves a descriptor behind.
TEST_F(PalTest, PeersDeclaringAnOverlongPackageAreClosedAndLeaveNoDescriptor) {
  Listen();
  const size_t before = OpenDescriptors();
  std::vector<BYTE> declared = Prefix(31998);
  declared.insert(declared.end(), {1, 2, 3});
  const std::vector<BYTE> rest = Pattern(32000, 3);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    const int fd = RawConnect();
    SendBytes(fd, declared);
    // Every other peer sends no more and waits.
    if (i % 2 == 1) SendBytes(fd, rest);
    const bool closed = ClosedByPeer(fd);
    ::close(fd);
    ASSERT_TRUE(closed) << "the listener left the peer's socket open";
  }
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return OpenDescriptors() <= before; }, 10s))
      << OpenDescriptors() << " descriptors open, " << before << " before the peers";
}

struct StreamCase {
  const char* name;
  std::vector<std::vector<BYTE>> writes;
  bool closed;
  bool banned;
  std::vector<BYTE> delivered;  // empty: nothing may be delivered
};

class RawPeerTest : public PalTest, public ::testing::WithParamInterface<int> {};

std::vector<StreamCase> BuildStreamCases() {
  const std::vector<BYTE> hello = {'h', 'i'};
  std::vector<BYTE> bad_check = Prefix(2);
  bad_check[2] ^= 0x01;
  const std::vector<BYTE> a = Pattern(40, 1), b = Pattern(40, 2);
  const std::vector<BYTE> hello_package = DataPackage(hello);
  const std::vector<BYTE> hello_rest(hello_package.begin() + 4, hello_package.end());
  const std::vector<BYTE> p14 = Prefix(14);
  std::vector<BYTE> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  return {
      {"check word does not match", {bad_check, {0, 0}}, true, false, {}},
      {"declared length 32000 is banned", {Prefix(32000)}, true, true, {}},
      {"declared length 40000 is banned", {Prefix(40000)}, true, true, {}},
      {"declared length 31998 closes at the next read", {Prefix(31998), {1, 2, 3}, Pattern(32000, 3)}, true, false, {}},
      {"prefix split over reads", {{p14[0]}, {p14[1], p14[2]}, {p14[3]}, hello_rest}, false, false, hello},
      {"chunks put together", {Chunk(1, 80, 0, 2, 0, a), Chunk(1, 80, 1, 2, 40, b)}, false, false, whole},
      {"chunk offset that skips bytes", {Chunk(2, 80, 0, 2, 0, a), Chunk(2, 80, 1, 2, 41, b)}, false, false, {}},
      {"chunk beyond the total", {Chunk(3, 60, 0, 2, 0, a), Chunk(3, 60, 1, 2, 40, b)}, false, false, {}},
      {"total above the bound", {Chunk(4, 0xFFFFFFF0u, 0, 2, 0, a), Chunk(4, 0xFFFFFFF0u, 1, 2, 40, b)}, false, false, {}},
      {"last chunk after a refused one", {Chunk(5, 120, 0, 3, 0, a), Chunk(5, 120, 1, 3, 7, b), Chunk(5, 120, 2, 3, 80, a)}, false, false, {}},
      {"message without its first chunk", {Chunk(6, 80, 1, 2, 40, b)}, false, false, {}},
  };
}

// Built once: test names and every test of the suite index into the same
// table, and the cases hold large streams.
const std::vector<StreamCase>& StreamCases() {
  static const std::vector<StreamCase> cases = BuildStreamCases();
  return cases;
}

TEST_P(RawPeerTest, StreamCase) {
  const StreamCase c = StreamCases()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  Listen();
  const int fd = RawConnect();
  const DWORD client = WaitConnected();
  for (const auto& w : c.writes) {
    const bool sent = SendBytes(fd, w);
    if (!c.closed) {
      ASSERT_TRUE(sent);
    }
    usleep(20000);  // lets each write arrive as a read of its own (no event marks that)
  }
  if (!c.closed) {
    // Still open: a well-formed message afterwards is delivered, and only it
    // (and the expected one) arrived.
    const std::vector<BYTE> marker = {'e', 'n', 'd'};
    ASSERT_TRUE(SendBytes(fd, DataPackage(marker)));
    ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DATA && e.data == marker; }, nullptr));
    std::vector<std::vector<BYTE>> data;
    for (const Event& e : Recorder::Get().Snapshot())
      if (e.server && e.event == PAL_SERVER_DATA) data.push_back(e.data);
    if (c.delivered.empty()) {
      EXPECT_EQ(data.size(), 1u);
    } else {
      ASSERT_EQ(data.size(), 2u);
      EXPECT_EQ(data[0], c.delivered);
    }
    ::close(fd);
    return;
  }
  EXPECT_TRUE(ClosedByPeer(fd));
  EXPECT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id == client; }, nullptr));
  ::close(fd);
  for (const Event& e : Recorder::Get().Snapshot()) EXPECT_NE(e.event, PAL_SERVER_DATA);
  Recorder::Get().Clear();
  // A banned address is refused: its next connection gets no event 1 and is reset.
  const int again = RawConnect();
  if (c.banned) {
    EXPECT_TRUE(ClosedByPeer(again));
    EXPECT_FALSE(Recorder::Get().WaitFor([](const Event& e) { return e.server && e.event == PAL_SERVER_CONNECTED; }, nullptr, 300ms));
  } else {
    EXPECT_TRUE(Recorder::Get().WaitFor([](const Event& e) { return e.server && e.event == PAL_SERVER_CONNECTED; }, nullptr));
  }
  ::close(again);
}

// A case's name as a test name.
std::string TestName(std::string name) {
  for (auto& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Wire, RawPeerTest, ::testing::Range(0, static_cast<int>(StreamCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return TestName(StreamCases()[static_cast<size_t>(info.param)].name);
                         });

// ---- large chunked messages: payloads received in place ----

// The packages of `message` cut as the sender cuts it, or at `sizes` when
// given; the offset of each package in the stream goes to `starts`.
std::vector<BYTE> ChunkedStream(BYTE id, const std::vector<BYTE>& message,
                                std::vector<DWORD> sizes = {}, std::vector<size_t>* starts = nullptr) {
  const DWORD total = static_cast<DWORD>(message.size());
  if (sizes.empty()) {
    const grendam::ChunkPlan plan = grendam::PlanChunks(total, grendam::kChunkLimitPlain);
    for (DWORD offset = 0; offset < total; offset += plan.size)
      sizes.push_back(std::min(plan.size, total - offset));
  }
  std::vector<BYTE> stream;
  DWORD offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (starts != nullptr) starts->push_back(stream.size());
    const std::vector<BYTE> payload(message.begin() + offset, message.begin() + offset + sizes[i]);
    const std::vector<BYTE> chunk = Chunk(id, total, static_cast<DWORD>(i),
                                          static_cast<DWORD>(sizes.size()), offset, payload);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    offset += sizes[i];
  }
  return stream;
}

struct InPlaceCase {
  std::string name;
  std::vector<BYTE> stream;
  std::vector<size_t> splits;  // where the peer's writes end
  std::vector<std::vector<BYTE>> delivered;
};

std::vector<InPlaceCase> BuildInPlaceCases() {
  std::vector<InPlaceCase> cases;
  const std::vector<BYTE> big = Pattern(200000, 7);
  std::vector<size_t> starts;
  const std::vector<BYTE> planned = ChunkedStream(1, big, {}, &starts);
  cases.push_back({"planned chunks in one write", planned, {}, {big}});
  // Writes ending just before, at and just after each header's end, and
  // inside the header: every read boundary the receive can meet.
  for (int shift : {-1, 0, 1, -20}) {
    InPlaceCase c{"planned chunks, writes ending at header end " + std::to_string(shift), planned, {}, {big}};
    for (size_t i = 1; i < starts.size(); ++i) c.splits.push_back(starts[i] + 48 + shift);
    cases.push_back(c);
  }
  {
    InPlaceCase c{"planned chunks, writes ending at package ends", planned, {}, {big}};
    for (size_t i = 1; i < starts.size(); ++i) c.splits.push_back(starts[i]);
    cases.push_back(c);
  }
  {
    InPlaceCase c{"planned chunks in small writes", planned, {}, {big}};
    for (size_t at = 1000; at < 70000; at += 7000) c.splits.push_back(at);
    cases.push_back(c);
  }
  // Chunks cut otherwise than the sender's plan are still a valid message.
  cases.push_back({"chunks cut otherwise",
                   ChunkedStream(2, big, {31440, 10000, 31440, 31440, 5000, 31440, 31440, 27800}),
                   {40000, 90000}, {big}});
  // Another package between two chunks: it is delivered first.
  {
    const std::vector<BYTE> small = {'m', 'i', 'd'};
    std::vector<BYTE> stream(planned.begin(), planned.begin() + starts[2]);
    const std::vector<BYTE> data = DataPackage(small);
    stream.insert(stream.end(), data.begin(), data.end());
    stream.insert(stream.end(), planned.begin() + starts[2], planned.end());
    cases.push_back({"a package between two chunks", stream, {starts[1] + 100, starts[2] + 10}, {small, big}});
  }
  // Two messages whose chunks take turns.
  {
    const std::vector<BYTE> other = Pattern(90000, 8);
    std::vector<size_t> other_starts;
    const std::vector<BYTE> second = ChunkedStream(3, other, {}, &other_starts);
    std::vector<BYTE> stream;
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : planned.size();
      stream.insert(stream.end(), planned.begin() + starts[i], planned.begin() + end);
      if (i < other_starts.size()) {
        const size_t other_end = i + 1 < other_starts.size() ? other_starts[i + 1] : second.size();
        stream.insert(stream.end(), second.begin() + other_starts[i], second.begin() + other_end);
      }
    }
    cases.push_back({"two messages whose chunks take turns", stream, {50000}, {other, big}});
  }
  // Two messages and a package between them, written with the write ends
  // drawn at random (fixed seeds).
  for (unsigned seed : {11u, 12u, 13u}) {
    const std::vector<BYTE> second = Pattern(150000, seed);
    const std::vector<BYTE> small = {'s', static_cast<BYTE>(seed)};
    std::vector<BYTE> stream = planned;
    const std::vector<BYTE> data = DataPackage(small);
    const std::vector<BYTE> next = ChunkedStream(static_cast<BYTE>(seed), second);
    stream.insert(stream.end(), data.begin(), data.end());
    stream.insert(stream.end(), next.begin(), next.end());
    InPlaceCase c{"writes ending at random " + std::to_string(seed), stream, {}, {big, small, second}};
    unsigned x = seed;
    for (size_t at = 0;;) {
      x = x * 1103515245u + 12345u;
      at += 1 + (x >> 8) % 60000;
      if (at >= stream.size()) break;
      c.splits.push_back(at);
    }
    cases.push_back(c);
  }
  // A message of more chunks than one receive expects: the receives that
  // follow go on where the last one stopped, also when a write ends inside
  // a chunk beyond the first receive's reach.
  {
    const std::vector<BYTE> longer = Pattern(1600000, 4);
    std::vector<size_t> longer_starts;
    const std::vector<BYTE> stream = ChunkedStream(4, longer, {}, &longer_starts);
    cases.push_back({"more chunks than one receive expects", stream, {}, {longer}});
    InPlaceCase c{"more chunks than one receive expects, written in parts", stream, {}, {longer}};
    for (size_t i = 30; i < longer_starts.size(); i += 9) c.splits.push_back(longer_starts[i] + 48 + 700);
    cases.push_back(c);
  }
  // A chunk that does not continue its message drops the message; the
  // stream stays in step.
  {
    std::vector<BYTE> stream = planned;
    stream[starts[3] + grendam::off::kPartialOffset] ^= 0x01;  // its check word covers the length only
    cases.push_back({"a chunk whose offset skips bytes", stream, {starts[2] + 2000}, {}});
  }
  return cases;
}

// Built once: test names and every test of the suite index into the same
// table, and the cases hold large streams.
const std::vector<InPlaceCase>& InPlaceCases() {
  static const std::vector<InPlaceCase> cases = BuildInPlaceCases();
  return cases;
}

class InPlaceTest : public PalTest, public ::testing::WithParamInterface<int> {};

TEST_P(InPlaceTest, MessageArrivesWhole) {
  const InPlaceCase c = InPlaceCases()[static_cast<size_t>(GetParam())];
  Listen();
  const int fd = RawConnect();
  WaitConnected();
  size_t from = 0;
  std::vector<size_t> ends = c.splits;
  ends.push_back(c.stream.size());
  for (size_t end : ends) {
    ASSERT_TRUE(SendBytes(fd, std::vector<BYTE>(c.stream.begin() + from, c.stream.begin() + end)));
    from = end;
    usleep(5000);  // lets each write arrive as a read of its own (no event marks that)
  }
  const std::vector<BYTE> marker = {'e', 'n', 'd'};
  ASSERT_TRUE(SendBytes(fd, DataPackage(marker)));
  ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DATA && e.data == marker; }, nullptr));
  std::vector<std::vector<BYTE>> data;
  for (const Event& e : Recorder::Get().Snapshot())
    if (e.server && e.event == PAL_SERVER_DATA && e.data != marker) data.push_back(e.data);
  ASSERT_EQ(data.size(), c.delivered.size());
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(data[i] == c.delivered[i]) << "message " << i;
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Wire, InPlaceTest, ::testing::Range(0, static_cast<int>(InPlaceCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return TestName(InPlaceCases()[static_cast<size_t>(info.param)].name);
                         });

// Two small messages written in two parts, cut at every offset of their
// packages, the peer closing right after the second part: both messages
// arrive whole and in order, then the connection ends. The receive that
// follows one that emptied the socket waits for the next bytes without
// trying a read first; it still gets the rest of a cut package and the
// peer's close.
TEST_F(PalTest, SmallMessagesCutAtEveryOffsetThenClosedArriveWhole) {
  Listen();
  const std::vector<BYTE> first = {'o', 'n', 'e', '!', '!'};
  const std::vector<BYTE> second = Pattern(40, 3);
  std::vector<BYTE> stream = DataPackage(first);
  const std::vector<BYTE> next = DataPackage(second);
  stream.insert(stream.end(), next.begin(), next.end());
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << stream.size());
    Recorder::Get().Clear();
    const int fd = RawConnect();
    const DWORD client = WaitConnected();
    ASSERT_TRUE(SendBytes(fd, std::vector<BYTE>(stream.begin(), stream.begin() + cut)));
    usleep(2000);  // lets the first part arrive as a read of its own (no event marks that)
    ASSERT_TRUE(SendBytes(fd, std::vector<BYTE>(stream.begin() + cut, stream.end())));
    ::close(fd);
    ASSERT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id == client; }, nullptr));
    std::vector<std::vector<BYTE>> data;
    for (const Event& e : Recorder::Get().Snapshot())
      if (e.server && e.event == PAL_SERVER_DATA && e.id == client) data.push_back(e.data);
    ASSERT_EQ(2u, data.size());
    EXPECT_TRUE(data[0] == first);
    EXPECT_TRUE(data[1] == second);
  }
}

// A peer that closes in the middle of a large chunk: the connection ends,
// nothing is delivered.
TEST_F(PalTest, APeerClosingInsideALargeChunkDeliversNothing) {
  Listen();
  const int fd = RawConnect();
  const DWORD client = WaitConnected();
  const std::vector<BYTE> stream = ChunkedStream(9, Pattern(100000, 9));
  ASSERT_TRUE(SendBytes(fd, std::vector<BYTE>(stream.begin(), stream.begin() + 45000)));
  usleep(5000);  // lets the bytes arrive before the close (no event marks that)
  ::close(fd);
  EXPECT_TRUE(Recorder::Get().WaitFor([&](const Event& e) { return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id == client; }, nullptr));
  for (const Event& e : Recorder::Get().Snapshot()) EXPECT_NE(e.event, PAL_SERVER_DATA);
}

}  // namespace
}  // namespace grendam_test

namespace grendam_test {
namespace {

// Opens <count> connections to 127.0.0.1:<port>, spread over <addresses>
// source addresses 127.0.1.1, 127.0.1.2, ..., sends nothing, reports how
// many the listener closed, and holds the rest until told to end.
ZYL_CHILD(silent_flood) {
  const int port = std::stoi(args.at(0));
  const int count = std::stoi(args.at(1));
  const int addresses = std::stoi(args.at(2));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000101u + static_cast<uint32_t>(i % addresses));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0)
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    held.push_back(fd);
  }
  zyl::test::ChildSay("flooding " + std::to_string(held.size()));
  // How many of them the listener closes (within a bound), once at least
  // <expected> are.
  const size_t expected = std::stoul(args.at(3));
  std::vector<bool> closed(held.size(), false);
  size_t closed_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closed_count < expected && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> open;
    std::vector<size_t> index;
    for (size_t i = 0; i < held.size(); ++i) {
      if (closed[i]) continue;
      open.push_back({held[i], POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents == 0) continue;
      char b;
      const ssize_t n = ::recv(open[k].fd, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        closed[index[k]] = true;
        ++closed_count;
      }
    }
  }
  zyl::test::ChildSay("closed " + std::to_string(closed_count));
  zyl::test::ChildHear(std::chrono::seconds(120));
  for (int fd : held) ::close(fd);
  return 0;
}

}  // namespace

// Silent callers that never prove themselves, from one address or from many
// at once, with the listener's process at the usual 1024 descriptors: a
// legitimate caller still connects, within the ordinary connect time-out.
TEST_F(PalTest, FloodsOfSilentCallersLeaveRoomForALegitimateOne) {
  SetDword(kPalKey, u"ConnectTimeout", 5000);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual = saved;
  usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  Listen();
  // The default bounds: 16 pending callers from one address (the listener
  // closes further ones at once) and 256 in all (the oldest make way).
  struct Case {
    const char* name;
    int count;
    int addresses;
    int kept;
  } cases[] = {{"2000 from one address", 2000, 1, 16},
               {"a burst of 1100 from 100 addresses", 1100, 100, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int closed = c.count - c.kept;
    zyl::test::ChildProcess flood = zyl::test::ChildProcess::Start(
        "silent_flood", {std::to_string(port_), std::to_string(c.count),
                         std::to_string(c.addresses), std::to_string(closed)});
    std::optional<std::string> line = flood.ReadLine(60s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "flooding " + std::to_string(c.count));
    line = flood.ReadLine(60s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "closed " + std::to_string(closed)) << "held by the listener: the rest";
    ULONG64 handle = 0;
    EXPECT_EQ(pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, nullptr, nullptr, 9,
                            &handle),
              S_OK);
    if (handle != 0) {
      // The connection is really there: a message arrives.
      std::vector<BYTE> hello = Pattern(16, 3);
      EXPECT_EQ(pal_->Send(handle, hello.data(), static_cast<DWORD>(hello.size())), S_OK);
      Event e;
      EXPECT_TRUE(Recorder::Get().WaitFor(
          [&](const Event& x) { return x.server && x.event == PAL_SERVER_DATA && x.data == hello; }, &e));
      Recorder::Get().Clear();
      pal_->Disconnect(handle);
    }
    flood.WriteLine("end");
    EXPECT_TRUE(flood.Wait(60s).has_value());
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace grendam_test

namespace grendam_test {
namespace {

// A server that closes each connection as soon as it accepts it: every
// connect either fails or is followed by PAL_RUNDOWN for its handle; none
// succeeds on a connection that is already gone without telling.
TEST_F(PalTest, AConnectionClosedAtOnceByTheServerIsNeverLostSilently) {
  const int listener = RawListener(64);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    pollfd p{listener, POLLIN, 0};
    while (!stop) {
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  int connected = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(testing::Message() << "connect " << i + 1);
    ULONG64 handle = 0;
    if (pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, nullptr, nullptr, 9, &handle) != S_OK)
      continue;
    ++connected;
    Event e;
    const bool rundown = Recorder::Get().WaitFor(
        [&](const Event& x) { return !x.server && x.id == handle && x.event == PAL_RUNDOWN; }, &e, 5s);
    EXPECT_TRUE(rundown) << "a connect succeeded on a closed connection and no rundown came";
    if (!rundown) break;
    Recorder::Get().Clear();
  }
  std::printf("[ tcp ] %d of 200 connects succeeded before the close\n", connected);
  stop = true;
  closer.join();
  ::close(listener);
}

}  // namespace
}  // namespace grendam_test
