// The proxy's work objects and requests against a server in the test
// process: calls with in and out values, binding to the server's object,
// one-way calls, a busy server, a reply that never comes, a lost
// connection, queries, release telegrams, and calls of the server on the
// client's own objects.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ferrox_probe.h"
#include "platform/oleaut/bstr.h"
#include "proxystub/proxy/gen_mux_config_proxy.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/core/generic_thread_pool.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/proxy/proxy_request.h"
#include "proxystub/proxy/proxy_work_base.h"
#include "proxystub/tests/ferrox_test_util.h"
#include "proxystub/proxy/tests/proxy_test_support.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace proxy_test;
using ferrox_test::Probe;

// Positions of IFerroxProbe's methods (after the four of IDispatch).
constexpr int kEcho = 5;
constexpr int kFail = 11;

class ProxyWorkTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    WriteGroup(u"Probe.Server", u"ferrox_probe.tlb", IID_IFerroxProbe, {IID_IProbeStream}, {kFail});
    server_config_ = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig());
    ASSERT_EQ(server_config_->AddTypeLibrary(u"ferrox_probe.tlb"), S_OK);
    proxy_ = new ScriptedProxy();
    proxy_->target = &target_;
    proxy_->server_config = server_config_.get();
    VARIANT options = OneWayOptions(IID_IFerroxProbe, {kFail});
    BSTR server = SysAllocString(u"SERVER1");
    BSTR progid = SysAllocString(u"GENERIC.Probe.Server");
    ASSERT_EQ(proxy_->Init(server, progid, 0, nullptr, &options), S_OK);
    SysFreeString(server);
    SysFreeString(progid);
    VariantClear(&options);
  }
  void TearDown() override {
    if (proxy_) proxy_->Release();
    server_config_->UnloadAll();
    InstanceTest::TearDown();
  }
  IFerroxProbe* Probe() {
    IFerroxProbe* probe = nullptr;
    EXPECT_EQ(proxy_->QueryInterface(IID_IFerroxProbe, reinterpret_cast<void**>(&probe)), S_OK);
    return probe;
  }
  std::vector<ScriptedProxy::Seen> Calls() {
    std::vector<ScriptedProxy::Seen> calls;
    for (auto& t : proxy_->Telegrams())
      if (t.header.kind == kKindCall || t.header.kind == kKindCallWithInterface) calls.push_back(t);
    return calls;
  }

  ferrox_test::Probe target_;
  ComPtr<CGenMuxConfig> server_config_;
  ScriptedProxy* proxy_ = nullptr;
};

TEST_F(ProxyWorkTest, CallsCarryInAndOutValuesAndBindToTheServersObject) {
  IFerroxProbe* probe = Probe();
  ASSERT_NE(probe, nullptr);
  BSTR text = SysAllocString(u"abc");
  BSTR copy = nullptr;
  LONG length = 0;
  EXPECT_EQ(probe->Echo(text, &copy, &length), S_OK);
  EXPECT_EQ(std::u16string(copy), u"abc");
  EXPECT_EQ(length, 6);
  SysFreeString(copy);
  LONG counter = 41;
  EXPECT_EQ(probe->Swap(&text, &counter), S_OK);
  EXPECT_EQ(std::u16string(text), u"cba");
  EXPECT_EQ(counter, 42);
  SysFreeString(text);
  EXPECT_EQ(probe->Nothing(), S_FALSE);

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first call goes out unbound; its reply names the server's object.
  EXPECT_EQ(calls[0].header.object_id, GUID{});
  EXPECT_EQ(calls[1].header.object_id, proxy_->object_id());
  EXPECT_EQ(calls[2].header.object_id, proxy_->object_id());
  EXPECT_NE(calls[0].header.request_id, calls[1].header.request_id);
  EXPECT_EQ(calls[1].header.iid, IID_IFerroxProbe);
  probe->Release();
}

TEST_F(ProxyWorkTest, ReleasingABoundObjectSendsOneReleaseAndAnUnboundOneNone) {
  IFerroxProbe* unbound = Probe();
  unbound->Release();
  IFerroxProbe* bound = Probe();
  EXPECT_EQ(bound->Nothing(), S_FALSE);
  bound->Release();
  // The release leaves with the work object's last reference, which the
  // pool job of the call may still hold for a moment.
  auto releases = [&] {
    std::vector<TelegramHeader> found;
    for (auto& t : proxy_->Telegrams())
      if (t.header.kind == kKindRelease) found.push_back(t.header);
    return found;
  };
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return !releases().empty(); }, 10s));
  ASSERT_EQ(releases().size(), 1u);
  EXPECT_EQ(releases()[0].object_id, proxy_->object_id());
  EXPECT_EQ(releases()[0].method, -1);
}

TEST_F(ProxyWorkTest, QueriesForInterfacesTheGroupDoesNotNameSendNothing) {
  void* out = reinterpret_cast<void*>(1);
  const IID unknown_iid{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(proxy_->QueryInterface(unknown_iid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  IFerroxProbe* probe = Probe();
  EXPECT_EQ(probe->QueryInterface(unknown_iid, &out), E_NOINTERFACE);
  for (auto& t : proxy_->Telegrams()) EXPECT_NE(t.header.kind, kKindQueryInterface);
  probe->Release();
}

TEST_F(ProxyWorkTest, SupportedInterfaceIsAskedOfTheBoundRootObject) {
  IUnknown* stream = nullptr;
  // The probe object does not answer the stream interface: the server's
  // answer comes back to the caller.
  EXPECT_EQ(proxy_->QueryInterface(IID_IProbeStream, reinterpret_cast<void**>(&stream)), E_NOINTERFACE);
  std::vector<std::pair<IID, GUID>> queries;
  for (auto& t : proxy_->Telegrams()) {
    IID asked{};
    TelegramHeader h;
    if (t.header.kind == kKindQueryInterface && ReadQueryInterfaceTelegram(t.bytes.data(), t.bytes.size(), &h, &asked))
      queries.emplace_back(asked, h.object_id);
  }
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].first, IID_IFerroxProbe);  // binds to the root object
  EXPECT_EQ(queries[0].second, GUID{});
  EXPECT_EQ(queries[1].first, IID_IProbeStream);
  EXPECT_EQ(queries[1].second, proxy_->object_id());
}

TEST_F(ProxyWorkTest, TwoQueriesGiveTwoUniversalObjects) {
  IFerroxProbe* a = Probe();
  IFerroxProbe* b = Probe();
  EXPECT_NE(a, b);
  a->Release();
  b->Release();
}

TEST_F(ProxyWorkTest, OneWayCallsReturnAtOnceAndLeaveInCallOrder) {
  IFerroxProbe* probe = Probe();
  proxy_->silent = true;  // no reply would ever come
  for (LONG i = 0; i < 200; ++i) EXPECT_EQ(probe->Fail(i), S_OK);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 200u);
  for (LONG i = 0; i < 200; ++i) {
    LONG value = -1;
    ASSERT_GE(calls[i].bytes.size(), kTelegramHeaderSize + 8);
    std::memcpy(&value, calls[i].bytes.data() + kTelegramHeaderSize + 4, 4);
    EXPECT_EQ(value, i) << "one-way call " << i << " left out of order";
  }
  probe->Release();
}

TEST_F(ProxyWorkTest, BusyServerIsAskedAgainWithNewRequestIdsUpToALimit) {
  IFerroxProbe* probe = Probe();
  proxy_->busy_answers = 2;
  EXPECT_EQ(probe->Nothing(), S_FALSE);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].header.request_id, calls[1].header.request_id);
  EXPECT_NE(calls[1].header.request_id, calls[2].header.request_id);

  proxy_->busy_answers = 1000;
  EXPECT_EQ(probe->Nothing(), static_cast<HRESULT>(0x800706BB));
  EXPECT_EQ(Calls().size(), 3u + 1 + kBusyRetries);
  probe->Release();
}

TEST_F(ProxyWorkTest, ReplyThatNeverComesEndsWithServerUnavailable) {
  IFerroxProbe* probe = Probe();
  EXPECT_EQ(probe->Nothing(), S_FALSE);
  proxy_->silent = true;
  proxy_->SetReplyTimeout(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe->Nothing(), kServerUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The late reply finds no pending request.
  auto calls = Calls();
  TelegramHeader late = calls.back().header;
  late.kind = kKindReply;
  late.result = S_OK;
  std::string reply = BuildHeaderTelegram(late);
  EXPECT_FALSE(proxy_->DeliverReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  EXPECT_EQ(proxy_->requests()->size(), 0u);
  probe->Release();
}

TEST_F(ProxyWorkTest, LostConnectionEndsPendingCallsAndRefusesNewOnes) {
  IFerroxProbe* probe = Probe();
  EXPECT_EQ(probe->Nothing(), S_FALSE);
  proxy_->silent = true;
  const size_t before = proxy_->Telegrams().size();
  std::atomic<HRESULT> pending{S_OK};
  std::thread caller([&] { pending = probe->Nothing(); });
  EXPECT_TRUE(proxy_->WaitForTelegrams(before + 1));
  proxy_->SetConnected(false);
  caller.join();
  EXPECT_EQ(pending.load(), kServerUnavailable);
  EXPECT_EQ(probe->Nothing(), RPC_E_DISCONNECTED);
  EXPECT_EQ(proxy_->Telegrams().size(), before + 1);  // the refused call sent nothing
  probe->Release();
}

TEST_F(ProxyWorkTest, DisconnectObjectEndsPendingCallsAndLaterCalls) {
  IFerroxProbe* probe = Probe();
  proxy_->silent = true;
  std::atomic<HRESULT> pending{S_OK};
  std::thread caller([&] { pending = probe->Nothing(); });
  EXPECT_TRUE(proxy_->WaitForTelegrams(1));
  EXPECT_EQ(proxy_->DisconnectObject(nullptr, 0), S_OK);
  EXPECT_EQ(proxy_->DisconnectObject(nullptr, 0), S_OK);
  caller.join();
  EXPECT_EQ(pending.load(), kServerUnavailable);
  EXPECT_EQ(probe->Nothing(), RPC_E_DISCONNECTED);
  ULONG id = 0;
  EXPECT_EQ(proxy_->ConnectionID(&id), E_POINTER);
  probe->Release();
}

// The server holds a client object and calls it back.
TEST_F(ProxyWorkTest, ServerCallsReachTheClientsObjectAndAreAnswered) {
  IFerroxProbe* probe = Probe();
  ferrox_test::Probe local;
  IUnknown* back = nullptr;
  EXPECT_EQ(probe->Hold(static_cast<IFerroxProbe*>(&local), &back), S_OK);
  // The server handed the client's own object back: the same object.
  EXPECT_EQ(back, static_cast<IUnknown*>(static_cast<IFerroxProbe*>(&local)));
  if (back) back->Release();

  // The key under which the client's object went out.
  auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  const std::string& hold = calls.back().bytes;
  const size_t data = kTelegramHeaderSize + 2 * 4;
  uint32_t flag = 9;
  GUID key{};
  std::memcpy(&flag, hold.data() + data, 4);
  std::memcpy(&key, hold.data() + data + 4, 16);
  EXPECT_EQ(flag, 0u);
  ASSERT_NE(key, GUID{});

  // The server calls Echo on it.
  auto* caller = new ServerWork();
  ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(server_config_->GetInterface(IID_IFerroxProbe));
  ComPtr<CTLBFunction> echo = ComPtr<CTLBFunction>::Attach(itf->GetFunction(kEcho));
  CFunctionData* frame = echo->CreateCallFrame();
  BSTR text = SysAllocString(u"from server");
  std::string call;
  {
    auto* target = static_cast<CGenCallFunctionData*>(frame);
    *static_cast<BSTR*>(target->ValueTarget(0, 1)) = text;
    frame->SetResult(S_OK);
    ASSERT_TRUE(caller->BuildTelegram(&call, frame, true));
  }
  TelegramHeader h;
  ReadTelegramHeader(call.data(), call.size(), &h);
  h.kind = kKindCall;
  h.method = kEcho;
  h.iid = IID_IFerroxProbe;
  h.request_id = GUID{0xABCD, 1, 1, {1}};
  h.object_id = key;
  WriteTelegramHeader(&call, h);
  const size_t before = proxy_->Telegrams().size();
  EXPECT_TRUE(proxy_->DeliverToWork(reinterpret_cast<const uint8_t*>(call.data()), call.size()));
  auto seen = proxy_->Telegrams();
  ASSERT_EQ(seen.size(), before + 1);
  const auto& reply = seen.back();
  EXPECT_EQ(reply.header.kind, kKindReply);
  EXPECT_EQ(reply.header.request_id, h.request_id);
  EXPECT_EQ(reply.header.result, S_OK);
  // The reply's out-values: the copy (22 bytes) and its byte length.
  const std::u16string sent = u"from server";
  const size_t table = kTelegramHeaderSize;
  ASSERT_EQ(reply.header.param_count, 3u);
  ASSERT_EQ(reply.bytes.size(), table + 3 * 4 + 22 + 4);
  uint32_t sizes[3];
  std::memcpy(sizes, reply.bytes.data() + table, sizeof sizes);
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 22u);
  EXPECT_EQ(sizes[2], 4u);
  EXPECT_EQ(std::memcmp(reply.bytes.data() + table + 12, sent.data(), 22), 0);
  LONG length = 0;
  std::memcpy(&length, reply.bytes.data() + table + 12 + 22, 4);
  EXPECT_EQ(length, 22);
  frame->Release();

  // Released by the server: later calls on the key are not delivered.
  TelegramHeader release;
  release.kind = kKindRelease;
  release.iid = IID_IFerroxProbe;
  release.object_id = key;
  std::string r = BuildHeaderTelegram(release);
  EXPECT_TRUE(proxy_->DeliverToWork(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  EXPECT_FALSE(proxy_->DeliverToWork(reinterpret_cast<const uint8_t*>(call.data()), call.size()));
  caller->Release();
  probe->Release();
}

TEST_F(ProxyWorkTest, OneWayCallsOfTheServerRunInArrivalOrder) {
  IFerroxProbe* probe = Probe();
  FailRecorder local;
  IUnknown* back = nullptr;
  ASSERT_EQ(probe->Hold(static_cast<IFerroxProbe*>(&local), &back), S_OK);
  if (back) back->Release();
  const std::string hold = Calls().back().bytes;
  GUID key{};
  std::memcpy(&key, hold.data() + kTelegramHeaderSize + 8 + 4, 16);

  auto* caller = new ServerWork();
  ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(server_config_->GetInterface(IID_IFerroxProbe));
  ComPtr<CTLBFunction> fail = ComPtr<CTLBFunction>::Attach(itf->GetFunction(kFail));
  const size_t before = proxy_->Telegrams().size();
  CProxyStubWorkBase* found = proxy_->works()->Find(key);
  ASSERT_NE(found, nullptr);
  auto* work = dynamic_cast<CProxyWorkBase*>(found);
  for (LONG i = 0; i < 100; ++i) {
    CFunctionData* frame = fail->CreateCallFrame();
    *static_cast<LONG*>(static_cast<CGenCallFunctionData*>(frame)->ValueTarget(0, 1)) = i;
    std::string call;
    ASSERT_TRUE(caller->BuildTelegram(&call, frame, true));
    frame->Release();
    TelegramHeader h;
    ReadTelegramHeader(call.data(), call.size(), &h);
    h.kind = kKindAsyncCall;
    h.method = kFail;
    h.iid = IID_IFerroxProbe;
    h.object_id = key;
    WriteTelegramHeader(&call, h);
    auto* request = new CProxyRequest(work, proxy_);
    request->SetReceived(call.data(), call.size(), h.kind);
    EXPECT_TRUE(proxy_->QueueAsyncCall(request));
    request->Release();
  }
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(local.mu);
        return local.codes.size() == 100;
      },
      10s));
  for (LONG i = 0; i < 100; ++i) EXPECT_EQ(local.codes[i], i);
  EXPECT_EQ(proxy_->Telegrams().size(), before);  // one-way: no replies
  found->Release();
  caller->Release();
  probe->Release();
  // The proxy lets go of the client's object before it leaves the stack.
  proxy_->DisconnectObject(nullptr, 0);
}

TEST_F(ProxyWorkTest, RequestWithoutFailureEventCancelsAtOnce) {
  struct Bare : CPSRequest {
    Bare() : CPSRequest(nullptr) {}
    void Detach() override {}
  };
  auto* request = new Bare();
  EXPECT_FALSE(request->WaitForCompletition(10000));
  EXPECT_TRUE(request->cancelled());
  EXPECT_EQ(request->error_result(), kServerUnavailable);
  request->Release();
}

}  // namespace

namespace {

TEST(SharedPool, HoldersShareOnePoolAndTheLastOneGivenBackOnItsOwnJobEndsIt) {
  CGenericThreadPool* first = GetSharedPool();
  CGenericThreadPool* second = GetSharedPool();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The last holder lets go from a job of the pool itself: a reaper thread
  // destroys the pool once the job has ended. The job waits until the test
  // is done with the pool (its job handle closed, its own hold given back),
  // so that its hold is the last one.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Events {
    HANDLE go;
    HANDLE done;
  } events{go, done};
  struct Job {
    static void Run(void* parameter) {
      auto* e = static_cast<Events*>(parameter);
      if (WaitForSingleObject(e->go, 10000) != WAIT_OBJECT_0) return;
      PutSharedPool();
      SetEvent(e->done);
    }
  };
  HRESULT hr = S_OK;
  DWORD thread = 0;
  zyl::ThreadJobHandle job = first->CreateThreadJob(Job::Run, &events, zyl::kThreadJobRunNow, &thread, &hr);
  ASSERT_NE(job, nullptr);
  first->CloseJobHandle(job, &hr);
  PutSharedPool();
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitForPoolReapers(10000));
  CloseHandle(done);
  CloseHandle(go);
  // A new holder gets a working pool again.
  CGenericThreadPool* again = GetSharedPool();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetReadyCount() + again->GetBusyCount(), 3u);
  PutSharedPool();
  EXPECT_TRUE(WaitForPoolReapers(10000));
}

}  // namespace
