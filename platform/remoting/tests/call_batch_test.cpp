// Calls sent back to back through a CallBatch: each answer reaches the call
// it belongs to, in the order the answers come; calls that cannot wait in
// the batch run at once; a connection lost with calls outstanding fails
// each of them.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/call_batch.h"
#include "remote_probe.h"
#include "remote_probe_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::platform::CallBatch;
using zyl::test::WaitUntil;
using namespace zyl::test::remote;

// What call `i` of the table test answers: successes and failures mixed,
// some failures with an error object that names the call.
HRESULT ResultOf(int i) { return i % 4 == 0 ? S_OK : MAKE_HRESULT(1, FACILITY_ITF, 0x200 + i); }
bool DescribedFailure(int i) { return i % 4 == 1; }
std::u16string DescriptionOf(int i) { return u"call " + zyl::platform::Utf8ToUtf16Lossy(std::to_string(i)); }

// The description of the error object on this thread (taking it), or "".
std::u16string TakeErrorDescription() {
  IErrorInfo* error = nullptr;
  if (GetErrorInfo(0, &error) != S_OK || error == nullptr) return u"";
  BSTR text = nullptr;
  error->GetDescription(&text);
  std::u16string description = text ? std::u16string(text, SysStringLen(text)) : u"";
  SysFreeString(text);
  error->Release();
  return description;
}

// Sends RaiseError(ResultOf(i)) for each i (an error object with
// DescriptionOf(i) where DescribedFailure(i)); the batch index of each
// call, or -1 where Send ran it at once.
std::vector<int> SendRaiseErrors(CallBatch* batch, IRemoteProbe* probe, int calls) {
  std::vector<int> index_of(static_cast<size_t>(calls), -1);
  int next = 0;
  for (int i = 0; i < calls; ++i) {
    BSTR description = DescribedFailure(i) ? SysAllocString(DescriptionOf(i).c_str()) : nullptr;
    HRESULT hr = S_OK;
    if (batch->Send([&] { return probe->RaiseError(ResultOf(i), description, nullptr, nullptr, 0); }, &hr))
      index_of[static_cast<size_t>(i)] = next++;
    SysFreeString(description);
  }
  return index_of;
}

TEST_F(RemotingTest, BatchedCallsEachGetTheirOwnAnswerAndErrorObject) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  constexpr int kCalls = 300;
  CallBatch batch;
  const std::vector<int> index_of = SendRaiseErrors(&batch, probe, kCalls);
  std::map<int, int> call_at;  // batch index -> call
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_GE(index_of[static_cast<size_t>(i)], 0) << "call " << i << " did not wait in the batch";
    call_at[index_of[static_cast<size_t>(i)]] = i;
  }
  EXPECT_EQ(batch.outstanding(), static_cast<size_t>(kCalls));

  // A call with an [out] value runs at once, between the waiting ones.
  BSTR in = SysAllocString(u"between");
  BSTR out = nullptr;
  HRESULT echo = E_FAIL;
  EXPECT_FALSE(batch.Send([&] { return probe->Echo(in, &out); }, &echo));
  EXPECT_EQ(echo, S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::u16string(out), u"echo:between");
  SysFreeString(in);
  SysFreeString(out);

  std::vector<bool> given(kCalls, false);
  size_t index = 0;
  HRESULT hr = S_OK;
  for (int n = 0; n < kCalls; ++n) {
    ASSERT_TRUE(batch.Next(&index, &hr));
    ASSERT_TRUE(call_at.count(static_cast<int>(index))) << index;
    const int call = call_at[static_cast<int>(index)];
    EXPECT_FALSE(given[static_cast<size_t>(call)]) << "answer of call " << call << " given twice";
    given[static_cast<size_t>(call)] = true;
    EXPECT_EQ(hr, ResultOf(call)) << "call " << call;
    EXPECT_EQ(TakeErrorDescription(), DescribedFailure(call) ? DescriptionOf(call) : u"") << "call " << call;
  }
  EXPECT_FALSE(batch.Next(&index, &hr));
  EXPECT_EQ(batch.outstanding(), 0u);
  probe->Release();
}

// An object of this process is called at once: the batch has nothing to
// wait for.
TEST_F(RemotingTest, BatchRunsCallsOfThisProcessAtOnce) {
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
  CallBatch batch;
  LONG answer = 0;
  HRESULT hr = E_FAIL;
  EXPECT_FALSE(batch.Send([&] { return sink->OnTick(4, nullptr, &answer); }, &hr));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(answer, 40);
  EXPECT_EQ(static_cast<Sink*>(sink)->ticks.load(), 1);
  EXPECT_EQ(batch.outstanding(), 0u);
  size_t index;
  EXPECT_FALSE(batch.Next(&index, &hr));
  sink->Release();
}

// A long call sent first does not hold up the answers behind it: they are
// given as they come, the long one last.
TEST_F(RemotingTest, BatchGivesAnswersAsTheyComePastALongCall) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  CallBatch batch;
  HRESULT hr = E_FAIL;
  ASSERT_TRUE(batch.Send([&] { return probe->Pause(3000); }, &hr));
  constexpr int kShort = 20;
  for (int i = 0; i < kShort; ++i) ASSERT_TRUE(batch.Send([&] { return probe->Nop(); }, &hr));
  std::vector<size_t> order;
  size_t index = 0;
  while (batch.Next(&index, &hr)) {
    EXPECT_EQ(hr, S_OK) << index;
    order.push_back(index);
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kShort + 1));
  EXPECT_EQ(order.back(), 0u) << "the short calls' answers waited for the long call's";
  probe->Release();
}

// Short calls read together are answered together; a long call among
// them holds up neither the answers before it nor those after it, and its
// own answer comes when it ends.
TEST_F(RemotingTest, BatchedShortCallsAroundALongOneAreAnsweredWithoutIt) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  constexpr int kShort = 10;
  auto order = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<std::pair<size_t, HRESULT>> answers;
    {
      CallBatch batch;
      HRESULT hr;
      for (int i = 0; i < kShort; ++i) batch.Send([&] { return probe->Nop(); }, &hr);
      batch.Send([&] { return probe->Pause(2000); }, &hr);
      for (int i = 0; i < kShort; ++i) batch.Send([&] { return probe->Nop(); }, &hr);
      size_t index;
      while (batch.Next(&index, &hr)) answers.emplace_back(index, hr);
    }
    CoUninitialize();
    return answers;
  });
  ASSERT_EQ(order.wait_for(20s), std::future_status::ready) << "an answer was kept back";
  const std::vector<std::pair<size_t, HRESULT>> answers = order.get();
  ASSERT_EQ(answers.size(), static_cast<size_t>(2 * kShort + 1));
  for (const auto& [index, hr] : answers) EXPECT_EQ(hr, S_OK) << index;
  EXPECT_EQ(answers.back().first, static_cast<size_t>(kShort)) << "short calls' answers waited for the long one";
  probe->Release();
}

// The server is killed while calls of a batch are outstanding (one runs,
// the others wait behind it or run beside it): each is failed at once, and
// a batch sent afterwards fails without waiting.
TEST_F(RemotingTest, KillingTheServerFailsEveryOutstandingBatchedCall) {
  AdvisedProbe advised;
  ASSERT_EQ(CreateAdvisedProbe(&advised), S_OK);
  IRemoteProbe* probe = advised.probe;

  constexpr int kCalls = 6;
  auto results = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::map<size_t, HRESULT> answers;
    {
      CallBatch batch;
      HRESULT hr;
      for (int i = 0; i < kCalls; ++i)
        if (!batch.Send([&] { return probe->Pause(60000); }, &hr)) answers[100 + i] = hr;
      size_t index;
      while (batch.Next(&index, &hr)) answers[index] = hr;
    }
    CoUninitialize();
    return answers;
  });
  ASSERT_TRUE(WaitUntil([&] { return advised.sink_object()->pausing.load(); }, 10s));
  ASSERT_EQ(::kill(advised.server_pid, SIGKILL), 0);
  ASSERT_EQ(results.wait_for(10s), std::future_status::ready);
  const std::map<size_t, HRESULT> answers = results.get();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (const auto& [index, hr] : answers) {
    EXPECT_LT(index, static_cast<size_t>(kCalls)) << "call " << index - 100 << " was not sent";
    EXPECT_EQ(hr, RPC_E_DISCONNECTED) << "call " << index << std::hex << " " << hr;
  }

  CallBatch after;
  HRESULT hr = S_OK;
  EXPECT_FALSE(after.Send([&] { return probe->Nop(); }, &hr));
  EXPECT_EQ(hr, kUnavailable) << std::hex << hr;
  EXPECT_EQ(after.outstanding(), 0u);
}

}  // namespace
