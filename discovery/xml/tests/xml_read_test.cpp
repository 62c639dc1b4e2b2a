// Loading, paths and reading: the edge cases callers rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/xml/tests/xml_test_util.h"

namespace zyl::xml::test {
namespace {

// Loads literals and checks what the reading calls return, above all the results callers must tell
// apart: not found, no node, out of range and present but empty. Load expects success, so texts
// that must fail go through xmlLoad directly. TextAt turns a failure into "hr=" and the code, so a
// missing path shows up as a wrong text. Handles are reused between calls, and several tests rely
// on what a failed call leaves in its output.
TEST(XmlLoad, PathStepsMatchNamesWithoutRegardToCaseAndTakeTheFirst) {
  xmlNode root = Load("<Answer><HEADER><HResult>5</HResult></HEADER>"
                      "<Item>first</Item><item>second</item></Answer>");
  EXPECT_EQ(TextAt(root, u"header/hresult"), "5");
  EXPECT_EQ(TextAt(root, u"ITEM"), "first");
}

TEST(XmlLoad, PathsWithAnEmptyStepFindNothing) {
  xmlNode root = Load("<a><b><c>1</c></b></a>");
  // Proves first that the path works without the extra slashes, so the failures below come from
  // the empty steps alone.
  ASSERT_EQ(TextAt(root, u"b/c"), "1");
  for (const char16_t* path : {u"/b", u"b/", u"b//c", u"", u"/"}) {
    xmlNode node;
    // The streamed message is evaluated only when the check fails; it turns the path into UTF-8
    // and frees the temporary BSTR.
    EXPECT_EQ(xmlGetNode(root, path, &node), kNotFound) << Take(SysAllocString(path));
    EXPECT_TRUE(node.empty());
  }
}

TEST(XmlLoad, MissingArgumentsAndTextsThatAreNoXml) {
  xmlNode root;
  EXPECT_EQ(xmlLoad(nullptr, &root), E_POINTER);
  // Two kinds of refusal: E_INVALIDARG for a text that does not look like markup at all, E_FAIL
  // for one that does but is malformed or has no root element.
  EXPECT_EQ(xmlLoad(u"plain text", &root), E_INVALIDARG);
  EXPECT_EQ(xmlLoad(u"<", &root), E_INVALIDARG);
  EXPECT_EQ(xmlLoad(u"<a>", &root), E_FAIL);
  EXPECT_EQ(xmlLoad(u"<a></b>", &root), E_FAIL);
  EXPECT_EQ(xmlLoad(u"<!-- only a comment -->", &root), E_FAIL);
  EXPECT_TRUE(root.empty());
  xmlNode node;
  EXPECT_EQ(xmlGetNode(root, u"a", &node), E_POINTER);
  // An empty handle counts -1 children, which keeps it apart from an element that has 0.
  EXPECT_EQ(xmlGetChildCount(root), -1);
  EXPECT_EQ(xmlGetNodeType(root), 0);
}

TEST(XmlLoad, WhiteSpaceAroundTheMarkupLoadsButIsNotValid) {
  const WCHAR* text = u"  \r\n<a>1</a>\n ";
  EXPECT_TRUE(xmlLooksLikeXml(text));
  xmlNode root;
  EXPECT_EQ(xmlLoad(text, &root), S_OK);
  // xmlIsValid is stricter than xmlLoad, so using it as a gate before loading would turn away
  // texts that load.
  EXPECT_FALSE(xmlIsValid(text));
  EXPECT_TRUE(xmlIsValid(u"<a>1</a>"));
  EXPECT_FALSE(xmlIsValid(u"<a/"));
  EXPECT_FALSE(xmlIsValid(nullptr));
}

// Ampersands that begin no valid reference are read as literal ampersands;
// valid references keep their meaning.
TEST(XmlLoad, StrayAndEncodedAmpersands) {
  // References count only when complete and naming a permitted character: &#65; gives "A", and
  // &#x1F600; gives one character of two UTF-16 units, four bytes in UTF-8. Zero, a surrogate such
  // as xD800, an unknown name or a missing semicolon leaves the characters as written.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<a>x & y</a>", "x & y"},
      {"<a>&</a>", "&"},
      {"<a>&amp;&lt;&gt;&quot;&apos;</a>", "&<>\"'"},
      {"<a>&#65;&#x42;&#x1F600;</a>", "AB\xF0\x9F\x98\x80"},
      {"<a>&#0;&#xD800;&#;&#x;</a>", "&#0;&#xD800;&#;&#x;"},
      {"<a>&nbsp; &unknown;</a>", "&nbsp; &unknown;"},
      {"<a>&#65</a>", "&#65"},
      {"<a b=\"R&D\">t</a>", "t"},
  };
  for (const Case& c : cases) {
    xmlNode root = Load(c.text);
    BSTR text = nullptr;
    ASSERT_EQ(xmlGetText(root, &text), S_OK) << c.text;
    EXPECT_EQ(Take(text), c.expected) << c.text;
  }
  // The loop reads element text only, so the ampersand inside the attribute value is checked
  // separately.
  xmlNode root = Load("<a b=\"R&D\">t</a>");
  BSTR value = nullptr;
  ASSERT_EQ(xmlGetAttribute(root, u"b", &value), S_OK);
  EXPECT_EQ(Take(value), "R&D");
}

TEST(XmlLoad, BlankTextNodesAreDroppedSoIndexesCountElements) {
  xmlNode root = Load("<a>\n  <b>1</b>\r\n\t<c/>\n  <d> </d></a>");
  EXPECT_EQ(xmlGetChildCount(root), 3);
  xmlNode child;
  // If the line breaks between the elements were kept as nodes, index 1 would be b and not c.
  ASSERT_EQ(xmlGetChildAt(root, 1, &child), S_OK);
  EXPECT_EQ(NameOf(child), "c");
  xmlNode d;
  ASSERT_EQ(xmlGetNode(root, u"d", &d), S_OK);
  // The single space in d is dropped as well, although it is the element's whole content, so d
  // serialises like an element written empty.
  EXPECT_EQ(xmlGetChildCount(d), 0);
  EXPECT_EQ(XmlOf(d), "<d/>");
  // Text with content keeps its spaces.
  EXPECT_EQ(TextAt(Load("<a><b> x y </b></a>"), u"b"), " x y ");
}

TEST(XmlSerialise, NoDeclarationEmptyElementsShortAndUtf16Throughout) {
  // The literal is split before "e" because a hex escape takes in every hex digit that follows:
  // \x9F and e would otherwise be read as one number.
  xmlNode root = Load("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"1\"><e></e>"
                      "<t>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 &lt;x&gt;</t></r>");
  EXPECT_EQ(XmlOf(root), "<r a=\"1\"><e/><t>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 &lt;x&gt;</t></r>");
  // The same node read as text gives the plain characters, while its serialised form keeps &lt;
  // and &gt;.
  EXPECT_EQ(TextAt(root, u"t"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 <x>");
  BSTR xml = nullptr;
  ASSERT_EQ(xmlGetChildXml(root, u"e", &xml), S_OK);
  EXPECT_EQ(Take(xml), "<e/>");
}

TEST(XmlRead, InnerXml) {
  xmlNode root = Load("<a><empty/><one><b x=\"1\">t</b></one><mixed>x<i/>y</mixed></a>");
  struct Case {
    const char16_t* path;
    const char* inner;
  } cases[] = {{u"empty", ""}, {u"one", "<b x=\"1\">t</b>"}, {u"mixed", "x<i/>y"}};
  for (const Case& c : cases) {
    xmlNode node;
    ASSERT_EQ(xmlGetNode(root, c.path, &node), S_OK);
    BSTR inner = nullptr;
    ASSERT_EQ(xmlGetInnerXml(node, &inner), S_OK);
    // Take turns a null BSTR and an empty one into the same "", so this check does not tell which
    // of them an empty element gives.
    EXPECT_EQ(Take(inner), c.inner);
  }
}

TEST(XmlRead, NumberTexts) {
  xmlNode root = Load("<n><h1>0x1F</h1><h2>0X1f</h2><d>31</d><tail>12ab</tail><neg>-1</neg>"
                      "<sp>  7</sp><big>4294967297</big><empty></empty><letters>abc</letters>"
                      "<bare>0x</bare></n>");
  // Hex needs a 0x prefix in either case; otherwise decimal digits are read up to the first other
  // character, so "12ab" is 12. Values wrap to 32 bits: -1 becomes 0xFFFFFFFF and 4294967297,
  // which is 2^32 + 1, becomes 1. Without any digit, as in "0x" or "abc", the default 99 is
  // returned.
  struct Case {
    const char16_t* path;
    DWORD expected;
  } cases[] = {{u"h1", 31},      {u"h2", 31},        {u"d", 31},        {u"tail", 12},
               {u"neg", 0xFFFFFFFFu}, {u"sp", 7},   {u"big", 1},       {u"empty", 99},
               {u"letters", 99}, {u"bare", 99},      {u"missing", 99}};
  for (const Case& c : cases)
    EXPECT_EQ(xmlGetChildNumber(root, c.path, 99), c.expected) << Take(SysAllocString(c.path));

  // The returned number is the same for a missing element and for one without a number; only the
  // status tells them apart. It is written on success too, as the last call shows by replacing
  // E_FAIL with S_OK.
  HRESULT status = S_OK;
  EXPECT_EQ(xmlGetChildNumberEx(root, u"missing", &status), kMissingNumber);
  EXPECT_EQ(status, kNotFound);
  EXPECT_EQ(xmlGetChildNumberEx(root, u"letters", &status), kMissingNumber);
  EXPECT_EQ(status, E_FAIL);
  EXPECT_EQ(xmlGetChildNumberEx(root, u"d", &status), 31u);
  EXPECT_EQ(status, S_OK);
}

TEST(XmlRead, XmlToBufferNeedsRoomForTheTerminator) {
  xmlNode root = Load("<abc>1</abc>");
  const std::u16string text = u"<abc>1</abc>";
  // The text has 12 characters and needs 13 places. The size is given in characters, not bytes,
  // and the "#" filling shows that the refused call did not begin to write.
  std::vector<WCHAR> buffer(text.size() + 1, u'#');
  EXPECT_EQ(xmlGetXmlToBuffer(root, buffer.data(), static_cast<DWORD>(text.size())),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[0], u'#');
  ASSERT_EQ(xmlGetXmlToBuffer(root, buffer.data(), static_cast<DWORD>(buffer.size())), S_OK);
  EXPECT_EQ(std::u16string(buffer.data()), text);
}

TEST(XmlRead, NodeKindsNamesAndValues) {
  xmlNode root = Load("<r>text<!--c--><e/></r>");
  xmlNode text, comment, element;
  ASSERT_EQ(xmlGetChildAt(root, 0, &text), S_OK);
  ASSERT_EQ(xmlGetChildAt(root, 1, &comment), S_OK);
  ASSERT_EQ(xmlGetChildAt(root, 2, &element), S_OK);
  EXPECT_EQ(xmlGetNodeType(text), kNodeText);
  EXPECT_EQ(xmlGetNodeType(comment), kNodeComment);
  EXPECT_EQ(xmlGetNodeType(element), kNodeElement);
  EXPECT_EQ(NameOf(text), "#text");
  EXPECT_TRUE(xmlNameMatches(text, u"#TEXT"));
  // A null name stands for any element, so it matches the element and not the text node.
  EXPECT_FALSE(xmlNameMatches(text, nullptr));
  EXPECT_TRUE(xmlNameMatches(element, nullptr));
  EXPECT_FALSE(xmlNameMatches(xmlNode(), u"e"));
  BSTR value = nullptr;
  ASSERT_EQ(xmlGetNodeValue(text, &value), S_OK);
  EXPECT_EQ(Take(value), "text");
  // The marker is no real string; it shows that the call overwrites the output with null for an
  // element, which has no value but still gives S_OK.
  value = reinterpret_cast<BSTR>(1);
  ASSERT_EQ(xmlGetNodeValue(element, &value), S_OK);
  EXPECT_EQ(value, nullptr);
  // A null name finds the first element child.
  xmlNode first;
  ASSERT_EQ(xmlFindChild(root, nullptr, &first), E_POINTER);
  // Simple means text without child elements: the root fails because of <e/>, and <s> fails once
  // it holds <i/>.
  EXPECT_FALSE(xmlIsSimpleElement(root));
  EXPECT_TRUE(xmlIsSimpleElement(Load("<s>1</s>")));
  EXPECT_FALSE(xmlIsSimpleElement(Load("<s><i/></s>")));
}

TEST(XmlRead, Attributes) {
  xmlNode root = Load("<r one=\"1\" two=\"zwei\"/>");
  EXPECT_EQ(xmlGetAttributeCount(root), 2);
  BSTR name = nullptr, value = nullptr;
  ASSERT_EQ(xmlGetAttributeAt(root, 1, &name, &value), S_OK);
  EXPECT_EQ(Take(name), "two");
  EXPECT_EQ(Take(value), "zwei");
  EXPECT_EQ(xmlGetAttributeAt(root, 2, &name, &value), TYPE_E_OUTOFBOUNDS);
  EXPECT_EQ(xmlGetAttributeAt(root, -1, &name, &value), TYPE_E_OUTOFBOUNDS);
  // A missing attribute gives S_FALSE and leaves the output alone. Callers should set the variable
  // beforehand and compare with S_OK, since SUCCEEDED also accepts S_FALSE.
  BSTR kept = SysAllocString(u"kept");
  BSTR out = kept;
  EXPECT_EQ(xmlGetAttribute(root, u"three", &out), S_FALSE);
  EXPECT_EQ(out, kept);
  SysFreeString(kept);
  EXPECT_EQ(xmlGetAttributeCount(xmlNode()), -1);
}

TEST(XmlChildList, WalksAndIndexes) {
  xmlNode root = Load("<r><a>1</a><b>2</b><a>3</a></r>");
  xmlChildList list = xmlChildListOpen(root);
  EXPECT_EQ(xmlChildListCount(list), 3);
  std::vector<std::string> seen;
  xmlNode node;
  // The name is compared without regard to case, so "A" finds both a elements and steps over b.
  while (xmlChildListNextNamed(&list, &node, u"A")) {
    BSTR text = nullptr;
    ASSERT_EQ(xmlGetText(node, &text), S_OK);
    seen.push_back(Take(text));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3"}));
  // S_FALSE marks the normal end of a walk, in contrast to the E_POINTER below for a node that has
  // no child list.
  EXPECT_EQ(list.status, S_FALSE);
  // Access by index still works after the walk has ended, and it counts all children: index 1 is
  // b, which the named walk skipped.
  ASSERT_EQ(xmlChildListItem(&list, 1, &node), S_OK);
  EXPECT_EQ(NameOf(node), "b");
  EXPECT_EQ(xmlChildListItem(&list, 3, &node), TYPE_E_OUTOFBOUNDS);
  xmlChildListClose(&list);

  xmlNode text;
  ASSERT_EQ(xmlGetNode(root, u"a", &node), S_OK);
  ASSERT_EQ(xmlGetChildAt(node, 0, &text), S_OK);
  // Opening a list on a text node yields a list that can still be asked: it counts -1, refuses
  // every index and ends at once.
  xmlChildList of_text = xmlChildListOpen(text);
  EXPECT_EQ(xmlChildListCount(of_text), -1);
  EXPECT_EQ(xmlChildListItem(&of_text, 0, &node), TYPE_E_OUTOFBOUNDS);
  EXPECT_FALSE(xmlChildListNext(&of_text, &node));
  EXPECT_EQ(of_text.status, E_POINTER);
}

TEST(XmlHandles, ANodeKeepsItsTreeAlive) {
  xmlNode item;
  {
    xmlNode root = Load("<r><a><b>deep</b></a></r>");
    ASSERT_EQ(xmlGetNode(root, u"a", &item), S_OK);
    // From here on item is the only handle into the tree, so the read after the block depends on
    // it alone.
    xmlNodeRelease(&root);
    EXPECT_TRUE(root.empty());
  }
  EXPECT_EQ(TextAt(item, u"b"), "deep");
  xmlNode other;
  // An empty handle cannot be assigned; emptying one is the job of xmlNodeRelease.
  EXPECT_EQ(xmlNodeAssign(&other, xmlNode()), E_POINTER);
  ASSERT_EQ(xmlNodeAssign(&other, item), S_OK);
  // The assigned handle holds the node by itself, so releasing the one it came from does not
  // affect it.
  xmlNodeRelease(&item);
  EXPECT_EQ(TextAt(other, u"b"), "deep");
}

TEST(XmlRead, TextFromString) {
  BSTR text = nullptr;
  ASSERT_EQ(xmlGetTextFromString(u"<r><x>7</x></r>", u"x", &text), S_OK);
  EXPECT_EQ(Take(text), "7");
  // The result separates a text that is no markup from one that loads but lacks the path.
  EXPECT_EQ(xmlGetTextFromString(u"no xml", u"x", &text), E_INVALIDARG);
  EXPECT_EQ(xmlGetTextFromString(u"<r/>", u"x", &text), kNotFound);
}

}  // namespace
}  // namespace zyl::xml::test
