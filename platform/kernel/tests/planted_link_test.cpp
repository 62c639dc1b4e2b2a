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

TEST_F(PlantedLinkTest, CreationRefusesWhatAGroupMemberPlanted) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& root, const std::string& outside, const std::string& precious);
  } cases[] = {
      {"link in place of the object directory",
       [](const std::string& r, const std::string& o, const std::string&) {
         ASSERT_EQ(symlink(o.c_str(), (r + "/run/kobj").c_str()), 0);
       }},
      {"link in place of the scope directory",
       [](const std::string& r, const std::string& o, const std::string&) {
         ASSERT_EQ(mkdir((r + "/run/kobj").c_str(), 0771), 0);
         ASSERT_EQ(symlink(o.c_str(), (r + "/run/kobj/global").c_str()), 0);
       }},
      {"scope directory that anybody may write",
       [](const std::string& r, const std::string&, const std::string&) {
         ASSERT_EQ(mkdir((r + "/run/kobj").c_str(), 0771), 0);
         ASSERT_EQ(mkdir((r + "/run/kobj/global").c_str(), 0777), 0);
         ASSERT_EQ(chmod((r + "/run/kobj/global").c_str(), 0777), 0);
       }},
      {"hard link in place of the object's file",
       [](const std::string& r, const std::string&, const std::string& p) {
         ASSERT_EQ(mkdir((r + "/run/kobj").c_str(), 0771), 0);
         ASSERT_EQ(mkdir((r + "/run/kobj/global").c_str(), 0771), 0);
         ASSERT_EQ(link(p.c_str(), (r + "/run/kobj/global/Planted").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyl::test::RemoveTree(root() + "/run/kobj");
    c.plant(root(), outside_, precious_);
    if (HasFatalFailure()) return;

    SetLastError(0);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Planted");
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (event != nullptr) CloseHandle(event);

    EXPECT_TRUE(Entries(outside_).empty()) << "made something outside: " << Entries(outside_).front();
    struct stat st;
    ASSERT_EQ(stat(precious_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 16);
  }
  // Once the planted things are gone, the name works.
  zyl::test::RemoveTree(root() + "/run/kobj");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Planted");
  EXPECT_NE(event, nullptr);
  if (event != nullptr) CloseHandle(event);
}

}  // namespace
