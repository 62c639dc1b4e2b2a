// Event sinks: the filter's words and fields, what the sink delivers or
// drops, and subscriptions to the real agent — object events through
// CODISink in order, a sink destroyed while advised unadvised on the way, a
// null filter delivering everything with the cookie as context, and a
// subscriber killed while it is called not holding up the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/odi_library.h"
#include "discovery/odi_sink.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "ostrig.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/com/object_interfaces.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using zyl::discovery::CODISinkFilter;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::Narrow;

TEST(ScarrowSinkFilter, WordsWildcardsAndFields) {
  struct Case {
    const char* filter;
    const char* value;  // "(none)" for a missing value
    bool passes;
  } cases[] = {
      {"PLC1 PLC2", "PLC2", true}, {"PLC1 PLC2", "PLC22", false}, {"PLC1 PLC2", "PLC", false},
      {"PLC1 PLC2", "PLC1", true}, {"PLC1 PLC2", "plc1", false},  {"*", "(none)", true},
      {"", "X", true},             {"PLC1", "(none)", false},     {"PLC1", "", false},
      {"A PLC1 B", "PLC1", true},  {"PLC1 PLC2", "C1 P", false},
  };
  for (const Case& c : cases) {
    const std::string value = c.value;
    const std::optional<std::u16string> v =
        value == "(none)" ? std::nullopt : std::optional<std::u16string>(std::u16string(value.begin(), value.end()));
    const std::string f = c.filter;
    EXPECT_EQ(CODISinkFilter::Matches(std::u16string(f.begin(), f.end()), v), c.passes) << c.filter << " / " << c.value;
  }
}

// Records what a sink hands to its callback.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  void Add(const std::string& what) {
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(what);
    }
    changed.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, bound, [&] { return events.size() >= count; });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
};

HRESULT Record(void* context, void*, LONG event, const WCHAR* key) {
  static_cast<Seen*>(context)->Add(std::to_string(event) + " " + Narrow(key ? key : u"(null)"));
  return S_OK;
}

TEST(ScarrowSink, DeliversWhatPassesTheFilterAndCableEventsAlways) {
  const WCHAR kComputer2[] = u"<Computer><Computer>PLC2</Computer><IP>10.0.0.2</IP></Computer>";
  const WCHAR kComputer22[] = u"<Computer><Computer>PLC22</Computer></Computer>";
  const WCHAR kObject[] = u"<O><Header><FQName>PLC2:Pump:P1:0</FQName></Header><Data><State>On</State></Data></O>";
  struct Case {
    const char* what;
    const WCHAR* filter;
    LONG event;
    const WCHAR* xml;
    HRESULT result;
    const char* seen;  // "" when the callback is not called
  } cases[] = {
      {"listed computer", u"<F><Computer>PLC1 PLC2</Computer></F>", 4, kComputer2, S_OK, "4 PLC2"},
      {"longer name", u"<F><Computer>PLC1 PLC2</Computer></F>", 5, kComputer22, E_POINTER, ""},
      {"object of a listed computer", u"<F><Computer>PLC1 PLC2</Computer></F>", 1, kObject, S_OK, "1 P1"},
      {"segment term stops computers", u"<F><IPSegment>10.0.0.0/8</IPSegment></F>", 6, kComputer2, E_POINTER, ""},
      {"cable events unfiltered", u"<F><IPSegment>10.0.0.0/8</IPSegment></F>", 9, kComputer22, S_OK, "9 PLC22"},
      {"name only: computers pass", u"<F><Name>P1</Name></F>", 7, kComputer22, S_OK, "7 PLC22"},
      {"name only: other object", u"<F><Name>P2</Name></F>", 2, kObject, E_POINTER, ""},
      {"type * is match-all", u"<F><Type>*</Type></F>", 3, kObject, S_OK, "3 P1"},
      {"unparseable filter", u"<F><Type>", 3, kObject, S_OK, "3 P1"},
      {"unknown event", nullptr, 10, kObject, E_POINTER, ""},
      {"unparseable event", nullptr, 2, u"<broken", S_OK, "2 (null)"},
  };
  for (const Case& c : cases) {
    Seen seen;
    IOstrigEvents* sink = zyl::discovery::CreateOstrigSink(c.filter, &Record, &seen);
    BSTR xml = SysAllocString(c.xml);
    EXPECT_EQ(sink->onDiscoveryEvent(c.event, xml), c.result) << c.what;
    SysFreeString(xml);
    const std::vector<std::string> expected = *c.seen ? std::vector<std::string>{c.seen} : std::vector<std::string>{};
    EXPECT_EQ(seen.Get(), expected) << c.what;
    sink->Release();
  }
  IOstrigEvents* sink = zyl::discovery::CreateOstrigSink(nullptr, nullptr, nullptr);
  EXPECT_EQ(sink->onDiscoveryEvent(1, nullptr), E_POINTER) << "no callback";
  sink->Release();
}

class ScarrowSinkTest : public zyl::test::ScarrowAgentTest {
 protected:
  void SetUp() override {
    ScarrowAgentTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(RegisterAgent());
    agent_ = kept_;
  }
  size_t Connections() {
    IConnectionPointContainer* container = nullptr;
    agent_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    IConnectionPoint* point = nullptr;
    container->FindConnectionPoint(IID_IOstrigEvents, &point);
    container->Release();
    IEnumConnections* connections = nullptr;
    size_t count = 0;
    if (SUCCEEDED(point->EnumConnections(&connections))) {
      CONNECTDATA data{};
      ULONG fetched = 0;
      while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
        data.pUnk->Release();
        ++count;
      }
      connections->Release();
    }
    point->Release();
    return count;
  }
  IOstrigComp* agent_ = nullptr;
};

class RecordingSink : public CODISink {
 public:
  void onCreateObject(void* record, const WCHAR* name, const WCHAR* data) override {
    seen.Add("create " + Narrow(name) + " " + Narrow(odi_getObjectState(record)) + " " + Narrow(data));
  }
  void onUpdateObject(void*, const WCHAR* name, const WCHAR*) override { seen.Add("update " + Narrow(name)); }
  void onRemoveObject(void*, const WCHAR* name) override { seen.Add("remove " + Narrow(name)); }
  Seen seen;
};

TEST_F(ScarrowSinkTest, ObjectEventsReachACODISinkThroughItsFilter) {
  auto* sink = new RecordingSink;
  EXPECT_EQ(sink->unadvise(), E_INVALIDARG);
  EXPECT_EQ(odi_unadvise(0), S_FALSE);
  ASSERT_EQ(sink->advise(u"TestSink", u"<Filter><Name>Pump1 Pump2</Name></Filter>"), S_OK);
  EXPECT_NE(sink->cookie(), 0u);
  EXPECT_EQ(sink->advise(u"TestSink", nullptr), S_FALSE) << "advised already";
  EXPECT_EQ(Connections(), 1u);
  EXPECT_EQ(sink->setFilter(u"<Filter/>"), E_NOTIMPL);

  ASSERT_GE(CreateObject(u"TestType", u"Pump22"), 0);
  ASSERT_GE(CreateObject(u"TestType", u"Pump2", u"Starting"), 0);
  EXPECT_TRUE(sink->seen.WaitFor(1, 10s));
  EXPECT_EQ(sink->seen.Get(),
            (std::vector<std::string>{"create Pump2 Starting <Data><State>Starting</State></Data>"}));

  // Destroyed while advised: the subscription ends with it.
  delete sink;
  EXPECT_EQ(Connections(), 0u);
  ASSERT_GE(CreateObject(u"TestType", u"Pump1"), 0);
}

TEST_F(ScarrowSinkTest, ANullFilterDeliversEverythingWithTheCookieAsContext) {
  static std::mutex lock;
  static std::vector<std::pair<uintptr_t, std::string>> seen;
  static std::condition_variable changed;
  auto callback = [](void* context, void*, LONG event, const WCHAR* key) -> HRESULT {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(reinterpret_cast<uintptr_t>(context), std::to_string(event) + " " + Narrow(key));
    }
    changed.notify_all();
    return S_OK;
  };
  const uintptr_t cookie = odi_advise(u"Plain", nullptr, callback);
  ASSERT_NE(cookie, 0u);
  ASSERT_GE(CreateObject(u"AnyType", u"Motor7"), 0);
  {
    // Everything passes: the agent's computer events (startup of this
    // computer) may come before the object's.
    const auto created = [] {
      return std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.second == "1 Motor7"; });
    };
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return created() != seen.end(); }));
    for (const auto& event : seen) EXPECT_EQ(event.first, cookie) << event.second;
  }
  EXPECT_EQ(odi_unadvise(cookie), S_OK);
  EXPECT_EQ(Connections(), 0u);
}

// Advises a callback that never returns once called; says "blocked" then.
ZYL_CHILD(scarrow_blocking_subscriber) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  const uintptr_t cookie = odi_advise(u"Blocker", nullptr, [](void*, void*, LONG, const WCHAR*) -> HRESULT {
    ChildSay("blocked");
    for (;;) pause();
  });
  if (cookie == 0) return 3;
  ChildSay("advised");
  for (;;) pause();
}

TEST_F(ScarrowSinkTest, AKilledSubscriberDoesNotHoldUpTheOthers) {
  ChildProcess blocker = ChildProcess::Start("scarrow_blocking_subscriber");
  ASSERT_TRUE(blocker.WaitForLine("advised", 30s));
  auto* sink = new RecordingSink;
  ASSERT_EQ(sink->advise(u"Watcher", nullptr), S_OK);
  ASSERT_GE(CreateObject(u"TestType", u"First"), 0);
  ASSERT_TRUE(blocker.WaitForLine("blocked", 10s));
  blocker.Kill(SIGKILL);
  blocker.Wait(10s);
  ASSERT_GE(CreateObject(u"TestType", u"Second"), 0);
  EXPECT_TRUE(sink->seen.WaitFor(2, 15s));
  const std::vector<std::string> events = sink->seen.Get();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].rfind("create Second", 0), 0u);
  EXPECT_EQ(sink->unadvise(), S_OK);
  delete sink;
}

}  // namespace
