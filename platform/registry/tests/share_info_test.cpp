// The local server's share information (level 2) from the instance's share
// table: the fields of a share, names in any case, missing and malformed
// entries, other servers and levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/share_info.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

// Builds the double-terminated layout of a REG_MULTI_SZ: each string with its own null, then one
// more null to end the list. One line u"Type=0" makes 6 + 1 + 1 = 8 units. `type` changes only the
// tag stored with the value, so the same bytes can be filed under a wrong type.
void PutShare(const WCHAR* name, const std::vector<std::u16string>& lines, DWORD type = REG_MULTI_SZ) {
  std::u16string data;
  for (const auto& line : lines) data += line + u'\0';
  data += u'\0';
  // The size is in bytes and counts both terminators. A failing ASSERT here returns from this
  // helper only, not from the test that called it.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kShareTableKey, name, type, data.data(),
                            static_cast<DWORD>(data.size() * sizeof(WCHAR))),
            ERROR_SUCCESS);
}

using ShareInfoTest = InstanceTest;

TEST_F(ShareInfoTest, ALocalShareAnswersItsFields) {
  PutShare(u"Projects", {u"CSCFlags=0", u"MaxUses=10", u"Path=/srv/projects", u"Permissions=0",
                         u"Remark=Plant data", u"Type=0"});
  std::u16string local;
  DWORD error = 0;
  zyl::platform::ComputerNameOf(ComputerNameNetBIOS, &local, &error);
  const std::u16string unc = u"\\\\" + local;
  // Null, the empty string, the bare computer name and the name after two backslashes must all
  // mean this machine. The cast on nullptr gives the list one element type; without it the loop
  // would not compile.
  for (LPCWSTR server : {static_cast<LPCWSTR>(nullptr), u"", local.c_str(), unc.c_str()}) {
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetShareGetInfo(server, u"Projects", 2, &buffer), NERR_Success);
    const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buffer);
    EXPECT_EQ(std::u16string(info->shi2_netname), u"Projects");
    EXPECT_EQ(std::u16string(info->shi2_path), u"/srv/projects");
    EXPECT_EQ(std::u16string(info->shi2_remark), u"Plant data");
    // The share has no password entry, yet the field must point to an empty string: building a
    // std::u16string from null would be undefined.
    EXPECT_EQ(std::u16string(info->shi2_passwd), u"");
    EXPECT_EQ(info->shi2_type, STYPE_DISKTREE);
    EXPECT_EQ(info->shi2_max_uses, 10u);
    EXPECT_EQ(info->shi2_current_uses, 0u);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  }
}

TEST_F(ShareInfoTest, MissingMalformedAndForeignShares) {
  PutShare(u"Logs", {u"Path=/var/log/plant"});
  PutShare(u"NoPath", {u"Remark=none", u"Type=0"});
  PutShare(u"Plain", {u"Path=/srv/plain"}, REG_SZ);
  // The entry is ten characters longer than kMaxShareValueChars before its terminators, so it
  // stays over the limit if that constant changes.
  PutShare(u"Huge", {u"Path=/srv/" + std::u16string(kMaxShareValueChars, u'x')});
  struct Case {
    LPCWSTR server;
    LPCWSTR share;
    DWORD level;
    NET_API_STATUS result;
  } cases[] = {
      {nullptr, u"Logs", 2, NERR_Success},
      {nullptr, u"Absent", 2, NERR_NetNameNotFound},
      {nullptr, u"", 2, NERR_NetNameNotFound},
      {nullptr, u"NoPath", 2, ERROR_INVALID_DATA},
      {nullptr, u"Plain", 2, ERROR_INVALID_DATA},
      {nullptr, u"Huge", 2, ERROR_INVALID_DATA},
      {nullptr, u"Logs", 1, ERROR_INVALID_LEVEL},
      {u"OTHERHOST", u"Logs", 2, ERROR_NOT_SUPPORTED},
      {u"\\\\OTHERHOST", u"Logs", 2, ERROR_NOT_SUPPORTED},
  };
  for (const Case& test : cases) {
    // A non-null start value, so that finding null after a failure proves the call cleared the
    // pointer itself.
    LPBYTE buffer = reinterpret_cast<LPBYTE>(1);
    EXPECT_EQ(NetShareGetInfo(test.server, test.share, test.level, &buffer), test.result)
        << zyl::platform::Utf16ToUtf8Lossy(test.share) << " level " << test.level;
    // The one successful case is "Logs", whose entry holds nothing but a path, so this branch
    // checks the defaults: an empty remark and unlimited uses.
    if (test.result == NERR_Success) {
      const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buffer);
      EXPECT_EQ(std::u16string(info->shi2_remark), u"");
      EXPECT_EQ(info->shi2_max_uses, SHI_USES_UNLIMITED);
      NetApiBufferFree(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr);
    }
  }
  // Share and level are valid here, which leaves the null buffer as the only reason to refuse.
  EXPECT_EQ(NetShareGetInfo(nullptr, u"Logs", 2, nullptr), static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace zyl::test
