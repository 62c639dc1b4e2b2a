/*
 * Checks QvVariantChangeType on array to array, scalar to array, array to scalar and plain scalar
 * conversions. MakeArray builds a source array with predictable values, and Texts flattens an
 * array of another element type into strings, so that a source and its result can be compared even
 * when their types differ. The parameterised suite covers shapes and element types, and the single
 * tests cover one-element arrays, references, failures and conversion in place. Several tests fill
 * the destination beforehand to show that a failed conversion does not touch it.
 */
#include "commlib/variant_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/oleaut/variant_change_type.h"

namespace {

// An array of `vt` with the given bounds (dimension 1 first) holding the
// values 1, 2, 3, ... in index order (dimension 1 fastest), stored as LONGs
// converted to the element type.
VARIANT MakeArray(VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* array = SafeArrayCreate(vt, static_cast<UINT>(bounds.size()), bounds.data());
  EXPECT_NE(array, nullptr);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = array;
  std::vector<LONG> index(bounds.size());
  for (size_t d = 0; d < bounds.size(); ++d) {
    index[d] = bounds[d].lLbound;
    // The fill loop stores an element before it tests for the end, so an array with an empty
    // dimension has to leave here.
    if (bounds[d].cElements == 0) return v;  // no elements to fill
  }
  LONG value = 1;
  for (;;) {
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_I4;
    element.lVal = value++;
    VARIANT converted;
    VariantInit(&converted);
    // VT_VARIANT is a container type and not a conversion target, so elements of a VARIANT array
    // stay VT_I4.
    EXPECT_EQ(VariantChangeType(&converted, &element, 0,
                                vt == VT_VARIANT ? static_cast<VARTYPE>(VT_I4) : vt),
              S_OK);
    // SafeArrayPutElement takes a VARIANT pointer for VT_VARIANT, the BSTR itself for VT_BSTR, and
    // otherwise a pointer to the raw value. The address of llVal serves for each scalar size
    // because the members of the union share it.
    if (vt == VT_VARIANT)
      EXPECT_EQ(SafeArrayPutElement(array, index.data(), &converted), S_OK);
    else if (vt == VT_BSTR)
      EXPECT_EQ(SafeArrayPutElement(array, index.data(), converted.bstrVal), S_OK);
    else
      EXPECT_EQ(SafeArrayPutElement(array, index.data(), &converted.llVal), S_OK);
    // The array holds its own copy of the element, so the converted value, which may be a string,
    // is freed here.
    VariantClear(&converted);
    // Steps the index like an odometer: the first dimension below its upper bound moves on, and
    // those before it return to their lower bounds. Bounds {2, 0}, {3, 0} give (0,0), (1,0),
    // (0,1), (1,1), (0,2), (1,2) for the values 1 to 6. When d runs past the last dimension, all
    // of them have wrapped and the array is full.
    size_t d = 0;
    for (; d < bounds.size(); ++d) {
      if (index[d] < bounds[d].lLbound + static_cast<LONG>(bounds[d].cElements) - 1) {
        ++index[d];
        break;
      }
      index[d] = bounds[d].lLbound;
    }
    if (d == bounds.size()) break;
  }
  return v;
}

// The elements of an array as text, in index order, after converting each
// to VT_BSTR; "" for an element that does not convert.
std::vector<std::u16string> Texts(SAFEARRAY* array, VARTYPE vt) {
  std::vector<std::u16string> out;
  const UINT dims = SafeArrayGetDim(array);
  std::vector<LONG> lower(dims), upper(dims);
  for (UINT d = 0; d < dims; ++d) {
    SafeArrayGetLBound(array, d + 1, &lower[d]);
    SafeArrayGetUBound(array, d + 1, &upper[d]);
    // An empty dimension reports an upper bound one below its lower bound, for example 0 and -1.
    // The loop below reads before it tests, so it must not start.
    if (upper[d] < lower[d]) return out;  // no elements
  }
  std::vector<LONG> index(lower);
  for (;;) {
    VARIANT element;
    VariantInit(&element);
    if (vt == VT_VARIANT) {
      EXPECT_EQ(SafeArrayGetElement(array, index.data(), &element), S_OK);
    } else {
      // The raw value lands in the union and the type word is set afterwards. From then on the
      // element owns any string copied out of the array, and VariantClear below frees it.
      EXPECT_EQ(SafeArrayGetElement(array, index.data(), &element.llVal), S_OK);
      element.vt = vt;
    }
    VARIANT text;
    VariantInit(&text);
    if (SUCCEEDED(VariantChangeType(&text, &element, 0, VT_BSTR)))
      out.emplace_back(text.bstrVal);
    else
      out.emplace_back();
    VariantClear(&text);
    VariantClear(&element);
    // The same walk as in MakeArray, so a filled array gives "1", "2", "3" and so on.
    UINT d = 0;
    for (; d < dims; ++d) {
      if (index[d] < upper[d]) {
        ++index[d];
        break;
      }
      index[d] = lower[d];
    }
    if (d == dims) return out;
  }
}

// Each bound is written as element count, then lower bound: {4, 5} means four elements at indices
// 5 to 8.
struct ArrayCase {
  const char* name;
  VARTYPE source_vt;
  std::vector<SAFEARRAYBOUND> bounds;  // dimension 1 first
  VARTYPE target_vt;                   // element type of the result
};

class ArrayToArray : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayToArray, KeepsDimensionsBoundsAndEveryValue) {
  const ArrayCase& c = GetParam();
  VARIANT source = MakeArray(c.source_vt, c.bounds);
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(QvVariantChangeType(&dest, &source, 0, static_cast<VARTYPE>(VT_ARRAY | c.target_vt)),
            S_OK);
  ASSERT_EQ(dest.vt, VT_ARRAY | c.target_vt);
  ASSERT_EQ(SafeArrayGetDim(dest.parray), c.bounds.size());
  for (UINT d = 0; d < c.bounds.size(); ++d) {
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(dest.parray, d + 1, &lower);
    SafeArrayGetUBound(dest.parray, d + 1, &upper);
    EXPECT_EQ(lower, c.bounds[d].lLbound) << "dimension " << d + 1;
    // For the empty case the bounds are 0 and -1, and -1 - 0 + 1 gives the expected count of 0.
    EXPECT_EQ(upper - lower + 1, static_cast<LONG>(c.bounds[d].cElements)) << "dimension " << d + 1;
  }
  // Comparing texts works across types because the values are small whole numbers: a LONG 3 and a
  // double 3.0 both read "3".
  std::vector<std::u16string> want = Texts(source.parray, c.source_vt);
  EXPECT_EQ(Texts(dest.parray, c.target_vt), want);
  // The source is left as it was.
  EXPECT_EQ(source.vt, VT_ARRAY | c.source_vt);
  VariantClear(&dest);
  VariantClear(&source);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. The three-dimensional case spans -1 to 0, 3 to 4 and -7 to -5, which
// makes 2 * 2 * 3 = 12 elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayToArray,
    ::testing::Values(
        ArrayCase{"I2x2x3ToR8", VT_I2, {{2, 0}, {3, 0}}, VT_R8},
        ArrayCase{"I4ToBstrLowerBound5", VT_I4, {{4, 5}}, VT_BSTR},
        ArrayCase{"BstrToI4ThreeDimsNegativeBounds", VT_BSTR, {{2, -1}, {2, 3}, {3, -7}}, VT_I4},
        ArrayCase{"VariantToI4", VT_VARIANT, {{3, 1}, {2, 0}}, VT_I4},
        ArrayCase{"R8ToVariant", VT_R8, {{2, 10}}, VT_VARIANT},
        ArrayCase{"VariantToVariant", VT_VARIANT, {{2, 0}, {2, 2}}, VT_VARIANT},
        ArrayCase{"EmptyI4ToR8", VT_I4, {{0, 0}}, VT_R8}),
    [](const ::testing::TestParamInfo<ArrayCase>& info) { return info.param.name; });

TEST(VariantConvertTest, AScalarBecomesAOneElementArrayAtIndexZeroConvertedToTheElementType) {
  struct Case {
    VARIANT source;
    VARTYPE element;
    std::u16string text;
  };
  VARIANT i4;
  VariantInit(&i4);
  i4.vt = VT_I4;
  i4.lVal = 5;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"42");
  // Each Case holds a plain copy of the VARIANT, so the text cases share one BSTR. It is freed
  // once, through `text` after the loop, and the copies must not be cleared.
  for (const Case& c : {Case{i4, VT_I4, u"5"}, Case{i4, VT_BSTR, u"5"}, Case{i4, VT_VARIANT, u"5"},
                        Case{text, VT_I4, u"42"}, Case{text, VT_R8, u"42"}}) {
    SCOPED_TRACE(testing::Message() << "source vt " << c.source.vt << " element " << c.element);
    VARIANT dest;
    VariantInit(&dest);
    ASSERT_EQ(QvVariantChangeType(&dest, &c.source, 0, static_cast<VARTYPE>(VT_ARRAY | c.element)),
              S_OK);
    ASSERT_EQ(dest.vt, VT_ARRAY | c.element);
    // Starting at -1 keeps a failed bound query from passing as the expected 0.
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(dest.parray, 1, &lower);
    SafeArrayGetUBound(dest.parray, 1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 0);
    EXPECT_EQ(Texts(dest.parray, c.element), std::vector<std::u16string>{c.text});
    VariantClear(&dest);
  }
  VariantClear(&text);
}

TEST(VariantConvertTest, AReferenceScalarIsStoredAsItsValueInAVariantArray) {
  LONG value = 8;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(QvVariantChangeType(&dest, &ref, 0, VT_ARRAY | VT_VARIANT), S_OK);
  value = 9;  // the array does not see later changes
  LONG index = 0;
  VARIANT element;
  VariantInit(&element);
  ASSERT_EQ(SafeArrayGetElement(dest.parray, &index, &element), S_OK);
  // The stored type has lost VT_BYREF, so the element holds the value 8 itself and not a pointer
  // to the local variable.
  EXPECT_EQ(element.vt, VT_I4);
  EXPECT_EQ(element.lVal, 8);
  VariantClear(&element);
  VariantClear(&dest);
}

TEST(VariantConvertTest, AScalarThatDoesNotConvertToTheElementTypeFailsAndLeavesTheDestination) {
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"not a number");
  VARIANT dest;
  VariantInit(&dest);
  // A recognisable value in the destination makes an early clear or a partial write visible.
  dest.vt = VT_I4;
  dest.lVal = 77;
  EXPECT_TRUE(FAILED(QvVariantChangeType(&dest, &text, 0, VT_ARRAY | VT_I4)));
  EXPECT_EQ(dest.vt, VT_I4);
  EXPECT_EQ(dest.lVal, 77);
  VariantClear(&text);
}

TEST(VariantConvertTest, ASingleElementArrayBecomesItsConvertedElement) {
  struct Case {
    VARTYPE source_vt;
    SAFEARRAYBOUND bound;
    VARTYPE target;
  };
  // The lower bounds 0, 7, -3 and 2 show that the element is found wherever its index starts.
  for (const Case& c : {Case{VT_I4, {1, 0}, VT_BSTR}, Case{VT_I4, {1, 7}, VT_R8},
                        Case{VT_VARIANT, {1, -3}, VT_BSTR}, Case{VT_BSTR, {1, 2}, VT_I2}}) {
    SCOPED_TRACE(testing::Message() << "source " << c.source_vt << " lower " << c.bound.lLbound);
    VARIANT source = MakeArray(c.source_vt, {c.bound});
    VARIANT dest;
    VariantInit(&dest);
    ASSERT_EQ(QvVariantChangeType(&dest, &source, 0, c.target), S_OK);
    ASSERT_EQ(dest.vt, c.target);
    VARIANT text;
    VariantInit(&text);
    // MakeArray gives a lone element the value 1, so converting each result to text allows one
    // comparison for all target types.
    ASSERT_EQ(VariantChangeType(&text, &dest, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(text.bstrVal), u"1");
    VariantClear(&text);
    VariantClear(&dest);
    VariantClear(&source);
  }
}

TEST(VariantConvertTest, ArraysOfOtherThanOneElementAndEmptyArrayVariantsAreTypeMismatches) {
  VARIANT two = MakeArray(VT_I4, {{2, 0}});
  VARIANT none = MakeArray(VT_I4, {{0, 0}});
  // One dimension has a single element but the total is 1 * 2 = 2, so the whole count decides and
  // not the first dimension.
  VARIANT square = MakeArray(VT_I4, {{1, 0}, {2, 0}});
  VARIANT no_array;
  VariantInit(&no_array);
  no_array.vt = VT_ARRAY | VT_I4;
  no_array.parray = nullptr;
  for (VARIANT* source : {&two, &none, &square, &no_array}) {
    VARIANT dest;
    VariantInit(&dest);
    EXPECT_EQ(QvVariantChangeType(&dest, source, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(dest.vt, VT_EMPTY);
  }
  VARIANT dest;
  VariantInit(&dest);
  // A null array is refused for an array target too. `no_array` owns nothing and needs no clearing
  // at the end.
  EXPECT_EQ(QvVariantChangeType(&dest, &no_array, 0, VT_ARRAY | VT_R8), DISP_E_TYPEMISMATCH);
  VariantClear(&two);
  VariantClear(&none);
  VariantClear(&square);
}

TEST(VariantConvertTest, AnElementThatDoesNotConvertEndsTheWalkWithItsErrorAndKeepsTheDestination) {
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_ARRAY | VT_BSTR;
  // The first element converts and the second does not, so the failure comes after part of the
  // work is done.
  source.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  LONG i = 0;
  BSTR good = SysAllocString(u"12");
  BSTR bad = SysAllocString(u"twelve");
  SafeArrayPutElement(source.parray, &i, good);
  i = 1;
  SafeArrayPutElement(source.parray, &i, bad);
  // SafeArrayPutElement copied both strings, so the originals are freed here.
  SysFreeString(good);
  SysFreeString(bad);
  VARIANT dest;
  VariantInit(&dest);
  dest.vt = VT_I2;
  dest.iVal = 9;
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BSTR;
  reference.bstrVal = SysAllocString(u"twelve");
  VARIANT out;
  VariantInit(&out);
  // Converting the same text directly supplies the error to expect, so the test does not fix a
  // particular code.
  const HRESULT expected = VariantChangeType(&out, &reference, 0, VT_I4);
  ASSERT_TRUE(FAILED(expected));
  EXPECT_EQ(QvVariantChangeType(&dest, &source, 0, VT_ARRAY | VT_I4), expected);
  EXPECT_EQ(dest.vt, VT_I2);
  EXPECT_EQ(dest.iVal, 9);
  VariantClear(&reference);
  VariantClear(&source);
}

TEST(VariantConvertTest, TheSameVariantAsSourceAndDestinationIsConvertedInPlace) {
  // Array to array.
  VARIANT v = MakeArray(VT_I2, {{2, 1}, {3, 0}});
  // Taken before the call, because the conversion replaces the array that v.parray points to.
  const std::vector<std::u16string> want = Texts(v.parray, VT_I2);
  ASSERT_EQ(QvVariantChangeType(&v, &v, 0, VT_ARRAY | VT_BSTR), S_OK);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(Texts(v.parray, VT_BSTR), want);
  // Array to scalar.
  VARIANT one = MakeArray(VT_BSTR, {{1, 4}});
  ASSERT_EQ(QvVariantChangeType(&one, &one, 0, VT_I4), S_OK);
  EXPECT_EQ(one.vt, VT_I4);
  EXPECT_EQ(one.lVal, 1);
  // Scalar to array.
  ASSERT_EQ(QvVariantChangeType(&one, &one, 0, VT_ARRAY | VT_VARIANT), S_OK);
  ASSERT_EQ(one.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(Texts(one.parray, VT_VARIANT), std::vector<std::u16string>{u"1"});
  // A failure leaves the VARIANT as it was.
  VARIANT two = MakeArray(VT_I4, {{2, 0}});
  // Comparing the pointer shows that the original array is still in place, not an equal copy.
  SAFEARRAY* before = two.parray;
  EXPECT_EQ(QvVariantChangeType(&two, &two, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(two.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(two.parray, before);
  VariantClear(&v);
  VariantClear(&one);
  VariantClear(&two);
}

TEST(VariantConvertTest, ScalarsAndNullSourcesGoStraightToVariantChangeType) {
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_R8;
  source.dblVal = 2.5;
  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(QvVariantChangeType(&dest, &source, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(dest.bstrVal), u"2.5");
  VariantClear(&dest);
  // Compares against VariantChangeType itself, so a null source only has to give the same result,
  // whatever that is.
  EXPECT_EQ(QvVariantChangeType(&dest, nullptr, 0, VT_I4),
            VariantChangeType(&dest, nullptr, 0, VT_I4));
  EXPECT_EQ(QvVariantChangeType(nullptr, &source, 0, VT_ARRAY | VT_I4), E_INVALIDARG);
  EXPECT_EQ(QvVariantChangeType(&dest, &source, 0, VT_ARRAY | VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
}

}  // namespace
