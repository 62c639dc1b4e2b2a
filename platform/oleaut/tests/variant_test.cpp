/*
 * Pins down who owns what when VARIANTs are cleared, copied and dereferenced. Tests build a
 * variant by hand, pass it to VariantClear, VariantCopy or VariantCopyInd, and then look at the
 * tag, at pointer identity and at the reference count of a CountingObject. A source that holds an
 * object pointer without its own AddRef is not cleared, since it has no reference to give back.
 */
#include "platform/oleaut/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/tests/counting_object.h"

namespace {

using zyl::platform::testing::CountingObject;

std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

TEST(VariantTest, DecimalOverlaysTheWholeVariant) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.decVal.Lo64 = 0x1122334455667788ull;
  v.decVal.Hi32 = 7;
  v.decVal.scale = 3;
  v.vt = VT_DECIMAL;  // the DECIMAL's reserved word
  EXPECT_EQ(v.decVal.wReserved, VT_DECIMAL);
  EXPECT_EQ(v.llVal, 0x1122334455667788ll);
  EXPECT_EQ(reinterpret_cast<const BYTE*>(&v)[2], 3);
  VARIANT copy;
  VariantInit(&copy);
  // The comparison below covers all bytes, so the copy has to carry Hi32 and scale, which lie
  // outside the 8-byte value field.
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  EXPECT_EQ(std::memcmp(&copy, &v, sizeof v), 0);
}

TEST(VariantTest, ClearReleasesWhatTheVariantOwns) {
  CountingObject obj;
  VARIANT v;
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;
  // Gives the variant a reference of its own, so the clear brings the count from two back to one.
  obj.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(obj.refs(), 1u);

  v.vt = VT_DISPATCH;
  v.pdispVal = nullptr;  // a null interface is allowed
  EXPECT_EQ(VariantClear(&v), S_OK);

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"freed");  // ASan reports a leak if not
  EXPECT_EQ(VariantClear(&v), S_OK);

  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  VARIANT inner;
  inner.vt = VT_BSTR;
  inner.bstrVal = SysAllocString(u"nested");
  LONG i = 0;
  // Stores a deep copy, so inner still owns its string. Clearing v then has to reach through the
  // array into its variant element to free the second string.
  SafeArrayPutElement(v.parray, &i, &inner);
  VariantClear(&inner);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(VariantTest, ClearOfByRefOnlyForgets) {
  BSTR target = SysAllocString(u"kept");
  VARIANT v;
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &target;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(Text(target), u"kept");
  SysFreeString(target);
}

// VT_VARIANT is legal only together with VT_BYREF or VT_ARRAY, while VT_EMPTY and VT_NULL take no
// modifier. A rejected variant keeps its tag, and the copy's destination stays empty.
TEST(VariantTest, InvalidTypesAreRejected) {
  for (VARTYPE vt :
       {static_cast<VARTYPE>(VT_VARIANT), static_cast<VARTYPE>(15), static_cast<VARTYPE>(VT_VOID),
        static_cast<VARTYPE>(VT_I4 | VT_VECTOR), static_cast<VARTYPE>(VT_EMPTY | VT_BYREF),
        static_cast<VARTYPE>(VT_NULL | VT_ARRAY), static_cast<VARTYPE>(0x0FFF)}) {
    VARIANT v;
    v.vt = vt;
    v.llVal = 0;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(v.vt, vt);
    VARIANT d;
    VariantInit(&d);
    EXPECT_EQ(VariantCopy(&d, &v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(d.vt, VT_EMPTY);
  }
}

TEST(VariantTest, CopyDuplicatesBstrInterfaceAndArray) {
  CountingObject obj;
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_BSTR;
  // Three bytes are not a whole number of UTF-16 units, so a copy measured in characters would
  // lose the last byte.
  src.bstrVal = SysAllocStringByteLen("odd", 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
  VariantClear(&src);

  // Copying over a BSTR frees the old one (ASan checks) and AddRefs.
  src.vt = VT_DISPATCH;
  // Borrowed without an AddRef; the second reference comes from the copy in dst.
  src.pdispVal = &obj;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(obj.refs(), 2u);
  EXPECT_EQ(VariantCopy(&dst, &dst), S_OK);  // self copy changes nothing
  EXPECT_EQ(obj.refs(), 2u);
  VariantClear(&dst);
  EXPECT_EQ(obj.refs(), 1u);

  src.vt = VT_ARRAY | VT_I4;
  // A lower bound other than zero shows whether the copy keeps the bounds as well as the elements.
  src.parray = SafeArrayCreateVector(VT_I4, 3, 2);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.parray, src.parray);
  LONG lb;
  SafeArrayGetLBound(dst.parray, 1, &lb);
  EXPECT_EQ(lb, 3);
  VariantClear(&src);
  VariantClear(&dst);
}

TEST(VariantTest, CopyOfByRefIsShallow) {
  LONG value = 5;
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_BYREF | VT_I4;
  src.plVal = &value;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BYREF | VT_I4);
  EXPECT_EQ(dst.plVal, &value);
}

TEST(VariantTest, CopyIndDereferences) {
  CountingObject obj;
  BSTR text = SysAllocString(u"shared");
  LONG number = 42;
  DECIMAL dec{};
  dec.Lo64 = 15;
  dec.scale = 1;
  VARIANT inner;
  inner.vt = VT_R8;
  inner.dblVal = 2.5;
  IUnknown* unk = &obj;

  VARIANT s1, s2, s3, s4, s5;
  s1.vt = VT_BYREF | VT_I4;
  s1.plVal = &number;
  s2.vt = VT_BYREF | VT_BSTR;
  s2.pbstrVal = &text;
  s3.vt = VT_BYREF | VT_VARIANT;
  s3.pvarVal = &inner;
  s4.vt = VT_BYREF | VT_UNKNOWN;
  s4.ppunkVal = &unk;
  s5.vt = VT_BYREF | VT_DECIMAL;
  s5.pdecVal = &dec;

  VARIANT d;
  VariantInit(&d);
  ASSERT_EQ(VariantCopyInd(&d, &s1), S_OK);
  EXPECT_EQ(d.vt, VT_I4);
  EXPECT_EQ(d.lVal, 42);
  ASSERT_EQ(VariantCopyInd(&d, &s2), S_OK);
  EXPECT_EQ(d.vt, VT_BSTR);
  EXPECT_NE(d.bstrVal, text);
  EXPECT_EQ(Text(d.bstrVal), u"shared");
  ASSERT_EQ(VariantCopyInd(&d, &s3), S_OK);
  EXPECT_EQ(d.vt, VT_R8);
  EXPECT_EQ(d.dblVal, 2.5);
  ASSERT_EQ(VariantCopyInd(&d, &s4), S_OK);
  EXPECT_EQ(d.vt, VT_UNKNOWN);
  EXPECT_EQ(obj.refs(), 2u);
  // Overwriting d releases the object it held, so the count falls to one. The reserved word of dec
  // is zero and overlays vt, so the tag has to be set after the number is copied.
  ASSERT_EQ(VariantCopyInd(&d, &s5), S_OK);
  EXPECT_EQ(obj.refs(), 1u);
  EXPECT_EQ(d.vt, VT_DECIMAL);
  EXPECT_EQ(d.decVal.Lo64, 15u);
  EXPECT_EQ(d.decVal.scale, 1);
  VariantClear(&d);

  // In place.
  VARIANT v = s2;
  // v began as a bitwise copy of s2 and points at text. Afterwards it owns a new string, and text
  // still belongs to the test.
  ASSERT_EQ(VariantCopyInd(&v, &v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_NE(v.bstrVal, text);
  VariantClear(&v);

  // A reference to a reference is not followed.
  VARIANT outer;
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &s1;
  EXPECT_EQ(VariantCopyInd(&d, &outer), E_INVALIDARG);
  SysFreeString(text);
}

// Each referent is read with its own width: exactly its bytes land in the
// value, the rest of the value word stays zero.
TEST(VariantTest, CopyIndReadsReferentsOfEveryWidth) {
  struct Case {
    VARTYPE vt;
    size_t size;
  };
  const Case cases[] = {{VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2},   {VT_UI2, 2}, {VT_BOOL, 2},
                        {VT_I4, 4}, {VT_UI4, 4}, {VT_INT, 4},  {VT_UINT, 4}, {VT_R4, 4},
                        {VT_ERROR, 4}, {VT_I8, 8}, {VT_UI8, 8}, {VT_R8, 8}, {VT_CY, 8},
                        {VT_DATE, 8}};
  for (const Case& c : cases) {
    // The referent sits between guard bytes that must not be read.
    BYTE storage[24];
    std::memset(storage, 0xEE, sizeof storage);
    BYTE* referent = storage + 8;
    // Fills the referent with 0x11, 0x22 and so on up to 0x88 at most, so its bytes differ from
    // one another and from the guards.
    for (size_t i = 0; i < c.size; ++i) referent[i] = static_cast<BYTE>(0x11 * (i + 1));
    VARIANT src;
    src.vt = static_cast<VARTYPE>(VT_BYREF | c.vt);
    src.byref = referent;
    VARIANT d;
    VariantInit(&d);
    ASSERT_EQ(VariantCopyInd(&d, &src), S_OK) << c.vt;
    EXPECT_EQ(d.vt, c.vt);
    // Starting from zero, a VT_I2 gives 0x2211 on a little-endian machine, and a guard byte read
    // by mistake would show above it. For VT_BOOL that is neither true nor false, so the bits must
    // be copied as they are.
    ULONGLONG expected = 0;
    std::memcpy(&expected, referent, c.size);
    EXPECT_EQ(static_cast<ULONGLONG>(d.llVal), expected) << c.vt;
    VariantClear(&d);
  }
}

}  // namespace
