// The run directory of an instance is writable by the product group. What a
// member plants there (links, hard links, a directory that anybody may
// write) must not make a process that creates a named object touch anything
// outside the object directories.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "tests/support/instance_fixture.h"

namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

class PlantedLinkTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    outside_ = root() + "/outside";
    precious_ = root() + "/precious";
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
    FILE* f = std::fopen(precious_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep these bytes", f);
    std::fclose(f);
    ASSERT_EQ(chmod(precious_.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((root() + "/run").c_str(), 0770), 0);
  }
  std::string outside_;
  std::string precious_;
};

// Both stores: the one in memory (where the system has one, as here) and
// the one below the root that a system without one uses.
TEST_F(PlantedLinkTest, CreationRefusesWhatAGroupMemberPlanted) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& store, const std::string& outside, const std::string& precious);
  } cases[] = {
      {"link in place of the object directory",
       [](const std::string& s, const std::string& o, const std::string&) {
         ASSERT_EQ(symlink(o.c_str(), s.c_str()), 0);
       }},
      {"link in place of the scope directory",
       [](const std::string& s, const std::string& o, const std::string&) {
         ASSERT_EQ(mkdir(s.c_str(), 0771), 0);
         ASSERT_EQ(symlink(o.c_str(), (s + "/global").c_str()), 0);
       }},
      {"scope directory that anybody may write",
       [](const std::string& s, const std::string&, const std::string&) {
         ASSERT_EQ(mkdir(s.c_str(), 0771), 0);
         ASSERT_EQ(mkdir((s + "/global").c_str(), 0777), 0);
         ASSERT_EQ(chmod((s + "/global").c_str(), 0777), 0);
       }},
      {"object directory of another user",
       [](const std::string& s, const std::string&, const std::string&) {
         ASSERT_EQ(mkdir(s.c_str(), 0771), 0);
         ASSERT_EQ(chown(s.c_str(), 4321, 4321), 0);
       }},
      {"file in place of the object directory",
       [](const std::string& s, const std::string&, const std::string&) {
         FILE* f = std::fopen(s.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fclose(f);
       }},
      {"hard link in place of the object's file",
       [](const std::string& s, const std::string&, const std::string& p) {
         ASSERT_EQ(mkdir(s.c_str(), 0771), 0);
         ASSERT_EQ(mkdir((s + "/global").c_str(), 0771), 0);
         ASSERT_EQ(link(p.c_str(), (s + "/global/Planted").c_str()), 0);
       }},
  };
  static const char* const kNoMemoryFileSystem[] = {nullptr};
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "store in memory" : "store below the root");
    zyl::platform::SetMemoryStoreCandidatesForTesting(in_memory ? nullptr : kNoMemoryFileSystem);
    // The first object names the store (and leaves nothing there).
    CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"Global\\NamesTheStore"));
    const std::string memory = zyl::platform::MemoryObjectStorePath(root());
    if (in_memory && memory.empty()) continue;  // the system has no memory file system
    const std::string store = in_memory ? memory : root() + "/run/kobj";
    // A hard link stays within one file system.
    const std::string precious = in_memory ? store + "-precious" : precious_;
    if (in_memory) {
      FILE* f = std::fopen(precious.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("keep these bytes", f);
      std::fclose(f);
      ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      zyl::test::RemoveTree(store);
      unlink(store.c_str());
      c.plant(store, outside_, precious);
      if (HasFatalFailure()) break;

      SetLastError(0);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Planted");
      EXPECT_EQ(event, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      if (event != nullptr) CloseHandle(event);

      EXPECT_TRUE(Entries(outside_).empty()) << "made something outside: " << Entries(outside_).front();
      struct stat st;
      ASSERT_EQ(stat(precious.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_size, 16);
    }
    // Once the planted things are gone, the name works.
    zyl::test::RemoveTree(store);
    unlink(store.c_str());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Planted");
    EXPECT_NE(event, nullptr);
    if (event != nullptr) CloseHandle(event);
    if (in_memory) unlink(precious.c_str());
    zyl::platform::SetMemoryStoreCandidatesForTesting(nullptr);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
