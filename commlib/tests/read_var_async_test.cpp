/*
 * Drives the asynchronous read-variable callback through its exported creation functions and
 * watches what a client receives from another thread. A test sends numbered notifications into the
 * callback as the runtime would. The sink records each one on arrival and then blocks at its gate,
 * which holds the worker inside a delivery while further sends pile up in the queue. Since the
 * blocked record has already left the queue, the counts of accepted, dropped and reported
 * notifications are exact. Reference counts on the stack-based sinks start at 1, so a return to 1
 * shows that the callback has let go of them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commlib/read_var_async_exports.h"
#include "common/debug_output.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "common/base/thread_pool.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
// Upper bound for each wait in these tests, including a client blocked at its gate, so a broken
// expectation ends in a failure and not in a hang.
constexpr auto kWait = 10s;

// A closable gate that a slow client waits at (bounded); while closed it
// lets through as many as were allowed.
class Gate {
 public:
  // Leaves unused permits in place, so they would count again after a later Close.
  void Open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = false;
  }
  // Lets `count` calls through a closed gate. Permits add up, and ones granted before anybody
  // waits are kept.
  void Allow(int count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_permits += count;
    m_changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(m_lock);
    // The result is ignored on purpose: after kWait the caller goes on even if the gate is still
    // closed.
    m_changed.wait_for(guard, kWait, [&] { return m_open || m_permits > 0; });
    // A permit is used up only while the gate is closed; passing an open gate costs nothing. The
    // check for a positive count keeps a timed-out wait from taking it below zero.
    if (!m_open && m_permits > 0) --m_permits;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_permits = 0;
};

// IUnknown and IDispatch of the test's client objects: references counted
// but never freeing (the objects live on the stack); QueryInterface answers
// IUnknown and *kIid, nothing when kIid is null; the IDispatch methods a
// test does not override are not implemented.
template <typename Interface, const IID* kIid>
class TestDispatch : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (kIid != nullptr && (riid == IID_IUnknown || riid == *kIid)) {
      *object = this;
      // The returned pointer carries its own reference, which the caller must release.
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  // Starts at 1 for the test's own reference. One reference held by the callback makes it 2, and 1
  // again means everything taken was given back.
  std::atomic<ULONG> refs{1};
};

// The client's real callback: records what arrives, slowly when its gate is closed.
class ClientSink : public TestDispatch<IReadVarAsyncCallback2, &IID_IReadVarAsyncCallback2> {
 public:
  // What one call delivered, reduced to plain values, because the arrays behind the arguments need
  // not outlive the call.
  struct Delivery {
    LONG sequence;
    DWORD thread;
    VARTYPE types[6];
    HRESULT fourth_error;
  };
  // Records first and blocks afterwards. Count() therefore already includes the delivery that
  // hangs at the gate, which is what lets a test know that the worker is stuck.
  HRESULT STDMETHODCALLTYPE OnDataChanged(VARIANT a, VARIANT b, VARIANT c, VARIANT d, VARIANT e,
                                          VARIANT f) override {
    // Stays -1 when the third argument is not an array of VT_I4, so a mangled argument shows up in
    // the sequence comparisons.
    LONG sequence = -1;
    LONG index = 0;
    if (c.vt == (VT_ARRAY | VT_I4)) SafeArrayGetElement(c.parray, &index, &sequence);
    {
      std::lock_guard<std::mutex> guard(lock);
      deliveries.push_back({sequence,
                            GetCurrentThreadId(),
                            {a.vt, b.vt, c.vt, d.vt, e.vt, f.vt},
                            d.vt == VT_ERROR ? d.scode : S_OK});
    }
    // Runs without `lock` held, so the hook may release the callback or call Count() without
    // deadlocking on this sink.
    if (on_delivery) on_delivery();
    gate.Pass();
    return S_OK;
  }
  // Returns a copy taken under the lock, so a test can compare it while deliveries go on.
  std::vector<LONG> Sequences() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<LONG> out;
    for (const Delivery& d : deliveries) out.push_back(d.sequence);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return deliveries.size();
  }

  std::mutex lock;
  std::vector<Delivery> deliveries;
  Gate gate;
  // Optional hook, run on the delivering thread. It is read without the lock, so set it before the
  // first notification is sent.
  std::function<void()> on_delivery;
};

// Receives the drop reports.
class ReportSink : public TestDispatch<IQueueDropReport, nullptr> {
 public:
  HRESULT STDMETHODCALLTYPE ReportDrop(BSTR text) override {
    std::lock_guard<std::mutex> guard(lock);
    // The length comes from the BSTR's own prefix, not from a search for a terminator.
    reports.push_back(
        zyl::platform::Utf16ToUtf8Lossy(std::u16string_view(text, SysStringLen(text))));
    return S_OK;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }
  std::mutex lock;
  std::vector<std::string> reports;
};

// The fake runtime server's notification: arrays as the runtime sends them,
// the sequence number in the third argument.
struct Notification {
  VARIANT args[6];
  // Builds one-element arrays for the first three arguments and marks the last three as omitted.
  // With `fourth_array` set, the last three become arrays as well, of one, two and three elements.
  explicit Notification(LONG sequence, bool fourth_array = false) {
    for (VARIANT& v : args) VariantInit(&v);
    args[0].vt = VT_ARRAY | VT_VARIANT;
    args[0].parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    args[1].vt = VT_ARRAY | VT_DATE;
    args[1].parray = SafeArrayCreateVector(VT_DATE, 0, 1);
    args[2].vt = VT_ARRAY | VT_I4;
    args[2].parray = SafeArrayCreateVector(VT_I4, 0, 1);
    LONG index = 0;
    SafeArrayPutElement(args[2].parray, &index, &sequence);
    for (int i = 3; i < 6; ++i) {
      args[i].vt = VT_ERROR;
      args[i].scode = DISP_E_PARAMNOTFOUND;
    }
    if (fourth_array) {
      // Overwriting these entries leaks nothing, since a VT_ERROR variant owns no memory.
      args[3].vt = VT_ARRAY | VT_I2;
      args[3].parray = SafeArrayCreateVector(VT_I2, 0, 1);
      args[4].vt = VT_ARRAY | VT_VARIANT;
      args[4].parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
      args[5].vt = VT_ARRAY | VT_VARIANT;
      args[5].parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    }
  }
  // Frees the arrays. In Flood this happens right after each send, long before a blocked client
  // gets the data, so a queued notification cannot depend on the sender's arrays.
  ~Notification() {
    for (VARIANT& v : args) VariantClear(&v);
  }
  // Passes the variants by value, which copies only the structures. The array pointers still
  // belong to this object, and the receiver must not free them.
  HRESULT SendTo(IReadVarAsyncCallback2* callback) {
    return callback->OnDataChanged(args[0], args[1], args[2], args[3], args[4], args[5]);
  }
};
// 52 + (24 + 32) + (8 + 32) + (4 + 32): the estimate of one notification
// above (a VARIANT element takes 24 bytes).
constexpr LONG kNotificationBytes = 184;

// The runtime server's notifying thread: sends `count` notifications
// numbered from `first`.
void Flood(IReadVarAsyncCallback2* callback, LONG first, LONG count) {
  std::thread server([&] {
    for (LONG i = 0; i < count; ++i) {
      Notification n(first + i);
      EXPECT_EQ(n.SendTo(callback), S_OK);
    }
  });
  server.join();
}

// Gaps are allowed, because dropped notifications leave them; a repeated or reordered number
// fails. Empty and one-element lists pass.
bool StrictlyIncreasing(const std::vector<LONG>& sequences) {
  for (size_t i = 1; i < sequences.size(); ++i) {
    if (sequences[i] <= sequences[i - 1]) return false;
  }
  return true;
}

// Debug output lines of this process while a test runs.
std::mutex g_output_lock;
// Global because the debug output sink is a plain function that cannot carry a pointer to the
// fixture. SetUp empties it for each test.
std::vector<std::string> g_output;
void CaptureOutput(const WCHAR* text) {
  std::lock_guard<std::mutex> guard(g_output_lock);
  g_output.push_back(zyl::platform::Utf16ToUtf8Lossy(text));
}
// Counts lines, not occurrences: a line holding `part` twice adds one.
size_t CountOutput(const std::string& part) {
  std::lock_guard<std::mutex> guard(g_output_lock);
  size_t n = 0;
  for (const std::string& line : g_output) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class ReadVarAsyncTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    {
      std::lock_guard<std::mutex> guard(g_output_lock);
      g_output.clear();
    }
    // The previous sink is kept so that TearDown can put it back before the base fixture is torn
    // down.
    previous_ = zyl::SetDebugOutputSink(&CaptureOutput);
  }
  void TearDown() override {
    zyl::SetDebugOutputSink(previous_);
    InstanceTest::TearDown();
  }
  // Takes effect for callbacks created afterwards, so call it before the creation function. A
  // failed ASSERT here ends only this helper, not the calling test.
  void SetMaxNotifyListSize(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Halvorn\\Ostlin\\IVar2",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "MaxNotifyListSize", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  zyl::DebugOutputSink previous_ = nullptr;
};

// The one delivery the worker is blocked in, once it is there.
void WaitUntilDelivering(ClientSink& sink) {
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() >= 1; }, kWait));
}

// Checks both conditions because a record leaves the queue before the sink has recorded it. An
// empty queue alone could still miss the last delivery.
void WaitUntilDrained(CReadVarAsyncCallback* object, ClientSink& sink, size_t delivered) {
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return object->QueuedCount() == 0 && sink.Count() == delivered; }, kWait));
}

TEST_F(ReadVarAsyncTest,
       ArgumentsReachTheTargetAsTheRuntimeSentThemWithMissingOnesAsParamNotFound) {
  ClientSink sink;
  IReadVarAsyncCallback2* callback = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback), S_OK);
  Notification without(1, false);
  Notification with(2, true);
  EXPECT_EQ(without.SendTo(callback), S_OK);
  EXPECT_EQ(with.SendTo(callback), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() == 2; }, kWait));
  std::vector<ClientSink::Delivery> deliveries;
  {
    // Copies under the lock, so the checks below need not hold it.
    std::lock_guard<std::mutex> guard(sink.lock);
    deliveries = sink.deliveries;
  }
  const ClientSink::Delivery& a = deliveries[0];
  EXPECT_EQ(a.sequence, 1);
  EXPECT_EQ(a.types[0], VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(a.types[1], VT_ARRAY | VT_DATE);
  EXPECT_EQ(a.types[2], VT_ARRAY | VT_I4);
  EXPECT_EQ(a.types[3], VT_ERROR);
  EXPECT_EQ(a.fourth_error, DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(a.types[4], VT_ERROR);
  EXPECT_EQ(a.types[5], VT_ERROR);
  // Delivery happens on another thread than the one that sent the notification.
  EXPECT_NE(a.thread, GetCurrentThreadId());
  const ClientSink::Delivery& b = deliveries[1];
  EXPECT_EQ(b.types[3], VT_ARRAY | VT_I2);
  EXPECT_EQ(b.types[4], VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(b.types[5], VT_ARRAY | VT_VARIANT);
  callback->Release();
  // The sink's reference is already gone when the last Release returns, without any waiting.
  EXPECT_EQ(sink.refs.load(), 1u);
}

// Uses marks of 5 * 184 = 920 and 10 * 184 = 1840 bytes. The limit is compared with what was
// queued before the new record, so the queue may exceed the high mark by one record.
TEST_F(ReadVarAsyncTest, FloodIntoASlowClientDropsAboveTheHighMarkAndReportsOncePerDroppingPeriod) {
  ClientSink sink;
  ReportSink reports;
  IReadVarAsyncCallback2* callback = nullptr;
  const LONG low = 5 * kNotificationBytes, high = 10 * kNotificationBytes;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCBLimitedQueue(&sink, nullptr, &callback, low, high, &reports),
            S_OK);
  auto* object = static_cast<CReadVarAsyncCallback*>(callback);
  // The report sink is referenced from creation on, not only when the first drop occurs.
  EXPECT_EQ(reports.refs.load(), 2u);

  sink.gate.Close();
  Notification(0).SendTo(callback);
  WaitUntilDelivering(sink);  // the client now hangs in its first delivery
  Flood(callback, 1, 200);
  // Queued while at most the high mark was queued before: 11 records.
  EXPECT_EQ(object->QueuedCount(), 11u);
  EXPECT_LE(object->PeakBytes(), high + kNotificationBytes);
  // 189 notifications were dropped, yet only the first of them was reported.
  ASSERT_EQ(reports.Reports().size(), 1u);
  EXPECT_EQ(reports.Reports()[0],
            "\t Update data lost, actual queue size = 2024 bytes, high water mark = 1840, "
            "low water mark = 920");

  sink.gate.Open();
  // Twelve deliveries: number 0, which was blocked, and the 11 that were queued.
  WaitUntilDrained(object, sink, 12);
  std::vector<LONG> first = sink.Sequences();
  EXPECT_TRUE(StrictlyIncreasing(first));
  EXPECT_EQ(first, (std::vector<LONG>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // A drained queue ends the dropping period: the next excess is reported again.
  sink.gate.Close();
  Notification(1000).SendTo(callback);
  // Delivery 13 is number 1000, now blocked in the sink, so the next flood again meets an empty
  // queue.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() == 13; }, kWait));
  Flood(callback, 1001, 100);
  EXPECT_EQ(reports.Reports().size(), 2u);
  sink.gate.Open();
  // 12 from the first round, number 1000, and again 11 accepted ones make 24.
  WaitUntilDrained(object, sink, 24);
  EXPECT_TRUE(StrictlyIncreasing(sink.Sequences()));
  callback->Release();
  EXPECT_EQ(sink.refs.load(), 1u);
  EXPECT_EQ(reports.refs.load(), 1u);
  // The peak is traced a single time for the object, although both rounds reached 2024 bytes.
  EXPECT_EQ(CountOutput("m_lQueueSizePeak = 2024"), 1u);
}

// With both marks at 2 * 184 = 368 bytes, this separates two rules: a record is accepted while the
// queue holds no more than the mark, but the dropping period ends only once the queue has fallen
// below it.
TEST_F(ReadVarAsyncTest, WhileDroppingExactlyTheLowMarkAcceptsAndOnlyBelowItEndsThePeriod) {
  ClientSink sink;
  ReportSink reports;
  IReadVarAsyncCallback2* callback = nullptr;
  const LONG mark = 2 * kNotificationBytes;
  // Equal marks are allowed.
  ASSERT_EQ(
      QvCreateAsyncReadVarAsyncCBLimitedQueue(&sink, nullptr, &callback, mark, mark, &reports),
      S_OK);
  auto* object = static_cast<CReadVarAsyncCallback*>(callback);
  sink.gate.Close();
  Notification(0).SendTo(callback);
  WaitUntilDelivering(sink);
  Flood(callback, 1, 10);  // 1, 2, 3 find 0, 1, 2 records before them; 4 finds 3 > the mark
  EXPECT_EQ(object->QueuedCount(), 3u);
  EXPECT_EQ(reports.Reports().size(), 1u);

  sink.gate.Allow(1);  // 0 ends, 1 is taken: exactly the low mark stays queued
  // The second delivery is recorded before it blocks, so from here number 1 has left the queue and
  // only 2 and 3 remain.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() == 2; }, kWait));
  // The record being delivered no longer counts: 2 * 184 = 368.
  EXPECT_EQ(object->QueuedBytes(), mark);
  // Number 11 finds 368 and raises the queue to 552 bytes, so number 12 finds it above the mark.
  Flood(callback, 11, 1);  // accepted at exactly the mark, still dropping
  Flood(callback, 12, 1);  // above the mark: dropped, not reported again
  EXPECT_EQ(object->QueuedCount(), 3u);
  // Still one report. Had reaching the mark exactly ended the period, dropping number 12 would
  // have produced a second.
  EXPECT_EQ(reports.Reports().size(), 1u);

  sink.gate.Open();
  // Five deliveries: 0 to 3 and number 11.
  WaitUntilDrained(object, sink, 5);
  EXPECT_EQ(sink.Sequences(), (std::vector<LONG>{0, 1, 2, 3, 11}));
  // Below the mark the period ended: the next excess is reported again.
  sink.gate.Close();
  Notification(20).SendTo(callback);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() == 6; }, kWait));
  Flood(callback, 21, 10);
  EXPECT_EQ(reports.Reports().size(), 2u);
  sink.gate.Open();
  // Number 20 was the sixth delivery; 21, 22 and 23 are accepted behind it as in the first round,
  // which makes nine.
  WaitUntilDrained(object, sink, 9);
  callback->Release();
}

TEST_F(ReadVarAsyncTest, TheCountBoundComesFromTheRegistryAndDropsAreTracedOncePerPeriod) {
  struct Case {
    const char* name;
    bool set;
    DWORD value;
    ULONG expected;
  } cases[] = {
      {"no value: finite default", false, 0, CReadVarAsyncCallback::kDefaultMaxNotifyListSize},
      {"five", true, 5, 5},
      {"zero drops everything", true, 0, 0},
  };
  for (const Case& c : cases) {
    if (c.set) SetMaxNotifyListSize(c.value);
    ClientSink sink;
    IReadVarAsyncCallback2* callback = nullptr;
    ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback), S_OK) << c.name;
    EXPECT_EQ(static_cast<CReadVarAsyncCallback*>(callback)->MaxNotifyListSize(), c.expected)
        << c.name;
    callback->Release();
  }

  // The last case left the limit at 0, so it is set again before the next callback is created.
  SetMaxNotifyListSize(5);
  ClientSink sink;
  IReadVarAsyncCallback2* callback = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback), S_OK);
  auto* object = static_cast<CReadVarAsyncCallback*>(callback);
  sink.gate.Close();
  Notification(0).SendTo(callback);
  WaitUntilDelivering(sink);
  // Taken as a baseline, so that only lines traced from here on are counted.
  size_t before = CountOutput("Update data lost, queue full");
  Flood(callback, 1, 100);
  // The limit covers waiting records only; number 0, in delivery, comes on top. Hence six
  // deliveries below.
  EXPECT_EQ(object->QueuedCount(), 5u);
  EXPECT_EQ(CountOutput("Update data lost, queue full") - before, 1u);
  sink.gate.Open();
  WaitUntilDrained(object, sink, 6);
  EXPECT_EQ(sink.Sequences(), (std::vector<LONG>{0, 1, 2, 3, 4, 5}));
  sink.gate.Close();
  Notification(100).SendTo(callback);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() == 7; }, kWait));
  // Five more are accepted behind number 100: 7 + 5 = 12 deliveries in all. The drained queue had
  // ended the first period, so this excess is traced again.
  Flood(callback, 101, 20);
  EXPECT_EQ(CountOutput("Update data lost, queue full") - before, 2u);
  sink.gate.Open();
  WaitUntilDrained(object, sink, 12);
  callback->Release();
}

// Repeats the high mark scenario with deliveries made by a shared thread pool instead of the
// object's own worker, and expects the same 11 queued records and single report.
TEST_F(ReadVarAsyncTest, PoolModeDeliversInOrderOnPoolThreadsAndBoundsTheQueue) {
  zyl::CThreadPool* pool = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCBThreadPool(2, 1, 300000, "Flood", &pool), S_OK);
  ASSERT_NE(pool, nullptr);
  EXPECT_STREQ(pool->name(), "Flood_ReadVarAsyncCBThreadPool");
  ClientSink sink;
  ReportSink reports;
  IReadVarAsyncCallback2* callback = nullptr;
  const LONG low = 5 * kNotificationBytes, high = 10 * kNotificationBytes;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallbackTPLimitedQueue(&sink, nullptr, &callback, pool, low,
                                                            high, &reports),
            S_OK);
  auto* object = static_cast<CReadVarAsyncCallback*>(callback);
  sink.gate.Close();
  Notification(0).SendTo(callback);
  WaitUntilDelivering(sink);
  Flood(callback, 1, 200);
  EXPECT_EQ(object->QueuedCount(), 11u);
  EXPECT_EQ(reports.Reports().size(), 1u);
  // Only one of the pool's threads works for this object although 11 records wait; two at once
  // could deliver out of order.
  EXPECT_EQ(pool->GetBusyCount(), 1u);  // one job per object at a time
  sink.gate.Open();
  WaitUntilDrained(object, sink, 12);
  EXPECT_EQ(sink.Sequences(), (std::vector<LONG>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // At the server's full pace whatever is accepted arrives in order.
  Flood(callback, 100, 500);
  // An empty queue is not enough here: the last record may still be in delivery until no pool
  // thread is busy.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return object->QueuedCount() == 0 && pool->GetBusyCount() == 0; }, kWait));
  EXPECT_GT(sink.Count(), 12u);
  EXPECT_TRUE(StrictlyIncreasing(sink.Sequences()));
  EXPECT_LE(object->PeakBytes(), high + kNotificationBytes);
  {
    std::lock_guard<std::mutex> guard(sink.lock);
    for (const ClientSink::Delivery& d : sink.deliveries) EXPECT_NE(d.thread, GetCurrentThreadId());
  }
  callback->Release();
  // Must follow the Release of the callback, which uses the pool. The reference counts are checked
  // only after this call, because in pool mode the sinks are released on a pool thread and not
  // necessarily within Release.
  EXPECT_EQ(QvDeleteAsyncReadVarAsyncCBThreadPool(pool), S_OK);
  EXPECT_EQ(sink.refs.load(), 1u);  // released on a pool thread before the pool went
  EXPECT_EQ(reports.refs.load(), 1u);
}

TEST_F(ReadVarAsyncTest, AfterStopNothingIsAcceptedOrDelivered) {
  ClientSink sink;
  IReadVarAsyncCallback2* callback = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback), S_OK);
  IQvDmRtAsyncNotifyHelper* helper = nullptr;
  ASSERT_EQ(
      callback->QueryInterface(IID_IQvDmRtAsyncNotifyHelper, reinterpret_cast<void**>(&helper)),
      S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(helper->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // COM identity: asking any interface of an object for IUnknown has to give the same pointer,
  // also when starting from the helper.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(callback));
  unknown->Release();
  // A non-null start value shows that the refused QueryInterface really clears the pointer.
  IDispatch* dispatch = reinterpret_cast<IDispatch*>(0x1);
  EXPECT_EQ(callback->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)),
            E_NOINTERFACE);
  EXPECT_EQ(dispatch, nullptr);
  EXPECT_EQ(helper->StopNotify(0), S_OK);
  helper->Release();
  // A stopped callback still answers S_OK; the notification is discarded without an error to the
  // server.
  EXPECT_EQ(Notification(1).SendTo(callback), S_OK);
  EXPECT_EQ(static_cast<CReadVarAsyncCallback*>(callback)->QueuedCount(), 0u);
  callback->Release();
  // Checked after the last Release, so a delivery made during shutdown would be caught too.
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(ReadVarAsyncTest, TheLastReleaseStopsTheWorkerAndFreesQueuedNotificationsUndelivered) {
  ClientSink sink;
  IReadVarAsyncCallback2* callback = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback), S_OK);
  sink.gate.Close();
  Notification(0).SendTo(callback);
  WaitUntilDelivering(sink);
  Flood(callback, 1, 5);
  auto* object = static_cast<CReadVarAsyncCallback*>(callback);
  // Release runs on its own thread because it blocks until the worker returns from the sink, and
  // this thread is the one that has to open the gate.
  std::thread client(
      [&] { callback->Release(); });  // waits for the worker, which hangs in delivery
  // Opening the gate before the object is marked as stopped would let the worker go on with
  // numbers 1 to 5. Until the gate opens, the blocked Release keeps `object` alive.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return object->IsStopped(); }, kWait));
  sink.gate.Open();
  client.join();
  EXPECT_EQ(sink.Sequences(), (std::vector<LONG>{0}));
  EXPECT_EQ(sink.refs.load(), 1u);
}

TEST_F(ReadVarAsyncTest, AClientThatDropsTheLastReferenceInsideItsCallbackEndsTheObject) {
  ClientSink sink;
  IReadVarAsyncCallback2* callback = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback), S_OK);
  // Drops the only reference on the delivering thread, in the middle of OnDataChanged, so the
  // object cannot wait there for that thread to finish. Only one notification is sent, because a
  // second delivery would release again.
  sink.on_delivery = [&] { callback->Release(); };
  Notification(0).SendTo(callback);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.refs.load() == 1u; }, kWait));
}

// A late-bound client target: answers "OnDataChanged" with DISPID 7 and
// records the sequence and argument count of each Invoke.
class DispatchTarget : public TestDispatch<IDispatch, &IID_IDispatch> {
 public:
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID,
                                          DISPID* ids) override {
    // Any other name is refused, so a callback that looks up a different method never reaches
    // Invoke with id 7.
    if (std::u16string(names[0]) != u"OnDataChanged") return DISP_E_UNKNOWNNAME;
    ids[0] = 7;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    std::lock_guard<std::mutex> guard(lock);
    // Arguments come last to first: rgvarg[5] is the first.
    std::string types;
    for (int i = 5; i >= 0; --i) types += std::to_string(params->rgvarg[i].vt) + ",";
    calls.push_back(std::to_string(id) + " " + std::to_string(flags) + " " +
                    std::to_string(params->cArgs) + " " + types);
    return S_OK;
  }
  std::mutex lock;
  std::vector<std::string> calls;
};

TEST_F(ReadVarAsyncTest, WithoutASinkTheDispatchTargetIsInvokedWithTheArgumentsInOrder) {
  DispatchTarget target;
  IReadVarAsyncCallback2* callback = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(nullptr, &target, &callback), S_OK);
  Notification(1, true).SendTo(callback);
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(target.lock);
        return target.calls.size() == 1;
      },
      kWait));
  {
    std::lock_guard<std::mutex> guard(target.lock);
    // Id 7, flag 1 (DISPATCH_METHOD) and six arguments, then the types with VT_ARRAY = 8192 added:
    // 8204 is VT_VARIANT (12), 8199 VT_DATE (7), 8195 VT_I4 (3), 8194 VT_I2 (2).
    EXPECT_EQ(target.calls[0], "7 1 6 8204,8199,8195,8194,8204,8204,");
  }
  callback->Release();
  EXPECT_EQ(target.refs.load(), 1u);

  // A sink given with a target: only the sink is used and referenced.
  ClientSink sink;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, &target, &callback), S_OK);
  // Still only the test's own reference, so the target was not even held in reserve.
  EXPECT_EQ(target.refs.load(), 1u);
  Notification(2).SendTo(callback);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return sink.Count() == 1; }, kWait));
  callback->Release();
}

TEST_F(ReadVarAsyncTest, ExportsRefuseBadArguments) {
  ClientSink sink;
  zyl::CThreadPool* pool = nullptr;
  ASSERT_EQ(QvCreateAsyncReadVarAsyncCBThreadPoolEx(1, 1, 1000, "Args", &pool, 256 * 1024), S_OK);
  // A non-null start value, so that the null check after the loop proves that the refused
  // creations wrote to it.
  IReadVarAsyncCallback2* callback = reinterpret_cast<IReadVarAsyncCallback2*>(0x1);
  struct Case {
    const char* name;
    HRESULT result;
  } cases[] = {
      {"negative low",
       QvCreateAsyncReadVarAsyncCBLimitedQueue(&sink, nullptr, &callback, -1, 10, nullptr)},
      {"high below low",
       QvCreateAsyncReadVarAsyncCBLimitedQueue(&sink, nullptr, &callback, 10, 9, nullptr)},
      {"null pool", QvCreateAsyncReadVarAsyncCallbackTP(&sink, nullptr, &callback, nullptr)},
      {"null pool, limited", QvCreateAsyncReadVarAsyncCallbackTPLimitedQueue(
                                 &sink, nullptr, &callback, nullptr, 0, 10, nullptr)},
      {"limited pool, negative high", QvCreateAsyncReadVarAsyncCallbackTPLimitedQueue(
                                          &sink, nullptr, &callback, pool, 0, -1, nullptr)},
      {"pool without name", QvCreateAsyncReadVarAsyncCBThreadPool(1, 1, 1, nullptr, &pool)},
      {"pool name too long",
       QvCreateAsyncReadVarAsyncCBThreadPool(1, 1, 1, std::string(475, 'p').c_str(), &pool)},
      {"no pool out pointer", QvCreateAsyncReadVarAsyncCBThreadPool(1, 1, 1, "x", nullptr)},
      {"delete null pool", QvDeleteAsyncReadVarAsyncCBThreadPool(nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, E_INVALIDARG) << c.name;
  EXPECT_EQ(callback, nullptr);
  // A missing out pointer gives E_POINTER, unlike the other refusals.
  EXPECT_EQ(QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(sink.refs.load(), 1u);
  // Succeeds only if the refused pool creations above left `pool` untouched: a null pool would
  // give E_INVALIDARG, as the last case shows.
  EXPECT_EQ(QvDeleteAsyncReadVarAsyncCBThreadPool(pool), S_OK);
}

}  // namespace
