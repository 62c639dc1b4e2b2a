// The value syntax of ".dcf" lines and the normal form of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distribution/service/ini_helper.h"

namespace {

using Tokens = std::vector<std::u16string>;

// Every row runs with a fresh key and token list. The first "=" ends the key, so "k=a=b" gives the
// key "k" and the single token "a=b". A line with no "=", or with nothing before it, is not split.
TEST(IniHelperTest, SplitsLinesIntoKeyAndTokens) {
  struct Case {
    const char* name;
    std::u16string line;
    bool splits;
    std::u16string key;
    Tokens tokens;
  };
  const Case cases[] = {
      {"plain", u"Server1=WS1 PCA", true, u"Server1", {u"WS1", u"PCA"}},
      {"blanks and tabs", u"  Key \t=\t a \t b  ", true, u"Key", {u"a", u"b"}},
      {"bracketed blank", u"Prefix1=<SRV 1> X", true, u"Prefix1", {u"SRV 1", u"X"}},
      {"tab inside brackets", u"k=<a\tb>", true, u"k", {u"a b"}},
      {"xml token keeps case and brackets", u"k=<?xml>Cfg<x/> SRV", true, u"k", {u"<?xml>Cfg<x/>", u"SRV"}},
      {"xml token to the next blank", u"k=<?XML><a b=1/>", true, u"k", {u"<?XML><a", u"b=1/>"}},
      {"xml token to the end", u"k=x <?Xml><a/>", true, u"k", {u"x", u"<?Xml><a/>"}},
      {"open bracket runs to the end", u"k=<SRV 1 PCA", true, u"k", {u"SRV 1 PCA"}},
      {"text after a bracket", u"k=<a>b c", true, u"k", {u"a", u"b", u"c"}},
      {"empty brackets", u"k=<> x", true, u"k", {u"", u"x"}},
      {"second = belongs to the value", u"k=a=b", true, u"k", {u"a=b"}},
      {"no value", u"k=", true, u"k", {}},
      {"no =", u"pcc", false, u"", {}},
      {"= first", u"=x y", false, u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string key;
    Tokens tokens;
    EXPECT_EQ(CIniHelper::SplitLine(c.line, &key, &tokens), c.splits);
    // For a line that is not split, the contents of the two outputs are left open, so only the
    // result is checked.
    if (c.splits) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(tokens, c.tokens);
    }
  }
}

TEST(IniHelperTest, BracketsValuesForWritingAndReadsThemBack) {
  struct Case {
    std::u16string value;
    std::u16string written;
  };
  // A value with a blank gets brackets, unless it already begins with "<" or ends with ">".
  const Case cases[] = {
      {u"SRV 1", u"<SRV 1>"},       {u"SRV1", u"SRV1"},         {u"<?XML>a b", u"<?XML>a b"},
      {u"<a b", u"<a b"},           {u"a b>", u"a b>"},         {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CIniHelper::BracketForWrite(c.value), c.written);
  }
  // A bracketed value reads back as one token.
  Tokens tokens;
  // The text split here is "<SRV 3> PCA". Without the brackets the blank inside the name would end
  // the token and give "SRV", "3" and "PCA".
  CIniHelper::SplitTokens(CIniHelper::BracketForWrite(u"SRV 3") + u" PCA", &tokens);
  EXPECT_EQ(tokens, (Tokens{u"SRV 3", u"PCA"}));
  EXPECT_EQ(CIniHelper::Unbracket(u"<SRV 3>"), u"SRV 3");
  EXPECT_EQ(CIniHelper::Unbracket(u"SRV"), u"SRV");
}

TEST(IniHelperTest, NormalFormUpperCasesAndTrimsExceptXml) {
  EXPECT_EQ(CIniHelper::NormalForm(u"  srv1::tag \t"), u"SRV1::TAG");
  // Upper-casing covers letters outside ASCII too.
  EXPECT_EQ(CIniHelper::NormalForm(u"\u00e9t\u00e9"), u"\u00c9T\u00c9");
  // Text that starts with the upper-case marker loses its outer blanks but keeps its case.
  EXPECT_EQ(CIniHelper::NormalForm(u" <?XML><cfg a='x'/> "), u"<?XML><cfg a='x'/>");
  // The marker is compared with its case.
  EXPECT_EQ(CIniHelper::NormalForm(u"<?xml>a"), u"<?XML>A");
  EXPECT_TRUE(CIniHelper::EqualNoCase(u"Pca", u"pCA"));
  // Names of different length are unequal even when one begins with the other.
  EXPECT_FALSE(CIniHelper::EqualNoCase(u"pca", u"pcab"));
}

}  // namespace
