// The generic stub in a host process, called by clients that speak the call
// telegram themselves over the client access layer (its CAL_ functions
// through the local shortcut): calls on the published object, the objects a
// client may name, one-way order, error texts, connection points with
// call-backs into the client, the hello, connection notifications, and the
// library's registration.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/tibbert/cal_api.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/comkit/registration.h"
#include "platform/module/module.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "proxystub/core/call_error_info.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/stub/generic_stub.h"
#include "proxystub/stub/tests/stub_test_host.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace zyl::ferrox;
using zyl::test::ChildProcess;

constexpr const char16_t* kProgId = u"StubTest.Counter";
// The instance GUID the host publishes under unless a test says otherwise.
constexpr const char* kInstance = "5e5e0077-aaaa-4bbb-8ccc-0000000000f1";

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}

// One parameter of a hand-built telegram: its size entry and its bytes.
struct Param {
  uint32_t size = 0;
  std::string bytes;
};

Param Long(int32_t v) { return {4, std::string(reinterpret_cast<const char*>(&v), 4)}; }
Param Absent() { return {}; }
Param Text(const std::u16string& s) {
  return {static_cast<uint32_t>(s.size() * 2), std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2)};
}
Param Guid(const GUID& g) { return {16, std::string(reinterpret_cast<const char*>(&g), 16)}; }
// An interface argument: flag and object id.
Param Interface(uint32_t flag, const GUID& key) {
  std::string bytes(reinterpret_cast<const char*>(&flag), 4);
  bytes.append(reinterpret_cast<const char*>(&key), 16);
  return {16, bytes};
}

std::string Telegram(uint32_t kind, const IID& iid, int32_t method, const GUID& object,
                     const std::vector<Param>& params, uint32_t work_kind = 1) {
  TelegramHeader h;
  h.kind = kind;
  h.work_kind = work_kind;
  h.method = method;
  h.iid = iid;
  h.object_id = object;
  h.param_count = static_cast<uint32_t>(params.size());
  std::string t(kTelegramHeaderSize, '\0');
  for (const Param& p : params) t.append(reinterpret_cast<const char*>(&p.size), 4);
  for (const Param& p : params) t.append(p.bytes);
  WriteTelegramHeader(&t, h);
  return t;
}

// The bytes of parameter `index` of a telegram (by its size table; every
// parameter of these interfaces is as long as its size entry says, except
// interface arguments, which are 4 bytes longer).
std::string ParamBytes(const std::string& t, int index, const std::vector<bool>& interfaces = {}) {
  TelegramHeader h;
  if (!ReadTelegramHeader(t.data(), t.size(), &h) || index >= static_cast<int>(h.param_count)) return {};
  size_t at = kTelegramHeaderSize + 4 * size_t(h.param_count);
  for (int p = 0; p <= index; ++p) {
    uint32_t size;
    std::memcpy(&size, t.data() + kTelegramHeaderSize + 4 * p, 4);
    if (p < static_cast<int>(interfaces.size()) && interfaces[p]) size += 4;
    if (at + size > t.size()) return {};
    if (p == index) return t.substr(at, size);
    at += size;
  }
  return {};
}

int32_t AsLong(const std::string& bytes) {
  int32_t v = -1;
  if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
  return v;
}

// A client of the stub that speaks the telegrams itself: sends calls and
// waits for their replies; the stub's own calls to the client (sink
// call-backs) are answered with S_OK and kept, like every release.
class RawClient {
 public:
  ~RawClient() { Disconnect(); }

  HRESULT Connect(const std::string& service) {
    const std::u16string id(service.begin(), service.end());
    return CAL_Connect(u"localhost", u"endpoint", id.c_str(), u"stub test", 0, &Callback, &Allocate, &Free, 0,
                       reinterpret_cast<uint64_t>(this), 5000, 0, &handle_, 1);
  }
  void Disconnect() {
    if (handle_ != kCalNoHandle && handle_ != 0) CAL_Disconnect(handle_);
    handle_ = kCalNoHandle;
  }
  HRESULT Send(const std::string& telegram) {
    return CAL_ClientSendAsync(handle_, 1, telegram.data(), static_cast<uint32_t>(telegram.size()), 0, nullptr, 0);
  }
  // Sends with a fresh request id and waits for its reply.
  std::string Call(std::string telegram, std::chrono::milliseconds timeout = 15s) {
    GUID id;
    CoCreateGuid(&id);
    std::memcpy(telegram.data() + kOffRequestId, &id, 16);
    if (FAILED(Send(telegram))) return {};
    std::unique_lock<std::mutex> lock(mu_);
    std::string reply;
    changed_.wait_for(lock, timeout, [&] {
      for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        TelegramHeader h;
        ReadTelegramHeader(it->data(), it->size(), &h);
        if (h.request_id == id) {
          reply = std::move(*it);
          replies_.erase(it);
          return true;
        }
      }
      return false;
    });
    return reply;
  }
  // The next call or release that the stub sent to this client.
  bool NextFromStub(std::string* out, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return !from_stub_.empty(); })) return false;
    *out = std::move(from_stub_.front());
    from_stub_.pop_front();
    return true;
  }
  // True once the layer told that the connection is gone.
  bool WaitLost(std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return lost_; });
  }
  // Answers the stub's calls with this result from now on.
  void AnswerCallsWith(HRESULT hr) { answer_ = hr; }

 private:
  static void* Allocate(uint32_t size) { return std::malloc(size ? size : 1); }
  static void Free(void* block) { std::free(block); }

  static HRESULT Callback(uint32_t, uint16_t event, uint64_t context, void* data, uint32_t length, void*, void*) {
    auto* self = reinterpret_cast<RawClient*>(context);
    if (event == CAL_EVENT_CONNECTION_LOST) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->lost_ = true;
      self->changed_.notify_all();
      return S_OK;
    }
    if (event != CAL_EVENT_DATA || !data) return S_OK;
    std::string t(static_cast<const char*>(data), length);
    TelegramHeader h;
    if (!ReadTelegramHeader(t.data(), t.size(), &h)) return S_OK;
    if (((h.kind & kKindCall) && !(h.kind & 0x20)) || h.kind == kKindQueryInterface) {
      // A call-back into this client, or a query for another interface of
      // one of its objects (the object answers every interface): answered
      // at once.
      TelegramHeader r = h;
      r.kind = kKindReply;
      r.result = h.kind == kKindQueryInterface ? S_OK : self->answer_.load();
      r.param_count = h.kind == kKindQueryInterface ? 0 : h.param_count;
      std::string reply(kTelegramHeaderSize, '\0');
      for (uint32_t p = 0; p < r.param_count; ++p) reply.append(4, '\0');
      WriteTelegramHeader(&reply, r);
      CAL_ClientSendAsync(self->handle_, 1, reply.data(), static_cast<uint32_t>(reply.size()), 0, nullptr, 0);
    }
    if (event == CAL_EVENT_DATA && h.kind == kKindQueryInterface) return S_OK;
    std::lock_guard<std::mutex> lock(self->mu_);
    (h.kind == kKindReply ? self->replies_ : self->from_stub_).push_back(std::move(t));
    self->changed_.notify_all();
    return S_OK;
  }

  uint64_t handle_ = kCalNoHandle;
  std::atomic<HRESULT> answer_{S_OK};
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> replies_;
  std::deque<std::string> from_stub_;
  bool lost_ = false;
};

TelegramHeader Header(const std::string& t) {
  TelegramHeader h;
  h.result = static_cast<HRESULT>(0xDEADBEEF);
  ReadTelegramHeader(t.data(), t.size(), &h);
  return h;
}

class StubTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(stub_test::RegisterFerrox(), S_OK);
    stub_test::WriteCounterGroup(kProgId, true);
    ASSERT_EQ(CAL_ClientInitialize(), S_OK);
  }
  void TearDown() override {
    clients_.clear();
    EXPECT_EQ(CAL_ClientUnInitialize(), S_OK);
    if (host_.valid()) {
      host_.WriteLine("exit");
      EXPECT_EQ(host_.Wait(20s).value_or(-1), 0) << "the host did not end cleanly";
    }
    InstanceTest::TearDown();
  }

  void StartHost(const std::string& instance = kInstance) {
    const std::string progid(kProgId, kProgId + std::char_traits<char16_t>::length(kProgId));
    host_ = ChildProcess::Start("stub_host", {progid, instance});
    ASSERT_EQ(host_.ReadLine(20s).value_or("<none>"), "ready 00000000");
  }
  RawClient* NewClient(const std::string& service = kInstance) {
    clients_.push_back(std::make_unique<RawClient>());
    EXPECT_EQ(clients_.back()->Connect(service), S_OK);
    return clients_.back().get();
  }
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(host_.WriteLine(command));
    return host_.ReadLine(20s).value_or("<no answer>");
  }

  // Add(value) on the counter through `object` (zero: the connector).
  static std::string Add(RawClient* client, const GUID& object, int32_t value) {
    return client->Call(Telegram(kKindCall, IID_IStubCounter, stub_test::kAdd, object, {Long(value), Absent()}));
  }

  // The connector's container, its connection point for the sink, the
  // advise of a sink that lives in the client.
  static void AdviseSink(RawClient* client, GUID* point, GUID* sink, int32_t* cookie) {
    TelegramHeader query;
    query.kind = kKindQueryInterface;
    query.work_kind = 1;
    query.iid = IID_IStubCounter;
    std::string reply = client->Call(BuildQueryInterfaceTelegram(query, IID_IStubCPContainer));
    ASSERT_EQ(Header(reply).result, S_OK);
    const GUID container = Header(reply).object_id;
    ASSERT_NE(container, GUID{});
    reply = client->Call(Telegram(kKindCall, IID_IStubCPContainer, 1, container,
                                  {Guid(IID_IStubSink), Interface(0, GUID{})}));
    ASSERT_EQ(Hex(Header(reply).result), Hex(S_OK));
    const std::string point_arg = ParamBytes(reply, 1, {false, true});
    ASSERT_EQ(point_arg.size(), 20u);
    std::memcpy(point, point_arg.data() + 4, 16);
    ASSERT_NE(*point, GUID{});
    CoCreateGuid(sink);
    reply = client->Call(
        Telegram(kKindCall, IID_IStubConnectionPoint, 2, *point, {Interface(0, *sink), Absent()}, 2));
    ASSERT_EQ(Hex(Header(reply).result), Hex(S_OK));
    *cookie = AsLong(ParamBytes(reply, 1, {true, false}));
    EXPECT_GT(*cookie, 0);
  }

  ChildProcess host_;
  std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_F(StubTest, FirstCallReachesTheConnectorAndNamesItsWork) {
  StartHost();
  RawClient* client = NewClient();
  std::string reply = Add(client, GUID{}, 5);
  TelegramHeader h = Header(reply);
  ASSERT_EQ(h.kind, kKindReply);
  EXPECT_EQ(h.result, S_OK);
  EXPECT_EQ(AsLong(ParamBytes(reply, 1)), 5);
  const GUID work = h.object_id;
  ASSERT_NE(work, GUID{});
  // Later calls name the work the first reply told.
  reply = Add(client, work, 7);
  EXPECT_EQ(Header(reply).result, S_OK);
  EXPECT_EQ(AsLong(ParamBytes(reply, 1)), 12);
  EXPECT_EQ(Header(reply).object_id, work);
}

TEST_F(StubTest, TelegramsThatNameNothingGetTheirFailure) {
  StartHost();
  RawClient* client = NewClient();
  const GUID work = Header(Add(client, GUID{}, 1)).object_id;
  GUID unknown;
  CoCreateGuid(&unknown);
  const IID undescribed{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* what;
    std::string telegram;
    HRESULT expected;
  } cases[] = {
      {"unknown object id", Telegram(kKindCall, IID_IStubCounter, stub_test::kAdd, unknown, {Long(1), Absent()}),
       RPC_E_DISCONNECTED},
      {"interface nobody describes", Telegram(kKindCall, undescribed, 0, GUID{}, {Long(1)}),
       TYPE_E_LIBNOTREGISTERED},
      {"described, not the server interface, no object", Telegram(kKindCall, IID_IStubSink, 0, GUID{}, {Long(1)}),
       E_POINTER},
      {"parameters that do not fit the method", Telegram(kKindCall, IID_IStubCounter, stub_test::kAdd, work, {Long(1)}),
       E_NOINTERFACE},
      {"method index beyond the interface", Telegram(kKindCall, IID_IStubCounter, 40, work, {}), E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    std::string reply = client->Call(c.telegram);
    EXPECT_EQ(Header(reply).kind, kKindReply) << c.what;
    EXPECT_EQ(Hex(Header(reply).result), Hex(c.expected)) << c.what;
  }
  // Too short to be a telegram: dropped without a reply; the client goes on.
  EXPECT_EQ(client->Send(std::string(30, '\x08')), S_OK);
  EXPECT_EQ(AsLong(ParamBytes(Add(client, work, 2), 1)), 3);
}

// Telegrams damaged anywhere (header, size table, data, lengths) get a
// failure or nothing; the stub goes on serving the client.
TEST_F(StubTest, DamagedTelegramsLeaveTheStubServing) {
  StartHost();
  RawClient* client = NewClient();
  const GUID work = Header(Add(client, GUID{}, 0)).object_id;
  ASSERT_NE(work, GUID{});
  const std::vector<std::string> originals = {
      Telegram(kKindCall, IID_IStubCounter, stub_test::kAdd, work, {Long(1), Absent()}),
      Telegram(kKindCall, IID_IStubCounter, stub_test::kFail, work, {Text(u"text")}),
      Telegram(kKindCall, IID_IStubCPContainer, 1, GUID{}, {Guid(IID_IStubSink), Interface(0, GUID{})}),
      BuildQueryInterfaceTelegram(TelegramHeader{kKindQueryInterface, 1, -1, IID_IStubCounter}, IID_IStubSink),
  };
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    std::string t = originals[next() % originals.size()];
    switch (next() % 4) {
      case 0: t.resize(next() % t.size()); break;                        // cut anywhere
      case 1: t[next() % t.size()] = static_cast<char>(next()); break;  // one byte
      case 2: {                                                          // a length or count
        const uint32_t wild[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x8000000u, 0x10000u, 3u};
        const size_t at = 72 + 4 * (next() % 3);
        if (at + 4 <= t.size()) std::memcpy(t.data() + at, &wild[next() % 5], 4);
        break;
      }
      default: t.append(next() % 64, static_cast<char>(next())); break;  // trailing bytes
    }
    if (t.empty()) continue;
    ASSERT_EQ(client->Send(t), S_OK) << round;
  }
  // Still serving (and the host ends cleanly: the fixture checks).
  EXPECT_EQ(Header(Add(client, work, 0)).result, S_OK);
}

TEST_F(StubTest, AClientReachesOnlyItsOwnObjects) {
  StartHost();
  RawClient* first = NewClient();
  RawClient* second = NewClient();
  const GUID first_work = Header(Add(first, GUID{}, 1)).object_id;
  ASSERT_NE(first_work, GUID{});
  // The other client names the first one's work: as if it did not exist.
  EXPECT_EQ(Hex(Header(Add(second, first_work, 1)).result), Hex(RPC_E_DISCONNECTED));
  const GUID release = first_work;
  EXPECT_EQ(second->Send(Telegram(kKindRelease, IID_IStubCounter, -1, release, {})), S_OK);
  // Its release changed nothing either.
  EXPECT_EQ(Header(Add(first, first_work, 1)).result, S_OK);
  // Its own work serves it.
  const GUID second_work = Header(Add(second, GUID{}, 1)).object_id;
  EXPECT_NE(second_work, first_work);
  EXPECT_EQ(Header(Add(second, second_work, 1)).result, S_OK);
  // A release by the owner ends the work.
  ASSERT_EQ(first->Send(Telegram(kKindRelease, IID_IStubCounter, -1, first_work, {})), S_OK);
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return Header(Add(first, first_work, 1)).result == RPC_E_DISCONNECTED; }, 10s));
}

TEST_F(StubTest, OneWayCallsOfAClientKeepTheirOrder) {
  StartHost();
  RawClient* client = NewClient();
  const GUID work = Header(Add(client, GUID{}, 0)).object_id;
  std::string expected;
  for (int32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(client->Send(Telegram(kKindCall, IID_IStubCounter, stub_test::kNote, work, {Long(i)})), S_OK);
    expected += (i ? "," : "") + std::to_string(i);
  }
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask("notes") == "notes " + expected; }, 20s))
      << "the one-way calls arrived out of order or not at all";
  // No reply came for any of them: the next reply is the call's own.
  std::string reply = client->Call(Telegram(kKindCall, IID_IStubCounter, stub_test::kNotes, work, {Absent()}));
  EXPECT_EQ(Header(reply).result, S_OK);
}

TEST_F(StubTest, AFailedCallCarriesItsErrorTexts) {
  StartHost();
  RawClient* client = NewClient();
  const GUID work = Header(Add(client, GUID{}, 0)).object_id;
  std::string reply =
      client->Call(Telegram(kKindCall, IID_IStubCounter, stub_test::kFail, work, {Text(u"the meter is gone")}));
  EXPECT_EQ(Hex(Header(reply).result), Hex(stub_test::kCounterFailure));
  size_t body = 0;
  std::u16string description, source;
  ASSERT_TRUE(ReadErrorTrailer(reply.data(), reply.size(), &body, &description, &source));
  EXPECT_TRUE(description == u"the meter is gone");
  EXPECT_TRUE(source == std::u16string(stub_test::kCounterSource));
  EXPECT_EQ(body, kTelegramHeaderSize + 4);  // one parameter, not carried back
  // A successful call carries none.
  reply = Add(client, work, 1);
  EXPECT_FALSE(ReadErrorTrailer(reply.data(), reply.size(), &body, nullptr, nullptr));
}

TEST_F(StubTest, AdvisedSinkOfTheClientIsCalledBackAndReleased) {
  StartHost();
  RawClient* client = NewClient();
  GUID point, sink;
  int32_t cookie = 0;
  ASSERT_NO_FATAL_FAILURE(AdviseSink(client, &point, &sink, &cookie));
  std::string reply;

  // The host fires: the sink's method runs in the client.
  EXPECT_EQ(Ask("fire 42"), "fired 1 00000000");
  std::string call;
  ASSERT_TRUE(client->NextFromStub(&call));
  TelegramHeader h = Header(call);
  EXPECT_EQ(h.kind, kKindCall);
  EXPECT_EQ(h.object_id, sink);
  EXPECT_TRUE(h.iid == IID_IStubSink) << "the sink arrived as the connection's interface";
  EXPECT_EQ(AsLong(ParamBytes(call, 0)), 42);
  // A call-back while the client waits for its own call.
  reply = client->Call(Telegram(kKindCall, IID_IStubCounter, stub_test::kFire, GUID{}, {Long(7), Absent()}));
  EXPECT_EQ(AsLong(ParamBytes(reply, 1)), 1);
  ASSERT_TRUE(client->NextFromStub(&call));
  EXPECT_EQ(AsLong(ParamBytes(call, 0)), 7);
  // The sink's failure reaches the firing code.
  client->AnswerCallsWith(E_ACCESSDENIED);
  EXPECT_EQ(Ask("fire 1"), "fired 0 00000000");
  ASSERT_TRUE(client->NextFromStub(&call));

  // Unadvise: the counter lets the sink go, the client gets its release.
  reply = client->Call(Telegram(kKindCall, IID_IStubConnectionPoint, 3, point, {Long(cookie)}, 2));
  EXPECT_EQ(Header(reply).result, S_OK);
  ASSERT_TRUE(client->NextFromStub(&call));
  EXPECT_EQ(Header(call).kind, kKindRelease);
  EXPECT_EQ(Header(call).object_id, sink);
}

TEST_F(StubTest, OneWayCallsToAClientKeepTheirOrder) {
  StartHost();
  RawClient* client = NewClient();
  GUID point, sink;
  int32_t cookie = 0;
  ASSERT_NO_FATAL_FAILURE(AdviseSink(client, &point, &sink, &cookie));
  // The host's calls return before the client has seen them.
  EXPECT_EQ(Ask("firenotes 150"), "firednotes 00000000");
  for (int32_t i = 0; i < 150; ++i) {
    std::string call;
    ASSERT_TRUE(client->NextFromStub(&call)) << i;
    EXPECT_EQ(Header(call).kind, kKindAsyncCall);
    EXPECT_EQ(Header(call).method, stub_test::kOnNote);
    ASSERT_EQ(AsLong(ParamBytes(call, 0)), i) << "the one-way calls reached the client out of order";
  }
}

TEST_F(StubTest, ASinkOfAClientThatWentIsNotCalled) {
  StartHost();
  RawClient* client = NewClient();
  GUID sink;
  CoCreateGuid(&sink);
  // Advise straight on the connector's connection point, reached by query.
  std::string reply = client->Call(BuildQueryInterfaceTelegram(
      [] {
        TelegramHeader h;
        h.kind = kKindQueryInterface;
        h.iid = IID_IStubCounter;
        return h;
      }(),
      IID_IStubConnectionPoint));
  const GUID point = Header(reply).object_id;
  ASSERT_NE(point, GUID{});
  reply = client->Call(Telegram(kKindCall, IID_IStubConnectionPoint, 2, point, {Interface(0, sink), Absent()}, 2));
  ASSERT_EQ(Header(reply).result, S_OK);
  EXPECT_EQ(Ask("fire 1"), "fired 1 00000000");
  client->Disconnect();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask("fire 2") == "fired 0 00000000"; }, 10s));
  EXPECT_EQ(Ask("sinks"), "sinks 1");  // the counter still holds it; calls fail at once
}

TEST_F(StubTest, HelloIsBoundedAndTheComputerComesFromTheLayer) {
  StartHost();
  RawClient* liar = NewClient();
  RawClient* garbled = NewClient();
  std::string hello;
  ASSERT_EQ(BuildHelloTelegram(4242, "FARAWAY", &hello), S_OK);
  ASSERT_EQ(liar->Send(hello), S_OK);
  // A name length past the record: refused.
  std::string bad = hello;
  uint32_t length = 400;
  std::memcpy(bad.data() + 80, &length, 4);
  ASSERT_EQ(garbled->Send(bad), S_OK);
  // Replies come after the hellos were handled (both run before).
  Add(liar, GUID{}, 1);
  Add(garbled, GUID{}, 1);
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  const std::string own(name, name + size);
  std::vector<std::string> lines;
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        lines.clear();
        EXPECT_TRUE(host_.WriteLine("clients"));
        while (auto line = host_.ReadLine(10s)) {
          if (*line == "end") break;
          lines.push_back(*line);
        }
        return lines.size() == 1;
      },
      10s));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 4242 FARAWAY " + own + " 1"), std::string::npos) << lines[0];
}

TEST_F(StubTest, ConnectAndDisconnectAreToldToInfoSinks) {
  StartHost();
  EXPECT_EQ(Ask("advise"), "advised 00000000");
  RawClient* client = NewClient();
  const std::string connected = host_.ReadLine(10s).value_or("");
  ASSERT_EQ(connected.rfind("info 0 ", 0), 0u) << connected;
  const std::string id = connected.substr(7);
  client->Disconnect();
  EXPECT_EQ(host_.ReadLine(10s).value_or(""), "info 1 " + id);
}

// A client (a process of its own) whose call sleeps in the published object
// dies: its rundown is told at once, and another client connects and is
// served while that call still sleeps; the call then returns into nothing.
ZYL_CHILD(stub_sleeping_caller) {
  if (args.empty() || FAILED(CAL_ClientInitialize())) return 2;
  RawClient client;
  if (FAILED(client.Connect(args[0]))) return 3;
  std::string meet = Telegram(kKindCall, IID_IStubCounter, stub_test::kMeet, GUID{}, {Long(2), Long(0), Absent()});
  GUID id;
  CoCreateGuid(&id);
  std::memcpy(meet.data() + kOffRequestId, &id, 16);
  if (FAILED(client.Send(meet))) return 4;
  zyl::test::ChildSay("sent");
  zyl::test::ChildHear(120s);  // killed before
  return 0;
}

TEST_F(StubTest, TheRundownOfAClientWhoseCallSleepsHoldsUpNoOtherClient) {
  StartHost();
  EXPECT_EQ(Ask("advise"), "advised 00000000");
  ChildProcess caller = ChildProcess::Start("stub_sleeping_caller", {kInstance});
  const std::string connected = host_.ReadLine(15s).value_or("");
  ASSERT_EQ(connected.rfind("info 0 ", 0), 0u) << connected;
  const std::string id = connected.substr(7);
  ASSERT_EQ(host_.ReadLine(15s).value_or(""), "meeting");
  caller.Kill();
  ASSERT_TRUE(caller.Wait(10s).has_value());
  EXPECT_EQ(host_.ReadLine(15s).value_or(""), "info 2 " + id);
  RawClient* other = NewClient();
  EXPECT_EQ(host_.ReadLine(15s).value_or("").rfind("info 0 ", 0), 0u);
  EXPECT_EQ(Header(Add(other, GUID{}, 4)).result, S_OK);
  EXPECT_EQ(Ask("open"), "opened");
}

TEST_F(StubTest, CallerConnectionIdAnswersOnlyInsideACall) {
  StartHost();
  RawClient* client = NewClient();
  std::string reply = client->Call(Telegram(kKindCall, IID_IStubCounter, stub_test::kCaller, GUID{}, {Absent()}));
  EXPECT_EQ(Header(reply).result, S_OK);
  EXPECT_GE(AsLong(ParamBytes(reply, 0)), 57344);  // a client over the local shortcut
  EXPECT_EQ(Ask("caller"), "caller " + Hex(E_FAIL));
}

TEST_F(StubTest, WithoutInstanceTheStubListensUnderTheClassOfTheProgId) {
  const CLSID counter_class{0x5E5E0078, 0xAAAA, 0x4BBB, {0x8C, 0xCC, 0, 0, 0, 0, 0, 0xF2}};
  ASSERT_EQ(zyl::com::RegisterProgId(kProgId, u"Counter", counter_class, nullptr), S_OK);
  StartHost("-");
  RawClient* client = NewClient(zyl::platform::FormatGuidA(counter_class, zyl::platform::GuidForm::kPlainLower));
  EXPECT_EQ(Header(Add(client, GUID{}, 3)).result, S_OK);
}

TEST_F(StubTest, TerminateEndsTheClientsAndTwiceIsHarmless) {
  StartHost();
  RawClient* client = NewClient();
  GUID sink;
  CoCreateGuid(&sink);
  const GUID work = Header(Add(client, GUID{}, 1)).object_id;
  ASSERT_NE(work, GUID{});
  EXPECT_EQ(Ask("terminate"), "terminated 00000000");
  EXPECT_EQ(Ask("terminate"), "terminated 00000000");
  // The client learns that the service is gone.
  EXPECT_TRUE(client->WaitLost());
  EXPECT_EQ(Ask("release"), "released");
}

// The library's registration in the instance's registry.
class FerroxRegistrationTest : public zyl::test::InstanceTest {};

bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::u16string StringValue(HKEY root, const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
  char16_t buffer[512] = {};
  DWORD type = 0, size = sizeof buffer - 2;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::u16string(buffer) : u"<no value>";
}

TEST_F(FerroxRegistrationTest, RegisterWritesAndUnregisterRemovesTheKeys) {
  HMODULE library = LoadLibraryW(u"Ferrox_x64.dll");
  ASSERT_NE(library, nullptr);
  auto regsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  auto unregsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllUnregisterServer"));
  ASSERT_TRUE(regsvr && unregsvr);
  const std::u16string stub_class = u"CLSID\\{2978C47B-5D03-469E-93E9-5BCE34A4CF39}";
  const std::u16string proxy_class = u"CLSID\\{817770A1-8EF8-4C1C-999C-7FDF10389775}";
  const CLSID kProxyClass{0x817770A1, 0x8EF8, 0x4C1C, {0x99, 0x9C, 0x7F, 0xDF, 0x10, 0x38, 0x97, 0x75}};
  const std::u16string common =
      u"SOFTWARE\\Wow6432Node\\HALVORN\\Shared Components\\ZYL\\ProxyStub\\Common";
  for (int round = 0; round < 2; ++round) {  // registering again rewrites the same
    ASSERT_EQ(regsvr(), S_OK);
    EXPECT_TRUE(StringValue(HKEY_CLASSES_ROOT, stub_class, nullptr) == u"CGenericStub Class");
    EXPECT_TRUE(StringValue(HKEY_CLASSES_ROOT, stub_class + u"\\InprocServer32", u"ThreadingModel") == u"Both");
    EXPECT_NE(StringValue(HKEY_CLASSES_ROOT, stub_class + u"\\InprocServer32", nullptr).find(u"Ferrox"),
              std::u16string::npos);
    EXPECT_TRUE(StringValue(HKEY_CLASSES_ROOT, stub_class + u"\\TypeLib", nullptr) ==
                u"{7AA94FEE-BCD7-4C2D-905C-4F48642F0A27}");
    EXPECT_TRUE(StringValue(HKEY_CLASSES_ROOT, u"GenericStub.CGenericStub\\CurVer", nullptr) ==
                u"GenericStub.CGenericStub.1");
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID(u"GenericStub.CGenericStub.1", &found), S_OK);
    EXPECT_EQ(found, CLSID_CGenericStub);
    // The proxy's class, and the module's type library that describes it.
    EXPECT_EQ(CLSIDFromProgID(u"GenericProxy.CGenericProxy", &found), S_OK);
    EXPECT_EQ(found, kProxyClass);
    EXPECT_TRUE(StringValue(HKEY_CLASSES_ROOT, proxy_class + u"\\InprocServer32", u"ThreadingModel") == u"Both");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"TypeLib\\{954ED1C0-A96A-421D-8051-600504B58F44}"));
    // The group "Common", as the readers of the type-library registry see it.
    EXPECT_TRUE(StringValue(HKEY_LOCAL_MACHINE, common + u"\\Typelib IZylContext", u"LibID") ==
                u"{44210623-B038-4D2C-A44E-C4D764166948}");
    EXPECT_TRUE(StringValue(HKEY_LOCAL_MACHINE, common + u"\\Typelib IZylContext\\SupportedIIDs",
                            u"IZylSecurityContext") == u"{FB19B172-3BD2-4F7D-A273-0737547C01E7}");
    EXPECT_TRUE(StringValue(HKEY_LOCAL_MACHINE, common + u"\\Typelib ZylISvcPublisherX\\SupportedIIDs",
                            u"IZylSvcPublisher") == u"{A8BAE153-6A76-44E0-ACB5-55F8B0001F2A}");
  }
  ASSERT_EQ(unregsvr(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, stub_class));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, proxy_class));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"GenericProxy.CGenericProxy"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"TypeLib\\{954ED1C0-A96A-421D-8051-600504B58F44}"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"GenericStub.CGenericStub.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"GenericStub.CGenericStub"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, common));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\Shared Components\\ZYL\\ProxyStub"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
  FreeLibrary(library);
}

TEST_F(FerroxRegistrationTest, TheLibraryStaysWhileAStubLives) {
  ASSERT_EQ(stub_test::RegisterFerrox(), S_OK);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  HMODULE library = LoadLibraryW(u"Ferrox_x64.dll");
  ASSERT_NE(library, nullptr);
  auto can_unload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  IQvGenericStub2* stub = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CGenericStub, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericStub2,
                             reinterpret_cast<void**>(&stub)),
            S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  // The four methods kept for the slot order do nothing; the error
  // information is told for the stub's own interface only.
  EXPECT_EQ(stub->Reserved1(), E_NOTIMPL);
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(stub->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IQvGenericStub2), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  support->Release();
  // Without a ProgID nothing starts; a ProgID without a class fails.
  EXPECT_EQ(stub->Initialize(nullptr, nullptr), E_INVALIDARG);
  BSTR unknown = SysAllocString(u"No.Such.Class");
  EXPECT_EQ(stub->Initialize(nullptr, unknown), CO_E_CLASSSTRING);
  SysFreeString(unknown);
  EXPECT_EQ(stub->Shutdown(), S_OK);
  EXPECT_EQ(stub->Shutdown(), S_OK);
  EXPECT_EQ(stub->Terminate(), S_OK);
  stub->Release();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return can_unload() == S_OK; }, 10s));
  FreeLibrary(library);
  CoUninitialize();
}

}  // namespace
