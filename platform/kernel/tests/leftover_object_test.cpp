// Object files whose last holder was killed are reclaimed by later
// creations in the same scope, without anyone naming them again; objects
// that some process still holds stay.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr int kLeftovers = 100;

std::set<std::string> ObjectFiles(const std::string& root) {
  return zyl::test::DirectoryNames(zyl::test::ObjectScopeDir(root, "global"));
}

// Makes many events and one large mapping, then waits to be killed.
ZYL_CHILD(leftover_maker) {
  for (int i = 0; i < kLeftovers; ++i) {
    std::string name = "Global\\Mailbox" + std::to_string(i);
    std::u16string wide(name.begin(), name.end());
    if (CreateEventW(nullptr, FALSE, FALSE, wide.c_str()) == nullptr) return 1;
  }
  if (CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64u << 20, u"Global\\Big") == nullptr)
    return 1;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(60s);
  return 0;
}

// Holds one event until told to end.
ZYL_CHILD(leftover_holder) {
  if (CreateEventW(nullptr, FALSE, FALSE, u"Global\\HeldElsewhere") == nullptr) return 1;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(60s);
  return 0;
}

class LeftoverObjectTest : public zyl::test::InstanceTest {};

TEST_F(LeftoverObjectTest, FilesOfKilledHoldersAreReclaimedByLaterCreations) {
  HANDLE held = CreateEventW(nullptr, FALSE, FALSE, u"Global\\HeldHere");
  ASSERT_NE(held, nullptr);
  ChildProcess holder = ChildProcess::Start("leftover_holder");
  ASSERT_TRUE(holder.WaitForLine("ready", 30s));
  ChildProcess maker = ChildProcess::Start("leftover_maker");
  ASSERT_TRUE(maker.WaitForLine("ready", 30s));
  maker.Kill();
  ASSERT_TRUE(maker.Wait(30s).has_value());
  ASSERT_EQ(ObjectFiles(root()).size(), static_cast<size_t>(kLeftovers + 3)) << "the killed child's files remain";

  // A few unrelated creations (each looks at a bounded number of files).
  for (int i = 0; i < 8; ++i) {
    HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Fresh");
    ASSERT_NE(fresh, nullptr);
    CloseHandle(fresh);
  }
  EXPECT_EQ(ObjectFiles(root()), (std::set<std::string>{"HeldElsewhere", "HeldHere"}));
  // The held ones still work as the same objects.
  HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\HeldElsewhere");
  EXPECT_NE(again, nullptr);
  if (again != nullptr) CloseHandle(again);
  holder.WriteLine("end");
  EXPECT_TRUE(holder.Wait(30s).has_value());
  CloseHandle(held);
}

// A file that a creation found held is passed over for a moment by later
// creations; once its holder is killed it is still reclaimed by them.
TEST_F(LeftoverObjectTest, FileFoundHeldIsReclaimedAfterItsHolderIsKilled) {
  ChildProcess holder = ChildProcess::Start("leftover_holder");
  ASSERT_TRUE(holder.WaitForLine("ready", 30s));
  // This creation's sweep finds the holder's file held.
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Fresh");
  ASSERT_NE(first, nullptr);
  CloseHandle(first);
  ASSERT_EQ(ObjectFiles(root()), (std::set<std::string>{"HeldElsewhere"}));
  holder.Kill();
  ASSERT_TRUE(holder.Wait(30s).has_value());
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Fresh");
        if (fresh != nullptr) CloseHandle(fresh);
        return ObjectFiles(root()).empty();
      },
      zyl::test::kDefaultWait))
      << "the killed holder's file stays";
}

}  // namespace
