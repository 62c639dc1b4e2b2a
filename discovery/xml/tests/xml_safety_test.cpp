// Texts from other processes and computers: declarations of entities,
// outside resources, deep nesting and sheer size are refused, quickly and
// without touching anything outside the process.
#include <gtest/gtest.h>

#include <string>

#include "discovery/xml/tests/xml_test_util.h"

namespace zyl::xml::test {
namespace {

std::string Nested(int depth) {
  std::string text;
  for (int k = 0; k < depth; ++k) text += "<e>";
  text += "x";
  for (int k = 0; k < depth; ++k) text += "</e>";
  return text;
}

TEST(XmlSafety, DocumentTypeDeclarationsAreRefused) {
  const char* texts[] = {
      // Nested entities that would expand to a billion characters.
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
      "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]><r>&i;</r>",
      // An outside file and an outside address as entities.
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
      "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r/>",
      "<!DOCTYPE r><r/>",
  };
  for (const char* text : texts) {
    xmlNode root;
    EXPECT_EQ(xmlLoad(W(text).c_str(), &root), E_FAIL) << text;
    EXPECT_TRUE(root.empty());
  }
}

TEST(XmlSafety, NestingIsBounded) {
  xmlNode shallow, deep;
  EXPECT_EQ(xmlLoad(W(Nested(200)).c_str(), &shallow), S_OK);
  EXPECT_EQ(xmlLoad(W(Nested(1000)).c_str(), &deep), E_FAIL);
  EXPECT_TRUE(deep.empty());
}

TEST(XmlSafety, OverlongTextsAreRefusedBeforeParsing) {
  std::u16string text = u"<a>";
  text.append(kMaxLoadChars, u'x');
  text += u"</a>";
  xmlNode root;
  EXPECT_EQ(xmlLoad(text.c_str(), &root), E_FAIL);
}

TEST(XmlSafety, UnpairedSurrogatesBecomeReplacementCharacters) {
  const char16_t text[] = {u'<', u'a', u'>', 0xD800, u'x', u'<', u'/', u'a', u'>', 0};
  xmlNode root;
  ASSERT_EQ(xmlLoad(text, &root), S_OK);
  BSTR value = nullptr;
  ASSERT_EQ(xmlGetText(root, &value), S_OK);
  EXPECT_EQ(Take(value), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace zyl::xml::test
