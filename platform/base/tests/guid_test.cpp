#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/memory.h"
#include "platform/base/unknown.h"

using zyl::platform::FormatGuid;
using zyl::platform::FormatGuidA;
using zyl::platform::GuidForm;
using zyl::platform::ParseGuid;

namespace {
constexpr GUID kSample{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
}

TEST(GuidTest, ParseTable) {
  struct Case {
    const char* name;
    std::u16string text;
    bool ok;
  } cases[] = {
      {"braced upper", u"{01234567-89AB-CDEF-0123-456789ABCDEF}", true},
      {"braced lower", u"{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"plain mixed case", u"01234567-89aB-CdEf-0123-456789AbCdEf", true},
      {"missing closing brace", u"{01234567-89AB-CDEF-0123-456789ABCDEF", false},
      {"only closing brace", u"01234567-89AB-CDEF-0123-456789ABCDEF}", false},
      {"wrong dash position", u"0123456-789AB-CDEF-0123-456789ABCDEF", false},
      {"non-hex digit", u"01234567-89AB-CDEF-0123-456789ABCDEG", false},
      {"too short", u"01234567-89AB-CDEF-0123-456789ABCDE", false},
      {"too long", u"01234567-89AB-CDEF-0123-456789ABCDEF0", false},
      {"blank around", u" 01234567-89AB-CDEF-0123-456789ABCDEF", false},
      {"no dashes", u"0123456789ABCDEF0123456789ABCDEF", false},
      {"empty", u"", false},
      {"ProgID", u"Elsmere.Diagnosis.1", false},
  };
  for (const auto& c : cases) {
    GUID g{};
    EXPECT_EQ(ParseGuid(c.text, &g), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(g, kSample) << c.name;
    }
  }
  GUID g{};
  EXPECT_TRUE(ParseGuid(std::string_view("{00000000-0000-0000-C000-000000000046}"), &g));
  EXPECT_EQ(g, IID_IUnknown);
}

TEST(GuidTest, FormatForms) {
  EXPECT_EQ(FormatGuid(kSample), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(FormatGuid(kSample, GuidForm::kPlainLower), u"01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(FormatGuidA(kSample, GuidForm::kPlainUpper), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(FormatGuidA(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
}

TEST(GuidTest, ComFunctions) {
  WCHAR buffer[39];
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(std::u16string(buffer), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);

  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  CoTaskMemFree(text);
  ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
  CoTaskMemFree(text);

  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(u"{01234567-89ab-CDEF-0123-456789ABCDEF}", &clsid), S_OK);
  EXPECT_EQ(clsid, kSample);
  EXPECT_EQ(CLSIDFromString(u"01234567-89AB-CDEF-0123-456789ABCDEF", &clsid), CO_E_CLASSSTRING)
      << "braces required";
  EXPECT_EQ(CLSIDFromString(u"Some.ProgID", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_NULL);
  IID iid;
  EXPECT_EQ(IIDFromString(u"{00000000-0000-0000-C000-000000000046}", &iid), S_OK);
  EXPECT_EQ(iid, IID_IUnknown);
  EXPECT_EQ(IIDFromString(u"{bad}", &iid), E_INVALIDARG);
}

TEST(GuidTest, RpcFunctions) {
  UUID u;
  EXPECT_EQ(UuidFromStringW(const_cast<RPC_WSTR>(u"01234567-89AB-cdef-0123-456789ABCDEF"), &u), RPC_S_OK);
  EXPECT_EQ(u, kSample);
  EXPECT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>("{01234567-89AB-CDEF-0123-456789ABCDEF}")), &u),
            static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_UUID))
      << "no braces in the RPC form";
  EXPECT_EQ(UuidFromStringW(nullptr, &u), RPC_S_OK);
  EXPECT_EQ(u, GUID_NULL);

  RPC_WSTR wide = nullptr;
  ASSERT_EQ(UuidToStringW(&kSample, &wide), RPC_S_OK);
  EXPECT_EQ(std::u16string(wide), u"01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(RpcStringFreeW(&wide), RPC_S_OK);
  EXPECT_EQ(wide, nullptr);
  RPC_CSTR narrow = nullptr;
  ASSERT_EQ(UuidToStringA(&kSample, &narrow), RPC_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(narrow), "01234567-89ab-cdef-0123-456789abcdef");
  RpcStringFreeA(&narrow);
}

TEST(GuidTest, CreatedGuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    GUID g;
    ASSERT_EQ(i % 2 ? CoCreateGuid(&g) : static_cast<HRESULT>(UuidCreate(&g)), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4) << "version";
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80) << "variant";
    seen.insert(FormatGuidA(g));
  }
  EXPECT_EQ(seen.size(), 1000u);
}
