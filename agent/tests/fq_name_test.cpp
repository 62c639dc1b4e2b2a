// Fully qualified object names split into their parts.
#include "agent/fq_name.h"

#include <gtest/gtest.h>

#include <string>

namespace zyl::agent {
namespace {

std::u16string Shown(const WCHAR* part) {
  return part ? std::u16string(u"[") + part + u"]" : u"absent";
}

TEST(FQName, SplitsAtTheFirstThreeColons) {
  struct Case {
    const char* what;
    const WCHAR* text;
    const WCHAR* computer;
    const WCHAR* type;
    const WCHAR* name;
  } cases[] = {
      {"all parts and a unicity", u"PC1:TYPE_PROJECT:Plant:7", u"PC1", u"TYPE_PROJECT", u"Plant"},
      {"empty unicity part", u"PC1:TYPE_PROJECT:Plant:", u"PC1", u"TYPE_PROJECT", u"Plant"},
      {"without the last colon no name", u"PC1:TYPE_PROJECT:Plant", u"PC1", u"TYPE_PROJECT",
       nullptr},
      {"one colon: only the computer", u"PC1:TYPE_PROJECT", u"PC1", nullptr, nullptr},
      {"no colon: nothing", u"PC1", nullptr, nullptr, nullptr},
      {"colons in the unicity stay in it", u"PC1:T:N:a:b:c", u"PC1", u"T", u"N"},
      {"empty parts", u":::", u"", u"", u""},
      {"empty text", u"", nullptr, nullptr, nullptr},
      {"null text", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CFQName parsed(c.text);
    EXPECT_EQ(Shown(parsed.computer()), Shown(c.computer));
    EXPECT_EQ(Shown(parsed.type()), Shown(c.type));
    EXPECT_EQ(Shown(parsed.name()), Shown(c.name));
  }
}

TEST(FQName, ParsingAgainForgetsTheOldParts) {
  CFQName parsed(u"PC1:T:N:");
  parsed.parse(u"PC2");
  EXPECT_EQ(parsed.computer(), nullptr);
  EXPECT_EQ(parsed.name(), nullptr);
}

}  // namespace
}  // namespace zyl::agent
