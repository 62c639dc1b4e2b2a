// Named objects are made relative to a scope directory that a process opens
// once, through a walk that checks every level, and then keeps. What
// changes underneath the kept directory (removed, renamed away, swapped for
// a link or for a directory anybody may write) makes the next creation walk
// again: objects land where other processes look for them, and nothing that
// a member of the product group planted is trusted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kernel::kLine;
using zyl::test::kernel::kLong;

bool IsEmptyDirectory(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  closedir(d);
  return empty;
}

// The directories are the memory store's where the system has one (the
// processes that a test starts decide alike), else those below the root.
class KeptDirectoryTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The store's name is fixed by the first object.
    CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"Global\\NamesTheStore"));
    const std::string memory = zyl::platform::MemoryObjectStorePath(root());
    store_ = memory.empty() ? root() + "/run/kobj" : memory;
  }
  void TearDown() override {
    zyl::test::RemoveTree(store_ + "-aside");
    InstanceTest::TearDown();
  }
  std::string Scope() const { return store_ + "/global"; }
  std::string store_;
};

TEST_F(KeptDirectoryTest, DirectoryGoneFromItsPathIsWalkedAgain) {
  struct Case {
    const char* name;
    int (*change)(const std::string& store);
  } cases[] = {
      {"object directories removed",
       [](const std::string& s) {
         zyl::test::RemoveTree(s);
         return 0;
       }},
      {"scope directory renamed away",
       [](const std::string& s) {
         return rename((s + "/global").c_str(), (s + "/aside").c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process keeps the scope directory while this object lives.
    HANDLE before = CreateEventW(nullptr, TRUE, FALSE, u"Global\\MadeBefore");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(c.change(store_), 0);

    HANDLE after = CreateEventW(nullptr, TRUE, FALSE, u"Global\\MadeAfter");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    struct stat st;
    EXPECT_EQ(stat((Scope() + "/MadeAfter").c_str(), &st), 0) << "not where others look";
    // Another process finds it and sets it (the child of named_object_test.cpp).
    ChildProcess child = ChildProcess::Start("set_named_event", {"Global\\MadeAfter"});
    const auto status = child.Wait(kLine);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(WaitForSingleObject(after, kLong), WAIT_OBJECT_0);
    // The object of the old directory still closes cleanly.
    EXPECT_TRUE(CloseHandle(before));
    CloseHandle(after);
    zyl::test::RemoveTree(store_ + "/aside");
  }
}

TEST_F(KeptDirectoryTest, DirectorySwappedAfterUseIsCheckedAgainAndRefused) {
  const std::string outside = root() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((outside + "/global").c_str(), 0700), 0);
  struct Case {
    const char* name;
    int (*swap)(const std::string& store, const std::string& outside);
  } cases[] = {
      {"scope directory swapped for a link",
       [](const std::string& s, const std::string& o) {
         return symlink(o.c_str(), (s + "/global").c_str());
       }},
      {"object directory swapped for a link",
       [](const std::string& s, const std::string& o) -> int {
         return rename(s.c_str(), (s + "-aside").c_str()) || symlink(o.c_str(), s.c_str());
       }},
      {"scope directory swapped for one anybody may write",
       [](const std::string& s, const std::string&) -> int {
         const std::string scope = s + "/global";
         return mkdir(scope.c_str(), 0777) || chmod(scope.c_str(), 0777);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyl::test::RemoveTree(store_);
    zyl::test::RemoveTree(store_ + "-aside");
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KeptOpen");
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(rename(Scope().c_str(), (store_ + "/held-aside").c_str()), 0);
    ASSERT_EQ(c.swap(store_, outside), 0);

    SetLastError(0);
    HANDLE planted = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ThroughTheSwap");
    EXPECT_EQ(planted, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (planted != nullptr) CloseHandle(planted);
    EXPECT_TRUE(IsEmptyDirectory(outside + "/global")) << "made something outside";
    CloseHandle(held);
  }
}

// A name service without the product's group, counting the questions.
std::atomic<int> group_questions{0};
bool NoSuchGroup(const char*, gid_t*) {
  ++group_questions;
  return false;
}

TEST_F(KeptDirectoryTest, ManyObjectsAskTheNameServiceForTheGroupOnce) {
  const char* env = std::getenv("ZYL_GROUP");
  const std::string saved_env = env ? env : "";
  unsetenv("ZYL_GROUP");
  const zyl::platform::GroupLookup saved = zyl::platform::SetGroupLookupForTesting(&NoSuchGroup);
  group_questions = 0;
  for (int i = 0; i < 20; ++i) {
    const std::u16string suffix = u"Counted" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    HANDLE global = CreateEventW(nullptr, TRUE, FALSE, (u"Global\\" + suffix).c_str());
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, suffix.c_str());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        (u"Global\\Map" + suffix).c_str());
    EXPECT_NE(global, nullptr);
    EXPECT_NE(local, nullptr);
    EXPECT_NE(mapping, nullptr);
    for (HANDLE h : {global, local, mapping})
      if (h != nullptr) CloseHandle(h);
  }
  HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, u"Global\\GroupProbe");
  ASSERT_NE(probe, nullptr);
  struct stat st;
  ASSERT_EQ(stat((Scope() + "/GroupProbe").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, getegid()) << "the missing group falls back to the process's";
  CloseHandle(probe);
  EXPECT_EQ(group_questions.load(), 1);
  zyl::platform::SetGroupLookupForTesting(saved);
  if (!saved_env.empty()) setenv("ZYL_GROUP", saved_env.c_str(), 1);
}

}  // namespace
