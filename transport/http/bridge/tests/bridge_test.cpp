// The HTTP transport end to end on loopback: the client provider (Haskel)
// or a raw HTTP client -> the web-server host program with the bridge
// (Nesbrin, in the host's process) -> the server provider (Selvorn, loaded
// in this test process as the central-communication server loads it, or in
// a child process) -> the test's application callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "common/tests/elsmere_double.h"
#include "platform/security/sspi.h"
#include "platform/security/tests/test_kdc.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/http/bridge/bridge_info.h"
#include "transport/http/pdu/http_pdu.h"
#include "transport/http/pdu/parameter_stream.h"
#include "transport/http/server/tests/selvorn_harness.h"

namespace selvorn_test {
namespace {

using namespace std::chrono_literals;

constexpr const char16_t* kBridgeKey = u"Software\\Halvorn\\ZYL\\Nesbrin";
constexpr const char16_t* kPoolKey = u"Software\\Halvorn\\ZYL\\Nesbrin\\ThreadPool";
constexpr const char* kPath = "/ZylWebBridge/Nesbrin.dll";
// The web host's settings; the tests speak without credentials unless they
// say otherwise.
constexpr const char16_t* kWebHostKey = u"Software\\Halvorn\\ZYL\\WebHost";

struct Pdu {
  int32_t code = 0;
  int32_t result = 0;
  std::vector<Bytes> entries;
};

// PDU bytes as a client sends them.
std::string BuildPdu(int32_t code, const std::vector<Bytes>& entries, bool good_crc = true) {
  CParameterStream pdu;
  pdu.SetCode(code);
  for (const Bytes& e : entries) pdu.AddMessage(static_cast<DWORD>(e.size()), e.data());
  pdu.StampHeaderCrc();
  const DWORD size = pdu.GetTotalLength();
  std::string bytes(reinterpret_cast<const char*>(pdu.GetHeader(true)), size);
  pdu.ReleaseHeader();
  if (!good_crc) bytes[24] ^= 0x5A;
  return bytes;
}

// A plain HTTP/1.1 client on one connection, every read bounded.
class RawHttp {
 public:
  explicit RawHttp(uint16_t port, const std::string& address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawHttp() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    return connected_ && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool Request(const std::string& method, const std::string& query, const std::string& body = "",
               std::optional<size_t> announced = std::nullopt) {
    std::string r = method + " " + kPath + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST") r += "Content-Length: " + std::to_string(announced ? *announced : body.size()) + "\r\n";
    return Send(r + "\r\n" + body);
  }
  // The status code of the next response head (0 on time-out), its headers
  // in *headers (names lower-case).
  int ReadHead(std::map<std::string, std::string>* headers = nullptr, std::chrono::milliseconds timeout = 10s) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(timeout)) return 0;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    const std::string status = head.substr(0, line_end);
    if (headers) {
      headers->clear();
      while (line_end != std::string::npos) {
        const size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t v = colon + 1;
          while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
          (*headers)[name] = line.substr(v);
        }
        line_end = next;
      }
    }
    const size_t space = status.find(' ');
    return space == std::string::npos ? 0 : std::atoi(status.c_str() + space + 1);
  }
  std::optional<std::string> ReadBytes(size_t n, std::chrono::milliseconds timeout = 10s) {
    while (buffer_.size() < n)
      if (!Fill(timeout)) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    consumed_ += n;
    return out;
  }
  std::optional<Pdu> ReadPdu(std::chrono::milliseconds timeout = 10s) {
    auto head = ReadBytes(HttpPdu::kHeaderSize, timeout);
    if (!head) return std::nullopt;
    const auto* h = reinterpret_cast<const BYTE*>(head->data());
    Pdu pdu;
    pdu.code = static_cast<int32_t>(HttpPdu::LoadU32(h + HttpPdu::kCodeOffset));
    pdu.result = static_cast<int32_t>(HttpPdu::LoadU32(h + HttpPdu::kResultOffset));
    const DWORD body_length = HttpPdu::LoadU32(h + HttpPdu::kBodyLengthOffset);
    auto body = ReadBytes(body_length, timeout);
    if (!body) return std::nullopt;
    HttpPdu::WalkEntries(reinterpret_cast<const BYTE*>(body->data()), body_length,
                         HttpPdu::LoadU32(h + HttpPdu::kMessageCountOffset), [&](const BYTE* d, DWORD n) {
                           pdu.entries.emplace_back(d, d + n);
                           return true;
                         });
    return pdu;
  }
  // Whether the server closed the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
  // The bytes that still arrive before the server closes the connection
  // (nullopt when it stays open past `timeout`).
  std::optional<size_t> RestUntilClosed(std::chrono::milliseconds timeout = 10s) {
    size_t rest = buffer_.size();
    buffer_.clear();
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
      char b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return rest;
      rest += static_cast<size_t>(n);
    }
  }
  // Bytes taken by ReadBytes and ReadPdu so far (the body after the head).
  size_t consumed() const { return consumed_; }
  bool connected() const { return connected_; }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char b[65536];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buffer_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  size_t consumed_ = 0;
};

// A session opened by a raw GET: the long response and its session id.
struct RawSession {
  explicit RawSession(uint16_t port, const std::string& query = "Connect1") : http(port) {
    http.Request("GET", query);
    std::map<std::string, std::string> headers;
    status = http.ReadHead(&headers);
    length = headers["content-length"];
    auto pdu = http.ReadPdu();
    if (pdu) first = *pdu;
    if (pdu && pdu->code == -6 && pdu->entries.size() == 1 && pdu->entries[0].size() == 16)
      id = HttpPdu::SessionText(pdu->entries[0].data());
  }
  RawHttp http;
  int status = 0;
  std::string length;
  Pdu first;
  std::string id;
};

// The answer to one POST of `pdu` on a fresh connection.
int Post(uint16_t port, const std::string& query, const std::string& pdu, std::string* error = nullptr) {
  RawHttp http(port);
  http.Request("POST", query, pdu);
  std::map<std::string, std::string> headers;
  const int status = http.ReadHead(&headers);
  if (error) *error = headers["error"];
  return status;
}

std::string Statistics(uint16_t port) {
  RawHttp http(port);
  http.Request("GET", "statistics");
  if (http.ReadHead() != 200) return "";
  std::string page;
  while (auto chunk = http.ReadBytes(1, 5s)) page += *chunk;
  return page;
}

// "Total Requestes Served" of a statistics page; -1 when the page has none.
int ServedCount(const std::string& page) {
  const std::string label = "Total Requestes Served: ";
  const size_t at = page.find(label);
  return at == std::string::npos ? -1 : std::atoi(page.c_str() + at + label.size());
}

// A connection from the loopback address `from` (host order) to the host
// that sends nothing; its descriptor, or -1.
int IdleConnection(uint16_t port, uint32_t from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F000001u);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The client provider's side.
struct ClientPal {
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Disconnect Disconnect = nullptr;
  PFN_PAL_Send Send = nullptr;
};

const ClientPal& LoadClientPal() {
  static ClientPal pal;
  static HMODULE module = nullptr;
  if (module) return pal;
  module = LoadLibraryW(u"Haskel_x64.dll");
  EXPECT_NE(module, nullptr);
  if (!module) return pal;
  pal.Connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(module, "PAL_Connect"));
  pal.Disconnect = reinterpret_cast<PFN_PAL_Disconnect>(GetProcAddress(module, "PAL_Disconnect"));
  pal.Send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(module, "PAL_Send"));
  return pal;
}

std::mutex g_client_lock;
std::condition_variable g_client_changed;
std::vector<std::pair<DWORD, Bytes>> g_client_events;

HRESULT ClientCallback(ULONG64, DWORD event, void* data, DWORD length, ULONG64) {
  std::lock_guard<std::mutex> lock(g_client_lock);
  g_client_events.emplace_back(event & 0xFFFF, Bytes(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length));
  g_client_changed.notify_all();
  return S_OK;
}

// The client's data messages, once `count` arrived (empty on time-out).
std::vector<Bytes> ClientData(size_t count, std::chrono::milliseconds timeout = 15s) {
  std::unique_lock<std::mutex> lock(g_client_lock);
  std::vector<Bytes> data;
  g_client_changed.wait_for(lock, timeout, [&] {
    data.clear();
    for (const auto& [event, bytes] : g_client_events)
      if (event == PAL_DATA) data.push_back(bytes);
    return data.size() >= count;
  });
  return data.size() >= count ? data : std::vector<Bytes>();
}

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 13 + seed);
  return b;
}

// What happened so far, for failure messages.
std::string Describe() {
  std::string text = "client events:";
  {
    std::lock_guard<std::mutex> lock(g_client_lock);
    for (const auto& [event, bytes] : g_client_events) text += " " + std::to_string(event) + "/" + std::to_string(bytes.size());
  }
  text += "; server events:";
  for (const ServerEvent& e : ServerRecorder::Get().Snapshot())
    text += " " + std::to_string(e.event) + "/" + std::to_string(e.data.size());
  return text;
}

// Starts the web host with the bridge on a free port of 127.0.0.1.
void StartWebHost(zyl::test::ChildProcess* host, uint16_t* port) {
  *host = zyl::test::ChildProcess::StartProgram(
      ZYLWEBHOST_PATH, {"--port", "0", "--extension", std::string(kPath) + "=" + NESBRIN_PATH});
  auto line = host->ReadLine(20s);
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(line->rfind("ready ", 0), 0u) << *line;
  *port = static_cast<uint16_t>(std::atoi(line->c_str() + 6));
}

class BridgeTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ServerRecorder::Get().Clear();
    std::lock_guard<std::mutex> lock(g_client_lock);
    g_client_events.clear();
  }
  void TearDown() override {
    if (client_) LoadClientPal().Disconnect(client_);
    StopHost();
    if (listen_) LoadServerPal().StopListen(listen_);
    InstanceTest::TearDown();
  }
  // The provider in this process, then the host with the bridge.
  void Start(bool listen = true) {
    if (listen) {
      const ServerPal& pal = LoadServerPal();
      ASSERT_NE(pal.Listen, nullptr);
      ASSERT_EQ(pal.Listen(nullptr, &ServerCallback, &CountingAlloc, &CountingFree, 0, &listen_), S_OK);
    }
    StartHost();
  }
  void StartHost(bool anonymous = true) {
    SetDword(kWebHostKey, u"AllowAnonymous", anonymous ? 1 : 0);
    StartWebHost(&host_, &port_);
  }
  void StopHost() {
    if (!host_.valid()) return;
    host_.CloseInput();
    EXPECT_EQ(host_.Wait(30s), std::optional<int>(0));
  }
  DWORD WaitConnected() {
    ServerEvent e;
    EXPECT_TRUE(ServerRecorder::Get().WaitFor([](const ServerEvent& x) { return x.event == 1; }, 10s, &e));
    return e.client;
  }
  bool WaitData(const Bytes& expected, std::chrono::milliseconds timeout = 10s) {
    return ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 4 && e.data == expected; },
                                         timeout);
  }
  HRESULT ServerSend(DWORD client, const Bytes& bytes) {
    return LoadServerPal().ServerSend(listen_, client, Buffer(bytes), static_cast<DWORD>(bytes.size()));
  }

  zyl::test::ChildProcess host_;
  uint16_t port_ = 0;
  ULONG64 listen_ = 0;
  ULONG64 client_ = 0;
};

TEST_F(BridgeTest, ClientSessionCarriesDataBothWaysResumesAndEnds) {
  SetDword(kBridgeKey, u"ReconnectBytes", 1024);
  Start();
  const ClientPal& client = LoadClientPal();
  ASSERT_NE(client.Connect, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  ASSERT_EQ(client.Connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &ClientCallback, &CountingAlloc,
                           &CountingFree, 0, &client_),
            S_OK);
  const DWORD id = WaitConnected();

  ASSERT_EQ(client.Send(client_, Buffer(Text("hello")), 5), S_OK);
  EXPECT_TRUE(WaitData(Text("hello")));
  ASSERT_EQ(ServerSend(id, Text("world")), S_OK);
  auto data = ClientData(1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], Text("world"));

  // More than the lowered reconnect threshold: the bridge asks for a new
  // receive request and the session moves to it without losing anything.
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 6; ++i) {
    sent.push_back(Pattern(700, i));
    ASSERT_EQ(ServerSend(id, sent.back()), S_OK);
  }
  data = ClientData(7);
  ASSERT_EQ(data.size(), 7u) << Describe();
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(data[i + 1], sent[i]) << i;
  // Each resume made one more response object; the old ones went.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        const std::string page = Statistics(port_);
        const size_t at = page.find("Max connections</td><td>");
        return at != std::string::npos && std::atoi(page.c_str() + at + 24) >= 2 &&
               page.find("Current connections</td><td>1<") != std::string::npos;
      },
      10000ms))
      << Statistics(port_);
  ASSERT_EQ(ServerSend(id, Text("after resume")), S_OK);
  data = ClientData(8);
  ASSERT_EQ(data.size(), 8u) << Describe();
  EXPECT_EQ(data[7], Text("after resume"));
  ASSERT_EQ(client.Send(client_, Buffer(Text("back")), 4), S_OK);
  EXPECT_TRUE(WaitData(Text("back"))) << Describe();

  // The client ends the session.
  ASSERT_EQ(client.Disconnect(client_), S_OK);
  client_ = 0;
  EXPECT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 2 && e.client == id; }));
}

TEST_F(BridgeTest, RawSessionGetsWakeUpsAndItsEarlierIdsExpire) {
  SetDword(kSelvornKey, u"WakeUpTimeout", 1000);
  SetDword(kBridgeKey, u"ResumedIdLifetime", 1);
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.length, "262144000");
  ASSERT_EQ(session.first.code, -6);
  EXPECT_EQ(session.first.result, 0);
  ASSERT_EQ(session.id.size(), 32u);
  const DWORD id = WaitConnected();

  auto wake = session.http.ReadPdu(8s);
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(wake->code, -4);

  // Resume on a new response: a new id; the old one expires after the
  // lifetime (a second).
  RawSession resumed(port_, "Connect1?ID=" + session.id);
  ASSERT_EQ(resumed.first.code, -6);
  ASSERT_EQ(resumed.id.size(), 32u);
  EXPECT_NE(resumed.id, session.id);
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return Post(port_, "ID=" + session.id, BuildPdu(-1, {Text("old")})) == 405; }, 5000ms));
  EXPECT_EQ(Post(port_, "ID=" + resumed.id, BuildPdu(-1, {Text("new")})), 200);
  EXPECT_TRUE(WaitData(Text("new")));
  ASSERT_EQ(ServerSend(id, Text("down")), S_OK);
  auto pdu = resumed.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  EXPECT_EQ(pdu->code, 100000);
  ASSERT_EQ(pdu->entries.size(), 1u);
  EXPECT_EQ(pdu->entries[0], Text("down"));

  // The client ends it: every id of the session is gone.
  EXPECT_EQ(Post(port_, "ID=" + resumed.id, BuildPdu(-2, {})), 200);
  EXPECT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 2 && e.client == id; }));
  EXPECT_EQ(Post(port_, "ID=" + resumed.id, BuildPdu(-1, {Text("late")})), 405);
}

// The connected event of a session not in `known`; 0 on time-out.
DWORD NextConnected(std::vector<DWORD>* known) {
  ServerEvent e;
  if (!ServerRecorder::Get().WaitFor(
          [&](const ServerEvent& x) {
            return x.event == 1 && std::find(known->begin(), known->end(), x.client) == known->end();
          },
          10s, &e))
    return 0;
  known->push_back(e.client);
  return e.client;
}

TEST_F(BridgeTest, AResponseEndsAtItsDeclaredLengthAndNeverPassesIt) {
  constexpr size_t kLength = 4096;
  SetDword(kBridgeKey, u"StreamLength", kLength);
  SetDword(kSelvornKey, u"WakeUpTimeout", 600000);  // no wake-up PDU between the counted ones
  Start();
  // The bytes of a data PDU around its one entry.
  const size_t overhead = BuildPdu(100000, {Bytes(1)}).size() - 1;
  std::vector<DWORD> known;

  RawSession exact(port_);
  ASSERT_EQ(exact.first.code, -6);
  EXPECT_EQ(exact.length, std::to_string(kLength));
  const DWORD exact_id = NextConnected(&known);
  RawSession straddle(port_);
  ASSERT_EQ(straddle.first.code, -6);
  const DWORD straddle_id = NextConnected(&known);
  RawSession other(port_);
  ASSERT_EQ(other.id.size(), 32u);
  const DWORD other_id = NextConnected(&known);
  ASSERT_NE(exact_id, 0u);
  ASSERT_NE(straddle_id, 0u);
  ASSERT_NE(other_id, 0u);

  // A PDU that fills the response to the last byte goes out whole; the -7
  // that would follow does not fit, so the response ends there (the
  // client knows by the length; the connection may stay for a next request).
  const Bytes fill = Pattern(kLength - exact.http.consumed() - overhead, 1);
  ASSERT_EQ(ServerSend(exact_id, fill), S_OK);
  auto pdu = exact.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  ASSERT_EQ(pdu->entries.size(), 1u);
  EXPECT_EQ(pdu->entries[0], fill);
  EXPECT_EQ(exact.http.consumed(), kLength);

  // A PDU that would pass the length is not written at all: the client
  // sees the connection end after the PDUs that fitted.
  const Bytes first = Pattern(3000, 2);
  ASSERT_EQ(ServerSend(straddle_id, first), S_OK);
  pdu = straddle.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  ASSERT_EQ(pdu->entries.size(), 1u) << pdu->code;
  EXPECT_EQ(pdu->entries[0], first);
  const size_t before = straddle.http.consumed();
  ASSERT_GT(before + overhead + 1500, kLength);
  ServerSend(straddle_id, Pattern(1500, 3));
  EXPECT_EQ(straddle.http.RestUntilClosed(), std::optional<size_t>(0));

  // The provider ends both sessions (a rundown) at their next PDU, which
  // the closed responses refuse.
  for (DWORD id : {exact_id, straddle_id}) {
    EXPECT_TRUE(FAILED(ServerSend(id, Text("late"))));  // refused, or the session is already gone
    EXPECT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 3 && e.client == id; }))
        << id << " " << Describe();
  }
  // Nothing came after the declared length, also once the session went.
  EXPECT_FALSE(exact.http.ReadBytes(1, 1s).has_value());

  // The third session goes on both ways.
  ASSERT_EQ(ServerSend(other_id, Text("still here")), S_OK);
  pdu = other.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  ASSERT_EQ(pdu->entries.size(), 1u);
  EXPECT_EQ(pdu->entries[0], Text("still here"));
  EXPECT_EQ(Post(port_, "ID=" + other.id, BuildPdu(-1, {Text("up")})), 200);
  EXPECT_TRUE(WaitData(Text("up")));
  for (const ServerEvent& e : ServerRecorder::Get().Snapshot()) EXPECT_FALSE((e.event == 2 || e.event == 3) && e.client == other_id);

  // Below the length, the reconnect threshold asks for a new receive
  // request as before, and the session resumes on it.
  SetDword(kBridgeKey, u"ReconnectBytes", 1024);
  RawSession session(port_);
  ASSERT_EQ(session.id.size(), 32u);
  const DWORD id = NextConnected(&known);
  ASSERT_NE(id, 0u);
  const Bytes big = Pattern(1100, 4);
  ASSERT_EQ(ServerSend(id, big), S_OK);
  pdu = session.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  EXPECT_EQ(pdu->code, 100000);
  pdu = session.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  EXPECT_EQ(pdu->code, -7);
  RawSession resumed(port_, "Connect1?ID=" + session.id);
  ASSERT_EQ(resumed.first.code, -6);
  // The session moves to the new response only once that took the -6, which
  // the client may read before: until then the provider's PDUs still go out
  // on the old response (a client reads both until the old one ends). The
  // old response ends when the session lets go of it, here with nothing
  // after the -7; from then on everything comes on the new one.
  EXPECT_EQ(session.http.RestUntilClosed(), std::optional<size_t>(0));
  ASSERT_EQ(ServerSend(id, Text("resumed")), S_OK);
  pdu = resumed.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  ASSERT_EQ(pdu->entries.size(), 1u);
  EXPECT_EQ(pdu->entries[0], Text("resumed"));
}

// While a PDU is still being written (its client reads nothing yet), a
// PDU that would not fit behind it and those waiting is refused at once,
// whether it would be folded into the last waiting PDU or wait apart; the
// client still gets everything accepted before, then the response ends.
TEST_F(BridgeTest, APduThatCannotFitBehindTheWriteInFlightIsRefusedAtOnce) {
  // Far more than the kernel's socket buffers take from a client that does
  // not read, so the first write stays in flight.
  constexpr size_t kLength = 16 * 1024 * 1024;
  SetDword(kBridgeKey, u"StreamLength", kLength);
  SetDword(kSelvornKey, u"WakeUpTimeout", 600000);
  Start();
  const size_t overhead = BuildPdu(100000, {Bytes(1)}).size() - 1;
  struct Case {
    const char* what;
    size_t room;      // left after the PDU in flight
    size_t accepted;  // fits into the room and waits
    size_t refused;   // fits no more
  };
  const Case cases[] = {
      {"folded into the waiting PDU", 100, 50, 200},
      {"waiting apart (the waiting PDU is too long to fold into)", 8300, 8200, 200},
  };
  std::vector<DWORD> known;
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSession session(port_);
    ASSERT_EQ(session.first.code, -6);
    const DWORD id = NextConnected(&known);
    ASSERT_NE(id, 0u);
    const Bytes big = Pattern(kLength - session.http.consumed() - overhead - c.room, seed++);
    const Bytes accepted = Pattern(c.accepted, seed++);
    ASSERT_EQ(ServerSend(id, big), S_OK);
    ASSERT_EQ(ServerSend(id, accepted), S_OK);
    EXPECT_TRUE(FAILED(ServerSend(id, Pattern(c.refused, seed++))));
    EXPECT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 3 && e.client == id; }))
        << Describe();

    auto pdu = session.http.ReadPdu();
    ASSERT_TRUE(pdu.has_value());
    ASSERT_EQ(pdu->entries.size(), 1u);
    EXPECT_TRUE(pdu->entries[0] == big);
    pdu = session.http.ReadPdu();
    ASSERT_TRUE(pdu.has_value());
    ASSERT_EQ(pdu->entries.size(), 1u);
    EXPECT_EQ(pdu->entries[0], accepted);
    EXPECT_EQ(session.http.consumed(), kLength - c.room + overhead + c.accepted);
    EXPECT_EQ(session.http.RestUntilClosed(), std::optional<size_t>(0));
  }
}

// The bridge's diagnosis information page.
TEST(BridgeInfoTest, PageListsSessionsShortenedAndTheClients) {
  std::array<BYTE, 16> first{}, second{};
  for (size_t i = 0; i < 16; ++i) {
    first[i] = static_cast<BYTE>(0x10 + i);
    second[i] = static_cast<BYTE>(0xF0 - i);
  }
  EXPECT_EQ(nesbrin::FormatBridgeInfo({}, {}), u"ZylWebBridge\r\nPAL Connections:\r\nHttpBridgeServer:\r\n");
  const std::u16string page = nesbrin::FormatBridgeInfo({{first, 7}, {second, -3}}, {"client-a", "10.0.0.2"});
  EXPECT_EQ(page,
            u"ZylWebBridge\r\nPAL Connections:\r\n"
            u" SessionId: 13121110************************ -> ServerHandle 7\r\n"
            u" SessionId: edeeeff0************************ -> ServerHandle -3\r\n"
            u"HttpBridgeServer:\r\nclient-a\r\n10.0.0.2\r\n");
}

// In a child whose diagnosis library is the recording stand-in: loading the
// bridge links it, and the information request gets the bridge's page.
ZYL_CHILD(nesbrin_info_page) {
  const std::string path = NESBRIN_PATH;
  HMODULE bridge = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
  if (!bridge) return 2;
  HMODULE library = LoadLibraryW(u"Elsmere_x64.dll");
  auto state = library ? reinterpret_cast<ElsmereDoubleStateFn>(GetProcAddress(library, "ElsmereDoubleState")) : nullptr;
  ElsmereDoubleRecord* record = state ? state() : nullptr;
  if (!record || !record->info_callback) return 3;
  zyl::test::ChildSay("module " + std::string(record->module_name.begin(), record->module_name.end()));
  record->info_callback(u"");
  std::lock_guard<std::mutex> lock(record->lock);
  for (const std::u16string& page : record->pages) {
    std::string line;
    for (char16_t c : page) line += c == u'\r' ? std::string("\\r") : c == u'\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
    zyl::test::ChildSay("page " + line);
  }
  zyl::test::ChildSay("DONE");
  return 0;
}

TEST_F(BridgeTest, DiagnosisInformationRequestGetsTheBridgesPage) {
  zyl::test::ChildProcess child = zyl::test::ChildProcess::StartProgram(
      zyl::test::SelfExe(), zyl::test::ChildArguments("nesbrin_info_page", {}),
      {std::string("ZYL_LIB_DIR=") + ELSMERE_DOUBLE_DIR});
  std::vector<std::string> lines;
  while (auto line = child.ReadLine(20s)) {
    if (*line == "DONE") break;
    lines.push_back(*line);
  }
  EXPECT_EQ(child.Wait(20s), std::optional<int>(0));
  EXPECT_EQ(lines, (std::vector<std::string>{"module Nesbrin",
                                             "page ZylWebBridge\\r\\nPAL Connections:\\r\\nHttpBridgeServer:\\r\\n"}));
}

// Every POST is answered "Keep-Alive" in a response of exactly its declared
// length, so that the client's next POST goes on the same connection; the
// body reaches the server whole whether the host read it ahead (up to 48 KiB)
// or the bridge reads it, also past the host's input window.
TEST_F(BridgeTest, PostsOfAnySizeAreAnsweredKeepAliveOnOneKeptConnection) {
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.id.size(), 32u);
  const size_t overhead = BuildPdu(-1, {Bytes(1)}).size() - 1;
  const struct Case {
    const char* name;
    size_t pdu_bytes;
  } cases[] = {
      {"small", 40},
      {"the host's read-ahead exactly", 48 * 1024},
      {"one byte beyond the read-ahead", 48 * 1024 + 1},
      {"beyond the host's input window", 300 * 1024},
  };
  RawHttp http(port_);
  ASSERT_TRUE(http.connected());
  unsigned seed = 0;
  for (const Case& c : cases) {
    const Bytes message = Pattern(c.pdu_bytes - overhead, ++seed);
    const std::string pdu = BuildPdu(-1, {message});
    ASSERT_EQ(pdu.size(), c.pdu_bytes) << c.name;
    ASSERT_TRUE(http.Request("POST", "ID=" + session.id, pdu)) << c.name;
    std::map<std::string, std::string> headers;
    ASSERT_EQ(http.ReadHead(&headers), 200) << c.name;
    EXPECT_EQ(headers["content-length"], "10") << c.name;
    EXPECT_EQ(headers["content-type"], "text/plain") << c.name;
    EXPECT_EQ(http.ReadBytes(10), std::optional<std::string>("Keep-Alive")) << c.name;
    EXPECT_TRUE(WaitData(message)) << c.name;
  }
}

TEST_F(BridgeTest, HostileRequestsAreRefusedAndTheSessionLivesOn) {
  SetDword(kBridgeKey, u"MaxPostBytes", 4096);
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.id.size(), 32u);
  const std::string query = "ID=" + session.id;
  std::string good = BuildPdu(-1, {Text("ok")});
  std::string short_body = good.substr(0, good.size() - 3);  // the header announces more than came
  std::string lying = BuildPdu(-1, {Text("abc")});
  lying[12] = 100;  // body length beyond the body
  std::string bad_entry = BuildPdu(-1, {Text("abcd")});
  bad_entry[28] = 50;  // an entry longer than the body
  CParameterStream resealed(reinterpret_cast<BYTE*>(std::malloc(bad_entry.size())), static_cast<DWORD>(bad_entry.size()));
  std::memcpy(resealed.GetHeader(true), bad_entry.data(), bad_entry.size());
  resealed.ReleaseHeader();
  resealed.StampHeaderCrc();
  bad_entry.assign(reinterpret_cast<const char*>(resealed.GetHeader(true)), bad_entry.size());
  resealed.ReleaseHeader();
  struct Case {
    const char* name;
    std::string method, query, body;
    int status;
    const char* error;
  } cases[] = {
      {"unknown session id", "POST", "ID=0123456789abcdef0123456789abcdef", good, 405, "Invalid Connect attempt."},
      {"id that is no number", "POST", "ID=zzzz", good, 405, "Invalid Connect attempt."},
      {"body beyond MaxPostBytes", "POST", query, std::string(5000, 'x'), 413, "Request body too large"},
      {"shorter than a header", "POST", query, "tiny", 405, "OnPostSession failed."},
      {"bad header checksum", "POST", query, BuildPdu(-1, {Text("x")}, false), 405, "OnPostSession failed."},
      {"body length beyond the body", "POST", query, lying, 405, "OnPostSession failed."},
      {"entry beyond the body", "POST", query, bad_entry, 405, "OnPostSession failed."},
      {"announced more than the PDU holds", "POST", query, short_body, 405, "OnPostSession failed."},
      {"resume with an unknown id", "GET", "Connect1?ID=0123456789abcdef0123456789abcdef", "", 405,
       "Invalid Connect attempt."},
      {"GET without Connect1", "GET", "hello", "", 405, "Invalid Connect attempt."},
      {"PUT", "PUT", query, "", 405, "Invalid Connect attempt."},
  };
  for (const Case& c : cases) {
    RawHttp http(port_);
    ASSERT_TRUE(http.connected());
    if (c.method == "PUT") http.Send("PUT " + std::string(kPath) + "?" + c.query + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    else http.Request(c.method, c.query, c.body);
    std::map<std::string, std::string> headers;
    EXPECT_EQ(http.ReadHead(&headers), c.status) << c.name;
    EXPECT_EQ(headers["error"], c.error) << c.name;
  }
  // A body that announces a million bytes and never sends them: refused
  // before anything is read or allocated.
  {
    RawHttp http(port_);
    http.Request("POST", query, "", 1000000);
    EXPECT_EQ(http.ReadHead(), 413);
  }
  // A chunked body (no declared length) larger than the host's input
  // window: refused as no PDU, not left waiting for a reader.
  {
    RawHttp http(port_);
    std::string request = "POST " + std::string(kPath) + "?" + query +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 * 1024, 'c');
    for (int i = 0; i < 5; ++i) request += "10000\r\n" + chunk + "\r\n";
    ASSERT_TRUE(http.Send(request + "0\r\n\r\n"));
    std::map<std::string, std::string> headers;
    EXPECT_EQ(http.ReadHead(&headers), 405);
    EXPECT_EQ(headers["error"], "OnPostSession failed.");
  }
  // A body that ends early: the connection goes, nothing reaches the server.
  {
    RawHttp http(port_);
    http.Request("POST", query, good.substr(0, 10), good.size());
    http.Close();
  }
  EXPECT_EQ(Post(port_, query, good), 200);
  EXPECT_TRUE(WaitData(Text("ok")));
  for (const ServerEvent& e : ServerRecorder::Get().Snapshot()) {
    EXPECT_NE(e.event, 3u);
    if (e.event == 4) { EXPECT_EQ(e.data, Text("ok")); }
  }
}

TEST_F(BridgeTest, AFullRequestQueueAnswers503) {
  SetDword(kPoolKey, u"QueueSize", 1);
  SetDword(kPoolKey, u"NumThreads", 1);
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.id.size(), 32u);
  // The only worker waits for a body that does not come (longer than the
  // host reads ahead, so that the bridge reads it); one request waits.
  RawHttp stuck(port_), waiting(port_), refused(port_);
  // The page counts every request the pool saw, itself included: the stuck
  // request has arrived once the count passes the pages asked for since,
  // and the worker has taken it once the queue is empty again.
  const int before = ServedCount(Statistics(port_));
  stuck.Request("POST", "ID=" + session.id, "abc", 100000);
  int pages = 0;
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        const std::string page = Statistics(port_);
        ++pages;
        return ServedCount(page) > before + pages &&
               page.find("Current Items in Queue</td><td>0") != std::string::npos;
      },
      zyl::test::kDefaultWait));
  waiting.Request("GET", "hello");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Statistics(port_).find("Current Items in Queue</td><td>1") != std::string::npos; }, zyl::test::kDefaultWait));
  refused.Request("GET", "hello");
  std::map<std::string, std::string> headers;
  EXPECT_EQ(refused.ReadHead(&headers), 503);
  EXPECT_EQ(headers["error"], "SendQueue is full");
  EXPECT_NE(Statistics(port_).find("Max Items in Queue</td><td>2"), std::string::npos);
  stuck.Close();  // the worker's read fails and the waiting request is served
  EXPECT_EQ(waiting.ReadHead(), 405);
}

// Once NumThreads dispatches are under way (each waiting for a body that
// does not come), further requests wait in the queue, however many
// dispatches there are, and are served in their order by the workers as
// dispatches become free.
TEST_F(BridgeTest, RequestsBeyondTheDispatchesWaitAndAreServedInOrder) {
  const ServerPal& pal = LoadServerPal();
  ASSERT_EQ(pal.Listen(nullptr, &ServerCallback, &CountingAlloc, &CountingFree, 0, &listen_), S_OK);
  for (const DWORD threads : {1u, 2u}) {
    SCOPED_TRACE("NumThreads " + std::to_string(threads));
    ServerRecorder::Get().Clear();
    SetDword(kPoolKey, u"QueueSize", 4);
    SetDword(kPoolKey, u"NumThreads", threads);
    StartHost();
    RawSession session(port_);
    ASSERT_EQ(session.id.size(), 32u);
    const std::string query = "ID=" + session.id;
    const auto queued = [&](int n) {
      return zyl::test::WaitUntil(
          [&] {
            return Statistics(port_).find("Current Items in Queue</td><td>" + std::to_string(n) + "<") !=
                   std::string::npos;
          },
          zyl::test::kDefaultWait);
    };
    const int before = ServedCount(Statistics(port_));
    std::vector<std::unique_ptr<RawHttp>> stuck;
    for (DWORD i = 0; i < threads; ++i) {
      stuck.push_back(std::make_unique<RawHttp>(port_));
      stuck.back()->Request("POST", query, "abc", 100000);
    }
    int pages = 0;
    ASSERT_TRUE(zyl::test::WaitUntil(
        [&] {
          const std::string page = Statistics(port_);
          ++pages;
          return ServedCount(page) >= before + pages + static_cast<int>(threads) &&
                 page.find("Current Items in Queue</td><td>0<") != std::string::npos;
        },
        zyl::test::kDefaultWait));
    RawHttp one(port_), two(port_);
    one.Request("POST", query, BuildPdu(-1, {Text("one")}));
    ASSERT_TRUE(queued(1));
    two.Request("POST", query, BuildPdu(-1, {Text("two")}));
    ASSERT_TRUE(queued(2));
    // One dispatch becomes free: the waiting requests go through it in turn.
    stuck.front()->Close();
    EXPECT_EQ(one.ReadHead(), 200);
    EXPECT_EQ(two.ReadHead(), 200);
    ASSERT_TRUE(WaitData(Text("two")));
    std::vector<Bytes> data;
    for (const ServerEvent& e : ServerRecorder::Get().Snapshot())
      if (e.event == 4) data.push_back(e.data);
    EXPECT_EQ(data, (std::vector<Bytes>{Text("one"), Text("two")}));
    // The host ends (cleanly) while the other dispatches still wait for
    // their bodies.
    StopHost();
    stuck.clear();
  }
}

TEST_F(BridgeTest, StatisticsPageShowsThePoolWithItsThreadsClamped) {
  SetDword(kPoolKey, u"QueueSize", 10);
  SetDword(kPoolKey, u"NumThreads", 20);
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.first.code, -6);
  const std::string page = Statistics(port_);
  EXPECT_NE(page.find("<h2> Nesbrin.dll Statistics:</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td>QueueSize</td><td>10</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>NumThreads</td><td>10</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>Current connections</td><td>1</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("Total Requestes Served: 2<br>"), std::string::npos);
  RawHttp upper(port_);
  upper.Request("GET", "STATISTICS");
  EXPECT_EQ(upper.ReadHead(), 200);
  RawHttp more(port_);
  more.Request("GET", "statistics2");
  EXPECT_EQ(more.ReadHead(), 405);
}

// Idle connections from one address, more than the host serves at once:
// another address still gets the statistics page.
TEST_F(BridgeTest, IdleConnectionsFromOneAddressLeaveRoomForOthers) {
  Start();
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(IdleConnection(port_, 0x7F000002u));  // 127.0.0.2
    ASSERT_GE(idle.back(), 0);
  }
  const std::string page = Statistics(port_);
  EXPECT_NE(page.find("Statistics"), std::string::npos) << page;
  for (int fd : idle) close(fd);
}

// Idle connections from many addresses fill every connection of the host;
// they end after the connection time-out, and the local statistics page is
// served again.
TEST_F(BridgeTest, IdleConnectionsFromManyAddressesEndAfterTheTimeOut) {
  SetDword(kWebHostKey, u"ConnectionTimeout", 2);
  Start();
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(IdleConnection(port_, 0x7F000002u + static_cast<uint32_t>(i % 12)));  // 127.0.0.2 to .13
    ASSERT_GE(idle.back(), 0);
  }
  std::string page;
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return (page = Statistics(port_)).find("Statistics") != std::string::npos; },
                                   20s))
      << page;
  // The host closes every idle one (those it took from the listen queue
  // later, later).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int closed = 0;
  for (int fd : idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char b[16];
    if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 1 &&
        recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0)
      ++closed;
    close(fd);
  }
  EXPECT_EQ(closed, 1100);
}

// Clients that drip their POST bodies byte by byte hold none of the bridge's
// threads: a new session opens at once beside eight of them.
TEST_F(BridgeTest, DrippingPostBodiesDoNotHoldUpANewSession) {
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.first.code, -6);
  const std::string pdu = BuildPdu(-1, {Text("slow")});
  const int before = ServedCount(Statistics(port_));
  std::vector<std::unique_ptr<RawHttp>> drippers;
  for (int i = 0; i < 8; ++i) {
    drippers.push_back(std::make_unique<RawHttp>(port_));
    ASSERT_TRUE(drippers.back()->Request("POST", "ID=" + session.id, pdu.substr(0, 1), pdu.size()));
  }
  // A host that hands a request to the bridge before its body arrived
  // shows the eight in the bridge's count at once (the pages asked for
  // count too); this one must not, so the wait runs out.
  int pages = 0;
  const bool dispatched = zyl::test::WaitUntil(
      [&] {
        const int served = ServedCount(Statistics(port_));
        ++pages;
        return served > before + pages + 7;
      },
      2s);
  EXPECT_FALSE(dispatched) << "the bridge got requests whose bodies had not arrived";
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (size_t at = 1; at < pdu.size() && !stop; ++at) {
      for (auto& d : drippers) d->Send(pdu.substr(at, 1));
      for (int slice = 0; slice < 5 && !stop; ++slice) std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  RawSession fresh(port_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fresh.first.code, -6);
  EXPECT_LT(took, 5s);
  stop = true;
  drip.join();
}

// A body that takes longer than the request time-out ends its connection,
// also once the bridge reads it.
TEST_F(BridgeTest, ABodyPastTheRequestTimeOutEndsItsConnection) {
  SetDword(kWebHostKey, u"RequestTimeout", 2);
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.first.code, -6);
  for (size_t announced : {size_t{1000}, size_t{200000}}) {
    SCOPED_TRACE(announced);
    RawHttp slow(port_);
    ASSERT_TRUE(slow.Request("POST", "ID=" + session.id, "x", announced));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 15s) {
      slow.Send("x");
      closed = slow.WaitClosed(500ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  }
  // The session lives on.
  EXPECT_EQ(Post(port_, "ID=" + session.id, BuildPdu(-1, {Text("after")})), 200);
  EXPECT_TRUE(WaitData(Text("after")));
}

// Without the setting, a request without an accepted credential gets 401
// and reaches no extension; with it, the same requests are served.
TEST_F(BridgeTest, AnonymousRequestsAreRefusedUnlessTheSettingAllowsThem) {
  if (LoadServerPal().Listen) {
    ASSERT_EQ(LoadServerPal().Listen(nullptr, &ServerCallback, &CountingAlloc, &CountingFree, 0, &listen_), S_OK);
  }
  StartHost(false);
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET without a credential", std::string("GET ") + kPath + "?Connect1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"statistics", std::string("GET ") + kPath + "?statistics HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST with a body", std::string("POST ") + kPath + "?ID=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n" +
                               std::string(30, 'p')},
      {"Basic", std::string("GET ") + kPath + "?Connect1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpw\r\n\r\n"},
      {"a forged Negotiate token", std::string("GET ") + kPath +
                                       "?Connect1 HTTP/1.1\r\nHost: x\r\nAuthorization: Negotiate YWJjZA==\r\n\r\n"},
      {"a Negotiate header without a token",
       std::string("GET ") + kPath + "?Connect1 HTTP/1.1\r\nHost: x\r\nAuthorization: Negotiate \r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp http(port_);
    ASSERT_TRUE(http.Send(c.request));
    std::map<std::string, std::string> headers;
    EXPECT_EQ(http.ReadHead(&headers), 401);
    EXPECT_EQ(headers["www-authenticate"], "Negotiate");
  }
  EXPECT_FALSE(ServerRecorder::Get().WaitFor([](const ServerEvent& x) { return x.event == 1; }, 500ms));

  StopHost();
  StartHost(true);
  RawSession session(port_);
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.first.code, -6);
  WaitConnected();
}

// The web host with credentials required, against a throwaway Kerberos
// realm whose service principal is the host's (HTTP/127.0.0.1).
class BridgeNegotiateTest : public zyl::test::KdcSuiteTest<BridgeNegotiateTest> {
 protected:
  static void SetUpTestSuite() { StartKdc("HTTP/127.0.0.1", {"alice"}); }
  void SetUp() override {
    KdcSuiteTest::SetUp();
    if (IsSkipped()) return;
    instance_ = std::make_unique<zyl::test::TempInstance>();
    ServerRecorder::Get().Clear();
    ASSERT_EQ(LoadServerPal().Listen(nullptr, &ServerCallback, &CountingAlloc, &CountingFree, 0, &listen_), S_OK);
    StartWebHost(&host_, &port_);
  }
  void TearDown() override {
    if (host_.valid()) {
      host_.CloseInput();
      EXPECT_EQ(host_.Wait(30s), std::optional<int>(0));
    }
    if (listen_) LoadServerPal().StopListen(listen_);
    instance_.reset();
  }
  // A fresh "Authorization: Negotiate ..." line of the ticket cache's user
  // for the host's service; empty when none could be made.
  static std::string Credential() {
    CredHandle credentials;
    if (AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"Negotiate"), SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                  nullptr, nullptr, &credentials, nullptr) != SEC_E_OK)
      return "";
    CtxtHandle context;
    SecInvalidateHandle(&context);
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextW(&credentials, nullptr, const_cast<LPWSTR>(u"HTTP/127.0.0.1"),
                                   ISC_REQ_ALLOCATE_MEMORY, 0, SECURITY_NATIVE_DREP, nullptr, 0, &context,
                                   &out_desc, &attributes, nullptr);
    std::string line;
    if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) && out.pvBuffer) {
      std::string text(4 * ((out.cbBuffer + 2) / 3) + 1, '\0');
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                    static_cast<const unsigned char*>(out.pvBuffer), static_cast<int>(out.cbBuffer));
      text.resize(static_cast<size_t>(n));
      line = "Authorization: Negotiate " + text + "\r\n";
    }
    if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
    if (SecIsValidHandle(&context)) DeleteSecurityContext(&context);
    FreeCredentialsHandle(&credentials);
    return line;
  }
  std::string Get(const std::string& query, const std::string& authorization) const {
    return std::string("GET ") + kPath + "?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n";
  }
  std::string Post(const std::string& query, const std::string& body, const std::string& authorization) const {
    return std::string("POST ") + kPath + "?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::unique_ptr<zyl::test::TempInstance> instance_;
  zyl::test::ChildProcess host_;
  uint16_t port_ = 0;
  ULONG64 listen_ = 0;
};

TEST_F(BridgeNegotiateTest, AKerberosClientOpensASessionAndItsConnectionStaysAuthenticated) {
  const std::string credential = Credential();
  ASSERT_FALSE(credential.empty());
  RawHttp get(port_);
  ASSERT_TRUE(get.Send(Get("Connect1", credential)));
  std::map<std::string, std::string> headers;
  ASSERT_EQ(get.ReadHead(&headers), 200);
  auto first = get.ReadPdu();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->code, -6);
  ASSERT_EQ(first->entries.size(), 1u);
  const std::string id = HttpPdu::SessionText(first->entries[0].data());
  ServerEvent connected;
  EXPECT_TRUE(ServerRecorder::Get().WaitFor([](const ServerEvent& x) { return x.event == 1; }, 10s, &connected));

  // A POST with its own credential; the next one on the same connection
  // needs none; a new connection without one gets 401.
  RawHttp post(port_);
  ASSERT_TRUE(post.Send(Post("ID=" + id, BuildPdu(-1, {Text("one")}), Credential())));
  ASSERT_EQ(post.ReadHead(&headers), 200);
  if (!headers["content-length"].empty()) post.ReadBytes(std::stoul(headers["content-length"]));
  ASSERT_TRUE(post.Send(Post("ID=" + id, BuildPdu(-1, {Text("two")}), "")));
  EXPECT_EQ(post.ReadHead(&headers), 200);
  for (const char* text : {"one", "two"})
    EXPECT_TRUE(ServerRecorder::Get().WaitFor(
        [&](const ServerEvent& e) { return e.event == 4 && e.data == Text(text); }, 10s))
        << text;
  RawHttp stranger(port_);
  ASSERT_TRUE(stranger.Send(Post("ID=" + id, BuildPdu(-1, {Text("three")}), "")));
  EXPECT_EQ(stranger.ReadHead(&headers), 401);
}

TEST_F(BridgeTest, WithoutThePoolStatisticsAreAnOrdinaryQuery) {
  SetDword(kPoolKey, u"UseThreadPool", 0);
  Start();
  RawHttp http(port_);
  http.Request("GET", "statistics");
  EXPECT_EQ(http.ReadHead(), 405);
  RawSession session(port_);
  EXPECT_EQ(session.first.code, -6);
}

TEST_F(BridgeTest, ABridgeOfAnotherUserCannotOpenSessions) {
  SetDword(kSelvornKey, u"BridgeUserId", static_cast<DWORD>(getuid()) + 1);
  Start();
  RawSession session(port_);
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.first.code, -8);
  EXPECT_EQ(session.first.result, static_cast<int32_t>(E_ABORT));
  EXPECT_TRUE(session.http.WaitClosed());
  EXPECT_TRUE(ServerRecorder::Get().Snapshot().empty());
}

TEST_F(BridgeTest, WithoutTheProviderAConnectGetsMinus8) {
  Start(false);
  RawSession session(port_);
  EXPECT_EQ(session.first.code, -8);
  EXPECT_TRUE(session.http.WaitClosed());
}

TEST_F(BridgeTest, StoppingTheListenerEndsTheResponsesWithMinus2) {
  Start();
  RawSession session(port_);
  ASSERT_EQ(session.first.code, -6);
  WaitConnected();
  ASSERT_EQ(LoadServerPal().StopListen(listen_), S_OK);
  listen_ = 0;
  auto pdu = session.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  EXPECT_EQ(pdu->code, -2);
  EXPECT_TRUE(session.http.WaitClosed());
}

// The central-communication server's stand-in in its own process: the
// provider with a listener that answers data with "echo:" and the data.
ULONG64 g_child_listen = 0;
HRESULT EchoCallback(ULONG64 listen, DWORD client, DWORD event, void* data, DWORD length, ULONG64) {
  if (event == 1) zyl::test::ChildSay("connected");
  if (event == 4) {
    Bytes reply = Text("echo:");
    reply.insert(reply.end(), static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
    LoadServerPal().ServerSend(listen, client, Buffer(reply), static_cast<DWORD>(reply.size()));
  }
  return S_OK;
}

ZYL_CHILD(selvorn_app) {
  // The web host beside it serves requests without credentials.
  SetDword(kWebHostKey, u"AllowAnonymous", 1);
  const ServerPal& pal = LoadServerPal();
  if (!pal.Listen || pal.Listen(nullptr, &EchoCallback, &CountingAlloc, &CountingFree, 0, &g_child_listen) != S_OK)
    return 1;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(120s);  // until the test closes our input or kills us
  pal.StopListen(g_child_listen);
  return 0;
}

TEST_F(BridgeTest, ProviderInItsOwnProcessAndKilledEndsTheResponses) {
  auto app = zyl::test::ChildProcess::Start("selvorn_app");
  ASSERT_TRUE(app.WaitForLine("ready", 20s));
  StartHost();
  RawSession session(port_);
  ASSERT_EQ(session.first.code, -6);
  ASSERT_TRUE(app.WaitForLine("connected", 10s));
  EXPECT_EQ(Post(port_, "ID=" + session.id, BuildPdu(-1, {Text("ping")})), 200);
  auto pdu = session.http.ReadPdu();
  ASSERT_TRUE(pdu.has_value());
  ASSERT_EQ(pdu->entries.size(), 1u);
  EXPECT_EQ(pdu->entries[0], Text("echo:ping"));
  app.Kill(9);
  EXPECT_TRUE(app.Wait(10s).has_value());
  EXPECT_TRUE(session.http.WaitClosed(15s));
}

// A client computer: the client provider opens a session to the bridge on
// the other host, sends "ping", expects the echo, asks for the statistics
// page (refused: not local) and ends the session.
ZYL_CHILD(remote_client) {
  const std::string address = args.at(0);
  const uint16_t port = static_cast<uint16_t>(std::atoi(args.at(1).c_str()));
  const ClientPal& client = LoadClientPal();
  const std::string url = "http://" + address + ":" + std::to_string(port) + "/";
  ULONG64 handle = 0;
  if (!client.Connect || client.Connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &ClientCallback,
                                        &CountingAlloc, &CountingFree, 0, &handle) != S_OK)
    return 1;
  zyl::test::ChildSay("connected");
  if (client.Send(handle, Buffer(Text("ping")), 4) != S_OK) return 2;
  auto data = ClientData(1);
  zyl::test::ChildSay(data.empty() ? "no data" : "got " + std::string(data[0].begin(), data[0].end()));
  RawHttp stats(port, address);
  stats.Request("GET", "statistics");
  zyl::test::ChildSay("statistics " + std::to_string(stats.ReadHead()));
  client.Disconnect(handle);
  zyl::test::ChildSay("done");
  return 0;
}

TEST(BridgeHostsTest, ClientOnAnotherHostReachesTheServerThroughTheBridge) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork network(2);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::string server = zyl::test::TestNetwork::Address(0);
  auto app = network.StartChild(0, "selvorn_app");
  ASSERT_TRUE(app.WaitForLine("ready", 20s));
  auto host = network.StartProgram(0, ZYLWEBHOST_PATH,
                                   {"--address", server, "--port", "0", "--extension",
                                    std::string(kPath) + "=" + NESBRIN_PATH});
  auto line = host.ReadLine(20s);
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(line->rfind("ready ", 0), 0u) << *line;
  auto client = network.StartChild(1, "remote_client", {server, line->substr(6)});
  EXPECT_TRUE(client.WaitForLine("connected", 20s));
  EXPECT_TRUE(app.WaitForLine("connected", 10s));
  EXPECT_EQ(client.ReadLine(20s), std::optional<std::string>("got echo:ping"));
  EXPECT_EQ(client.ReadLine(10s), std::optional<std::string>("statistics 403"));
  EXPECT_TRUE(client.WaitForLine("done", 10s));
  EXPECT_EQ(client.Wait(20s), std::optional<int>(0));
  host.CloseInput();
  EXPECT_EQ(host.Wait(30s), std::optional<int>(0));
  app.CloseInput();
  EXPECT_TRUE(app.Wait(30s).has_value());
}

}  // namespace
}  // namespace selvorn_test
