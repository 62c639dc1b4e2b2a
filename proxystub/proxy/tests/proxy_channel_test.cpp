// The generic proxy across processes: the proxy in the test process, the
// client access layer loaded by name, the local shortcut, and a server
// process on the server access layer that speaks the call telegram. Calls
// with in and out values, queries, ordered one-way calls in both
// directions, calls of the server on the client's objects, one connection
// for proxies of the same object and another for an instance class, the
// server's death (pending and later calls, the advise sinks), reconnecting,
// the layer unloaded with the last proxy, and an incomplete layer.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferrox_probe.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "proxystub/core/generic_notify.h"
#include "proxystub/proxy/generic_proxy.h"
#include "proxystub/proxy/one_rpc.h"
#include "proxystub/proxy/proxy_work_base.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/ps_request.h"
#include "proxystub/proxy/rpc_client_dll.h"
#include "proxystub/tests/ferrox_test_util.h"
#include "proxystub/proxy/tests/proxy_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace zyl::ferrox;
using zyl::test::ChildProcess;

// {5E5E0003-0001-0002-0909-090909090909}: the class the server publishes.
constexpr CLSID kProbeClass{0x5E5E0003, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr int kServerFailed = 11;

bool Mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(file) != std::string::npos) return true;
  return false;
}

// Connection events told to the proxy's advise sinks.
class InfoSink : public IQvGenericInfo {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IID_IQvGenericInfo ? this : nullptr;
    if (*out) AddRef();
    return *out ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP OnGenericInfo(ULONG state, VARIANT*) override {
    std::lock_guard<std::mutex> lock(mu);
    states.push_back(state);
    return S_OK;
  }
  bool Has(ULONG state) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::vector<ULONG> states;
};

class ProxyChannelTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    proxy_test::WriteGroup(u"Probe.Server", u"ferrox_probe.tlb", IID_IFerroxProbe, {IID_IDispatch}, {kServerFailed});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Probe.Server\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string clsid = zyl::platform::FormatGuid(kProbeClass);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                             static_cast<DWORD>((clsid.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    server_ = StartServer();
  }
  void TearDown() override {
    for (CGenericProxy* p : proxies_) p->Release();
    proxies_.clear();
    EXPECT_TRUE(zyl::test::WaitUntil([] { return COneRPC::ConnectionCount() == 0; }, 10s));
    InstanceTest::TearDown();
  }

  static ChildProcess StartServer() {
    const std::u16string service = zyl::platform::FormatGuid(kProbeClass, zyl::platform::GuidForm::kPlainUpper);
    ChildProcess child = ChildProcess::Start(
        "ferrox_mini_stub", {zyl::platform::Utf16ToUtf8Lossy(service), DUVERIN_LIBRARY});
    EXPECT_TRUE(child.WaitForLine("ready", 10s));
    return child;
  }
  static std::string Ask(ChildProcess& child, const std::string& command) {
    EXPECT_TRUE(child.WriteLine(command));
    return child.ReadLine(15s).value_or("<no answer>");
  }

  // A proxy for the server's object (kept until the end of the test).
  CGenericProxy* NewProxy(HRESULT expected = S_OK, GUID* instance = nullptr) {
    auto* proxy = new CGenericProxy();
    VARIANT options = proxy_test::OneWayOptions(IID_IFerroxProbe, {kServerFailed});
    BSTR server = SysAllocString(u"localhost");
    BSTR progid = SysAllocString(u"Probe.Server");
    EXPECT_EQ(proxy->Init(server, progid, 0, instance, &options), expected);
    SysFreeString(server);
    SysFreeString(progid);
    VariantClear(&options);
    proxies_.push_back(proxy);
    return proxy;
  }
  static IFerroxProbe* ProbeOf(CGenericProxy* proxy) {
    IFerroxProbe* probe = nullptr;
    EXPECT_EQ(proxy->QueryInterface(IID_IFerroxProbe, reinterpret_cast<void**>(&probe)), S_OK);
    return probe;
  }

  ChildProcess server_;
  std::vector<CGenericProxy*> proxies_;
};

TEST_F(ProxyChannelTest, CallsQueriesAndOneWayCallsReachTheServerInOrder) {
  CGenericProxy* proxy = NewProxy();
  IFerroxProbe* probe = ProbeOf(proxy);
  ASSERT_NE(probe, nullptr);
  BSTR text = SysAllocString(u"across");
  BSTR copy = nullptr;
  LONG length = 0;
  EXPECT_EQ(probe->Echo(text, &copy, &length), S_OK);
  EXPECT_EQ(std::u16string(copy ? copy : u""), u"across");
  EXPECT_EQ(length, 12);
  SysFreeString(copy);
  LONG counter = 1;
  EXPECT_EQ(probe->Swap(&text, &counter), S_OK);
  EXPECT_EQ(std::u16string(text), u"ssorca");
  EXPECT_EQ(counter, 2);
  SysFreeString(text);

  // A supported interface: asked of the server, answered by a new object.
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(proxy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  ASSERT_NE(dispatch, nullptr);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"abcd")};
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 1, 7, &id), S_OK);
  EXPECT_EQ(id, 407);
  dispatch->Release();

  // One-way calls return at once and are executed in call order.
  for (LONG i = 0; i < 100; ++i) EXPECT_EQ(probe->Fail(i), S_OK);
  EXPECT_EQ(probe->Nothing(), S_FALSE);  // answered after every earlier call ran
  std::string expected = "codes";
  for (int i = 0; i < 100; ++i) expected += " " + std::to_string(i);
  EXPECT_EQ(Ask(server_, "codes"), expected);

  EXPECT_EQ(Ask(server_, "hellos").rfind("hellos ", 0), 0u);
  ULONG id_cookie = 0;
  EXPECT_EQ(proxy->ConnectionID(&id_cookie), S_OK);
  // Letting go of a bound object releases the server's object once.
  const std::string before = Ask(server_, "releases");
  const int released = std::stoi(before.substr(before.find(' ') + 1));
  probe->Release();
  const std::string after = "releases " + std::to_string(released + 1);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(server_, "releases") == after; }, 10s));
}

TEST_F(ProxyChannelTest, ServerCallsTheClientsObjectTwoWayAndOneWayInOrder) {
  CGenericProxy* proxy = NewProxy();
  IFerroxProbe* probe = ProbeOf(proxy);
  proxy_test::FailRecorder local;
  IUnknown* back = nullptr;
  ASSERT_EQ(probe->Hold(static_cast<IFerroxProbe*>(&local), &back), S_OK);
  EXPECT_EQ(back, static_cast<IUnknown*>(static_cast<IFerroxProbe*>(&local)));
  if (back) back->Release();
  EXPECT_EQ(Ask(server_, "call 3"), "called 00000000");
  EXPECT_EQ(local.Codes(), (std::vector<LONG>{0, 1, 2}));
  EXPECT_EQ(Ask(server_, "notify 50"), "called 00000000");
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return local.Codes().size() == 53; }, 10s));
  auto codes = local.Codes();
  for (LONG i = 0; i < 50; ++i) EXPECT_EQ(codes[3 + i], i);
  probe->Release();
  // The proxy lets go of the client's object before it leaves the stack.
  proxy->DisconnectObject(nullptr, 0);
}

TEST_F(ProxyChannelTest, ProxiesOfOneObjectShareAConnectionAndAnInstanceClassGetsItsOwn) {
  NewProxy();
  NewProxy();
  EXPECT_EQ(COneRPC::ConnectionCount(), 1u);
  EXPECT_EQ(Ask(server_, "clients"), "clients 1");
  GUID instance = kProbeClass;
  CGenericProxy* third = NewProxy(S_OK, &instance);
  EXPECT_EQ(COneRPC::ConnectionCount(), 2u);
  EXPECT_EQ(Ask(server_, "clients"), "clients 2");
  IFerroxProbe* probe = ProbeOf(third);
  EXPECT_EQ(probe->Nothing(), S_FALSE);
  probe->Release();
}

TEST_F(ProxyChannelTest, ServerDeathEndsPendingCallsTellsTheSinksAndAReconnectComesBack) {
  CGenericProxy* proxy = NewProxy();
  InfoSink sink;
  ULONG cookie = 0;
  ASSERT_EQ(proxy->Advise(0, &sink, &cookie), S_OK);
  IFerroxProbe* probe = ProbeOf(proxy);
  EXPECT_EQ(Ask(server_, "hold"), "ok");
  std::atomic<HRESULT> pending{S_OK};
  std::thread caller([&] { pending = probe->Nothing(); });
  EXPECT_EQ(Ask(server_, "seen 1"), "seen");
  server_.Kill();
  EXPECT_TRUE(server_.Wait(10s).has_value());
  caller.join();
  EXPECT_EQ(pending.load(), kServerUnavailable);
  EXPECT_EQ(probe->Nothing(), RPC_E_DISCONNECTED);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return sink.Has(2); }, 10s));
  ULONG id = 0;
  EXPECT_EQ(proxy->ConnectionID(&id), E_POINTER);

  // A new proxy for the same object connects the same channel again.
  server_ = StartServer();
  CGenericProxy* again = NewProxy();
  EXPECT_EQ(COneRPC::ConnectionCount(), 1u);
  IFerroxProbe* fresh = ProbeOf(again);
  EXPECT_EQ(fresh->Nothing(), S_FALSE);
  EXPECT_EQ(Ask(server_, "clients"), "clients 1");
  fresh->Release();
  probe->Release();
  EXPECT_EQ(proxy->Unadvise(0, cookie), S_OK);
}

TEST_F(ProxyChannelTest, TheLastProxyClosesTheLayerConnection) {
  CGenericProxy* first = NewProxy();
  CGenericProxy* second = NewProxy();
  proxies_.clear();
  first->Release();
  EXPECT_EQ(COneRPC::ConnectionCount(), 1u);
  EXPECT_EQ(Ask(server_, "clients"), "clients 1");
  second->Release();
  EXPECT_EQ(COneRPC::ConnectionCount(), 0u);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(server_, "clients") == "clients 0"; }, 10s));
}

TEST_F(ProxyChannelTest, NoServerAndAnIncompleteLayerEndInDisconnected) {
  server_.Kill();
  EXPECT_TRUE(server_.Wait(10s).has_value());
  NewProxy(RPC_E_DISCONNECTED);
  EXPECT_EQ(COneRPC::ConnectionCount(), 0u);

  CRPCClientDLL::SetLayerLibrary(PARTIAL_LAYER_LIBRARY);
  NewProxy(RPC_E_DISCONNECTED);  // its functions abort when called: none is
  CRPCClientDLL::SetLayerLibrary(u"Tibbert_x64.dll");
  EXPECT_EQ(COneRPC::ConnectionCount(), 0u);
}

TEST_F(ProxyChannelTest, InitChecksItsArgumentsAndTheGroup) {
  auto* proxy = new CGenericProxy();
  proxies_.push_back(proxy);
  BSTR server = SysAllocString(u"localhost");
  EXPECT_EQ(proxy->Init(server, nullptr, 0, nullptr, nullptr), E_UNEXPECTED);
  BSTR lower = SysAllocString(u"generic.Probe.Server");  // the prefix is case-sensitive
  EXPECT_EQ(proxy->Init(server, lower, 0, nullptr, nullptr), E_NOINTERFACE);
  EXPECT_EQ(proxy->RegisterByIID(GUID{}, 1, 0, 0), E_NOTIMPL);
  ULONG id = 0;
  EXPECT_EQ(proxy->ConnectionID(&id), E_POINTER);
  IQvGenericProxy2* self = nullptr;
  EXPECT_EQ(proxy->QueryInterface(IID_IQvGenericProxy2, reinterpret_cast<void**>(&self)), S_OK);
  EXPECT_EQ(static_cast<void*>(self), static_cast<void*>(static_cast<IQvGenericProxy2*>(proxy)));
  self->Release();
  SysFreeString(server);
  SysFreeString(lower);
}

// The channel's use of the layer, seen through a layer that records its
// calls and can be unloaded.
class ProxyLayerTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    proxy_test::WriteGroup(u"Probe.Server", u"ferrox_probe.tlb", IID_IFerroxProbe, {});
    log_ = root() + "/layer.log";
    setenv("FAKE_CAL_LAYER_LOG", log_.c_str(), 1);
    CRPCClientDLL::SetLayerLibrary(FAKE_LAYER_LIBRARY);
  }
  void TearDown() override {
    CRPCClientDLL::SetLayerLibrary(u"Tibbert_x64.dll");
    unsetenv("FAKE_CAL_LAYER_LOG");
    InstanceTest::TearDown();
  }
  CGenericProxy* NewProxy() {
    auto* proxy = new CGenericProxy();
    BSTR server = SysAllocString(u"SERVER2");
    BSTR progid = SysAllocString(u"Probe.Server");
    GUID instance = kProbeClass;  // no ProgID registration needed
    EXPECT_EQ(proxy->Init(server, progid, 0, &instance, nullptr), S_OK);
    SysFreeString(server);
    SysFreeString(progid);
    return proxy;
  }
  // The layer calls, without the sends (or only the sends).
  std::vector<std::string> Log(bool sends = false) {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
      if ((line.rfind("send", 0) == 0) == sends) lines.push_back(line);
    return lines;
  }
  HMODULE Layer() { return GetModuleHandleW(FAKE_LAYER_LIBRARY); }
  static std::string LayerFile() {
    const std::string path = zyl::platform::Utf16ToUtf8Lossy(FAKE_LAYER_LIBRARY);
    return path.substr(path.rfind('/') + 1);
  }
  std::string log_;
};

TEST_F(ProxyLayerTest, TheLastProxyDisconnectsAndUnloadsTheLayer) {
  CGenericProxy* first = NewProxy();
  CGenericProxy* second = NewProxy();
  EXPECT_TRUE(Mapped(LayerFile()));
  first->Release();
  EXPECT_EQ(Log(), (std::vector<std::string>{"initialize 0", "connect 1", "protocol 1"}));
  second->Release();
  EXPECT_EQ(Log(), (std::vector<std::string>{"initialize 0", "connect 1", "protocol 1", "disconnect 1",
                                             "uninitialize 0", "unloaded 0"}));
  EXPECT_FALSE(Mapped(LayerFile()));
}

TEST_F(ProxyLayerTest, AReconnectClosesTheLostConnectionFirst) {
  CGenericProxy* first = NewProxy();
  HMODULE layer = Layer();
  ASSERT_NE(layer, nullptr);
  auto lose = reinterpret_cast<void (*)()>(GetProcAddress(layer, "FakeCalLoseConnection"));
  ASSERT_NE(lose, nullptr);
  lose();
  EXPECT_FALSE(first->IsConnected());
  CGenericProxy* second = NewProxy();
  EXPECT_TRUE(second->IsConnected());
  EXPECT_EQ(Log(), (std::vector<std::string>{"initialize 0", "connect 1", "protocol 1", "lost 1", "disconnect 1",
                                             "uninitialize 0", "initialize 0", "connect 2", "protocol 1"}));
  ULONG id = 0;
  EXPECT_EQ(second->ConnectionID(&id), S_OK);
  EXPECT_EQ(id, 2u);
  first->Release();
  second->Release();
  EXPECT_EQ(COneRPC::ConnectionCount(), 0u);
}

TEST_F(ProxyLayerTest, ALossReportedBeforeTheConnectReturnsIsNotUndoneByIt) {
  // The layer reports the loss on its own thread while the connect is still
  // on its way back: the proxy must not count the connection as up.
  setenv("FAKE_CAL_LOSE_IN_CONNECT", "1", 1);
  auto* lost = new CGenericProxy();
  BSTR server = SysAllocString(u"SERVER2");
  BSTR progid = SysAllocString(u"Probe.Server");
  GUID instance = kProbeClass;
  EXPECT_EQ(lost->Init(server, progid, 0, &instance, nullptr), RPC_E_DISCONNECTED);
  EXPECT_FALSE(lost->IsConnected());
  SysFreeString(server);
  SysFreeString(progid);
  lost->Release();
  unsetenv("FAKE_CAL_LOSE_IN_CONNECT");
  EXPECT_EQ(COneRPC::ConnectionCount(), 0u);
  // Nothing of it is left: the next proxy connects anew.
  CGenericProxy* proxy = NewProxy();
  EXPECT_TRUE(proxy->IsConnected());
  proxy->Release();
  EXPECT_EQ(COneRPC::ConnectionCount(), 0u);
}

// Calls of a client's thread: each telegram leaves on that thread, the reply delivered on the layer's thread ends the wait with the
// reply's result, and a reply that comes after its caller gave up finds
// nothing and leaves nothing behind.
TEST_F(ProxyLayerTest, ACallerSendsItsOwnTelegramAndTheLayersReplyEndsItsWait) {
  CGenericProxy* proxy = NewProxy();
  auto deliver = reinterpret_cast<void (*)(const void*, uint32_t)>(GetProcAddress(Layer(), "FakeCalDeliver"));
  using LastSent = uint32_t (*)(void*, uint32_t, uint32_t*, long*);
  auto last_sent = reinterpret_cast<LastSent>(GetProcAddress(Layer(), "FakeCalLastSent"));
  ASSERT_NE(deliver, nullptr);
  ASSERT_NE(last_sent, nullptr);
  // Runs `call` on a thread of its own; once its telegram has left, answers
  // it with `result` after `before_reply`; gives the call's result.
  auto exchange = [&](auto call, HRESULT result, uint32_t want_kind, auto before_reply) {
    const uint32_t sends = last_sent(nullptr, 0, nullptr, nullptr);
    std::atomic<long> caller{0};
    std::atomic<HRESULT> returned{E_PENDING};
    std::thread client([&] {
      caller = syscall(SYS_gettid);
      returned = call();
    });
    std::vector<char> sent(4096);
    uint32_t length = 0;
    long sender = 0;
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return last_sent(nullptr, 0, nullptr, nullptr) > sends; }, 10s));
    last_sent(sent.data(), static_cast<uint32_t>(sent.size()), &length, &sender);
    TelegramHeader h;
    EXPECT_TRUE(ReadTelegramHeader(sent.data(), length, &h));
    EXPECT_EQ(h.kind, want_kind);
    EXPECT_EQ(sender, caller.load());
    before_reply(returned);
    TelegramHeader answer;
    answer.kind = kKindReply;
    answer.method = h.method;
    answer.iid = h.iid;
    answer.request_id = h.request_id;
    answer.object_id = GUID{0x5E5E0077, 1, 1, {7}};
    answer.result = result;
    const std::string reply = BuildHeaderTelegram(answer);
    deliver(reply.data(), static_cast<uint32_t>(reply.size()));
    client.join();
    return returned.load();
  };
  const auto at_once = [](std::atomic<HRESULT>&) {};
  IFerroxProbe* probe = nullptr;
  ASSERT_EQ(proxy->QueryInterface(IID_IFerroxProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(exchange([&] { return probe->Nothing(); }, S_FALSE, kKindCall, at_once), S_FALSE);
  // Late: the caller has given up before the reply comes.
  proxy->SetReplyTimeout(200);
  const auto after_the_caller_gave_up = [](std::atomic<HRESULT>& returned) {
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return returned.load() != E_PENDING; }, 10s));
  };
  EXPECT_EQ(exchange([&] { return probe->Nothing(); }, S_FALSE, kKindCall, after_the_caller_gave_up),
            kServerUnavailable);
  EXPECT_EQ(proxy->requests()->size(), 0u);
  proxy->SetReplyTimeout(60000);
  EXPECT_EQ(exchange([&] { return probe->Nothing(); }, S_FALSE, kKindCall, at_once), S_FALSE);
  probe->Release();
  proxy->Release();
}

// Telegrams from the server that do not fit: each is refused with a clear
// answer (or dropped where no answer is expected), nothing else happens,
// and the client's object is called only by the telegram that is right.
TEST_F(ProxyLayerTest, TelegramsThatDoNotFitAreRefusedWithoutHarm) {
  CGenericProxy* proxy = NewProxy();
  auto deliver = reinterpret_cast<void (*)(const void*, uint32_t)>(GetProcAddress(Layer(), "FakeCalDeliver"));
  ASSERT_NE(deliver, nullptr);
  proxy_test::FailRecorder local;
  CProxyWorkBase* sink = NewProxyWork(proxy, IID_IFerroxProbe);
  sink->SetHeldObject(static_cast<IFerroxProbe*>(&local));
  const GUID key = sink->id();
  sink->Release();  // the proxy's registry keeps it

  auto call = [&](uint32_t kind, const GUID& object, const IID& iid, int32_t method, uint32_t count,
                  const std::string& data) {
    TelegramHeader h;
    h.kind = kind;
    h.method = method;
    h.iid = iid;
    h.request_id = GUID{0x77, 1, 1, {static_cast<unsigned char>(method & 0xFF)}};
    h.object_id = object;
    h.param_count = count;
    std::string t(kTelegramHeaderSize, '\0');
    WriteTelegramHeader(&t, h);
    return t + data;
  };
  auto fail_args = [](LONG code) {
    std::string d(8, '\0');
    const uint32_t size = 4;
    std::memcpy(d.data(), &size, 4);
    std::memcpy(d.data() + 4, &code, 4);
    return d;
  };
  const GUID unknown_key{0xDEAD, 1, 1, {1}};
  const IID unknown_iid{0xBEEF, 1, 1, {1}};
  struct Case {
    const char* what;
    std::string telegram;
    std::string answer;  // the send it causes ("" for none)
  };
  const Case cases[] = {
      {"shorter than a header", std::string(10, 'x'), ""},
      {"reply nobody waits for", call(kKindReply, key, IID_IFerroxProbe, kServerFailed, 0, ""), ""},
      {"call of an unknown object", call(kKindCall, unknown_key, IID_IFerroxProbe, kServerFailed, 1, fail_args(1)),
       "send-sync 4 80010108"},
      {"call of an undescribed interface", call(kKindCall, key, unknown_iid, kServerFailed, 1, fail_args(2)),
       "send 4 80004002"},
      {"call of a method beyond the interface", call(kKindCall, key, IID_IFerroxProbe, 99, 1, fail_args(3)),
       "send 4 80004002"},
      {"call whose data is missing", call(kKindCall, key, IID_IFerroxProbe, kServerFailed, 1, std::string(4, '\x04')),
       "send 4 80004002"},
      {"call with a parameter count that lies", call(kKindCall, key, IID_IFerroxProbe, kServerFailed, 0x7FFFFFFF, fail_args(4)),
       "send 4 80004002"},
      {"query shorter than its IID", call(kKindQueryInterface, key, IID_IFerroxProbe, -1, 0, std::string(4, '\0')),
       "send 4 80070057"},
      {"one-way call of an unknown object", call(kKindAsyncCall, unknown_key, IID_IFerroxProbe, kServerFailed, 1, fail_args(5)),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Log(true).size();
    deliver(c.telegram.data(), static_cast<uint32_t>(c.telegram.size()));
    // A call that fits follows; once it ran, the bad one was handled.
    static LONG next = 100;
    const LONG sentinel = next++;
    const std::string good = call(kKindCall, key, IID_IFerroxProbe, kServerFailed, 1, fail_args(sentinel));
    deliver(good.data(), static_cast<uint32_t>(good.size()));
    ASSERT_TRUE(zyl::test::WaitUntil(
        [&] {
          auto codes = local.Codes();
          return !codes.empty() && codes.back() == sentinel && Log(true).size() >= before + (c.answer.empty() ? 1 : 2);
        },
        10s));
    std::vector<std::string> sends = Log(true);
    sends.erase(sends.begin(), sends.begin() + static_cast<long>(before));
    std::vector<std::string> expected;
    if (!c.answer.empty()) expected.push_back(c.answer);
    expected.push_back("send 4 00000000");
    for (std::string& line : sends) line = line.substr(0, line.rfind(' '));  // without the length
    std::sort(sends.begin(), sends.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sends, expected);
  }
  std::vector<LONG> codes = local.Codes();
  for (LONG code : codes) EXPECT_GE(code, 100) << "a telegram that does not fit reached the object";
  proxy->DisconnectObject(nullptr, 0);
  proxy->Release();
}

}  // namespace
