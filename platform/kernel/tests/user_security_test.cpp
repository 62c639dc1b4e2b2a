// Named objects made only for some users: a listed user's process opens
// them, another user's process of the product's group does not (neither
// open nor create under the name), and a descriptor for nobody is refused.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/user_security.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr uid_t kListed = 65534;
constexpr uid_t kStranger = 65533;

// args: uid, gid, event name, mapping name. Reports in its exit code how
// far it got: 0 both opened, 20 + error of the event, 40 + error of the
// mapping; 60 + error when creating the event under the name failed.
ZYL_CHILD(open_as_user) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  const gid_t gid = static_cast<gid_t>(std::stoul(args.at(1)));
  const gid_t groups[] = {gid};
  if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return 1;
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, args.at(2).c_str());
  if (!event) {
    const DWORD error = GetLastError();
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, args.at(2).c_str());
    if (made) return 2;  // a stranger must not get the name either
    return error == ERROR_ACCESS_DENIED && GetLastError() == ERROR_ACCESS_DENIED ? 20 + 5 : 60 + static_cast<int>(error);
  }
  if (!SetEvent(event)) return 3;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, args.at(3).c_str());
  if (!mapping) return 40 + static_cast<int>(GetLastError());
  CloseHandle(mapping);
  CloseHandle(event);
  return 0;
}

class UsersOnlySecurityTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) { GTEST_SKIP() << "processes of other users need root"; }
    setenv("ZYL_GROUP", "users", 1);
    InstanceTest::SetUp();
    const group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    users_ = users->gr_gid;
    ASSERT_EQ(::chown(root().c_str(), 0, users_), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0750), 0);
  }
  void TearDown() override {
    InstanceTest::TearDown();
    unsetenv("ZYL_GROUP");
  }
  int OpenAs(uid_t uid, const char* event, const char* mapping) {
    ChildProcess child = ChildProcess::Start(
        "open_as_user", {std::to_string(uid), std::to_string(users_), event, mapping});
    return child.Wait(30s).value_or(-1);
  }
  gid_t users_ = 0;
};

TEST_F(UsersOnlySecurityTest, OnlyTheListedUsersOpenTheObjects) {
  zyl::platform::UsersOnlySecurity security{geteuid(), kListed, kListed};
  ASSERT_NE(security.get(), nullptr) << security.error();
  HANDLE event = CreateEventA(security.get(), FALSE, FALSE, "Global\\PairEvent");
  ASSERT_NE(event, nullptr);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE, 0, 64, "Global\\PairMem");
  ASSERT_NE(mapping, nullptr);

  EXPECT_EQ(OpenAs(kListed, "Global\\PairEvent", "Global\\PairMem"), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the listed user set it";
  EXPECT_EQ(OpenAs(kStranger, "Global\\PairEvent", "Global\\PairMem"), 20 + static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the stranger could not set it";
  CloseHandle(mapping);
  CloseHandle(event);
}

TEST(UsersOnlySecurity, NoUserGivesNoAttributes) {
  zyl::platform::UsersOnlySecurity security{};
  EXPECT_EQ(security.get(), nullptr);
  EXPECT_EQ(security.error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
