// The settings thread: registry changes of the watched key reach the owner
// one after the other on the thread, the watch is re-armed after each, and
// the posted requests arrive with their values.
#include "central/client/settings_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "tests/support/instance_fixture.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;

// Stands in for the owner of the settings thread and records what reaches it as text. Both lists
// grow together in Add under mutex_, so the entry at an index in seen_ and the id at that index in
// threads_ belong to the same callback. The one condition variable serves the waiting test as well
// as a held callback.
class RecordingSettingsOwner : public ISettingsOwner {
 public:
  void DiscoverySettingsChanged() override {
    Add("changed", GetCurrentThreadId());
    // Add has recorded the change and given up the lock before it is taken again here. The test's
    // WaitFor(1) can therefore return while this callback is still held. A second record also ends
    // the hold.
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded: a test that never opens the gate fails, it does not hang.
    changed_.wait_for(lock, 20s, [&] { return !hold_first_ || seen_.size() > 1 || released_; });
  }
  // Sets the flag without the lock, so it has to be called before the settings thread starts.
  void HoldFirstChange() { hold_first_ = true; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void SecuritySettingsChangedOf(const WCHAR* name, uint32_t mode) override {
    std::string text = "mode ";
    // Narrows unit by unit, which keeps plain ASCII names such as PLANT07 intact. A null name adds
    // nothing to the text.
    for (const WCHAR* p = name; p && *p; ++p) text += static_cast<char>(*p);
    Add(text + " " + std::to_string(mode), GetCurrentThreadId());
  }
  void CheckOrphanedPid(uint32_t pid) override {
    Add("orphan " + std::to_string(pid), GetCurrentThreadId());
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  void Add(const std::string& what, DWORD thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
    threads_.push_back(thread);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::vector<DWORD> threads_;
  bool hold_first_ = false;
  bool released_ = false;
};

class SettingsThreadTest : public zyl::test::InstanceTest {};

TEST_F(SettingsThreadTest, EachChangeOfTheWatchedSubtreeIsServedOnTheThread) {
  RecordingSettingsOwner owner;
  CCorvaleSettingsThread thread(&owner);
  ASSERT_EQ(thread.Start(), S_OK);
  // The first change is made in a key below the watched one, the second on the watched key itself,
  // so both depths of the subtree are covered.
  const std::u16string subkey = std::u16string(kDiscoverySettingsKey) + u"\\Revision";
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, subkey.c_str(), u"Count", 1), S_OK);
  ASSERT_TRUE(owner.WaitFor(1, 10s));
  // Re-armed after the first change: a later change is seen too.
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoverySettingsKey, u"Count", 2),
            S_OK);
  ASSERT_TRUE(owner.WaitFor(2, 10s));
  for (DWORD id : owner.Threads()) EXPECT_EQ(id, thread.ThreadId());
  EXPECT_EQ(owner.Seen()[0], "changed");
  EXPECT_EQ(owner.Seen()[1], "changed");
  EXPECT_TRUE(thread.Stop());
}

TEST_F(SettingsThreadTest, AChangeWhileOneIsHandledIsServedAfterIt) {
  RecordingSettingsOwner owner;
  owner.HoldFirstChange();
  CCorvaleSettingsThread thread(&owner);
  ASSERT_EQ(thread.Start(), S_OK);
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoverySettingsKey, u"Count", 1),
            S_OK);
  ASSERT_TRUE(owner.WaitFor(1, 10s));
  // The first change is being handled: the second one must not be lost.
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoverySettingsKey, u"Count", 2),
            S_OK);
  // The hold would last up to 20 s by itself, longer than the 10 s wait that follows, so the
  // second change can be counted in time only after this call or if it came in during the hold.
  owner.Release();
  EXPECT_TRUE(owner.WaitFor(2, 10s));
  EXPECT_TRUE(thread.Stop());
}

TEST_F(SettingsThreadTest, PostedRequestsArriveInOrderWithTheirValues) {
  RecordingSettingsOwner owner;
  CCorvaleSettingsThread thread(&owner);
  ASSERT_EQ(thread.Start(), S_OK);
  EXPECT_TRUE(thread.PostSecurityModeOf(u"PLANT07", 0x00010005));
  EXPECT_TRUE(thread.PostCheckOrphanedPid(4321));
  EXPECT_TRUE(thread.PostSecurityModeOf(u"PLANT08", 0));
  ASSERT_TRUE(owner.WaitFor(3, 10s));
  // 0x00010005 is 65536 + 5, hence 65541 in the text. Comparing the whole list also proves that no
  // registry change was reported in between.
  EXPECT_EQ(owner.Seen(), (std::vector<std::string>{"mode PLANT07 65541", "orphan 4321",
                                                    "mode PLANT08 0"}));
  EXPECT_TRUE(thread.Stop());
  EXPECT_FALSE(thread.PostCheckOrphanedPid(1)) << "no thread after Stop";
  EXPECT_FALSE(thread.PostSecurityModeOf(u"PLANT09", 1));
}

}  // namespace
}  // namespace corvale
