// Strict UTF-8 <-> UTF-16 conversion.
#include "common/utf8_util.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"

namespace {

using zyl::CHResultException;
using zyl::CUTF8Util;

TEST(UTF8UtilTest, ToUTF16) {
  const struct {
    const char* in;
    std::u16string out;
  } cases[] = {
      {nullptr, u""},
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA4", u"\u00E4"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(CUTF8Util::ConvertUTF8ToUTF16(c.in), c.out);
}

TEST(UTF8UtilTest, IllFormedUTF8Raises) {
  for (const char* bad : {"\xC3", "a\xFF", "\xED\xA0\x80"}) {
    try {
      CUTF8Util::ConvertUTF8ToUTF16(bad);
      ADD_FAILURE() << "no exception";
    } catch (const CHResultException& e) {
      EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
}

TEST(UTF8UtilTest, ToUTF8) {
  EXPECT_EQ(CUTF8Util::ConvertUTF16ToUTF8(u"\u00E4x"), "\xC3\xA4x");
  EXPECT_EQ(CUTF8Util::ConvertUTF16ToUTF8(static_cast<const WCHAR*>(nullptr)), "");
  std::string out = "stale";
  EXPECT_EQ(CUTF8Util::ConvertUTF16ToUTF8(u"", out), S_OK);
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_EQ(CUTF8Util::ConvertUTF16ToUTF8(nullptr, out), S_OK);
  EXPECT_EQ(out, "");
  EXPECT_EQ(CUTF8Util::ConvertUTF16ToUTF8(u"\U0001F600", out), S_OK);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(UTF8UtilTest, UnpairedSurrogateBecomesReplacementCharacter) {
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(CUTF8Util::ConvertUTF16ToUTF8(lone), "a\xEF\xBF\xBD" "b");
}

}  // namespace
