// The instance layout: where things live and with which modes.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance/instance.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

using zyl::platform::InstanceRoot;

class InstanceLayoutTest : public InstanceTest {};

TEST_F(InstanceLayoutTest, RootFollowsTheEnvironmentOnEveryCall) {
  EXPECT_EQ(InstanceRoot(), root());
  setenv("ZYL_ROOT", "/tmp/somewhere-else/", 1);
  EXPECT_EQ(InstanceRoot(), "/tmp/somewhere-else");
  unsetenv("ZYL_ROOT");
  EXPECT_EQ(InstanceRoot(), "/var/lib/zyl");
  setenv("ZYL_ROOT", root().c_str(), 1);
  EXPECT_EQ(zyl::platform::RegistryPath(), root() + "/registry.db");
}

struct DirCase {
  const char* label;
  std::string (*fn)();
  const char* name;
  mode_t mode;
};

TEST_F(InstanceLayoutTest, DirectoriesAreMadeOnDemandAndNeverWritableByOthers) {
  const DirCase cases[] = {
      {"runtime", zyl::platform::RuntimeDir, "run", 0770},
      {"trace", zyl::platform::TraceDir, "trace", 0770},
      {"diagnosis", zyl::platform::DiagnosisDir, "diagnosis", 0770},
      {"keys", zyl::platform::KeysDir, "keys", 0700},
      {"certs", zyl::platform::CertsDir, "certs", 0750},
      {"dump", zyl::platform::DumpDir, "dump", 0770},
  };
  mode_t saved_umask = umask(0);  // the modes must not depend on the caller's umask
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected = root() + "/" + c.name;
    struct stat st;
    ASSERT_NE(stat(expected.c_str(), &st), 0);
    ASSERT_EQ(c.fn(), expected);
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, zyl::platform::ProductGroupId());
  }
  umask(saved_umask);
  // An existing directory that others could write loses that right.
  std::string run = root() + "/run";
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  ASSERT_EQ(zyl::platform::RuntimeDir(), run);
  struct stat st;
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

TEST_F(InstanceLayoutTest, LayoutUnderAMissingRootAndAFileInTheWay) {
  std::string nested = root() + "/a/b/instance";
  setenv("ZYL_ROOT", nested.c_str(), 1);
  EXPECT_TRUE(zyl::platform::CreateInstanceLayout());
  struct stat st;
  EXPECT_EQ(stat((nested + "/keys").c_str(), &st), 0);
  // A file where the runtime directory belongs is an error, not a crash.
  setenv("ZYL_ROOT", root().c_str(), 1);
  FILE* f = fopen((root() + "/run").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(zyl::platform::RuntimeDir(), "");
}

TEST_F(InstanceLayoutTest, ProductGroupComesFromTheEnvironmentThenZylThenTheProcess) {
  setenv("ZYL_GROUP", "root", 1);
  EXPECT_EQ(zyl::platform::ProductGroupId(), 0u);
  setenv("ZYL_GROUP", "no-such-group-here", 1);
  struct group* zyl_group = getgrnam("zyl");
  gid_t fallback = zyl_group ? zyl_group->gr_gid : getegid();
  EXPECT_EQ(zyl::platform::ProductGroupId(), fallback);
  unsetenv("ZYL_GROUP");
  EXPECT_EQ(zyl::platform::ProductGroupId(), fallback);
}

// A name service in which only "operators" exists, counting the questions.
std::atomic<int> group_questions{0};
bool OnlyOperators(const char* name, gid_t* gid) {
  ++group_questions;
  if (std::string(name) != "operators") return false;
  *gid = 4242;
  return true;
}

TEST_F(InstanceLayoutTest, NameServiceIsAskedOncePerProcessForEachGroupSetting) {
  const zyl::platform::GroupLookup saved = zyl::platform::SetGroupLookupForTesting(&OnlyOperators);
  const char* env = std::getenv("ZYL_GROUP");
  const std::string saved_env = env ? env : "";
  unsetenv("ZYL_GROUP");
  group_questions = 0;
  struct Step {
    const char* setting;  // null: unset
    gid_t group;
    int questions;        // asked so far
  } steps[] = {
      {nullptr, getegid(), 1},       // "zyl" missing: the process's group
      {"operators", 4242, 2},        // a new setting is asked once
      {"no-such-group", getegid(), 4},  // itself, then "zyl"
      {nullptr, getegid(), 4},       // settings seen before are not asked again
      {"operators", 4242, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.setting ? step.setting : "(unset)");
    if (step.setting)
      setenv("ZYL_GROUP", step.setting, 1);
    else
      unsetenv("ZYL_GROUP");
    // The instance layout and many directory walks ask for the group again
    // and again; the name service hears of each setting once.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(zyl::platform::ProductGroupId(), step.group);
    ASSERT_TRUE(zyl::platform::CreateInstanceLayout());
    const zyl::platform::DirectoryLevel levels[] = {{"run", 0770}, {"deeper", 02770}};
    const int dir = zyl::platform::OpenInstanceDirectory(levels, 2);
    EXPECT_GE(dir, 0);
    if (dir >= 0) close(dir);
    EXPECT_EQ(group_questions.load(), step.questions);
  }
  // Threads asking at once after the answers were forgotten all get the same.
  zyl::platform::SetGroupLookupForTesting(&OnlyOperators);
  setenv("ZYL_GROUP", "operators", 1);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 1000; ++i)
        if (zyl::platform::ProductGroupId() != 4242) ++wrong;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  zyl::platform::SetGroupLookupForTesting(saved);
  if (saved_env.empty())
    unsetenv("ZYL_GROUP");
  else
    setenv("ZYL_GROUP", saved_env.c_str(), 1);
}

}  // namespace
}  // namespace zyl::test
