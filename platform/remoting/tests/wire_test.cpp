// The value encoding of calls between processes: round trips of nested
// automation values, and refusal of malformed bytes.
#include "platform/remoting/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::platform::remoting {
namespace {

// Interface references are not part of these tests: any reference met is
// refused.
class NoRefs final : public RefCodec {
 public:
  // Failing both ways lets the tests see that a codec error is passed on by the variant functions
  // instead of being swallowed.
  HRESULT WriteRef(Writer*, IUnknown*, REFIID) override { return E_NOTIMPL; }
  HRESULT ReadRef(Reader*, REFIID, void**) override { return E_NOTIMPL; }
};

// The string belongs to the returned VARIANT, so the caller must pass it to VariantClear.
VARIANT Bstr(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

TEST(WireTest, NestedVariantArraysRoundTrip) {
  // [1.5, "text", [7, [ "deep" ]]] as VARIANT arrays inside VARIANT arrays.
  SAFEARRAY* deepest = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  LONG i = 0;
  VARIANT s = Bstr(u"deep");
  // SafeArrayPutElement stores a copy, so the source string is cleared right after. The same holds
  // for whole arrays: deepest and middle are destroyed once they have been put into their parent.
  SafeArrayPutElement(deepest, &i, &s);
  VariantClear(&s);
  // Two elements starting at index 3, so the valid indexes are 3 and 4. The unusual lower bound
  // shows that bounds travel with the data.
  SAFEARRAY* middle = SafeArrayCreateVector(VT_VARIANT, 3, 2);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 7;
  i = 3;
  SafeArrayPutElement(middle, &i, &v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // v only borrows the array here and is overwritten later without VariantClear, which would
  // destroy the array a second time.
  v.parray = deepest;
  i = 4;
  SafeArrayPutElement(middle, &i, &v);
  SafeArrayDestroy(deepest);
  SAFEARRAY* top = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  v.vt = VT_R8;
  v.dblVal = 1.5;
  i = 0;
  SafeArrayPutElement(top, &i, &v);
  s = Bstr(u"text");
  i = 1;
  SafeArrayPutElement(top, &i, &s);
  VariantClear(&s);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = middle;
  i = 2;
  SafeArrayPutElement(top, &i, &v);
  SafeArrayDestroy(middle);
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_ARRAY | VT_VARIANT;
  // Ownership of top passes to in; the VariantClear at the end frees the whole tree.
  in.parray = top;

  NoRefs refs;
  Writer w;
  ASSERT_EQ(WriteVariant(&w, &refs, &in), S_OK);
  Reader r(w.buffer().data(), w.buffer().size());
  VARIANT out;
  ASSERT_EQ(ReadVariant(&r, &refs, &out), S_OK);
  // The reader must consume exactly what the writer produced, otherwise a value following this one
  // would be read from the wrong place.
  EXPECT_EQ(r.left(), 0u);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  VARIANT e;
  i = 2;
  // Each SafeArrayGetElement returns a deep copy, so e, d and leaf are cleared separately from
  // out.
  ASSERT_EQ(SafeArrayGetElement(out.parray, &i, &e), S_OK);
  ASSERT_EQ(e.vt, VT_ARRAY | VT_VARIANT);
  LONG lo = 0;
  SafeArrayGetLBound(e.parray, 1, &lo);
  EXPECT_EQ(lo, 3);
  VARIANT d;
  i = 4;
  ASSERT_EQ(SafeArrayGetElement(e.parray, &i, &d), S_OK);
  VARIANT leaf;
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(d.parray, &i, &leaf), S_OK);
  ASSERT_EQ(leaf.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(leaf.bstrVal), u"deep");
  VariantClear(&leaf);
  VariantClear(&d);
  VariantClear(&e);
  VariantClear(&out);
  VariantClear(&in);
}

TEST(WireTest, NullAndOddLengthBstrsKeepTheirShape) {
  BSTR odd = SysAllocStringByteLen("abc", 3);
  Writer w;
  WriteBstr(&w, nullptr);
  WriteBstr(&w, odd);
  Reader r(w.buffer().data(), w.buffer().size());
  // The non-null start value shows that reading a null string really writes the pointer.
  BSTR a = reinterpret_cast<BSTR>(1), b = nullptr;
  ASSERT_EQ(ReadBstr(&r, &a), S_OK);
  ASSERT_EQ(ReadBstr(&r, &b), S_OK);
  EXPECT_EQ(a, nullptr);
  // Three bytes are one and a half UTF-16 units. Length and content are therefore compared in
  // bytes, as a count of characters would lose the last one.
  EXPECT_EQ(SysStringByteLen(b), 3u);
  EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
  SysFreeString(b);
  SysFreeString(odd);
}

// Bytes a peer could send; every one must be refused without a crash or a
// huge allocation.
struct BadCase {
  const char* name;
  std::string bytes;
};

// Takes ints so that values above 0x7F can be listed without a narrowing error.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Each level adds 14 bytes whose single element is the next level, so the nesting is well formed
// and only its depth can be refused.
std::string DeepArrays(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) {
    s += Bytes({0x0C, 0x20});           // VT_ARRAY | VT_VARIANT
    s += Bytes({1, 0, 0x0C, 0});        // one dimension of VARIANT
    s += Bytes({1, 0, 0, 0, 0, 0, 0, 0});  // one element, lower bound 0
  }
  return s + Bytes({0, 0});  // VT_EMPTY at the bottom
}

TEST(WireTest, MalformedValuesAreRefused) {
  // Several cases announce more than they carry: the string claims 0x40000000 bytes and has one,
  // and 0xFFFF dimensions would need 524280 bytes of bounds and have none. In the mismatch case
  // the array itself is complete, but the variant says VT_I4 and the array VT_I2.
  const BadCase cases[] = {
      {"empty", ""},
      {"truncated vartype", Bytes({0x08})},
      {"bstr longer than the data", Bytes({0x08, 0, 0x00, 0x00, 0x00, 0x40, 'a'})},
      {"by-reference vartype", Bytes({0x03, 0x40, 0, 0, 0, 0})},
      {"unknown vartype", Bytes({0x7F, 0x00})},
      {"array of a bad element type", Bytes({0x24, 0x20, 1, 0, 0x24, 0})},
      {"huge element count", Bytes({0x03, 0x20, 1, 0, 0x03, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
      {"dimension product overflows",
       Bytes({0x03, 0x20, 3, 0, 0x03, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F,
              0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0})},
      {"many dimensions, no data", Bytes({0x03, 0x20, 0xFF, 0xFF, 0x03, 0})},
      {"element type differs from the variant's", Bytes({0x03, 0x20, 1, 0, 0x02, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0})},
      {"nesting too deep", DeepArrays(kMaxNesting + 4)},
      {"interface reference", Bytes({0x0D, 0x00, 0x01})},
  };
  NoRefs refs;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes.data(), c.bytes.size());
    VARIANT v;
    HRESULT hr = ReadVariant(&r, &refs, &v);
    EXPECT_TRUE(FAILED(hr));
    // A refused value leaves an empty VARIANT, so there is nothing to clear. ReadVariant does the
    // initialising itself, which is why v is passed in raw.
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
}

TEST(WireTest, ByReferenceVariantsAreNotSent) {
  NoRefs refs;
  LONG value = 3;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4 | VT_BYREF;
  v.plVal = &value;
  Writer w;
  EXPECT_EQ(WriteVariant(&w, &refs, &v), DISP_E_BADVARTYPE);
}

}  // namespace
}  // namespace zyl::platform::remoting
