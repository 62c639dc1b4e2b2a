// The one-shot registry watch, fired by writes of another process.
#include "common/registry_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/event.h"
#include "common/registry_util.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::CRegistryUtil;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

// Arms a watch on one key, changes the key or its subtree from a child or from this process, and
// checks how often the callback runs. The callback counts and then signals an event; the tests
// wait for the event before they read the count, or wait a short time to show that nothing came.
// The key must exist before a watch is started, so the fixture writes a value to it first. After
// it has fired, a watch stays silent until it is armed again.
constexpr const WCHAR* kWatched = u"Software\\Halvorn\\ZYL\\SettingsRevision";

// Writes one value below the watched key for each "write <n>" line it hears.
ZYL_CHILD(hollin_registry_writer) {
  // The parent waits for this line before it sends its first request.
  ChildSay("ready");
  // Closed input or 30 seconds of silence ends the loop, and the child still exits with 0.
  while (auto line = ChildHear(30s)) {
    if (line->rfind("write ", 0) != 0) break;
    // For "write 2" this leaves "2", which becomes the name of the value, so each request adds a
    // new one.
    const std::string n = line->substr(6);
    const std::u16string name(n.begin(), n.end());
    // The write goes to a subkey, so the tests also show that the watch covers the levels below
    // its key.
    const HRESULT hr = CRegistryUtil::setDWORD(
        HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\SettingsRevision\\Sub", name.c_str(), 1);
    ChildSay(SUCCEEDED(hr) ? "written" : "failed");
  }
  return 0;
}

// Shared between the callback and the test, which may run on different threads, hence the atomic
// count.
struct Calls {
  std::atomic<int> count{0};
  zyl::CEvent fired;
};

void OnChange(void* user_data) {
  auto* calls = static_cast<Calls*>(user_data);
  // Counts before it signals, so a test woken by the event already sees the new number.
  ++calls->count;
  calls->fired.Set();
}

class RegistryWatchTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kWatched, u"Revision", 1), S_OK);
    // Auto-reset: each successful wait uses up the signal. Otherwise a later wait for "no
    // callback" would find the old one.
    ASSERT_TRUE(calls_.fired.Create(false, false));
  }
  // Outlives the watches, which are locals of the test bodies and hold a pointer to it.
  Calls calls_;
};

TEST_F(RegistryWatchTest, FiresOnceForAWriteOfAnotherProcessUntilRestarted) {
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, kWatched, &calls_, &OnChange);
  ASSERT_TRUE(watch.Start());
  EXPECT_FALSE(watch.Start());  // armed already

  ChildProcess writer = ChildProcess::Start("hollin_registry_writer");
  ASSERT_TRUE(writer.WaitForLine("ready", 10s));
  ASSERT_TRUE(writer.WriteLine("write 1"));
  ASSERT_TRUE(writer.WaitForLine("written", 10s));
  EXPECT_TRUE(calls_.fired.Wait(10000));
  EXPECT_EQ(calls_.count.load(), 1);

  // One-shot: a further write gives no callback.
  ASSERT_TRUE(writer.WriteLine("write 2"));
  ASSERT_TRUE(writer.WaitForLine("written", 10s));
  // The child has already confirmed the write, so the half second runs entirely after the change.
  EXPECT_FALSE(calls_.fired.Wait(500));
  EXPECT_EQ(calls_.count.load(), 1);

  // Re-armed from this thread (not the callback's), it fires again once.
  ASSERT_TRUE(watch.ReStart());
  ASSERT_TRUE(writer.WriteLine("write 3"));
  ASSERT_TRUE(writer.WaitForLine("written", 10s));
  EXPECT_TRUE(calls_.fired.Wait(10000));
  EXPECT_EQ(calls_.count.load(), 2);

  // The child's next read comes back empty, which ends its loop and lets it exit.
  writer.CloseInput();
  EXPECT_TRUE(writer.Wait(10s).has_value());
}

TEST_F(RegistryWatchTest, StoppedWatchDoesNotCallBack) {
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, kWatched, &calls_, &OnChange);
  ASSERT_TRUE(watch.Start());
  watch.Stop();
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kWatched, u"Revision", 2), S_OK);
  EXPECT_FALSE(calls_.fired.Wait(300));
  EXPECT_EQ(calls_.count.load(), 0);
}

// Manual-reset events that mark the callback's start, its permission to go on and its end.
struct BlockingCallback {
  zyl::CEvent entered, release, returned;
};

void OnChangeBlocking(void* user_data) {
  auto* state = static_cast<BlockingCallback*>(user_data);
  state->entered.Set();
  // The wait is limited, so the callback ends even if the test never gives the signal.
  state->release.Wait(10000);
  state->returned.Set();
}

TEST_F(RegistryWatchTest, StopWaitsForTheRunningCallback) {
  BlockingCallback state;
  ASSERT_TRUE(state.entered.Create(true, false));
  ASSERT_TRUE(state.release.Create(true, false));
  ASSERT_TRUE(state.returned.Create(true, false));
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, kWatched, &state, &OnChangeBlocking);
  ASSERT_TRUE(watch.Start());
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kWatched, u"Revision", 5), S_OK);
  ASSERT_TRUE(state.entered.Wait(10000));

  zyl::CEvent stopped;
  ASSERT_TRUE(stopped.Create(true, false));
  // Stop blocks until the callback has ended, so it needs its own thread; called here, it would
  // hold back the release below. Until the join, the checks must not leave the test early, since
  // destroying a running std::thread ends the process.
  std::thread stopper([&] {
    watch.Stop();
    stopped.Set();
  });
  EXPECT_FALSE(stopped.Wait(200));  // the callback is still running
  state.release.Set();
  EXPECT_TRUE(stopped.Wait(10000));
  EXPECT_TRUE(state.returned.Wait(0));  // it had returned before Stop did
  stopper.join();
}

TEST_F(RegistryWatchTest, WatchOfMissingPathNeverArms) {
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\NoSuchKey", &calls_,
                            &OnChange);
  // A key that does not exist is not waited for: both ways of arming fail.
  EXPECT_FALSE(watch.Start());
  EXPECT_FALSE(watch.ReStart());
}

TEST_F(RegistryWatchTest, WatchWithoutCallbackNeverArms) {
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, kWatched, &calls_, nullptr);
  EXPECT_FALSE(watch.Start());
}

TEST_F(RegistryWatchTest, WriteBeforeStartGivesNoCallback) {
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, kWatched, &calls_, &OnChange);
  // Changes count only from Start onwards: this write is not reported later, and the one after
  // Start gives exactly one callback.
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kWatched, u"Revision", 3), S_OK);
  ASSERT_TRUE(watch.Start());
  EXPECT_FALSE(calls_.fired.Wait(300));
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kWatched, u"Revision", 4), S_OK);
  EXPECT_TRUE(calls_.fired.Wait(10000));
  EXPECT_EQ(calls_.count.load(), 1);
}

}  // namespace
