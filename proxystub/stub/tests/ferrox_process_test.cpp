// The generic proxy and the generic stub between two processes of one
// computer: process B (a child) publishes the counter through the stub of
// the registered Ferrox library; this process (A) makes a generic proxy of
// the same library and calls the counter through the client access layer,
// the local shortcut and the server access layer: queries, calls, one-way
// calls in order, error texts, a connection-point advise with call-backs
// into A's sink, and B's death while calls wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "generic_proxy_lib.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/error_info.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "proxystub/core/ps_request.h"
#include "proxystub/stub/tests/stub_test_host.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr const char16_t* kProgId = u"StubTest.Counter";
constexpr const char* kInstance = "5e5e0079-aaaa-4bbb-8ccc-0000000000f3";

// A sink of process A: records the values it was called with. Counted:
// the proxy side lets it go when B's release arrives, which may be after
// the test's own reference.
class Sink final : public IStubSink {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IStubSink) {
      *out = static_cast<IStubSink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs;
    if (!left) delete this;
    return left;
  }
  STDMETHODIMP OnEvent(LONG value) override {
    std::lock_guard<std::mutex> lock(mu);
    values.push_back(value);
    changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP OnNote(LONG value) override {
    std::lock_guard<std::mutex> lock(mu);
    notes.push_back(value);
    changed.notify_all();
    return S_OK;
  }
  bool WaitForNotes(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 15s, [&] { return notes.size() >= count; });
  }
  bool WaitFor(LONG value) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 15s, [&] {
      for (LONG v : values)
        if (v == value) return true;
      return false;
    });
  }

  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<LONG> values;
  std::vector<LONG> notes;
};

class FerroxProcessTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(stub_test::RegisterFerrox(), S_OK);
    stub_test::WriteCounterGroup(kProgId, true);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::string progid(kProgId, kProgId + std::char_traits<char16_t>::length(kProgId));
    host_ = ChildProcess::Start("stub_host", {progid, kInstance});
    ASSERT_EQ(host_.ReadLine(20s).value_or("<none>"), "ready 00000000");
    ASSERT_EQ(CoCreateInstance(CLSID_GenericProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericProxy2,
                               reinterpret_cast<void**>(&proxy_)),
              S_OK);
    GUID instance;
    ASSERT_TRUE(zyl::platform::ParseGuid(std::string_view(kInstance), &instance));
    VARIANT options;
    stub_test::CounterOptions(&options);
    BSTR server = SysAllocString(u"localhost");
    BSTR progid_text = SysAllocString(kProgId);
    ASSERT_EQ(proxy_->Init(server, progid_text, 0, &instance, &options), S_OK);
    SysFreeString(server);
    SysFreeString(progid_text);
    VariantClear(&options);
    ASSERT_EQ(proxy_->QueryInterface(IID_IStubCounter, reinterpret_cast<void**>(&counter_)), S_OK);
  }
  void TearDown() override {
    if (counter_) counter_->Release();
    if (proxy_) proxy_->Release();
    if (host_.valid()) {
      host_.WriteLine("exit");
      EXPECT_EQ(host_.Wait(20s).value_or(-1), 0) << "the host did not end cleanly";
    }
    CoUninitialize();
    InstanceTest::TearDown();
  }
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(host_.WriteLine(command));
    return host_.ReadLine(20s).value_or("<no answer>");
  }

  ChildProcess host_;
  IQvGenericProxy2* proxy_ = nullptr;
  IStubCounter* counter_ = nullptr;
};

TEST_F(FerroxProcessTest, QueriesAndCallsReachThePublishedObject) {
  LONG total = 0;
  ASSERT_EQ(counter_->Add(5, &total), S_OK);
  EXPECT_EQ(total, 5);
  ASSERT_EQ(counter_->Add(7, &total), S_OK);
  EXPECT_EQ(total, 12);
  // Interfaces the registry describes are answered by the object; others
  // are not.
  IStubCPContainer* container = nullptr;
  EXPECT_EQ(counter_->QueryInterface(IID_IStubCPContainer, reinterpret_cast<void**>(&container)), S_OK);
  if (container) container->Release();
  const IID undescribed{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* nothing = nullptr;
  EXPECT_EQ(counter_->QueryInterface(undescribed, &nothing), E_NOINTERFACE);
  // The stub tells the published object which client calls.
  LONG client = -1;
  ASSERT_EQ(counter_->Caller(&client), S_OK);
  EXPECT_GE(client, 57344);
}

TEST_F(FerroxProcessTest, OneWayCallsArriveInOrder) {
  std::string expected;
  for (LONG i = 0; i < 200; ++i) {
    ASSERT_EQ(counter_->Note(i), S_OK);
    expected += (i ? "," : "") + std::to_string(i);
  }
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask("notes") == "notes " + expected; }, 20s));
}

// The text goes to the server in the call and comes back in the reply's
// error texts: short telegrams travel plain, long ones packed, both ways.
TEST_F(FerroxProcessTest, AFailureCarriesItsErrorTextToTheCaller) {
  std::u16string pattern;
  for (int i = 0; pattern.size() < 4000; ++i) pattern += u"meter " + zyl::platform::Utf8ToUtf16Lossy(std::to_string(i)) + u" ";
  const std::u16string texts[] = {u"the meter is gone", u"", pattern.substr(0, 60), pattern.substr(0, 90),
                                  pattern.substr(0, 140), pattern.substr(0, 4000)};
  for (const std::u16string& expected : texts) {
    SCOPED_TRACE(expected.size());
    BSTR text = SysAllocStringLen(expected.data(), static_cast<UINT>(expected.size()));
    EXPECT_EQ(counter_->Fail(text), stub_test::kCounterFailure);
    SysFreeString(text);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    BSTR description = nullptr, source = nullptr;
    info->GetDescription(&description);
    info->GetSource(&source);
    EXPECT_EQ(std::u16string(description ? description : u""), expected);
    EXPECT_TRUE(source && std::u16string(source) == stub_test::kCounterSource);
    SysFreeString(description);
    SysFreeString(source);
    info->Release();
  }
}

TEST_F(FerroxProcessTest, AdvisedSinkOfTheClientIsCalledBack) {
  IStubCPContainer* container = nullptr;
  ASSERT_EQ(counter_->QueryInterface(IID_IStubCPContainer, reinterpret_cast<void**>(&container)), S_OK);
  IStubConnectionPoint* point = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(IID_IStubSink, &point), S_OK);
  ASSERT_NE(point, nullptr);
  auto* sink = new Sink();
  ULONG cookie = 0;
  ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  // Process B fires on its own thread; the call runs on A's sink.
  EXPECT_EQ(Ask("fire 5"), "fired 1 00000000");
  EXPECT_TRUE(sink->WaitFor(5));
  // A call of A during which B calls back into A.
  LONG called = 0;
  ASSERT_EQ(counter_->Fire(6, &called), S_OK);
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(sink->WaitFor(6));
  // One-way calls of B into A arrive in the order B made them.
  EXPECT_EQ(Ask("firenotes 100"), "firednotes 00000000");
  ASSERT_TRUE(sink->WaitForNotes(100));
  {
    std::lock_guard<std::mutex> lock(sink->mu);
    for (LONG i = 0; i < 100; ++i) EXPECT_EQ(sink->notes[static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(Ask("sinks"), "sinks 0");
  point->Release();
  container->Release();
  sink->Release();
}

// Two calls of one client (one proxy, one connection) at once: each waits
// in B's counter until the other is in too, the first in a wait of the
// platform or working without one. The second reaches the counter while
// the first still runs there, and both return.
class FerroxParallelTest : public FerroxProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FerroxParallelTest, CallsOfOneClientRunAtOnce) {
  const LONG busy = GetParam() ? 1 : 0;
  LONG met[2] = {0, 0};
  HRESULT results[2] = {E_PENDING, E_PENDING};
  std::thread second;
  std::thread first([&] {
    HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    results[0] = counter_->Meet(2, busy, &met[0]);
    if (SUCCEEDED(co)) CoUninitialize();
  });
  ASSERT_TRUE(host_.WaitForLine("meeting", 15s));
  second = std::thread([&] {
    HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    results[1] = counter_->Meet(2, busy, &met[1]);
    if (SUCCEEDED(co)) CoUninitialize();
  });
  first.join();
  second.join();
  EXPECT_EQ(results[0], S_OK);
  EXPECT_EQ(results[1], S_OK);
  EXPECT_EQ(met[0], 2);
  EXPECT_EQ(met[1], 2);
}

INSTANTIATE_TEST_SUITE_P(Waits, FerroxParallelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Working" : "Sleeping");
                         });

TEST_F(FerroxProcessTest, DeathOfTheServerEndsPendingAndLaterCalls) {
  std::atomic<HRESULT> pending{E_PENDING};
  std::thread caller([&] {
    HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    pending = counter_->Slow(60000);
    if (SUCCEEDED(co)) CoUninitialize();
  });
  // The call runs in B's counter: B dies under it.
  EXPECT_TRUE(host_.WaitForLine("slowing", 15s));
  LONG total = 0;
  host_.Kill();
  ASSERT_TRUE(host_.Wait(10s).has_value());
  host_ = ChildProcess();
  caller.join();
  EXPECT_EQ(static_cast<HRESULT>(pending.load()), zyl::ferrox::kServerUnavailable);
  EXPECT_EQ(counter_->Add(1, &total), RPC_E_DISCONNECTED);
}

}  // namespace
