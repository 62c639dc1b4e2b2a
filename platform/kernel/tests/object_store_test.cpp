// Where the named objects of an instance live: a store in memory where the
// system has a memory file system, its name drawn from the instance root,
// else the directory below the root. Every process of one instance meets
// in the same store, two instances never do, what others planted is
// refused by every process alike, and a store whose objects are all gone
// (closed or their holders dead) leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::kernel::kLine;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The memory stores named after the instance root `root` (whatever their
// id), as paths.
std::vector<std::string> StoresOfRoot(const std::string& root) {
  std::vector<std::string> found;
  const std::string store = zyl::platform::MemoryObjectStorePath(root);
  if (store.empty()) return found;
  // The name ends in "-<id>": every store of this root shares what precedes it.
  const std::string prefix = store.substr(0, store.rfind('-') + 1);
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  for (const std::string& name : zyl::test::DirectoryNames(parent)) {
    const std::string path = parent + "/" + name;
    if (path.compare(0, prefix.size(), prefix) == 0) found.push_back(path);
  }
  return found;
}

// args: names. Creates each (an event), says where the global scope is and
// whether each existed, then holds them until its input ends.
ZYL_CHILD(store_creator) {
  std::vector<HANDLE> made;
  std::string existed;
  for (const std::string& name : args) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (e == nullptr) {
      zyl::test::ChildSay("error " + std::to_string(GetLastError()));
      return 1;
    }
    existed += GetLastError() == ERROR_ALREADY_EXISTS ? "1" : "0";
    made.push_back(e);
  }
  zyl::test::ChildSay(existed);
  zyl::test::ChildHear(60s);
  for (HANDLE e : made) CloseHandle(e);
  return 0;
}

// args: name. Tries to create the event; exits with the error (0 on success).
ZYL_CHILD(store_create_error) {
  SetLastError(0);
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, args.at(0).c_str());
  const DWORD error = e == nullptr ? GetLastError() : 0;
  if (e != nullptr) CloseHandle(e);
  return static_cast<int>(error);
}

class ObjectStoreTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The first object names the store and takes nothing along.
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Global\\NamesTheStore");
    ASSERT_NE(first, nullptr);
    CloseHandle(first);
    store_ = zyl::platform::MemoryObjectStorePath(root());
    if (store_.empty()) { GTEST_SKIP() << "no memory file system here"; }
  }
  std::string store_;
};

TEST_F(ObjectStoreTest, ProcessesOfAnInstanceMeetInItsStoreInMemory) {
  EXPECT_FALSE(Exists(store_)) << "a store without objects is removed";
  SetLastError(0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Met"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(store_)) << "looking for a name makes nothing";
  ChildProcess child = ChildProcess::Start("store_creator", {"Global\\Met", "Local\\MetToo"});
  ASSERT_EQ(child.ReadLine(kLine), "00");
  EXPECT_TRUE(Exists(store_ + "/global/Met"));
  EXPECT_TRUE(Exists(store_ + "/local/MetToo"));
  EXPECT_FALSE(Exists(root() + "/run/kobj/global/Met"));
  HANDLE met = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Met");
  ASSERT_NE(met, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE too = OpenEventW(SYNCHRONIZE, FALSE, u"MetToo");
  EXPECT_NE(too, nullptr);
  // The child lets go first: the objects live on with this process.
  child.CloseInput();
  ASSERT_EQ(child.Wait(kLine), 0);
  EXPECT_TRUE(Exists(store_ + "/global/Met"));
  CloseHandle(met);
  EXPECT_FALSE(Exists(store_ + "/global")) << "the last close removes the scope";
  EXPECT_TRUE(Exists(store_ + "/local/MetToo"));
  if (too != nullptr) CloseHandle(too);
  EXPECT_FALSE(Exists(store_)) << "the last scope takes the store along";
}

TEST_F(ObjectStoreTest, TwoInstancesNeverShareObjects) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Global\\SameName");
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* name;
    bool copy_id;  // the second root is a copy of the first one's run/
  } cases[] = {{"another root", false}, {"a copy of the root", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyl::test::TempInstance other;  // ZYL_ROOT names it now
    if (c.copy_id) {
      ASSERT_EQ(mkdir((other.root() + "/run").c_str(), 0770), 0);
      const std::string copy =
          "cp -p '" + root() + "/run/.kobj-id' '" + other.root() + "/run/.kobj-id'";
      ASSERT_EQ(std::system(copy.c_str()), 0);
    }
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\SameName"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A process of the other instance makes its own object of that name.
    ChildProcess child = ChildProcess::Start("store_creator", {"Global\\SameName"});
    EXPECT_EQ(child.ReadLine(kLine), "0");
    const std::string other_store = zyl::platform::MemoryObjectStorePath(other.root());
    EXPECT_NE(other_store, store_);
    EXPECT_TRUE(Exists(other_store + "/global/SameName"));
    child.CloseInput();
    EXPECT_EQ(child.Wait(kLine), 0);
    EXPECT_FALSE(Exists(other_store));
  }
  // Back in the first instance: its object is still the one found.
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\SameName");
  EXPECT_NE(again, nullptr);
  if (again != nullptr) CloseHandle(again);
  CloseHandle(first);
}

TEST_F(ObjectStoreTest, ForeignStoreIsRefusedByEveryProcessAlike) {
  struct Case {
    const char* name;
    int (*plant)(const std::string& store);
  } cases[] = {
      {"directory of another user",
       [](const std::string& s) -> int { return mkdir(s.c_str(), 0771) || chown(s.c_str(), 4321, 4321); }},
      {"link to a directory of ours", [](const std::string& s) -> int {
         const std::string target = s + "-target";
         return mkdir(target.c_str(), 02771) || symlink(target.c_str(), s.c_str());
       }},
      {"file", [](const std::string& s) -> int {
         FILE* f = std::fopen(s.c_str(), "w");
         return f != nullptr && std::fclose(f) == 0 ? 0 : -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.plant(store_), 0);
    SetLastError(0);
    HANDLE here = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Refused");
    EXPECT_EQ(here, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (here != nullptr) CloseHandle(here);
    ChildProcess child = ChildProcess::Start("store_create_error", {"Global\\Refused"});
    EXPECT_EQ(child.Wait(kLine), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Exists(root() + "/run/kobj/global/Refused")) << "moved to the disk instead";
    zyl::test::RemoveTree(store_);
    zyl::test::RemoveTree(store_ + "-target");
  }
  // Without the planted thing the store works again.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Refused");
  EXPECT_NE(event, nullptr);
  if (event != nullptr) CloseHandle(event);
}

// The store's name comes from the id file in the runtime directory, which
// the product group may write: an id that another user planted, or one
// that others may rewrite, names no store.
TEST_F(ObjectStoreTest, PlantedStoreIdIsRefused) {
  const std::string id = root() + "/run/.kobj-id";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"id of another user", 4321, 0640}, {"id that others may write", 0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(unlink(id.c_str()), 0);
    FILE* f = std::fopen(id.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789abcdef0123456789abcdef", f);
    std::fclose(f);
    ASSERT_EQ(chown(id.c_str(), c.owner == 0 ? geteuid() : c.owner, c.owner == 0 ? getegid() : c.owner), 0);
    ASSERT_EQ(chmod(id.c_str(), c.mode), 0);
    SetLastError(0);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ByPlantedId");
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (event != nullptr) CloseHandle(event);
  }
}

TEST_F(ObjectStoreTest, WithoutMemoryFileSystemTheStoreIsBelowTheRoot) {
  static const char* const kNone[] = {"/nonexistent-memory-fs", nullptr};
  static const char* const kNotMemory[] = {"/proc/self/cwd/..", nullptr};
  for (const char* const* candidates : {kNone, kNotMemory}) {
    zyl::platform::SetMemoryStoreCandidatesForTesting(candidates);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\OnDisk");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(Exists(root() + "/run/kobj/global/OnDisk"));
    EXPECT_FALSE(Exists(store_));
    // A child forked here decides alike (the same system) and meets it.
    const pid_t child = fork();
    if (child == 0) {
      HANDLE found = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\OnDisk");
      _exit(found != nullptr && SetEvent(found) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitForSingleObject(event, zyl::test::kernel::kLong), WAIT_OBJECT_0);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    CloseHandle(event);
    EXPECT_FALSE(Exists(root() + "/run/kobj/global/OnDisk"));
    zyl::platform::SetMemoryStoreCandidatesForTesting(nullptr);
  }
}

TEST_F(ObjectStoreTest, KilledHoldersLeaveNothingForTheNextOpener) {
  ChildProcess child = ChildProcess::Start("store_creator", {"Global\\Orphan", "Local\\Orphan"});
  ASSERT_EQ(child.ReadLine(kLine), "00");
  child.Kill();
  ASSERT_TRUE(child.Wait(kLine).has_value());
  ASSERT_TRUE(Exists(store_ + "/global/Orphan")) << "the kill left the files";
  for (const char16_t* name : {u"Global\\Orphan", u"Local\\Orphan"}) {
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_FALSE(Exists(store_)) << "the openers removed the last files and their directories";
}

// Two processes make and close objects in scopes that empty again and
// again, so that one removes a directory while the other is about to use
// it: every creation succeeds, and a held object is always found.
TEST_F(ObjectStoreTest, CreationsMeetRemovalsOfTheirDirectory) {
  constexpr int kRounds = 400;
  auto churn = [] {
    int lost = 0;
    for (int r = 0; r < kRounds; ++r) {
      const std::u16string name = r % 2 ? u"Global\\Churned" : u"Churned";
      HANDLE made = CreateMutexW(nullptr, FALSE, name.c_str());
      if (made == nullptr) {
        ++lost;
        continue;
      }
      HANDLE found = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
      lost += found == nullptr ? 1 : 0;
      if (found != nullptr) CloseHandle(found);
      CloseHandle(made);
    }
    return lost;
  };
  const pid_t child = fork();
  if (child == 0) _exit(churn() == 0 ? 0 : 1);
  ASSERT_GT(child, 0);
  EXPECT_EQ(churn(), 0);
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Exists(store_));
}

// The threads of a process that make the first objects of an instance at
// once all make them in the one store that the instance's id names, the
// store every other process reads from it: none of them names a store of
// its own that nobody else meets.
TEST_F(ObjectStoreTest, ThreadsMakingTheFirstObjectsOfAnInstanceMeetInOneStore) {
  constexpr int kRounds = 30;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    zyl::test::TempInstance fresh;  // ZYL_ROOT names it now: no id yet
    std::atomic<int> waiting{kThreads};
    std::vector<HANDLE> made(kThreads, nullptr);
    std::vector<DWORD> errors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // All start together, so that several find the instance without an id.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        const std::u16string name = u"Local\\First" + std::u16string(1, u'0' + i);
        made[i] = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        errors[i] = made[i] == nullptr ? GetLastError() : 0;
      });
    }
    for (std::thread& t : threads) t.join();
    const std::string store = zyl::platform::MemoryObjectStorePath(fresh.root());
    ASSERT_FALSE(store.empty());
    const std::vector<std::string> stores = StoresOfRoot(fresh.root());
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_NE(made[i], nullptr) << "thread " << i << " error " << errors[i];
      EXPECT_TRUE(Exists(store + "/local/First" + std::to_string(i))) << "thread " << i;
    }
    EXPECT_EQ(stores, std::vector<std::string>{store});
    for (HANDLE h : made)
      if (h != nullptr) CloseHandle(h);
    EXPECT_TRUE(StoresOfRoot(fresh.root()).empty());
    if (HasFailure()) break;
  }
}

}  // namespace
