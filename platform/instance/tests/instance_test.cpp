// The instance layout: where things live and with which modes.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace zyl::test
