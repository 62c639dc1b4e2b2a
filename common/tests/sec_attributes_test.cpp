// Security attributes of named objects: the LocalACL list, SDDL text and the
// NULL DACL.
#include <grp.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/brevant_sec_attributes.h"
#include "common/null_dacl_sec_attributes.h"
#include "common/registry_util.h"
#include "common/sddl_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::CBrevantSecAttributes;
using zyl::CRegistryUtil;

const WCHAR* const kKey = CBrevantSecAttributes::kLocalAclKey;

// The group id is formatted in decimal and each digit widened to UTF-16, which works because
// digits are ASCII. Group id 1, for example, gives S-1-22-2-1.
std::u16string ProductGroupSid() {
  return u"S-1-22-2-" + [] {
    std::string digits = std::to_string(zyl::platform::ProductGroupId());
    return std::u16string(digits.begin(), digits.end());
  }();
}

std::u16string ReadData(const WCHAR* name) {
  BSTR data = nullptr;
  // An empty string is a legal stored value, so a failed read returns a distinct marker that shows
  // up plainly in a mismatch.
  if (FAILED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kKey, name, &data))) return u"<missing>";
  std::u16string text(data);
  // getStr hands out a BSTR that the caller must free, which is possible here because the text has
  // already been copied.
  SysFreeString(data);
  return text;
}

// One value to write below the key before the attributes are built. For a type other than REG_SZ
// the test writes the number 5 and does not look at data, which may then be null.
struct AclValue {
  const WCHAR* name;
  DWORD type;
  const WCHAR* data;
};

struct AclCase {
  const char* label;
  std::vector<AclValue> values;
  bool succeeds;
  std::u16string sddl;  // "<group>" stands for the product group's entry
  std::vector<std::pair<const WCHAR*, std::u16string>> written_back;
  friend void PrintTo(const AclCase& c, std::ostream* os) { *os << c.label; }
};

class BrevantSecAttributesTest : public zyl::test::InstanceTest,
                                 public ::testing::WithParamInterface<AclCase> {};

TEST_P(BrevantSecAttributesTest, BuildsTheAccessListFromTheRegistry) {
  const AclCase& c = GetParam();
  for (const AclValue& v : c.values) {
    if (v.type == REG_SZ) {
      ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kKey, v.name, v.data), S_OK);
    } else {
      ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kKey, v.name, 5), S_OK);
    }
  }
  // The constructor reads the key and builds the list, so all values must be in the registry
  // before this point.
  CBrevantSecAttributes attributes;
  SECURITY_ATTRIBUTES* sa = attributes;
  // The structure itself is filled in even when no descriptor could be built; callers tell the two
  // apart by GetHResult and the null descriptor pointer.
  EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(sa->bInheritHandle, TRUE);
  if (!c.succeeds) {
    EXPECT_TRUE(FAILED(attributes.GetHResult()));
    EXPECT_EQ(sa->lpSecurityDescriptor, nullptr);
    return;
  }
  EXPECT_EQ(attributes.GetHResult(), S_OK);
  ASSERT_NE(sa->lpSecurityDescriptor, nullptr);
  std::u16string expected = c.sddl;
  const std::u16string marker = u"<group>";
  // The product group's id depends on the machine, so its entry can only be put into the expected
  // text at run time.
  if (auto at = expected.find(marker); at != std::u16string::npos) {
    expected.replace(at, marker.size(), u"(A;OICI;GA;;;" + ProductGroupSid() + u")");
  }
  EXPECT_EQ(attributes.GetSDDL(), expected);
  for (const auto& [name, data] : c.written_back)
    EXPECT_EQ(ReadData(name), data) << "value of the account";
}

// Accepted accounts come first, followed by SY and BA. The product group's entry appears only when
// the key names no account of type REG_SZ, so a DWORD value counts as none. A key whose only
// account is refused gives a failure, not that default. Names resolving to one SID share one
// entry. Stored data is used only if it is a SID: the text "S-1-1-0)(A;OICI;GA;;;WD" would
// otherwise add a second entry to the SDDL, so the name daemon is resolved instead and S-1-22-2-1
// is written back.
INSTANTIATE_TEST_SUITE_P(
    LocalAcl, BrevantSecAttributesTest,
    ::testing::Values(
        AclCase{"NoKeyGrantsSystemAdministratorsAndProductGroup",
                {},
                true,
                u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)<group>",
                {}},
        AclCase{"LocalGroupResolvedAndWrittenBack",
                {{u"daemon", REG_SZ, u""}},
                true,
                u"D:(A;OICI;GA;;;S-1-22-2-1)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                {{u"daemon", u"S-1-22-2-1"}}},
        AclCase{"StoredSidUsedAsItStands",
                {{u"daemon", REG_SZ, u"S-1-22-2-4"}},
                true,
                u"D:(A;OICI;GA;;;S-1-22-2-4)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                {{u"daemon", u"S-1-22-2-4"}}},
        AclCase{"TwoNamesOfOneSidGiveOneEntry",
                {{u"daemon", REG_SZ, u""}, {u"S-1-22-2-1", REG_SZ, u""}},
                true,
                u"D:(A;OICI;GA;;;S-1-22-2-1)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                {}},
        AclCase{"AliasResolvesToCanonicalSid",
                {{u"BA", REG_SZ, u""}},
                true,
                u"D:(A;OICI;GA;;;S-1-5-32-544)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                {{u"BA", u"S-1-5-32-544"}}},
        AclCase{"UserAccountIsRefused", {{u"nobody", REG_SZ, u""}}, false, u"", {{u"nobody", u""}}},
        AclCase{"UserRefusedGroupKept",
                {{u"nobody", REG_SZ, u""}, {u"daemon", REG_SZ, u""}},
                true,
                u"D:(A;OICI;GA;;;S-1-22-2-1)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                {}},
        AclCase{"ValueOfOtherTypeIgnored",
                {{u"daemon", REG_DWORD, nullptr}},
                true,
                u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)<group>",
                {}},
        AclCase{"DataThatIsNoSidIsResolvedAgain",
                {{u"daemon", REG_SZ, u"S-1-1-0)(A;OICI;GA;;;WD"}},
                true,
                u"D:(A;OICI;GA;;;S-1-22-2-1)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)",
                {{u"daemon", u"S-1-22-2-1"}}}),
    [](const ::testing::TestParamInfo<AclCase>& info) { return std::string(info.param.label); });

TEST(SDDLSecAttributesTest, EntriesAreAddedBehindDacl) {
  // Null text is no error: the result is S_OK, but there is no descriptor and handles are not
  // inheritable until a first entry is added.
  zyl::CSDDLSecAttributes attributes(nullptr);
  SECURITY_ATTRIBUTES* sa = attributes;
  EXPECT_EQ(attributes.GetHResult(), S_OK);
  EXPECT_EQ(sa->lpSecurityDescriptor, nullptr);
  EXPECT_EQ(sa->bInheritHandle, FALSE);
  EXPECT_EQ(attributes.AddSDDL(u"(A;OICI;KA;;;SY)"), S_OK);
  EXPECT_EQ(std::u16string(attributes.GetSDDL()), u"D:(A;OICI;KA;;;SY)");
  EXPECT_NE(sa->lpSecurityDescriptor, nullptr);
  EXPECT_EQ(sa->bInheritHandle, TRUE);
  // Each successful AddSDDL appends to the text so far, so the prefix "D:" stays single and the
  // entries keep their order.
  EXPECT_EQ(attributes.AddSDDL(u"(A;OICI;KA;;;LS)"), S_OK);
  EXPECT_EQ(std::u16string(attributes.GetSDDL()), u"D:(A;OICI;KA;;;SY)(A;OICI;KA;;;LS)");
}

TEST(SDDLSecAttributesTest, TextMustFitTheBuffer) {
  // 1021 characters of valid entries fill "D:" + text + terminator exactly.
  std::u16string fits;
  // 63 entries of 16 characters make 1008, and the last entry adds 13, giving 1021. With the two
  // characters of "D:" and the terminator that is 1024.
  for (int i = 0; i < 63; ++i) fits += u"(A;OICI;GA;;;SY)";
  fits += u"(A;;0x1;;;SY)";
  ASSERT_EQ(fits.size(), 1021u);
  // This is one character more than fits. It need not be valid SDDL, because the expected error is
  // about the length and not about the syntax.
  const std::u16string too_long(1022, u'x');

  zyl::CSDDLSecAttributes refused(nullptr);
  EXPECT_EQ(refused.AddSDDL(too_long.c_str()), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // The refused text leaves nothing behind, not even a truncated part, so the object still holds
  // just the prefix.
  EXPECT_EQ(std::u16string(refused.GetSDDL()), u"D:");

  zyl::CSDDLSecAttributes accepted(nullptr);
  EXPECT_EQ(accepted.AddSDDL(fits.c_str()), S_OK);
  EXPECT_EQ(std::u16string(accepted.GetSDDL()).size(), 1023u);
}

TEST(SDDLSecAttributesTest, RejectedTextGivesNoDescriptor) {
  // Z is no entry type of SDDL, so the conversion fails. The constructor cannot return that
  // result; it is kept for GetHResult.
  zyl::CSDDLSecAttributes attributes(u"(Z;;;;;)");
  SECURITY_ATTRIBUTES* sa = attributes;
  EXPECT_TRUE(FAILED(attributes.GetHResult()));
  EXPECT_EQ(sa->lpSecurityDescriptor, nullptr);
}

TEST(SecAttributesBaseTest, DetachHandsTheDescriptorOverOnce) {
  zyl::CSDDLSecAttributes attributes(u"(A;OICI;GA;;;SY)");
  // Detaching passes ownership to the caller, who frees the memory with LocalFree. The second call
  // must return null, or two owners would free the same block.
  void* descriptor = attributes.DetachSecurityDescriptor();
  ASSERT_NE(descriptor, nullptr);
  EXPECT_TRUE(IsValidSecurityDescriptor(descriptor));
  EXPECT_EQ(attributes.DetachSecurityDescriptor(), nullptr);
  // LocalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(LocalFree(descriptor), nullptr);
}

TEST(SecAttributesBaseTest, IsLocalGroup) {
  // An empty name is rejected as an argument. The name nobody belongs to a user, so it fails as a
  // group although the account exists.
  EXPECT_EQ(zyl::CSecAttributesBase::IsLocalGroup(u""), E_INVALIDARG);
  EXPECT_EQ(zyl::CSecAttributesBase::IsLocalGroup(u"daemon"), S_OK);
  EXPECT_TRUE(FAILED(zyl::CSecAttributesBase::IsLocalGroup(u"nobody")));
}

TEST(NullDACLSecAttributesTest, DescriptorHasANullDacl) {
  zyl::CNullDACLSecAttributes attributes;
  SECURITY_ATTRIBUTES* sa = attributes;
  EXPECT_EQ(attributes.GetHResult(), S_OK);
  ASSERT_NE(sa->lpSecurityDescriptor, nullptr);
  EXPECT_EQ(sa->bInheritHandle, TRUE);
  // The start values are the opposite of what is expected, so the checks on present and dacl only
  // pass if the call really wrote both.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted));
  // Present together with a null pointer is what makes a NULL DACL, which grants everyone access.
  // An empty list would grant access to nobody.
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
}

}  // namespace
