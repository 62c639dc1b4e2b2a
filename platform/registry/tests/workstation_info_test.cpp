// The workstation information: the workgroup from the instance's setting,
// else the DNS domain, else "WORKGROUP"; host names are set inside a private
// UTS namespace of a child.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/workstation_info.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

// Bounds each wait separately: a case reads three lines and then waits for the exit, so it can
// take up to four times this long.
constexpr auto kHostChildWait = std::chrono::seconds(20);
constexpr const WCHAR* kWorkstationKey = u"System\\CurrentControlSet\\Services\\LanmanWorkstation\\Parameters";

// Sets the host name given as argument in a UTS namespace of its own and
// prints the level-100 record.
ZYL_CHILD(workstation_info_of_host) {
  // Must come before sethostname, so that the new name stays in this child's namespace and the
  // machine keeps its own. Each step that fails has its own exit code, 10 to 13, and the parent
  // expects 0.
  if (unshare(CLONE_NEWUTS) != 0) return 10;
  const std::string& host = args.at(0);
  if (sethostname(host.data(), host.size()) != 0) return 11;
  LPBYTE buffer = nullptr;
  if (NetWkstaGetInfo(nullptr, 100, &buffer) != NERR_Success || !buffer) return 12;
  const auto* info = reinterpret_cast<const WKSTA_INFO_100*>(buffer);
  // The parent reads these three lines in this order, so a change here needs the same change in
  // its expected array.
  ChildSay("computer=" + zyl::platform::Utf16ToUtf8Lossy(info->wki100_computername));
  ChildSay("group=" + zyl::platform::Utf16ToUtf8Lossy(info->wki100_langroup));
  ChildSay("platform=" + std::to_string(info->wki100_platform_id));
  return NetApiBufferFree(buffer) == NERR_Success ? 0 : 13;
}

// The byte count includes the terminator: "PLANTNET" is stored as (8 + 1) * 2 = 18 bytes.
void SetWorkgroup(const std::u16string& group) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kWorkstationKey, u"Workgroup", REG_SZ, group.c_str(),
                            static_cast<DWORD>((group.size() + 1) * 2)),
            static_cast<LSTATUS>(ERROR_SUCCESS));
}

class WorkstationInfoTest : public InstanceTest {};

TEST_F(WorkstationInfoTest, WorkgroupFromTheSettingElseTheDnsDomainElseWorkgroup) {
  // The cases go down the order of precedence. In the last one, 300 characters do not fit the
  // reader's buffer, so the setting counts as absent, and "plant7" has no domain to fall back on.
  struct Case {
    const char* label;
    std::string host;
    std::u16string setting;  // empty: none in the registry
    std::string group;
  } const cases[] = {
      {"setting wins", "plant7.site.example.org", u"PLANTNET", "PLANTNET"},
      {"the host's DNS domain", "plant7.site.example.org", u"", "site.example.org"},
      {"no domain at all", "plant7", u"", "WORKGROUP"},
      {"an over-long setting is not used", "plant7", std::u16string(300, u'G'), "WORKGROUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Must exist before the setting is written; otherwise PLANTNET from the first case would still
    // win in the second.
    TempInstance instance;  // a fresh registry per case
    if (!c.setting.empty()) SetWorkgroup(c.setting);
    auto child = ChildProcess::Start("workstation_info_of_host", {c.host});
    // The computer name is the host name's first label in capitals: plant7.site.example.org gives
    // PLANT7.
    const std::string lines[] = {"computer=PLANT7", "group=" + c.group, "platform=500"};
    for (const auto& expected : lines) {
      auto line = child.ReadLine(kHostChildWait);
      // Stops the test before the empty optional is dereferenced, and names the line that did not
      // come.
      ASSERT_TRUE(line.has_value()) << expected;
      EXPECT_EQ(*line, expected);
    }
    EXPECT_EQ(child.Wait(kHostChildWait), 0);
  }
}

TEST_F(WorkstationInfoTest, OtherLevelsAndRemoteServersAreRefused) {
  // The variable's own address serves as a non-null start value, so the null check below shows
  // that the refused level cleared it.
  LPBYTE buffer = reinterpret_cast<LPBYTE>(&buffer);
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &buffer), static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(NetWkstaGetInfo(u"OTHERHOST", 100, &buffer), static_cast<NET_API_STATUS>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 100, nullptr), static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER));
  // An empty server name means the local machine, as null does. ASSERT is needed because the
  // record is read next.
  ASSERT_EQ(NetWkstaGetInfo(u"", 100, &buffer), NERR_Success);
  EXPECT_NE(reinterpret_cast<WKSTA_INFO_100*>(buffer)->wki100_langroup[0], 0) << "never empty";
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
}

}  // namespace
}  // namespace zyl::test
