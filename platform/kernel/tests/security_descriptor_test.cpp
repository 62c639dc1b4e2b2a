// SIDs, SDDL, descriptors, and the owner/group/mode/ACL they give the backing
// files of named objects.
#include "platform/kernel/security_descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "tests/support/instance_fixture.h"

namespace {

std::string SidString(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "<error>";
  std::string s = text;
  LocalFree(text);
  return s;
}

TEST(Sid, TextConversions) {
  // Aliases such as BA come back in numeric form, so in and canonical differ for them. An
  // authority that does not fit 32 bits is printed as 12 hex digits: 0x10000000000 is 2^40 and
  // returns as 0x010000000000.
  struct Case {
    const char* in;
    const char* canonical;
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"SY", "S-1-5-18"},
      {"BA", "S-1-5-32-544"},
      {"WD", "S-1-1-0"},
      {"AU", "S-1-5-11"},
      {"S-1-22-2-1000", "S-1-22-2-1000"},
      {"S-1-0x10000000000-7", "S-1-0x010000000000-7"},
  };
  for (auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(c.in, &sid)) << c.in;
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(SidString(sid), c.canonical) << c.in;
    LocalFree(sid);
  }
  PSID wide = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"BA", &wide));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(wide, &text));
  EXPECT_EQ(std::u16string(text), u"S-1-5-32-544");
  LocalFree(text);
  LocalFree(wide);
}

// Several texts sit just past a limit: S-1-5 has no subauthority, the long one has 16 where a SID
// holds at most 15, and 4294967296 is 2^32, one more than a 32-bit subauthority can hold.
TEST(Sid, MalformedTextsAreRefused) {
  for (const char* bad : {"", "S-1", "S-1-5", "S-2-5-18", "S-1-5-x", "S-1--5", "XY", "DA",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-4294967296"}) {
    PSID sid = nullptr;
    // The same code is expected for each text, so a value left by the previous round would pass
    // for a fresh one unless it is cleared.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidA(bad, &sid)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << bad;
  }
}

TEST(SecurityDescriptor, SddlBuildsSelfRelativeDescriptor) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(D;;0x1f0003;;;S-1-22-1-77)", SDDL_REVISION_1, &sd,
      &size));
  EXPECT_TRUE(IsValidSecurityDescriptor(sd));
  EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 3);
  struct Expect {
    BYTE type, flags;
    DWORD mask;
    const char* sid;
  } expected[] = {
      {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
       "S-1-5-18"},
      {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
       "S-1-5-32-544"},
      {ACCESS_DENIED_ACE_TYPE, 0, 0x1f0003, "S-1-22-1-77"},
  };
  // ACEs must come out in the order of the text, because an access check depends on whether a deny
  // stands before an allow.
  for (DWORD i = 0; i < 3; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    // Allowed and denied ACEs share one layout (header, mask, SID), so this cast also reads the
    // third, denied entry.
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(a->Header.AceType, expected[i].type);
    EXPECT_EQ(a->Header.AceFlags, expected[i].flags);
    EXPECT_EQ(a->Mask, expected[i].mask);
    // SidStart is only the first DWORD of a SID stored inline at the end of the ACE; its address
    // therefore serves as the PSID.
    EXPECT_EQ(SidString(&a->SidStart), expected[i].sid);
  }
  // Self-relative descriptors cannot be changed in place.
  EXPECT_FALSE(SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE));
  EXPECT_EQ(LocalFree(sd), nullptr);
}

// The error tells the kinds of failure apart: an alias with no mapping gives ERROR_NONE_MAPPED, a
// bad S- text ERROR_INVALID_SID, and broken syntax or a SACL ERROR_INVALID_PARAMETER. DA alone,
// given to ConvertStringSidToSidA, yields ERROR_INVALID_SID instead.
TEST(SecurityDescriptor, SddlErrors) {
  struct Case {
    const char16_t* text;
    DWORD revision;
    DWORD error;
  } cases[] = {
      {u"D:(A;OICI;GA;;;DA)", 1, ERROR_NONE_MAPPED},
      {u"D:(A;OICI;GA;;;S-1-x)", 1, ERROR_INVALID_SID},
      {u"D:(X;;GA;;;SY)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;ZZ;GA;;;SY)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;QQ;;;SY)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;SY", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;SY)", 1, ERROR_INVALID_PARAMETER},
      {u"S:(AU;SA;GA;;;WD)", 1, ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;SY)", 2, ERROR_UNKNOWN_REVISION},
  };
  for (auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SetLastError(0);
    EXPECT_FALSE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, c.revision, &sd, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(sd, nullptr);
  }
}

TEST(SecurityDescriptor, AbsoluteDescriptorWithNullDacl) {
  // The 40-byte minimum descriptor holds the absolute form.
  auto* sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  // The refused call must leave the descriptor as the first call made it, since the steps below go
  // on using it.
  EXPECT_FALSE(InitializeSecurityDescriptor(sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  // Present with a null pointer is a DACL that restricts nobody, which differs from an empty ACL,
  // which grants nothing.
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE));
  // These start as the opposite of what is expected, so a getter that succeeds without writing its
  // outputs is caught.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(LocalFree(sd), nullptr);
}

TEST(SecurityDescriptor, BuiltAclMatchesParsedOne) {
  alignas(8) BYTE buf[256];
  auto* acl = reinterpret_cast<PACL>(buf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buf, ACL_REVISION));
  PSID sy = nullptr;
  ConvertStringSidToSidA("SY", &sy);
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE, GENERIC_ALL, sy));
  EXPECT_EQ(acl->AceCount, 1);
  // Room for the ACL header and 8 bytes more. The ACE for SY takes 20: 4 of header, 4 of mask and
  // 12 of SID, so the header fits and the ACE does not.
  alignas(8) BYTE tiny[sizeof(ACL) + 8];
  auto* small = reinterpret_cast<PACL>(tiny);
  ASSERT_TRUE(InitializeAcl(small, sizeof tiny, ACL_REVISION));
  EXPECT_FALSE(AddAccessAllowedAce(small, ACL_REVISION, GENERIC_ALL, sy));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  LocalFree(sy);
}

TEST(SecurityDescriptor, AceCountBeyondTheAclIsRefused) {
  // After the 8-byte header 56 bytes remain, enough for a 20-byte ACE, so the refusal below comes
  // from the false count and not from lack of space.
  alignas(8) BYTE buf[64] = {};
  auto* acl = reinterpret_cast<PACL>(buf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buf, ACL_REVISION));
  PSID sy = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("SY", &sy));
  acl->AceCount = 3;  // claims ACEs that were never written
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sy));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
  LocalFree(sy);
}

TEST(SecurityDescriptor, OwnerAndGroupWithTheirDefaultedBits) {
  auto* sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  PSID sy = nullptr, ba = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("SY", &sy));
  ASSERT_TRUE(ConvertStringSidToSidA("BA", &ba));
  ASSERT_TRUE(SetSecurityDescriptorOwner(sd, sy, TRUE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(sd, ba, FALSE));
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &sid, &defaulted));
  // Compares addresses: an absolute descriptor keeps the pointers it was given, so sy and ba must
  // stay allocated as long as sd is read.
  EXPECT_EQ(sid, sy);
  EXPECT_TRUE(defaulted);
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &sid, &defaulted));
  EXPECT_EQ(sid, ba);
  EXPECT_FALSE(defaulted);
  // Changing one leaves the other's bit alone.
  ASSERT_TRUE(SetSecurityDescriptorGroup(sd, ba, TRUE));
  ASSERT_TRUE(SetSecurityDescriptorOwner(sd, sy, FALSE));
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &sid, &defaulted));
  EXPECT_TRUE(defaulted);
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &sid, &defaulted));
  EXPECT_FALSE(defaulted);
  EXPECT_FALSE(GetSecurityDescriptorOwner(sd, nullptr, &defaulted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(LocalFree(sd), nullptr);

  // A self-relative descriptor is read in place and cannot be changed.
  PSECURITY_DESCRIPTOR rel = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:SYG:BA", SDDL_REVISION_1,
                                                                   &rel, nullptr));
  ASSERT_TRUE(GetSecurityDescriptorOwner(rel, &sid, &defaulted));
  // Here the SID lies inside the block of rel, so it is compared as text and must not be freed on
  // its own.
  EXPECT_EQ(SidString(sid), "S-1-5-18");
  ASSERT_TRUE(GetSecurityDescriptorGroup(rel, &sid, &defaulted));
  EXPECT_EQ(SidString(sid), "S-1-5-32-544");
  EXPECT_FALSE(SetSecurityDescriptorOwner(rel, ba, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(LocalFree(rel), nullptr);
  LocalFree(sy);
  LocalFree(ba);
}

// --- on backing files ---------------------------------------------------------

struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
  // perm takes part in the order, so looking an entry up in a set also checks its permissions.
  bool operator<(const AclEntry& o) const {
    return std::tie(tag, perm, id) < std::tie(o.tag, o.perm, o.id);
  }
};

// The attribute is a 4-byte version followed by 8-byte entries of tag, permissions and id. If
// getxattr fails, n is -1 and the set stays empty, as for a file without an ACL.
std::set<AclEntry> ReadAcl(const std::string& path) {
  std::vector<BYTE> buf(1024);
  ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  std::set<AclEntry> out;
  for (ssize_t at = 4; n > 0 && at + 8 <= n; at += 8) {
    AclEntry e;
    std::memcpy(&e.tag, &buf[at], 2);
    std::memcpy(&e.perm, &buf[at + 2], 2);
    std::memcpy(&e.id, &buf[at + 4], 4);
    // Clearing the id lets expected entries for owner, owning group, mask and other simply say 0.
    if (e.tag != 0x02 && e.tag != 0x08) e.id = 0;  // only named entries carry ids
    out.insert(e);
  }
  return out;
}

class ObjectSecurityTest : public zyl::test::InstanceTest {
 protected:
  std::string ObjectFile(const char* name) { return zyl::test::ObjectScopeDir(root(), "global") + "/" + name; }
};

TEST_F(ObjectSecurityTest, NullDaclIsNotWorldWritable) {
  auto* sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, TRUE};
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, u"Global\\NullDacl");
  ASSERT_NE(e, nullptr);
  struct stat st;
  ASSERT_EQ(stat(ObjectFile("NullDacl").c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must
  // be off too.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, zyl::platform::ProductGroupId());
  CloseHandle(e);
  LocalFree(sd);
}

TEST_F(ObjectSecurityTest, DaclBecomesModeAndPosixAcl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:(A;OICI;GA;;;SY)(A;;GR;;;S-1-22-2-4321)(D;;GA;;;S-1-22-1-555)(A;;GA;;;S-1-22-1-555)"
      u"(A;;GA;;;S-1-22-1-556)(A;;GR;;;WD)",
      SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, TRUE};
  HANDLE m =
      CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, u"Global\\WithAcl");
  ASSERT_NE(m, nullptr);
  std::string path = ObjectFile("WithAcl");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the bits for others are checked, because with an ACL the group bits of the mode show the
  // mask, not the owning group's rights.
  EXPECT_EQ(st.st_mode & 0007, 04u);  // everyone: read only
  // GA becomes 6 and GR becomes 4. The mask is the union of the named entries and the owning
  // group, here 6 | 4 | 0 = 6.
  std::set<AclEntry> want = {
      {0x01, 6, 0},     // owner
      {0x02, 6, 556},   // user 556; 555 was denied first
      {0x04, 0, 0},     // owning group: not in the list
      {0x08, 4, 4321},  // group 4321: read
      {0x10, 6, 0},     // mask
      {0x20, 4, 0},     // other
  };
  if (geteuid() != 0) want.insert({0x02, 6, 0});  // SY is root: a named user unless we are root
  // The size check catches entries nobody asked for, such as one for user 555; the loop then names
  // those that are missing.
  EXPECT_EQ(ReadAcl(path).size(), want.size());
  for (auto& e : want) EXPECT_EQ(ReadAcl(path).count(e), 1u) << e.tag << "/" << e.id;
  CloseHandle(m);
  LocalFree(sd);
}

TEST_F(ObjectSecurityTest, OwnerAndGroupFromDescriptor) {
  if (geteuid() != 0) { GTEST_SKIP() << "giving a file away needs root"; }
  PSECURITY_DESCRIPTOR sd = nullptr;
  // In S-1-22-1-N the last number is a user id and in S-1-22-2-N a group id. Without a DACL the
  // mode is expected to be 0660.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"O:S-1-22-1-1234G:S-1-22-2-2345", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  HANDLE e = CreateEventW(&sa, TRUE, FALSE, u"Global\\GivenAway");
  ASSERT_NE(e, nullptr);
  struct stat st;
  ASSERT_EQ(stat(ObjectFile("GivenAway").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  CloseHandle(e);
  LocalFree(sd);
}

TEST_F(ObjectSecurityTest, UnmappableOwnerIsRefused) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // O:WD parses well; the refusal comes when the object is created, as everyone is not a user that
  // can own a file.
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:WD", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  SetLastError(0);
  EXPECT_EQ(CreateEventW(&sa, TRUE, FALSE, u"Global\\BadOwner"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_OWNER);
  // The failed creation must leave nothing under the name, so opening it reports a missing object,
  // not a denied one.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BadOwner"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  LocalFree(sd);
}

}  // namespace
