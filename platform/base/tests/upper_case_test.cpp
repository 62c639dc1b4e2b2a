// Whole-string upper-casing with the system's rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/upper_case.h"

namespace {

using zyl::platform::UpperCaseString;

// The output has as many units as the input. Sharp s stays because "SS" would need two units, and
// U+10428 stays although it has a capital, because neither of its surrogates maps to anything
// alone. U+00FF maps out of Latin-1, to U+0178.
TEST(UpperCaseTest, MapsEachCodeUnitByItself) {
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"ascii", u"srv1::tag_a", u"SRV1::TAG_A"},
      {"latin-1", u"\u00e9t\u00e9 \u00ff", u"\u00c9T\u00c9 \u0178"},
      {"sharp s keeps its length", u"stra\u00dfe", u"STRA\u00dfE"},
      {"greek and cyrillic", u"\u03b1\u03c9 \u0436", u"\u0391\u03a9 \u0416"},
      {"full-width", u"\uff41\uff5a", u"\uff21\uff3a"},
      {"no case: digits, symbols, cjk", u"12<?xml>\u4e2d", u"12<?XML>\u4e2d"},
      {"surrogate pair untouched", u"a\U00010428b", u"A\U00010428B"},
      {"lone surrogate untouched", std::u16string(1, 0xD800) + u"x", std::u16string(1, 0xD800) + u"X"},
      {"empty", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpperCaseString(c.in), c.out);
  }
}

}  // namespace
