// The HTTP server provider loaded by name, driven as the central-
// communication server drives it (PAL_ exports) and as the web bridge does
// (IWebPAL from the running-object table, with a recording sink of ours in
// this process): handles, sessions, sends and their buffers, connection
// information, idle wake-ups, stopping, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/apartment/com_apartment.h"
#include "platform/base/guid.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/remoting/running_object_table.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/http/server/tests/selvorn_harness.h"
#include "webpal.h"

namespace selvorn_test {
namespace {

using namespace std::chrono_literals;

struct SinkCall {
  LONG code;
  LONG value;
  Bytes data;
};

// A bridge response as the provider sees it: records every PDU and answers
// `answer`.
class RecordingSink final : public IWebPALSink {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWebPALSink)) {
      *ppv = static_cast<IWebPALSink*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }  // on the test's stack
  STDMETHODIMP OnAsyncResponse(LONG code, LONG value, LONG length, UCHAR* data) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({code, value, Bytes(data, data + length)});
    return answer;
  }
  std::vector<SinkCall> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  bool Has(LONG code) {
    for (const SinkCall& c : Calls())
      if (c.code == code) return true;
    return false;
  }
  std::atomic<ULONG> refs{1};
  std::atomic<HRESULT> answer{S_OK};
  std::mutex mu;
  std::vector<SinkCall> calls;
};

// The provider's IWebPAL from the running-object table, as the bridge finds it.
IWebPAL* FindWebPal() {
  IRunningObjectTable* rot = nullptr;
  IMoniker* name = nullptr;
  IUnknown* object = nullptr;
  IWebPAL* web = nullptr;
  if (GetRunningObjectTable(0, &rot) == S_OK && CreateItemMoniker(u"!", u"QvEWebPAL", &name) == S_OK &&
      rot->GetObject(name, &object) == S_OK)
    object->QueryInterface(IID_IWebPAL, reinterpret_cast<void**>(&web));
  if (object) object->Release();
  if (name) name->Release();
  if (rot) rot->Release();
  return web;
}

// Opens a session for `client` on `sink`; its handle from the -6 answer, or 0.
LONG OpenSession(IWebPAL* web, RecordingSink* sink, const char16_t* client, LONG resume = 0) {
  BSTR peer = SysAllocString(u"Harbek");
  BSTR name = SysAllocString(client);
  const HRESULT hr = web->Connect(peer, name, sink, resume);
  SysFreeString(peer);
  SysFreeString(name);
  EXPECT_EQ(hr, S_OK);
  auto calls = sink->Calls();
  return calls.empty() || calls.back().code != -6 ? 0 : calls.back().value;
}

bool IcmpAvailable() {
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = socket(AF_INET, type, IPPROTO_ICMP);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

class SelvornTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    pal_ = &LoadServerPal();
    ASSERT_NE(pal_->Listen, nullptr);
    ServerRecorder::Get().Clear();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    if (web_) web_->Release();
    if (listen_ != PAL_INVALID_LISTEN_HANDLE && listen_ != 0) pal_->StopListen(listen_);
    CoUninitialize();
    InstanceTest::TearDown();
  }
  void Listen() {
    ASSERT_EQ(pal_->Listen(u"web", &ServerCallback, &CountingAlloc, &CountingFree, 7, &listen_), S_OK);
    web_ = FindWebPal();
    ASSERT_NE(web_, nullptr);
  }
  LONG Open(RecordingSink* sink, LONG resume = 0) { return OpenSession(web_, sink, u"127.0.0.1", resume); }

  // Sinks outlive the sessions: the registration stops in TearDown.
  RecordingSink& NewSink() { return sinks_.emplace_back(); }
  std::deque<RecordingSink> sinks_;
  const ServerPal* pal_ = nullptr;
  ULONG64 listen_ = PAL_INVALID_LISTEN_HANDLE;
  IWebPAL* web_ = nullptr;
};

TEST_F(SelvornTest, ListenChecksItsArguments) {
  ULONG64 handle = 0;
  EXPECT_EQ(pal_->Listen(nullptr, nullptr, &CountingAlloc, &CountingFree, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(pal_->Listen(nullptr, &ServerCallback, nullptr, &CountingFree, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(pal_->Listen(nullptr, &ServerCallback, &CountingAlloc, nullptr, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(pal_->Listen(nullptr, &ServerCallback, &CountingAlloc, &CountingFree, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(pal_->StopListen(0x12345), E_HANDLE);
}

TEST_F(SelvornTest, SessionOpensAndCarriesDataBothWays) {
  Listen();
  EXPECT_EQ(listen_, 0x10000u);
  RecordingSink& sink = NewSink();
  const LONG session = Open(&sink);
  EXPECT_EQ(session, 0x10000);  // the first handle of slot 0
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, -6);
  ASSERT_EQ(calls[0].data.size(), 1051u);
  EXPECT_EQ(calls[0].data[0], 'x');
  EXPECT_EQ(calls[0].data[1050], 0);
  ASSERT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 1 && e.client == 0x10000u; }));

  // Client to server.
  Bytes hello = Text("hello");
  EXPECT_EQ(web_->Receive(session, -1, 5, hello.data()), S_OK);
  ServerEvent data;
  ASSERT_TRUE(ServerRecorder::Get().WaitFor([](const ServerEvent& e) { return e.event == 4; }, 10s, &data));
  EXPECT_EQ(data.data, hello);

  // Server to client: the buffer is the provider's and goes back at once.
  void* world = Buffer(Text("world"));
  EXPECT_EQ(pal_->ServerSend(listen_, static_cast<DWORD>(session), world, 5), S_OK);
  EXPECT_TRUE(WasFreed(world));
  calls = sink.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].code, 100000);
  EXPECT_EQ(calls[1].data, Text("world"));

  // The client ends it: event 2, and the handle is unknown afterwards.
  EXPECT_EQ(web_->Receive(session, -2, 0, hello.data()), S_OK);
  ASSERT_TRUE(ServerRecorder::Get().WaitFor([](const ServerEvent& e) { return e.event == 2; }));
  EXPECT_EQ(web_->Receive(session, -1, 5, hello.data()), E_FAIL);
}

TEST_F(SelvornTest, HandlesOfReusedSlotsDifferAndTheTableGrowsByTen) {
  Listen();
  RecordingSink& sink = NewSink();
  std::vector<LONG> handles;
  for (int i = 0; i < 11; ++i) handles.push_back(Open(&sink));
  EXPECT_EQ(handles[10], 0x1000A);  // the eleventh went into the grown table
  BYTE none = 0;
  ASSERT_EQ(web_->Receive(handles[3], -2, 0, &none), S_OK);
  const LONG again = Open(&sink);
  EXPECT_EQ(again & 0xFFFF, 3);
  EXPECT_NE(again, handles[3]);
  EXPECT_EQ(again, 0x20003);
  EXPECT_EQ(web_->Receive(handles[3], -1, 0, &none), E_FAIL);  // the old handle resolves to nothing
  // Resuming an unknown handle opens a new session.
  const LONG fresh = Open(&sink, 0x7FFF0001);
  EXPECT_NE(fresh, 0);
}

TEST_F(SelvornTest, ServerSendReleasesEveryBufferItIsHanded) {
  Listen();
  RecordingSink& sink = NewSink();
  const LONG session = Open(&sink);
  // The caller never takes a sent buffer back, whatever the result.
  struct Case {
    const char* name;
    ULONG64 listen;
    DWORD client;
    DWORD length;
    HRESULT result;
  } cases[] = {
      {"length 0", listen_, static_cast<DWORD>(session), 0, E_INVALIDARG},
      {"length 0, unknown registration", listen_ + 1, static_cast<DWORD>(session), 0, E_INVALIDARG},
      {"unknown registration", listen_ + 1, static_cast<DWORD>(session), 3, E_HANDLE},
      {"unknown client", listen_, 0x4242, 3, E_FAIL},
  };
  for (const Case& c : cases) {
    void* block = Buffer(Text("abc"));
    EXPECT_EQ(pal_->ServerSend(c.listen, c.client, block, c.length), c.result) << c.name;
    EXPECT_TRUE(WasFreed(block)) << c.name;
  }
  EXPECT_EQ(pal_->ServerSend(listen_, static_cast<DWORD>(session), nullptr, 3), E_INVALIDARG);
  EXPECT_EQ(sink.Calls().size(), 1u);  // only the open answer reached the bridge
  // A refusal by the bridge: E_ABORT, the buffer released, the session lost.
  sink.answer = E_ABORT;
  void* block = Buffer(Text("def"));
  EXPECT_EQ(pal_->ServerSend(listen_, static_cast<DWORD>(session), block, 3), E_ABORT);
  EXPECT_TRUE(WasFreed(block));
  ASSERT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 3; }));
  BYTE none = 0;
  EXPECT_EQ(web_->Receive(session, -1, 0, &none), E_FAIL);
}

TEST_F(SelvornTest, ConnectionInformation) {
  Listen();
  RecordingSink& sink = NewSink();
  const LONG session = Open(&sink);
  struct Case {
    DWORD code;
    HRESULT result;
    VARTYPE vt;
    std::u16string text;
  } cases[] = {{1, S_OK, VT_BSTR, u"127.0.0.1"}, {3, S_OK, VT_BSTR, u"web"}, {4, S_OK, VT_I4, u""},
               {5, S_OK, VT_I4, u""},          {6, S_OK, VT_BSTR, u"127.0.0.1"}, {2, E_INVALIDARG, VT_EMPTY, u""}};
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(pal_->GetConnectionInfo(listen_, static_cast<DWORD>(session), c.code, &v), c.result) << c.code;
    EXPECT_EQ(v.vt, c.vt) << c.code;
    if (v.vt == VT_BSTR) {
      EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), c.text) << c.code;
    }
    VariantClear(&v);
  }
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(pal_->GetConnectionInfo(listen_, 0x999, 1, &v), PAL_E_NOT_REACHABLE);
  EXPECT_EQ(pal_->GetConnectionInfo(listen_ + 1, static_cast<DWORD>(session), 1, &v), E_HANDLE);
  EXPECT_EQ(pal_->GetConnectionInfo(listen_, static_cast<DWORD>(session), 1, nullptr), E_INVALIDARG);
}

TEST_F(SelvornTest, IdleSessionsGetWakeUpsAndARefusedWakeUpLosesTheSession) {
  SetDword(kSelvornKey, u"WakeUpTimeout", 500);  // taken as 1000
  Listen();
  RecordingSink& sink = NewSink();
  const LONG session = Open(&sink);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Has(-4); }, 8000ms));
  sink.answer = E_ABORT;
  ASSERT_TRUE(ServerRecorder::Get().WaitFor(
      [&](const ServerEvent& e) { return e.event == 3 && e.client == static_cast<DWORD>(session); }, 8000ms));
  // The watcher removes the session right after the event.
  BYTE none = 0;
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return web_->Receive(session, -1, 0, &none) == E_FAIL; }, 5000ms));
}

TEST_F(SelvornTest, EchoSupervisionKeepsAnsweringHostsAndLosesTheOthers) {
  if (!IcmpAvailable()) { GTEST_SKIP() << "no ICMP socket can be opened here"; }
  SetDword(kSelvornKey, u"ICMPEchoCycle", 5000);   // taken as 10000
  SetDword(kSelvornKey, u"ICMPEchoTimeout", 0);    // taken as 100
  SetDword(kSelvornKey, u"WakeUpTimeout", 60000);  // no wake-ups meanwhile
  Listen();
  RecordingSink& answering = NewSink();
  RecordingSink& nameless = NewSink();
  const LONG kept = OpenSession(web_, &answering, u"127.0.0.1");
  const LONG lost = OpenSession(web_, &nameless, u"");  // no address: no answer
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(ServerRecorder::Get().WaitFor(
      [&](const ServerEvent& e) { return e.event == 3 && e.client == static_cast<DWORD>(lost); }, 20000ms));
  // Not before the cycle of 10 s (a cycle of 5000 would have struck at 6 s).
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9500ms);
  BYTE none = 0;
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return web_->Receive(lost, -1, 0, &none) == E_FAIL; }, 5000ms));
  // The loopback client was echoed in the same check and answered.
  EXPECT_EQ(web_->Receive(kept, -1, 0, &none), S_OK);
  for (const ServerEvent& e : ServerRecorder::Get().Snapshot())
    EXPECT_FALSE(e.event == 3 && e.client == static_cast<DWORD>(kept));
  EXPECT_FALSE(answering.Has(-2));
  EXPECT_FALSE(nameless.Has(-4));
}

// Inside test host 0: the provider with two sessions, one for each of the
// hosts given; tells which sessions the supervision lost, and on "check"
// which of them still take data.
ZYL_CHILD(selvorn_echo_host) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  SetDword(kSelvornKey, u"ICMPEchoCycle", 10000);
  SetDword(kSelvornKey, u"ICMPEchoTimeout", 500);
  SetDword(kSelvornKey, u"WakeUpTimeout", 60000);
  const ServerPal& pal = LoadServerPal();
  ULONG64 listen = 0;
  if (!pal.Listen || pal.Listen(u"web", &ServerCallback, &CountingAlloc, &CountingFree, 7, &listen) != S_OK) return 2;
  IWebPAL* web = FindWebPal();
  if (!web) return 3;
  std::deque<RecordingSink> sinks;
  std::vector<std::pair<std::string, LONG>> sessions;
  for (const std::string& host : args) {
    const std::u16string name(host.begin(), host.end());
    sessions.emplace_back(host, OpenSession(web, &sinks.emplace_back(), name.c_str()));
    if (sessions.back().second == 0) return 4;
  }
  zyl::test::ChildSay("ready");
  std::set<DWORD> told;
  for (;;) {
    for (const ServerEvent& e : ServerRecorder::Get().Snapshot())
      for (const auto& [host, handle] : sessions)
        if (e.event == 3 && e.client == static_cast<DWORD>(handle) && told.insert(e.client).second)
          zyl::test::ChildSay("lost " + host);
    std::optional<std::string> line = zyl::test::ChildHear(200ms);
    if (line && *line == "check") {
      for (const auto& [host, handle] : sessions) {
        BYTE none = 0;
        zyl::test::ChildSay((web->Receive(handle, -1, 0, &none) == S_OK ? "alive " : "gone ") + host);
      }
      break;
    }
  }
  web->Release();
  pal.StopListen(listen);
  CoUninitialize();
  return 0;
}

TEST_F(SelvornTest, EchoSupervisionBetweenHostsLosesTheSessionOfACutLink) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork network(3);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::string reachable = zyl::test::TestNetwork::Address(1);
  const std::string cut = zyl::test::TestNetwork::Address(2);
  zyl::test::ChildProcess provider = network.StartChild(0, "selvorn_echo_host", {reachable, cut});
  ASSERT_TRUE(provider.WaitForLine("ready", 20s));
  ASSERT_TRUE(network.CutLink(2));
  const auto cut_at = std::chrono::steady_clock::now();
  // Within one echo cycle (10 s), the echo time-out (0.5 s) and one
  // watcher period (2 s).
  ASSERT_TRUE(provider.WaitForLine("lost " + cut, 16s));
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 13500ms);
  ASSERT_TRUE(provider.WriteLine("check"));
  // The reachable host went through the same check: its session stays.
  ASSERT_EQ(provider.ReadLine(10s).value_or(""), "alive " + reachable);
  EXPECT_EQ(provider.ReadLine(10s).value_or(""), "gone " + cut);
  EXPECT_EQ(provider.Wait(20s), 0);
}

TEST_F(SelvornTest, ResumeMovesTheSessionToTheNewSinkOnlyWhenItTakesTheAnswer) {
  Listen();
  RecordingSink& first = NewSink();
  RecordingSink& second = NewSink();
  RecordingSink& refusing = NewSink();
  const LONG session = Open(&first);
  EXPECT_EQ(Open(&second, session), session);
  void* block = Buffer(Text("to second"));
  EXPECT_EQ(pal_->ServerSend(listen_, static_cast<DWORD>(session), block, 9), S_OK);
  EXPECT_EQ(second.Calls().back().data, Text("to second"));
  EXPECT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(first.refs.load(), 1u);  // the provider let the old response go
  // A new response that refuses the -6: the session is lost (event 3).
  refusing.answer = E_ABORT;
  BSTR peer = SysAllocString(u"Harbek");
  EXPECT_EQ(web_->Connect(peer, peer, &refusing, session), E_ABORT);
  SysFreeString(peer);
  ASSERT_TRUE(ServerRecorder::Get().WaitFor([&](const ServerEvent& e) { return e.event == 3; }));
}

TEST_F(SelvornTest, AFailingDataEventEndsTheSessionWithAShutdownToTheBridge) {
  Listen();
  RecordingSink& sink = NewSink();
  const LONG session = Open(&sink);
  ServerRecorder::Get().SetAnswer(4, E_FAIL);
  Bytes data = Text("x");
  EXPECT_EQ(web_->Receive(session, -1, 1, data.data()), E_FAIL);
  EXPECT_TRUE(sink.Has(-2));
  ASSERT_TRUE(ServerRecorder::Get().WaitFor([](const ServerEvent& e) { return e.event == 3; }));
}

TEST_F(SelvornTest, StopListenShutsEverySessionDownWithoutEvents) {
  Listen();
  RecordingSink& a = NewSink();
  RecordingSink& b = NewSink();
  Open(&a);
  Open(&b);
  ServerRecorder::Get().Clear();
  ASSERT_EQ(pal_->StopListen(listen_), S_OK);
  listen_ = PAL_INVALID_LISTEN_HANDLE;
  EXPECT_TRUE(a.Has(-2));
  EXPECT_TRUE(b.Has(-2));
  EXPECT_TRUE(ServerRecorder::Get().Snapshot().empty());
  EXPECT_EQ(a.refs.load(), 1u);
  EXPECT_EQ(b.refs.load(), 1u);
  // Without a registration the provider is gone from the table.
  IRunningObjectTable* rot = nullptr;
  IMoniker* name = nullptr;
  IUnknown* object = nullptr;
  ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
  ASSERT_EQ(CreateItemMoniker(u"!", u"QvEWebPAL", &name), S_OK);
  EXPECT_NE(rot->GetObject(name, &object), S_OK);
  name->Release();
  rot->Release();
}


// The provider loaded by name, used, stopped and given back, twice: a
// library that is really unloaded leaves nothing of its first use behind
// (the leak checker sees what it would), and loaded again it listens and
// serves a session anew.
TEST(SelvornLibrary, GivenBackAndLoadedAgainServesAnew) {
  zyl::test::TempInstance instance;
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HMODULE library = LoadLibraryW(u"Selvorn_x64.dll");
    ASSERT_NE(library, nullptr);
    const auto listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(library, "PAL_Listen"));
    const auto stop = reinterpret_cast<PFN_PAL_StopListen>(GetProcAddress(library, "PAL_StopListen"));
    ASSERT_NE(listen, nullptr);
    ASSERT_NE(stop, nullptr);
    ULONG64 handle = PAL_INVALID_LISTEN_HANDLE;
    ASSERT_EQ(listen(u"web", &ServerCallback, &CountingAlloc, &CountingFree, 7, &handle), S_OK);
    IWebPAL* web = FindWebPal();
    ASSERT_NE(web, nullptr);
    RecordingSink sink;
    EXPECT_NE(OpenSession(web, &sink, u"127.0.0.1"), 0);
    web->Release();
    EXPECT_EQ(stop(handle), S_OK);
    EXPECT_TRUE(sink.Has(-2));
    EXPECT_EQ(sink.refs.load(), 1u);
    EXPECT_TRUE(FreeLibrary(library));
  }
  CoUninitialize();
}

}  // namespace
}  // namespace selvorn_test
