// Changing trees, text forms, attributes, registry export and the string
// utilities.
#include <gtest/gtest.h>

#include <string>

#include "discovery/xml/tests/xml_test_util.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace zyl::xml::test {
namespace {

// Changes small trees loaded from literals and compares the whole serialised root afterwards, so
// an extra sibling, a lost attribute or a wrong escape shows as a text difference. The steps of a
// test build on each other: ASSERT guards calls whose result later lines rely on, EXPECT checks
// refusals and final states. Take frees the BSTR it is given, so a result can be read through it
// just once. The registry test has a fixture of its own because it writes keys and reads them
// back.
TEST(XmlChange, AppendingTheSamePathTwiceGivesTwoSiblingsInCallOrder) {
  xmlNode root = Load("<r><Data/></r>");
  ASSERT_EQ(xmlAppendChildText(root, u"Data/Item", u"one"), S_OK);
  ASSERT_EQ(xmlAppendChildText(root, u"Data/Item", u"two & <three>"), S_OK);
  // The hex form is padded to eight lowercase digits, so 31 becomes 0x0000001f, while the long
  // form keeps its sign.
  ASSERT_EQ(xmlAppendChildHex(root, u"Data/Hex", 31), S_OK);
  ASSERT_EQ(xmlAppendChildLong(root, u"Data/Long", -5), S_OK);
  EXPECT_EQ(XmlOf(root), "<r><Data><Item>one</Item><Item>two &amp; &lt;three&gt;</Item>"
                         "<Hex>0x0000001f</Hex><Long>-5</Long></Data></r>");
  // Appending creates the last step only; a missing parent is reported and not built on the way.
  EXPECT_EQ(xmlAppendChildText(root, u"Missing/Item", u"x"), kNotFound);
  EXPECT_EQ(xmlAppendChildText(root, u"Data/bad name", u"x"), E_INVALIDARG);
  EXPECT_EQ(xmlAppendChildText(root, u"Data/Item", nullptr), E_POINTER);
}

// The old element is swapped for a new one named as the path spells it: State is found through
// "state" and comes back as <state>, without kind and without the <i/> child. The second <state>
// shows that only the first match is touched.
TEST(XmlChange, ReplacingTextLeavesAnElementNamedAsTheStepWithoutAttributes) {
  xmlNode root = Load("<r><State kind=\"x\">old<i/></State><state>second</state></r>");
  ASSERT_EQ(xmlReplaceChildText(root, u"state", u"new"), S_OK);
  EXPECT_EQ(XmlOf(root), "<r><state>new</state><state>second</state></r>");
  EXPECT_EQ(xmlReplaceChildText(root, u"Missing", u"x"), kNotFound);
}

// The replacement value is text: markup in it stays text, and a lone "<"
// is replaced like any other value.
TEST(XmlChange, ReplacementValuesAreEscaped) {
  // Each case is checked twice: the serialised form proves the escaping, and reading the text back
  // proves that the value survives unchanged. "&#65;" must come back as those five characters and
  // not as "A", so its ampersand is escaped too. Quotes stay as they are in element text, unlike
  // in attribute values.
  struct Case {
    const char* value;
    const char* xml;
  } cases[] = {
      {"<b>1</b>", "<r><v>&lt;b&gt;1&lt;/b&gt;</v></r>"},
      {"<", "<r><v>&lt;</v></r>"},
      {"a & b \"q\" 'p'", "<r><v>a &amp; b \"q\" 'p'</v></r>"},
      {"&#65;", "<r><v>&amp;#65;</v></r>"},
  };
  for (const Case& c : cases) {
    xmlNode root = Load("<r><v>old</v></r>");
    ASSERT_EQ(xmlSetChildText(root, u"v", W(c.value).c_str()), S_OK) << c.value;
    EXPECT_EQ(XmlOf(root), c.xml);
    EXPECT_EQ(TextAt(root, u"v"), c.value);
  }
}

TEST(XmlChange, SetChildTextAppendsAMissingLastStepOnly) {
  xmlNode root = Load("<r><a/></r>");
  ASSERT_EQ(xmlSetChildText(root, u"a/b", u"1"), S_OK);
  // The second call finds the b made by the first and overwrites it, so one <b>2</b> remains and
  // not two siblings.
  ASSERT_EQ(xmlSetChildText(root, u"a/b", u"2"), S_OK);
  EXPECT_EQ(xmlSetChildText(root, u"x/b", u"3"), kNotFound);
  // The largest 32-bit value has to be written unsigned; a signed conversion would give -1.
  ASSERT_EQ(xmlSetChildNumber(root, u"a/n", 4294967295u), S_OK);
  EXPECT_EQ(XmlOf(root), "<r><a><b>2</b><n>4294967295</n></a></r>");
}

TEST(XmlChange, ReplaceChildXmlTakesTheGivenRoot) {
  xmlNode root = Load("<r><a>1</a><b/></r>");
  // The new element brings its own name and attributes; the path only selects what is replaced, so
  // <a> becomes <z>.
  ASSERT_EQ(xmlReplaceChildXml(root, u"a", u"<z q=\"1\"><y/></z>"), S_OK);
  EXPECT_EQ(XmlOf(root), "<r><z q=\"1\"><y/></z><b/></r>");
  // A fragment that does not parse must leave the target as it was, hence the second comparison
  // with the same text.
  EXPECT_EQ(xmlReplaceChildXml(root, u"b", u"<broken>"), E_FAIL);
  EXPECT_EQ(XmlOf(root), "<r><z q=\"1\"><y/></z><b/></r>");
}

TEST(XmlChange, CopiesAndAppendedXml) {
  xmlNode target = Load("<t/>");
  xmlNode source = Load("<s><item n=\"1\">x</item></s>");
  xmlNode item, copy;
  ASSERT_EQ(xmlGetNode(source, u"item", &item), S_OK);
  ASSERT_EQ(xmlAppendNodeCopy(target, item, &copy), S_OK);
  ASSERT_EQ(xmlAppendXml(target, u"<more>y</more>"), S_OK);
  ASSERT_EQ(xmlAppendXmlF(target, u"<num v=\"%d\">%ls</num>", 12, u"z"), S_OK);
  EXPECT_EQ(xmlAppendXml(target, u"not xml"), E_INVALIDARG);
  EXPECT_EQ(XmlOf(target), "<t><item n=\"1\">x</item><more>y</more><num v=\"12\">z</num></t>");
  // The copy is changed after it was appended; the source still showing n="1" proves that the two
  // trees share no node.
  ASSERT_EQ(xmlSetAttribute(copy, u"n", u"2"), S_OK);
  EXPECT_EQ(XmlOf(source), "<s><item n=\"1\">x</item></s>");
}

TEST(XmlChange, RemovingChildren) {
  xmlNode root = Load("<r><a>1</a><b>2</b><c>3</c></r>");
  xmlNode b;
  ASSERT_EQ(xmlGetNode(root, u"b", &b), S_OK);
  // xmlRemoveChild empties the handle it is given, so a second handle is needed to look at the
  // node afterwards.
  xmlNode held = b;
  ASSERT_EQ(xmlRemoveChild(root, &b), S_OK);
  EXPECT_TRUE(b.empty());
  // A removed node lives on while a handle holds it.
  EXPECT_EQ(XmlOf(held), "<b>2</b>");
  EXPECT_EQ(XmlOf(root), "<r><a>1</a><c>3</c></r>");
  // Two children are left, at indexes 0 and 1. An index past the end gives S_FALSE, which a
  // SUCCEEDED check would take for a removal.
  EXPECT_EQ(xmlRemoveChildAt(root, 2), S_FALSE);
  ASSERT_EQ(xmlRemoveChildAt(root, 1), S_OK);
  EXPECT_EQ(xmlRemoveChildByPath(root, u"nothing"), kNotFound);
  ASSERT_EQ(xmlRemoveChildByPath(root, u"A"), S_OK);
  EXPECT_EQ(XmlOf(root), "<r/>");
  // A handle on a node below a removed subtree keeps the subtree.
  xmlNode tree = Load("<r><x><y><z>deep</z></y></x></r>");
  xmlNode z;
  ASSERT_EQ(xmlGetNode(tree, u"x/y/z", &z), S_OK);
  ASSERT_EQ(xmlRemoveChildByPath(tree, u"x"), S_OK);
  // With the root handle released and x cut off, z is the only handle left in this test that
  // refers to the subtree.
  xmlNodeRelease(&tree);
  EXPECT_EQ(XmlOf(z), "<z>deep</z>");
}

TEST(XmlChange, Attributes) {
  xmlNode root = Load("<r a=\"1\"/>");
  // Add refuses a name that is already present, whereas Set overwrites it or adds it when missing.
  EXPECT_EQ(xmlAddAttribute(root, u"a", u"2"), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(xmlSetAttribute(root, u"b", u"x<&\"y"), S_OK);
  EXPECT_EQ(XmlOf(root), "<r a=\"1\" b=\"x&lt;&amp;&quot;y\"/>");
  // Overwriting keeps the attribute's place: a stays in front of b.
  ASSERT_EQ(xmlSetAttribute(root, u"a", u"3"), S_OK);
  ASSERT_EQ(xmlAddAttribute(root, u"c", u"4"), S_OK);
  EXPECT_EQ(XmlOf(root), "<r a=\"3\" b=\"x&lt;&amp;&quot;y\" c=\"4\"/>");
  EXPECT_EQ(xmlRemoveAttributeAt(root, 3), TYPE_E_OUTOFBOUNDS);
  // Index 1 is b at this point, so the removal by name that follows finds nothing and reports
  // S_FALSE.
  ASSERT_EQ(xmlRemoveAttributeAt(root, 1), S_OK);
  EXPECT_EQ(xmlRemoveAttribute(root, u"b"), S_FALSE);
  ASSERT_EQ(xmlRemoveAttribute(root, u"a"), S_OK);
  EXPECT_EQ(XmlOf(root), "<r c=\"4\"/>");
  EXPECT_EQ(xmlAddAttribute(root, u"bad name", u"1"), E_INVALIDARG);
}

TEST(XmlChange, TextFormsCarryOnlyTheRootElement) {
  BSTR xml = SysAllocString(u"<?xml version=\"1.0\"?><!--c--><r><v>1</v></r>");
  // The in-place form puts a new text into the caller's variable; the declaration and the comment
  // before the root are gone from it.
  ASSERT_EQ(xmlSetChildTextInString(&xml, u"v", u"2"), S_OK);
  EXPECT_EQ(Take(xml), "<r><v>2</v></r>");
  BSTR out = nullptr;
  ASSERT_EQ(xmlSetChildTextToString(u"<r/>", u"n", u"x", &out), S_OK);
  EXPECT_EQ(Take(out), "<r><n>x</n></r>");
  EXPECT_EQ(xmlReplaceChildTextToString(u"<r/>", u"n", u"x", &out), kNotFound);
  BSTR unchanged = SysAllocString(u"<r>");
  // The pointer itself is compared: on failure the caller's string is neither freed nor exchanged,
  // so the caller still has to free it.
  BSTR before = unchanged;
  EXPECT_EQ(xmlSetChildTextInString(&unchanged, u"v", u"1"), E_FAIL);
  EXPECT_EQ(unchanged, before);
  SysFreeString(unchanged);
}

class XmlRegistryTest : public zyl::test::InstanceTest {
 protected:
  static std::string Value(const WCHAR* path, const WCHAR* name) {
    WCHAR data[256] = {};
    // The size goes in as bytes, not characters. A value that is absent, not REG_SZ or too long
    // for the buffer reads as "(missing)".
    DWORD bytes = sizeof(data);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path, name, RRF_RT_REG_SZ, nullptr, data, &bytes) != ERROR_SUCCESS)
      return "(missing)";
    return platform::Utf16ToUtf8Lossy(data);
  }
};

// An element with element children becomes a key, and a child holding just text becomes a string
// value of that key: Name lands in K\Type, Deep in K\Type\Sub.
TEST_F(XmlRegistryTest, AnElementTreeBecomesKeysAndStringValues) {
  xmlNode type = Load("<Type><Name>Project</Name><DLL>Quarrin.dll</DLL><Sub><Deep>1</Deep></Sub><Empty/></Type>");
  ASSERT_EQ(xmlToRegistry(type, HKEY_LOCAL_MACHINE, u"Software\\XmlTest\\K"), S_OK);
  EXPECT_EQ(Value(u"Software\\XmlTest\\K\\Type", u"Name"), "Project");
  EXPECT_EQ(Value(u"Software\\XmlTest\\K\\Type", u"DLL"), "Quarrin.dll");
  EXPECT_EQ(Value(u"Software\\XmlTest\\K\\Type\\Sub", u"Deep"), "1");

  // A root holding only text makes no key of its own; it becomes a value directly under the given
  // path.
  xmlNode simple = Load("<Revision>5</Revision>");
  ASSERT_EQ(xmlToRegistry(simple, HKEY_LOCAL_MACHINE, u"Software\\XmlTest\\S"), S_OK);
  EXPECT_EQ(Value(u"Software\\XmlTest\\S", u"Revision"), "5");
}

TEST(XmlStrings, AmpersandRepair) {
  // An ampersand is escaped unless it starts a complete, valid reference. Numbers that name no
  // permitted character, such as 0, xFFFE or 99999999, count as invalid, and "&am" ends before any
  // semicolon.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"&&&", u"&amp;&amp;&amp;"},
      {u"&amp;&lt;&gt;&quot;&apos;", u"&amp;&lt;&gt;&quot;&apos;"},
      {u"&#65;&#x41;", u"&#65;&#x41;"},
      {u"&#0;&#xFFFE;&#99999999;", u"&amp;#0;&amp;#xFFFE;&amp;#99999999;"},
      {u"a&b", u"a&amp;b"},
      {u"&am", u"&amp;am"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    BSTR out = nullptr;
    ASSERT_EQ(xmlEscapeAmpersands(c.in, &out), S_OK);
    EXPECT_EQ(std::u16string(out, SysStringLen(out)), c.out);
    SysFreeString(out);
  }
  EXPECT_FALSE(xmlIsStrayAmpersand(u"a"));
  EXPECT_FALSE(xmlIsStrayAmpersand(nullptr));
}

TEST(XmlStrings, ReplaceAll) {
  BSTR out = nullptr;
  // An empty search text, an empty source and a null replacement all give -1 and leave the output
  // untouched.
  EXPECT_EQ(xmlReplaceAll(u"abc", u"", u"x", &out), -1);
  EXPECT_EQ(xmlReplaceAll(u"", u"a", u"x", &out), -1);
  EXPECT_EQ(xmlReplaceAll(u"abc", u"a", nullptr, &out), -1);
  EXPECT_EQ(out, nullptr);
  // No match is still a success: the count is 0 and the caller receives a copy to free.
  ASSERT_EQ(xmlReplaceAll(u"abc", u"z", u"x", &out), 0);
  EXPECT_EQ(Take(out), "abc");
  // Matches do not overlap: "aaaa" holds "aa" twice, not three times.
  ASSERT_EQ(xmlReplaceAll(u"aaaa", u"aa", u"b", &out), 2);
  EXPECT_EQ(Take(out), "bb");
  // The search goes on behind the inserted text; otherwise the "-" inside "--" would match again
  // and again.
  ASSERT_EQ(xmlReplaceAll(u"a-b-c", u"-", u"--", &out), 2);
  EXPECT_EQ(Take(out), "a--b--c");
}

TEST(XmlStrings, FormatStringGrowsAndHasALimit) {
  EXPECT_EQ(Take(xmlFormatStringF(u"%ls=%d %hs", u"n", 5, "narrow")), "n=5 narrow");
  const std::u16string big(20000, u'x');
  EXPECT_EQ(Take(xmlFormatStringF(u"%ls", big.c_str())).size(), 20000u);
  // The limit is exact: 99 * 16384 = 1622016 characters give nullptr, while 1622015 still come
  // back whole.
  const std::u16string huge(99 * 16384, u'x');
  EXPECT_EQ(xmlFormatStringF(u"%ls", huge.c_str()), nullptr);
  EXPECT_EQ(Take(xmlFormatStringF(u"%ls", std::u16string(99 * 16384 - 1, u'y').c_str())).size(),
            99u * 16384u - 1u);
}

}  // namespace
}  // namespace zyl::xml::test
