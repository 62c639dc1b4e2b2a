// Account names to SIDs, local groups and domain membership.
#include "platform/kernel/account_lookup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/memory.h"

namespace {

// Checks the Windows-style account calls against the accounts of the machine the tests run on.
// Built-in names have fixed expected SIDs, while the names of group 0 and of the current user are
// read from the system at run time. Binary SIDs are turned into text before they are compared, so
// a mismatch prints readably. The tests share no state and can run in any order.
std::string SidText(PSID sid) {
  LPSTR t = nullptr;
  if (!ConvertSidToStringSidA(sid, &t)) return "<error>";
  // Copies the text before LocalFree releases the buffer it lives in.
  std::string s = t;
  LocalFree(t);
  return s;
}

TEST(LookupAccountName, WellKnownAndLinuxAccounts) {
  struct group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  // Copied because getgrgid returns static storage that a later group lookup may overwrite.
  std::string gname = root_group->gr_name;
  // The rows mix letter case and a domain prefix on purpose: both must resolve to the same SID. In
  // the last row, the final 0 of the SID is the group id passed to getgrgid.
  struct Case {
    std::string name;
    std::string sid;
    SID_NAME_USE use;
    std::string domain;  // empty: not checked
  } cases[] = {
      {"SYSTEM", "S-1-5-18", SidTypeWellKnownGroup, "NT AUTHORITY"},
      {"NT AUTHORITY\\system", "S-1-5-18", SidTypeWellKnownGroup, "NT AUTHORITY"},
      {"administrators", "S-1-5-32-544", SidTypeAlias, "BUILTIN"},
      {"Everyone", "S-1-1-0", SidTypeWellKnownGroup, ""},
      {gname, "S-1-22-2-0", SidTypeAlias, ""},
  };
  for (auto& c : cases) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    // Both sizes are in/out parameters, so they are set afresh for each case.
    DWORD sid_size = sizeof sid;
    char domain[64];
    DWORD domain_size = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(
        LookupAccountNameA(nullptr, c.name.c_str(), sid, &sid_size, domain, &domain_size, &use))
        << c.name;
    EXPECT_EQ(SidText(sid), c.sid) << c.name;
    EXPECT_EQ(use, c.use) << c.name;
    EXPECT_EQ(sid_size, GetLengthSid(sid));
    if (!c.domain.empty()) {
      EXPECT_EQ(std::string(domain), c.domain);
      // On success the size leaves out the terminator: 7 for "BUILTIN", where the too-small call
      // in the next test reports 8.
      EXPECT_EQ(domain_size, c.domain.size());
    }
  }
}

TEST(LookupAccountName, BufferSizesAndUnknownNames) {
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  SetLastError(0);
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"Administrators", nullptr, &sid_size, nullptr,
                                  &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // An 8-byte SID header plus two 4-byte sub-authorities (32 and 544).
  EXPECT_EQ(sid_size, 16u);
  EXPECT_EQ(domain_size, 8u);  // "BUILTIN" and its terminator
  // Exactly the reported sizes, so the second call proves that they suffice.
  BYTE sid[16];
  WCHAR domain[8];
  ASSERT_TRUE(
      LookupAccountNameW(nullptr, u"Administrators", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(std::u16string(domain), u"BUILTIN");
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"no-such-account-here", sid, &sid_size, domain,
                                  &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  // SYSTEM resolves locally, so only the server name can cause this failure.
  EXPECT_FALSE(
      LookupAccountNameW(u"OTHERHOST", u"SYSTEM", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(NetLocalGroupGetInfo, GroupsAndNonGroups) {
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetLocalGroupGetInfo(nullptr, u"Administrators", 1, &buf), NERR_Success);
  auto* info = reinterpret_cast<LOCALGROUP_INFO_1*>(buf);
  EXPECT_EQ(std::u16string(info->lgrpi1_name), u"Administrators");
  EXPECT_EQ(std::u16string(info->lgrpi1_comment), u"");
  EXPECT_EQ(NetApiBufferFree(buf), NERR_Success);
  // SYSTEM is a known name, but a well-known group and not an alias, so it doesn't count as a
  // local group.
  EXPECT_EQ(NetLocalGroupGetInfo(nullptr, u"SYSTEM", 1, &buf), NERR_GroupNotFound);
  EXPECT_EQ(NetLocalGroupGetInfo(nullptr, u"no-such-group-here", 0, &buf), NERR_GroupNotFound);
  EXPECT_EQ(NetLocalGroupGetInfo(nullptr, u"Users", 2, &buf), ERROR_INVALID_LEVEL);
  struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  std::u16string user(me->pw_name, me->pw_name + std::char_traits<char>::length(me->pw_name));
  // Many systems give each user a group of the same name; the lookup could then succeed, so the
  // check is skipped.
  if (!getgrnam(me->pw_name)) {
    // A user that is not also a group's name is not a local group.
    EXPECT_EQ(NetLocalGroupGetInfo(nullptr, user.c_str(), 0, &buf), NERR_GroupNotFound);
  }
}

TEST(NetGetJoinInformation, NeverJoinedToADomain) {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &status), NERR_Success);
  EXPECT_EQ(status, NetSetupWorkgroupName);
  EXPECT_EQ(std::u16string(name), u"WORKGROUP");
  EXPECT_EQ(NetApiBufferFree(name), NERR_Success);
}

TEST(GetUserName, RootIsTheLocalSystemAccount) {
  // Room for one character and the terminator, too short for "SYSTEM".
  DWORD size = 2;
  WCHAR small[2];
  EXPECT_FALSE(GetUserNameW(small, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::u16string expected;
  if (::geteuid() == 0) {
    expected = u"SYSTEM";
  } else {
    struct passwd* entry = getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    for (const char* c = entry->pw_name; *c; ++c) expected.push_back(static_cast<char16_t>(*c));
  }
  // The failed call reports the size needed with the terminator, 7 for "SYSTEM"; the successful
  // call below counts it too, unlike the domain size of LookupAccountName.
  EXPECT_EQ(size, expected.size() + 1);
  WCHAR name[64];
  size = 64;
  ASSERT_TRUE(GetUserNameW(name, &size));
  EXPECT_EQ(std::u16string(name), expected);
  EXPECT_EQ(size, expected.size() + 1);
  // For root, the returned name must resolve back to the SYSTEM SID.
  if (::geteuid() == 0) {
    BYTE sid[64];
    DWORD sid_size = sizeof sid;
    WCHAR domain[64];
    DWORD domain_size = 64;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, name, sid, &sid_size, domain, &domain_size, &use));
    EXPECT_EQ(SidText(sid), "S-1-5-18");
  }
  EXPECT_FALSE(GetUserNameW(name, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
