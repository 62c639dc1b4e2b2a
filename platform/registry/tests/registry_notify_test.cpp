// RegNotifyChangeKeyValue: changes made by any process of the instance, one
// notification per registration.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_watch.h"
#include "platform/registry/tests/registry_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

constexpr DWORD kWaitMs = 10000;
using zyl::test::kOk;

// An auto-reset event closed at the end of the scope.
class Event {
 public:
  Event() : h_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) { EXPECT_NE(h_, nullptr); }
  ~Event() { CloseHandle(h_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }
  bool Signalled(DWORD ms) const { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

// Performs the write named by its argument once the parent says so.
ZYL_CHILD(registry_change_maker) {
  DWORD one = 1;
  while (auto line = ChildHear(std::chrono::seconds(30))) {
    LSTATUS rc = ERROR_INVALID_FUNCTION;
    if (*line == "set-watched") {
      rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Watched", u"v", REG_DWORD, &one, 4);
    } else if (*line == "set-child") {
      rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Watched\\Child", u"v", REG_DWORD, &one, 4);
    } else if (*line == "quit") {
      return 0;
    }
    ChildSay(*line + "=" + std::to_string(rc));
  }
  return 1;
}

class RegistryNotifyTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    watched_ = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Watched", KEY_ALL_ACCESS);
    HKEY child = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Watched\\Child");
    RegCloseKey(child);
  }
  void TearDown() override {
    RegCloseKey(watched_);
    InstanceTest::TearDown();
  }
  LSTATUS Watch(HKEY key, BOOL subtree, DWORD filter, const Event& event) {
    return RegNotifyChangeKeyValue(key, subtree, filter, event.get(), TRUE);
  }
  HKEY watched_ = nullptr;
};

TEST_F(RegistryNotifyTest, AWriteInAnotherProcessSetsTheEventOnce) {
  Event first, witness;
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, first), kOk);
  auto child = ChildProcess::Start("registry_change_maker");
  ASSERT_TRUE(child.WriteLine("set-watched"));
  ASSERT_TRUE(child.WaitForLine("set-watched=0", std::chrono::milliseconds(kWaitMs)));
  EXPECT_TRUE(first.Signalled(kWaitMs));

  // One-shot: the next change is reported only to a new registration.
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, witness), kOk);
  ASSERT_TRUE(child.WriteLine("set-watched"));
  ASSERT_TRUE(child.WaitForLine("set-watched=0", std::chrono::milliseconds(kWaitMs)));
  EXPECT_TRUE(witness.Signalled(kWaitMs));
  EXPECT_FALSE(first.Signalled(0));
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(kWaitMs)), 0);
}

TEST_F(RegistryNotifyTest, OnlySubtreeWatchesSeeChangesBelowTheKey) {
  Event flat, subtree;
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, flat), kOk);
  ASSERT_EQ(Watch(watched_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, subtree), kOk);
  auto child = ChildProcess::Start("registry_change_maker");
  ASSERT_TRUE(child.WriteLine("set-child"));
  ASSERT_TRUE(child.WaitForLine("set-child=0", std::chrono::milliseconds(kWaitMs)));
  ASSERT_TRUE(subtree.Signalled(kWaitMs));
  // Both watches were examined against the same change; the flat one stays.
  EXPECT_FALSE(flat.Signalled(0));
  ASSERT_TRUE(child.WriteLine("set-watched"));
  ASSERT_TRUE(child.WaitForLine("set-watched=0", std::chrono::milliseconds(kWaitMs)));
  EXPECT_TRUE(flat.Signalled(kWaitMs));
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(kWaitMs)), 0);
}

TEST_F(RegistryNotifyTest, FiltersSelectNamesOrValues) {
  Event names, values, witness;
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_NAME, names), kOk);
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, values), kOk);
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, witness), kOk);
  // A new subkey is a name change of its parent.
  Key created(CreateKey(watched_, u"NewChild"));
  ASSERT_TRUE(names.Signalled(kWaitMs));
  ASSERT_TRUE(witness.Signalled(kWaitMs));
  EXPECT_FALSE(values.Signalled(0));
  // Deleting a value is a value change.
  ASSERT_EQ(SetDword(watched_, u"x", 1), kOk);
  ASSERT_TRUE(values.Signalled(kWaitMs));
  Event deleted;
  ASSERT_EQ(Watch(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, deleted), kOk);
  ASSERT_EQ(RegDeleteValueW(watched_, u"x"), kOk);
  EXPECT_TRUE(deleted.Signalled(kWaitMs));
  // A filter must name something.
  EXPECT_EQ(RegNotifyChangeKeyValue(watched_, FALSE, 0, names.get(), TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegNotifyChangeKeyValue(watched_, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryNotifyTest, DeletingOrClosingTheKeySignals) {
  Key doomed(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Watched\\Doomed"));
  Event on_delete;
  ASSERT_EQ(Watch(doomed, FALSE, REG_NOTIFY_CHANGE_LAST_SET, on_delete), kOk);
  ASSERT_EQ(RegDeleteTreeW(watched_, u"Doomed"), kOk);
  EXPECT_TRUE(on_delete.Signalled(kWaitMs));

  HKEY closing = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Watched\\Child");
  Event on_close;
  ASSERT_EQ(Watch(closing, TRUE, REG_NOTIFY_CHANGE_LAST_SET, on_close), kOk);
  EXPECT_FALSE(on_close.Signalled(0));
  RegCloseKey(closing);
  EXPECT_TRUE(on_close.Signalled(0));
}

TEST_F(RegistryNotifyTest, TheCallerMayCloseItsEventHandleFirst) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE kept = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &kept, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(RegNotifyChangeKeyValue(watched_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), kOk);
  CloseHandle(event);
  ASSERT_EQ(SetDword(watched_, u"v", 2), kOk);
  EXPECT_EQ(WaitForSingleObject(kept, kWaitMs), WAIT_OBJECT_0);
  CloseHandle(kept);
}

TEST_F(RegistryNotifyTest, SynchronousModeReturnsAfterAChange) {
  auto waiter = std::async(std::launch::async, [this] {
    return RegNotifyChangeKeyValue(watched_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
  });
  // The waiter cannot say when it is registered; keep writing until it
  // returns (each write is a change it may be the first to see).
  auto child = ChildProcess::Start("registry_change_maker");
  bool returned = false;
  for (int round = 0; round < 100 && !returned; ++round) {
    ASSERT_TRUE(child.WriteLine("set-child"));
    ASSERT_TRUE(child.WaitForLine("set-child=0", std::chrono::milliseconds(kWaitMs)));
    returned = waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  }
  ASSERT_TRUE(returned);
  EXPECT_EQ(waiter.get(), kOk);
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(kWaitMs)), 0);
}

// The mark of the registry stays while nothing is written and changes with
// a write of this or another process, or in another instance.
TEST_F(RegistryNotifyTest, TheMarkChangesWithEveryCommittedWriteOfAnyProcess) {
  zyl::platform::RegistryMark before, now;
  ASSERT_TRUE(zyl::platform::CurrentRegistryMark(&before));
  DWORD value = 0, size = sizeof value;
  RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Watched", u"v", RRF_RT_REG_DWORD, nullptr, &value,
               &size);
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Watched\\Child", 0, KEY_READ, &opened), kOk);
  RegCloseKey(opened);
  ASSERT_TRUE(zyl::platform::CurrentRegistryMark(&now));
  EXPECT_TRUE(now == before);

  DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Watched", u"w", REG_DWORD, &one, 4), kOk);
  ASSERT_TRUE(zyl::platform::CurrentRegistryMark(&now));
  EXPECT_FALSE(now == before);
  before = now;
  // A failed write commits nothing.
  EXPECT_NE(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\NotThere"), kOk);
  ASSERT_TRUE(zyl::platform::CurrentRegistryMark(&now));
  EXPECT_TRUE(now == before);

  auto child = ChildProcess::Start("registry_change_maker");
  ASSERT_TRUE(child.WriteLine("set-child"));
  ASSERT_TRUE(child.WaitForLine("set-child=0", std::chrono::milliseconds(kWaitMs)));
  ASSERT_TRUE(child.WriteLine("quit"));
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(kWaitMs)), 0);
  ASSERT_TRUE(zyl::platform::CurrentRegistryMark(&now));
  EXPECT_FALSE(now == before);

  TempInstance other;
  zyl::platform::RegistryMark elsewhere;
  ASSERT_TRUE(zyl::platform::CurrentRegistryMark(&elsewhere));
  EXPECT_FALSE(elsewhere == now);
}

}  // namespace
}  // namespace zyl::test
