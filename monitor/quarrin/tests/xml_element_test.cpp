// The XML element helper and the plain XML exports.
#include "monitor/quarrin/xml_element.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/quarrin/quarrin_exports.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

using quarrin::test::Narrow;

using quarrin::CXmlElement;

TEST(XmlElementTest, ReadsChildrenByNameTextsAndNumbers) {
  struct Case {
    const char16_t* xml;
    const char16_t* child;
    const char* text;
  } cases[] = {
      {u"<R><HOST>pc1</HOST></R>", u"host", "pc1"},  // name in other case
      {u"<R><A>x & y</A></R>", u"A", "x & y"},       // bare ampersand read literally
      {u"<R><A>x &amp; y &lt;</A><B>a & b</B></R>", u"B", "a & b"},  // repaired beside references
      {u"<R><A><B/>text</A></R>", u"A", ""},                         // first child no text
      {u"<R><!--c--><A>1</A></R>", u"A", "1"},                       // comments are no elements
      {u"<R><A>1</A></R>", u"Missing", ""},
      {u"<R>text<A/></R>", u"A", ""},
  };
  for (const Case& c : cases) {
    CXmlElement root;
    ASSERT_TRUE(root.parse(c.xml)) << Narrow(c.xml);
    EXPECT_TRUE(root.ownsDocument());
    EXPECT_EQ(Narrow(root.getSubText(c.child)), c.text) << Narrow(c.xml);
  }
  CXmlElement root;
  ASSERT_TRUE(root.parse(u"<R><N>42</N><M>-7</M><X>abc</X><Big>4294967295</Big></R>"));
  bool ok = false;
  EXPECT_EQ(root.getSubDWORD(u"n", &ok), 42u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(root.getSubInt(u"M", &ok), -7);
  EXPECT_EQ(root.getSubInt(u"X", &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(root.getSubDWORD(u"Big"), 4294967295u);
  // A child shares the tree and lives beyond the element that parsed it.
  CXmlElement child = root.findChild(u"N");
  root.release();
  EXPECT_FALSE(child.ownsDocument());
  EXPECT_EQ(Narrow(child.getText()), "42");
  EXPECT_EQ(Narrow(child.parent().getName()), "R");
}

TEST(XmlElementTest, LongTextsAndNamesStayWithinTheirLimits) {
  const std::u16string long_text(1024, u'a'), shorter(1023, u'a'), long_name(80, u'n');
  CXmlElement root;
  ASSERT_TRUE(root.parse(
      (u"<R><A>" + long_text + u"</A><B>" + shorter + u"</B><" + long_name + u"/></R>").c_str()));
  EXPECT_EQ(root.getSubText(u"A"), u"");
  EXPECT_EQ(root.getSubText(u"B"), shorter);
  EXPECT_EQ(root.child(2).getName().size(), quarrin::kNameChars);
  WCHAR small[8];
  EXPECT_FALSE(root.xml(small, 8));
  EXPECT_EQ(std::u16string(small), u"<R><A>a");
}

TEST(XmlElementTest, NotXmlLeavesTheElementEmpty) {
  for (const char16_t* text : {u"", u"plain", u"<A><B></A>", u"<A>"}) {
    CXmlElement root;
    EXPECT_FALSE(root.parse(text)) << Narrow(text);
    EXPECT_TRUE(root.empty());
    EXPECT_EQ(root.childCount(), -1);
    EXPECT_EQ(root.nodeType(), -1);
  }
  CXmlElement root;
  EXPECT_FALSE(root.parse(nullptr));
}

TEST(XmlElementTest, WritesElementsAttributesAndInnerXml) {
  CXmlElement root;
  ASSERT_TRUE(root.createRoot(u"Order"));
  EXPECT_TRUE(root.addTextChild(u"Path", u"a<b>&c"));
  EXPECT_TRUE(root.addTextChild(u"Count", 12));
  EXPECT_TRUE(root.addTextChild(u"Size", static_cast<DWORD>(4000000000u)));
  EXPECT_TRUE(root.addChild(u"Empty"));
  EXPECT_TRUE(root.addChild(u"<Copy><X>1</X></Copy>"));
  EXPECT_TRUE(root.setAttribute(u"ratio", 2.5));
  EXPECT_TRUE(root.setAttribute(u"on", true));
  EXPECT_TRUE(root.setSubText(u"count", u"13"));
  EXPECT_FALSE(root.setSubText(u"Nothing", u"1"));
  EXPECT_EQ(Narrow(root.xml()),
            "<Order ratio=\" 2.500\" "
            "on=\"true\"><Path>a&lt;b&gt;&amp;c</Path><Size>4000000000</Size><Empty/>"
            "<Copy><X>1</X></Copy><Count>13</Count></Order>");
  EXPECT_EQ(Narrow(root.findChild(u"Copy").innerXml()), "<X>1</X>");
  EXPECT_EQ(Narrow(root.findChild(u"Empty").innerXml()), "");
  EXPECT_EQ(root.attributeCount(), 2);
  EXPECT_EQ(Narrow(root.attributeValue(0)), " 2.500");
  EXPECT_EQ(root.findChild(u"Path").child(0).attributeCount(), -1);
  EXPECT_TRUE(root.removeChild(u"Empty"));
  EXPECT_TRUE(root.findChild(u"Empty").empty());
}

TEST(XmlElementTest, EscapesAndReplaces) {
  EXPECT_EQ(Narrow(quarrin::escapeXmlText(u"a\"b&c'd<e>f")), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
  std::u16string out;
  EXPECT_EQ(quarrin::replaceAll(u"a-b-c", u"-", u"+=", &out), 2);
  EXPECT_EQ(Narrow(out), "a+=b+=c");
  EXPECT_EQ(quarrin::replaceAll(u"abc", u"x", u"y", &out), 0);
  EXPECT_EQ(Narrow(out), "abc");
  EXPECT_EQ(quarrin::replaceAll(u"", u"x", u"y", &out), -1);
  EXPECT_EQ(quarrin::replaceAll(u"abc", u"", u"y", &out), -1);
  EXPECT_TRUE(quarrin::namesEqual(u"Host", u"HOST", true));
  EXPECT_FALSE(quarrin::namesEqual(u"Host", u"HOST", false));
}

TEST(QuarrinExportsTest, GetXmlSubTextTable) {
  const std::u16string long_text(1024, u'x');
  struct Case {
    std::u16string xml;
    const char16_t* name;
    HRESULT result;
    const char* text;
  } cases[] = {
      {u"<R><Host>pc</Host></R>", u"HOST", S_OK, "pc"},
      {u"<R><Host>pc</Host></R>", u"Other", E_FAIL, nullptr},
      {u"<R><Host></Host></R>", u"Host", E_FAIL, nullptr},
      {u"<R><A>" + long_text + u"</A></R>", u"A", E_FAIL, nullptr},
      {u"no xml", u"A", E_FAIL, nullptr},
  };
  for (const Case& c : cases) {
    BSTR text = nullptr;
    EXPECT_EQ(GetXMLSubText(c.xml.c_str(), c.name, &text), c.result) << Narrow(c.xml);
    if (c.text != nullptr) {
      EXPECT_EQ(Narrow(std::u16string(text, SysStringLen(text))), c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    SysFreeString(text);
  }
  EXPECT_EQ(GetXMLSubText(u"<R><A>1</A></R>", u"A", nullptr), E_POINTER);
  EXPECT_EQ(CheckPermission(nullptr, nullptr, nullptr, nullptr), static_cast<HRESULT>(0x80000032));
}

}  // namespace
