/*
 * Checks that VARIANT values survive the trip into a flat little-endian byte stream and back, in a
 * one-dimensional array form and an n-dimensional one. The round trips build a value in a Var,
 * turn it into bytes with Pack and read them with Unpack; both helpers also check sizes and cursor
 * movement on the way. Refusal tests call the sizing, writing and reading functions on values or
 * bytes that must be rejected, and expect a specific HRESULT and an unmoved cursor. The tests
 * share one piece of library state, the reader's memory limit, which the test that changes it puts
 * back.
 */
#include "commlib/variant_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"

namespace {

using Bytes = std::vector<BYTE>;

// kTruncated covers both directions: input that ends before its value does, and an output buffer
// too small for the value. kBadData stands for contents that contradict themselves, such as a
// string type word over an array of integers.
constexpr HRESULT kTruncated = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr HRESULT kBadData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
constexpr HRESULT kOverLimit = HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
constexpr HRESULT kTooDeep = HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW);

// A VARIANT that is cleared when the test ends.
struct Var {
  // The destructor frees whatever the VARIANT owns, including strings and arrays nested inside it.
  // Copying is deleted because two copies would hold the same BSTR or SAFEARRAY pointer and both
  // would free it.
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // Gives the inner VARIANT's address, so a Var can be passed as &v wherever a VARIANT* is
  // expected. The address of the Var itself is not available through plain &.
  VARIANT* operator&() { return &v; }
  VARIANT* operator->() { return &v; }
};

// Sizes the value first, then writes it with the matching unbounded writer, which takes no buffer
// length. The result is trimmed to what the cursor passed over, so a refused write yields an empty
// vector along with the failed expectations.
Bytes Pack(const VARIANT* v, DWORD form) {
  const DWORD size =
      form == kVariantBufferOneDim ? BufferSize4Variant(v) : BufferSize4VariantNDim(v);
  EXPECT_GT(size, 0u);
  // Sixteen spare bytes keep a writer that slightly exceeds the announced size inside the
  // allocation, so the size check below reports it instead of the heap being damaged.
  Bytes out(size + 16, 0xEE);
  BYTE* cursor = out.data();
  const int rc =
      form == kVariantBufferOneDim ? Variant2Buffer(v, &cursor) : Variant2BufferNDim(v, &cursor);
  EXPECT_EQ(rc, 1);
  out.resize(cursor - out.data());
  // At most, not equal: a BSTR with an odd byte length is sized one byte larger than it is
  // written. Tests that need an exact size compare it themselves.
  EXPECT_LE(out.size(), size);
  return out;
}

// Reads one value from the start of the input and checks the reader's bookkeeping on success and
// failure alike: the remaining count must drop by exactly the distance the cursor moved. The
// target should be an empty Var, since a refused read is expected to leave VT_EMPTY in it. Bytes
// after the value are allowed and show up only through consumed.
HRESULT Unpack(const Bytes& in, DWORD form, VARIANT* target, DWORD* consumed = nullptr) {
  const BYTE* cursor = in.data();
  DWORD remaining = static_cast<DWORD>(in.size());
  HRESULT hr = QvVariantBufferRead(&cursor, &remaining, form, target);
  if (consumed) *consumed = static_cast<DWORD>(cursor - in.data());
  EXPECT_EQ(remaining, in.size() - (cursor - in.data()));
  if (FAILED(hr)) {
    EXPECT_EQ(cursor, in.data()) << "a refused read must not move the cursor";
    EXPECT_EQ(target->vt, VT_EMPTY);
  }
  return hr;
}

// The elements start out zeroed, which the tests rely on: an untouched BSTR slot is a null string
// and an untouched VARIANT slot is VT_EMPTY.
SAFEARRAY* Vector(VARTYPE vt, LONG lower, ULONG count) {
  return SafeArrayCreateVector(vt, lower, count);
}

// Hands the array over to the VARIANT, whose clearing then destroys it, so the caller must not
// destroy psa as well. The element type is not compared with the array's own, which lets a test
// build a deliberate mismatch.
void PutArray(VARIANT* v, VARTYPE elem, SAFEARRAY* psa) {
  v->vt = static_cast<VARTYPE>(VT_ARRAY | elem);
  v->parray = psa;
}

// Direct access to the element storage without locking or bounds checks. T must match the element
// size, and indexes count from 0 in memory order whatever the lower bounds are.
template <typename T>
T* Data(SAFEARRAY* psa) {
  return static_cast<T*>(psa->pvData);
}

// Takes the length from the BSTR itself, so embedded zero characters are kept. A null BSTR has
// length 0 and becomes an empty string.
std::u16string Text(BSTR s) { return std::u16string(s ? s : u"", SysStringLen(s)); }

// ---------------------------------------------------------------------------

TEST(VariantBufferTest, GoldenVectors) {
  Var empty, null, i4, ab, nullstr, i8;
  null->vt = VT_NULL;
  i4->vt = VT_I4;
  i4->lVal = 1;
  ab->vt = VT_BSTR;
  ab->bstrVal = SysAllocString(u"ab");
  nullstr->vt = VT_BSTR;
  nullstr->bstrVal = nullptr;
  i8->vt = VT_I8;
  // A value with eight distinct bytes, none of which may appear in the output: a lone VT_I8
  // travels as its type word only, here 14 00.
  i8->llVal = 0x1122334455667788;

  Var i2s, strs, vars;
  SAFEARRAY* a = Vector(VT_I2, 0, 2);
  Data<SHORT>(a)[0] = 1;
  Data<SHORT>(a)[1] = 2;
  PutArray(&i2s, VT_I2, a);
  // A lower bound of 1 differs from the count of 2, so swapping the two header fields would change
  // the expected bytes.
  SAFEARRAY* s = Vector(VT_BSTR, 1, 2);
  Data<BSTR>(s)[0] = SysAllocString(u"a");
  Data<BSTR>(s)[1] = SysAllocString(u"");
  PutArray(&strs, VT_BSTR, s);
  // Only the first element is filled. The second stays VT_EMPTY and takes two zero bytes at the
  // end of the expected stream.
  SAFEARRAY* va = Vector(VT_VARIANT, 0, 2);
  Data<VARIANT>(va)[0].vt = VT_I2;
  Data<VARIANT>(va)[0].iVal = 7;
  PutArray(&vars, VT_VARIANT, va);

  // Expected streams, low byte first. A one-dimensional array is type word, element count, lower
  // bound, elements; the n-dimensional form is type word, number of dimensions, then a lower and
  // an upper bound for each dimension. The same two-element array of shorts therefore has 2, 0
  // after its type in the first form and 1, 0, 1 in the second. The value pointers refer to the
  // Vars above.
  struct Case {
    const char* name;
    VARIANT* value;
    DWORD form;
    Bytes bytes;
  } cases[] = {
      {"empty", &empty, kVariantBufferOneDim, {0x00, 0x00}},
      {"null", &null, kVariantBufferOneDim, {0x01, 0x00}},
      {"i4 1", &i4, kVariantBufferOneDim, {0x03, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"bstr ab",
       &ab,
       kVariantBufferOneDim,
       {0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00}},
      {"null bstr", &nullstr, kVariantBufferOneDim, {0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"i8 type only", &i8, kVariantBufferOneDim, {0x14, 0x00}},
      {"i2 array 1-d",
       &i2s,
       kVariantBufferOneDim,
       {0x02, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00}},
      {"i2 array n-d",
       &i2s,
       kVariantBufferNDim,
       {0x02, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x02, 0x00}},
      {"bstr array", &strs, kVariantBufferOneDim, {0x08, 0x20, 0x02, 0x00, 0x00, 0x00, 0x01,
                                                   0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                   0x61, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"variant array",
       &vars,
       kVariantBufferOneDim,
       {0x0C, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00,
        0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pack(c.value, c.form), c.bytes);
    const DWORD size = c.form == kVariantBufferOneDim ? BufferSize4Variant(c.value)
                                                      : BufferSize4VariantNDim(c.value);
    // For these values the announced size is exact, which is stricter than the upper bound Pack
    // checks.
    EXPECT_EQ(size, c.bytes.size());
    // Reading the golden bytes gives a value that writes the same bytes.
    Var back;
    DWORD consumed = 0;
    ASSERT_EQ(Unpack(c.bytes, c.form, &back, &consumed), S_OK);
    EXPECT_EQ(consumed, c.bytes.size());
    // Bytes are compared rather than values because some values change on the way: the null string
    // returns as an allocated empty one and the VT_I8 as zero, yet both write the same stream
    // again.
    EXPECT_EQ(Pack(&back, c.form), c.bytes);
  }
}

// Null and empty strings share one stream, a count of 0, so the difference is lost. The reader
// settles on an allocated BSTR of length 0, and callers get a non-null pointer.
TEST(VariantBufferTest, NullBstrReadsBackAsEmptyString) {
  Var back;
  ASSERT_EQ(Unpack({0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, kVariantBufferOneDim, &back), S_OK);
  EXPECT_EQ(back->vt, VT_BSTR);
  ASSERT_NE(back->bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(back->bstrVal), 0u);
}

// The size function counts the string's bytes, 2 + 4 + 3 = 9, while the writer emits whole 2-byte
// characters, so one character goes out and the third byte is dropped: 2 + 4 + 2 = 8. The size
// remains sufficient as a buffer length but is not the stream length in this case.
TEST(VariantBufferTest, OddByteLengthBstrSizeIsOneMoreThanWritten) {
  Var odd;
  odd->vt = VT_BSTR;
  odd->bstrVal = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(BufferSize4Variant(&odd), 2u + 4 + 3);
  EXPECT_EQ(Pack(&odd, kVariantBufferOneDim).size(), 2u + 4 + 2);
}

// The writer carries the real code, E_FAIL or 0x80004005, as 05 40 00 80. The reader consumes
// those four bytes and puts DISP_E_PARAMNOTFOUND in their place, so an error code does not survive
// a round trip.
TEST(VariantBufferTest, ErrorValueReadsBackAsParamNotFound) {
  Var err;
  err->vt = VT_ERROR;
  err->scode = E_FAIL;
  Bytes bytes = Pack(&err, kVariantBufferOneDim);
  EXPECT_EQ(bytes, (Bytes{0x0A, 0x00, 0x05, 0x40, 0x00, 0x80}));
  Var back;
  ASSERT_EQ(Unpack(bytes, kVariantBufferOneDim, &back), S_OK);
  EXPECT_EQ(back->vt, VT_ERROR);
  EXPECT_EQ(back->scode, DISP_E_PARAMNOTFOUND);
}

// Every scalar type that carries a value comes back bit for bit, in both forms.
TEST(VariantBufferTest, ScalarRoundTrips) {
  // bytes is the width of the value in the stream, after the two-byte type word.
  struct Case {
    VARTYPE vt;
    int bytes;
  } cases[] = {{VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2},  {VT_BOOL, 2}, {VT_UI2, 2},
               {VT_I4, 4}, {VT_R4, 4},  {VT_UI4, 4}, {VT_INT, 4},  {VT_UINT, 4},
               {VT_R8, 8}, {VT_CY, 8},  {VT_DATE, 8}};
  for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "vt " << c.vt << " form " << form);
      Var v;
      v->vt = c.vt;
      // Fills the whole 8-byte union whatever the type, so bytes leaking in from beyond a narrow
      // value would be noticed. For VT_BOOL the low word is 0x9788, which is neither VARIANT_TRUE
      // nor VARIANT_FALSE and must still come back unchanged.
      v->ullVal = 0xF1E2D3C4B5A69788ull;
      Bytes bytes = Pack(&v, form);
      ASSERT_EQ(bytes.size(), 2u + c.bytes);
      Var back;
      ASSERT_EQ(Unpack(bytes, form, &back), S_OK);
      EXPECT_EQ(back->vt, c.vt);
      EXPECT_EQ(std::memcmp(&back->llVal, &v->llVal, c.bytes), 0);
      // Bytes beyond the value's size are not carried and read as zero.
      if (c.bytes < 8) {
        // For a 2-byte type the shift is 16 and leaves the six upper bytes. An 8-byte type would
        // need a shift by 64, which is undefined, and has no upper bytes to check.
        EXPECT_EQ(back->ullVal >> (8 * c.bytes), 0u);
      }
    }
  }
  Var t;
  t->vt = VT_BOOL;
  t->boolVal = VARIANT_TRUE;
  EXPECT_EQ(Pack(&t, kVariantBufferOneDim), (Bytes{0x0B, 0x00, 0xFF, 0xFF}));
}

// Types without a carried value travel as the type word; the reader gives
// them a zeroed value, never a pointer from the stream.
TEST(VariantBufferTest, TypesWithoutValueCarryOnlyTheTypeWord) {
  // Gives the by-reference cases a real address, so a writer that followed the pointer or stored
  // it would produce more than the type word.
  LONG target = 5;
  struct Case {
    VARTYPE vt;
  } cases[] = {{VT_DISPATCH},
               {VT_UNKNOWN},
               {VT_DECIMAL},
               {VT_I8},
               {VT_UI8},
               {static_cast<VARTYPE>(VT_BYREF | VT_I4)},
               {static_cast<VARTYPE>(VT_BYREF | VT_VARIANT)},
               {static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | VT_I4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt 0x" << std::hex << c.vt);
    // A plain zeroed VARIANT, not a Var: nothing in it is owned. The interface cases keep a null
    // pointer, and the by-reference cases point at the local variable.
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    if (c.vt & VT_BYREF) v.plVal = &target;
    v.vt = c.vt;
    Bytes bytes = Pack(&v, kVariantBufferOneDim);
    // VT_BYREF | VT_I4 is 0x4003, so its whole stream is 03 40.
    EXPECT_EQ(bytes, (Bytes{static_cast<BYTE>(c.vt), static_cast<BYTE>(c.vt >> 8)}));
    Var back;
    ASSERT_EQ(Unpack(bytes, kVariantBufferOneDim, &back), S_OK);
    EXPECT_EQ(back->vt, c.vt);
    EXPECT_EQ(back->byref, nullptr);
  }
}

// Arrays of every fixed-size element type are carried as their element bytes.
TEST(VariantBufferTest, FixedElementArrayRoundTrips) {
  // VT_I8, VT_UI8 and VT_DECIMAL are in this list although a lone value of these types loses its
  // contents: as array elements they are carried in full. VT_ERROR elements likewise keep their
  // codes here instead of turning into DISP_E_PARAMNOTFOUND.
  const VARTYPE types[] = {VT_I1, VT_UI1,   VT_I2,  VT_BOOL, VT_UI2,    VT_I4,
                           VT_R4, VT_ERROR, VT_UI4, VT_INT,  VT_UINT,   VT_R8,
                           VT_CY, VT_DATE,  VT_I8,  VT_UI8,  VT_DECIMAL};
  for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
    for (VARTYPE vt : types) {
      SCOPED_TRACE(testing::Message() << "vt " << vt << " form " << form);
      Var v;
      // Five elements from -3 end at upper bound 1, so the bounds cross zero and a reader treating
      // them as unsigned would show.
      SAFEARRAY* psa = Vector(vt, -3, 5);
      ASSERT_NE(psa, nullptr);
      const ULONG size = SafeArrayGetElemsize(psa);
      // Because 37 is odd, the pattern repeats only after 256 bytes. The largest array here has 5
      // * 16 = 80 bytes, so no two bytes are equal and any shift or swap changes the comparison.
      for (ULONG i = 0; i < 5 * size; ++i) Data<BYTE>(psa)[i] = static_cast<BYTE>(i * 37 + 1);
      PutArray(&v, vt, psa);
      Bytes bytes = Pack(&v, form);
      // The element data starts after the header: type word plus count and lower bound gives 10
      // bytes, while type word, dimension count and one pair of bounds gives 14.
      const size_t head = form == kVariantBufferOneDim ? 2 + 8 : 2 + 4 + 8;
      ASSERT_EQ(bytes.size(), head + 5 * size);
      EXPECT_EQ(std::memcmp(bytes.data() + head, psa->pvData, 5 * size), 0);
      Var back;
      ASSERT_EQ(Unpack(bytes, form, &back), S_OK);
      ASSERT_EQ(back->vt, VT_ARRAY | vt);
      LONG lower = 0, upper = 0;
      SafeArrayGetLBound(back->parray, 1, &lower);
      SafeArrayGetUBound(back->parray, 1, &upper);
      EXPECT_EQ(lower, -3);
      EXPECT_EQ(upper, 1);
      VARTYPE elem = VT_EMPTY;
      // The array must also know its element type itself, since clearing and element access go by
      // the array and not by the VARIANT's type word.
      SafeArrayGetVartype(back->parray, &elem);
      EXPECT_EQ(elem, vt);
      EXPECT_EQ(std::memcmp(back->parray->pvData, psa->pvData, 5 * size), 0);
    }
  }
}

// With no elements the header still carries the lower bound. In the n-dimensional form the upper
// bound is then one below the lower, 6 for a lower bound of 7, which the reader has to accept as
// empty and not as reversed.
TEST(VariantBufferTest, EmptyArraysRoundTrip) {
  for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
    for (VARTYPE vt : {VT_I4, VT_BSTR, VT_VARIANT}) {
      Var v;
      PutArray(&v, vt, Vector(vt, 7, 0));
      Var back;
      ASSERT_EQ(Unpack(Pack(&v, form), form, &back), S_OK);
      ASSERT_EQ(back->vt, VT_ARRAY | vt);
      LONG lower = 0;
      SafeArrayGetLBound(back->parray, 1, &lower);
      EXPECT_EQ(lower, 7);
      EXPECT_EQ(back->parray->rgsabound[0].cElements, 0u);
    }
  }
}

// A 3 x 2 x 4 array keeps its bounds and its elements in memory order.
TEST(VariantBufferTest, NDimensionalArrayRoundTrip) {
  // Each entry is element count, then lower bound. The three lengths and the three lower bounds
  // all differ, so dimensions stored in the wrong order cannot pass.
  SAFEARRAYBOUND bounds[] = {{3, 1}, {2, -1}, {4, 10}};  // dimension 1 first
  Var v;
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 3, bounds);
  for (LONG i = 0; i < 24; ++i) Data<LONG>(psa)[i] = i * i - 7;
  PutArray(&v, VT_I4, psa);
  Bytes bytes = Pack(&v, kVariantBufferNDim);
  const Bytes head = {0x03, 0x20, 0x03, 0,    0,    0,         // type, d = 3
                      0x01, 0,    0,    0,    0x03, 0, 0, 0,   // dimension 1: 1..3
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0,   // dimension 2: -1..0
                      0x0A, 0,    0,    0,    0x0D, 0, 0, 0};  // dimension 3: 10..13
  // The header takes 2 + 4 + 3 * 8 = 30 bytes and the 24 elements 96, which makes 126.
  ASSERT_EQ(bytes.size(), head.size() + 24 * 4);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));

  Var back;
  ASSERT_EQ(Unpack(bytes, kVariantBufferNDim, &back), S_OK);
  ASSERT_EQ(SafeArrayGetDim(back->parray), 3u);
  for (UINT d = 1; d <= 3; ++d) {
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(back->parray, d, &lo);
    SafeArrayGetUBound(back->parray, d, &hi);
    EXPECT_EQ(lo, bounds[d - 1].lLbound);
    EXPECT_EQ(hi, bounds[d - 1].lLbound + static_cast<LONG>(bounds[d - 1].cElements) - 1);
  }
  // Reads one element through its indexes as well, which depends on the bounds being in the right
  // order. With the first index varying fastest, the position is (2 - 1) + 3 * (0 + 1) + 6 * (12 -
  // 10) = 16, and the value 16 * 16 - 7 = 249.
  LONG index[] = {2, 0, 12};
  LONG got = 0, want = 0;
  SafeArrayGetElement(back->parray, index, &got);
  SafeArrayGetElement(psa, index, &want);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::memcmp(back->parray->pvData, psa->pvData, 24 * 4), 0);

  // The one-dimensional form has no description for it.
  BYTE buffer[256];
  // The buffer has room for the 126 bytes of the other form, so the refusal comes from the array's
  // shape and not from lack of space. The older functions report it as size 0 and result 0,
  // QvVariantBufferSize as E_INVALIDARG.
  BYTE* cursor = buffer;
  EXPECT_EQ(BufferSize4Variant(&v), 0u);
  EXPECT_EQ(Variant2Buffer(&v, &cursor), 0);
  EXPECT_EQ(cursor, buffer);
  DWORD size = 0;
  EXPECT_EQ(QvVariantBufferSize(&v, kVariantBufferOneDim, &size), E_INVALIDARG);
}

// A VARIANT array holding a string, a nested n-dimensional array and a
// nested VARIANT array reads back unchanged.
TEST(VariantBufferTest, NestedVariantArraysRoundTrip) {
  for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
    SCOPED_TRACE(form);
    Var v;
    SAFEARRAY* outer = Vector(VT_VARIANT, 0, 4);
    VARIANT* items = Data<VARIANT>(outer);
    items[0].vt = VT_BSTR;
    items[0].bstrVal = SysAllocString(u"n\u00e4st");
    // The second bound counts only in the n-dimensional form, where the inner array is 2 x 3. In
    // the one-dimensional form SafeArrayCreate is told of one dimension and ignores it.
    SAFEARRAYBOUND b2[] = {{2, 0}, {form == kVariantBufferNDim ? 3u : 1u, 5}};
    SAFEARRAY* inner = SafeArrayCreate(VT_R8, form == kVariantBufferNDim ? 2 : 1, b2);
    // SAFEARRAY keeps its bounds in reverse order, so rgsabound[0] is the last dimension. That
    // gives 3 * 2 = 6 elements for the 2 x 3 array and 2 * 1 = 2 for the plain one.
    for (ULONG i = 0; i < inner->rgsabound[0].cElements * (form == kVariantBufferNDim ? 2 : 1); ++i)
      Data<double>(inner)[i] = 0.5 + i;
    PutArray(&items[1], VT_R8, inner);
    SAFEARRAY* deeper = Vector(VT_VARIANT, 1, 2);
    Data<VARIANT>(deeper)[0].vt = VT_I4;
    Data<VARIANT>(deeper)[0].lVal = -9;
    SAFEARRAY* strs = Vector(VT_BSTR, 0, 1);
    Data<BSTR>(strs)[0] = SysAllocString(u"deep");
    PutArray(&Data<VARIANT>(deeper)[1], VT_BSTR, strs);
    PutArray(&items[2], VT_VARIANT, deeper);
    items[3].vt = VT_NULL;
    // From here v owns the whole tree, and clearing it releases the inner arrays and strings too.
    // The inner pointer stays usable below because v lives until the end of the loop body.
    PutArray(&v, VT_VARIANT, outer);

    Bytes bytes = Pack(&v, form);
    Var back;
    ASSERT_EQ(Unpack(bytes, form, &back), S_OK);
    // Equal bytes cover the complete tree at once; the checks that follow make sure the values are
    // right and not merely repeated consistently.
    EXPECT_EQ(Pack(&back, form), bytes);
    VARIANT* got = Data<VARIANT>(back->parray);
    EXPECT_EQ(Text(got[0].bstrVal), u"n\u00e4st");
    ASSERT_EQ(got[1].vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(SafeArrayGetDim(got[1].parray), SafeArrayGetDim(inner));
    EXPECT_EQ(Data<double>(got[1].parray)[1], 1.5);
    ASSERT_EQ(got[2].vt, VT_ARRAY | VT_VARIANT);
    VARIANT* deep = Data<VARIANT>(got[2].parray);
    EXPECT_EQ(deep[0].lVal, -9);
    EXPECT_EQ(Text(Data<BSTR>(deep[1].parray)[0]), u"deep");
    EXPECT_EQ(got[3].vt, VT_NULL);
  }
}

// Every fixed-size scalar as an element of a VARIANT array: the value and the
// bytes come back, and an error value reads back as "parameter not found" as
// it does on its own.
// Both orders: the last elements are read with less than a word of input
// left, the others with more.
TEST(VariantBufferTest, ScalarElementsOfVariantArraysRoundTrip) {
  VARTYPE types[] = {VT_EMPTY, VT_NULL,  VT_I1,  VT_UI1, VT_I2,   VT_BOOL, VT_UI2, VT_I4,
                     VT_R4,    VT_ERROR, VT_UI4, VT_INT, VT_UINT, VT_R8,   VT_CY,  VT_DATE};
  const ULONG n = static_cast<ULONG>(std::size(types));
  for (int order = 0; order < 2; ++order)
    for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
      SCOPED_TRACE(form);
      // Reverses once, on the first form of the second pass, and the other form then uses the same
      // reversed list. Reversing for both forms would put the second one back in the original
      // order.
      if (order == 1 && form == kVariantBufferOneDim)
        std::reverse(std::begin(types), std::end(types));
      Var v;
      SAFEARRAY* psa = Vector(VT_VARIANT, 3, n);
      VARIANT* items = Data<VARIANT>(psa);
      for (ULONG i = 0; i < n; ++i) {
        items[i].vt = types[i];
        // Written for VT_EMPTY and VT_NULL as well, whose union contents must not reach the stream
        // or the value read back.
        items[i].llVal = static_cast<LONGLONG>(0x0102030405060708ull * (i + 1));
      }
      PutArray(&v, VT_VARIANT, psa);
      Bytes bytes = Pack(&v, form);
      Var back;
      ASSERT_EQ(Unpack(bytes, form, &back), S_OK);
      ASSERT_EQ(back->vt, VT_ARRAY | VT_VARIANT);
      VARIANT* got = Data<VARIANT>(back->parray);
      for (ULONG i = 0; i < n; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(got[i].vt, types[i]);
        // The expected value comes from a round trip of the same scalar alone, not from the source
        // item. Narrow types lose their upper bytes and an error code is replaced, so the source
        // would not match for those.
        Var single;
        single->vt = types[i];
        single->llVal = items[i].llVal;
        Bytes alone = Pack(&single, form);
        Var single_back;
        ASSERT_EQ(Unpack(alone, form, &single_back), S_OK);
        EXPECT_EQ(got[i].llVal, single_back->llVal) << "as an element and on its own alike";
      }
      // The position of the error value depends on the pass: index 9 in the listed order, 6 after
      // the reversal.
      const auto error =
          std::find(std::begin(types), std::end(types), VT_ERROR) - std::begin(types);
      EXPECT_EQ(got[error].scode, DISP_E_PARAMNOTFOUND);
      // Only lengths can be equal here: the error element is written back with
      // DISP_E_PARAMNOTFOUND in place of the code it first had.
      EXPECT_EQ(Pack(&back, form).size(), bytes.size());
    }
}

// Runs of elements of one 8-byte type, broken by other types, a string and a
// nested array, and runs that end where the buffer or the input ends: the
// values come back in place, every shorter input is refused without a read
// past it, and the bounded writer refuses every shorter buffer untouched.
TEST(VariantBufferTest, RunsOfEqualElementsInVariantArrays) {
  const VARTYPE types[] = {VT_R8, VT_R8, VT_R8, VT_DATE, VT_DATE, VT_I4, VT_R8, VT_CY,
                           VT_BSTR, VT_R8, VT_R8, VT_ARRAY | VT_I2, VT_R8, VT_ERROR, VT_R8};
  const ULONG n = static_cast<ULONG>(std::size(types));
  for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
    SCOPED_TRACE(form);
    Var v;
    SAFEARRAY* psa = Vector(VT_VARIANT, 0, n);
    VARIANT* items = Data<VARIANT>(psa);
    for (ULONG i = 0; i < n; ++i) {
      if (types[i] == VT_BSTR) {
        items[i].vt = VT_BSTR;
        items[i].bstrVal = SysAllocString(u"run");
      } else if (types[i] & VT_ARRAY) {
        PutArray(&items[i], VT_I2, Vector(VT_I2, 0, 2));
      } else {
        items[i].vt = types[i];
        // Adding the index makes each 8-byte value unique, so an element copied into a neighbour's
        // place is noticed.
        items[i].llVal = static_cast<LONGLONG>(0x1122334455667788ull + i);
      }
    }
    PutArray(&v, VT_VARIANT, psa);
    Bytes full = Pack(&v, form);
    Var back;
    ASSERT_EQ(Unpack(full, form, &back), S_OK);
    VARIANT* got = Data<VARIANT>(back->parray);
    for (ULONG i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].vt, types[i]);
      if (types[i] == VT_R8 || types[i] == VT_DATE || types[i] == VT_CY)
        EXPECT_EQ(got[i].llVal, items[i].llVal);
    }
    // A VT_I4 carries just the low four bytes of the pattern, 0x55667788 + 5 = 0x5566778D.
    EXPECT_EQ(got[5].lVal, static_cast<LONG>(items[5].llVal));
    EXPECT_EQ(got[13].scode, DISP_E_PARAMNOTFOUND);  // as a single error value reads back
    EXPECT_EQ(Pack(&back, form).size(), full.size());
    for (size_t cut = 0; cut < full.size(); ++cut) {
      Bytes part(full.begin(), full.begin() + cut);
      // Trims spare capacity so that the allocation ends at the cut and a read beyond it leaves
      // the heap block.
      part.shrink_to_fit();
      Var partial;
      EXPECT_EQ(Unpack(part, form, &partial), kTruncated) << "input cut at " << cut;
      // One byte more than the writer is told about. It stays 0xEE unless the writer goes past its
      // limit.
      std::vector<BYTE> out(cut + 1, 0xEE);
      BYTE* cursor = out.data();
      DWORD remaining = static_cast<DWORD>(cut);
      EXPECT_EQ(QvVariantBufferWrite(&v, form, &cursor, &remaining), kTruncated)
          << "buffer of " << cut;
      EXPECT_EQ(cursor, out.data());
      EXPECT_EQ(out[cut], 0xEE) << "written past a buffer of " << cut;
    }
    // A type word inside a run that names no type is refused there.
    Bytes changed = full;
    // Offset of the second element's type word: the header, 10 or 14 bytes, plus the first element
    // with 2 bytes of type and 8 of value. That gives 20 or 24, inside the opening run of three
    // doubles.
    const size_t second = (form == kVariantBufferOneDim ? 2 + 8 : 2 + 4 + 8) + 10;
    ASSERT_EQ(changed[second], VT_R8);
    changed[second] = 0xFF;
    changed[second + 1] = 0x7F;
    Var refused;
    EXPECT_EQ(Unpack(changed, form, &refused), DISP_E_BADVARTYPE);
  }
}

// A run of one 8-byte type that ends right after the writer's steps of
// eight (8, 16 elements) or just before or after one: the next element,
// of another type, is written as itself, and the bytes are as many as the
// size says.
TEST(VariantBufferTest, ARunEndingAtTheWritersStepOfEightKeepsTheNextElement) {
  for (ULONG run : {7u, 8u, 9u, 16u}) {
    // VT_DATE is the hardest neighbour: its value is eight bytes like a double's, so the type word
    // alone shows where the run ends. The others also change the element's length.
    for (VARTYPE next : {VT_EMPTY, VT_I4, VT_DATE, VT_BSTR}) {
      SCOPED_TRACE(testing::Message() << run << " doubles, then type " << next);
      const ULONG n = run + 2;
      Var v;
      SAFEARRAY* psa = Vector(VT_VARIANT, 0, n);
      VARIANT* items = Data<VARIANT>(psa);
      for (ULONG i = 0; i < run; ++i) {
        items[i].vt = VT_R8;
        items[i].dblVal = i + 0.25;
      }
      items[run].vt = next;
      if (next == VT_BSTR) items[run].bstrVal = SysAllocString(u"after");
      if (next == VT_I4) items[run].lVal = 77;
      if (next == VT_DATE) items[run].date = 45000.5;
      // A double after the odd element checks that the writer finds its place again once the run
      // was broken.
      items[run + 1].vt = VT_R8;
      items[run + 1].dblVal = -1.5;
      PutArray(&v, VT_VARIANT, psa);
      for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
        DWORD size = 0;
        ASSERT_EQ(QvVariantBufferSize(&v, form, &size), S_OK);
        // A buffer of exactly the announced size, so success with nothing remaining proves that
        // the size is neither too small nor too large.
        Bytes bounded(size);
        BYTE* cursor = bounded.data();
        DWORD remaining = size;
        ASSERT_EQ(QvVariantBufferWrite(&v, form, &cursor, &remaining), S_OK);
        EXPECT_EQ(remaining, 0u);
        Var back;
        ASSERT_EQ(Unpack(Pack(&v, form), form, &back), S_OK);
        const VARIANT* got = Data<VARIANT>(back->parray);
        for (ULONG i = 0; i < run; ++i) EXPECT_EQ(got[i].dblVal, i + 0.25) << i;
        ASSERT_EQ(got[run].vt, next);
        if (next == VT_I4) EXPECT_EQ(got[run].lVal, 77);
        if (next == VT_DATE) EXPECT_EQ(got[run].date, 45000.5);
        if (next == VT_BSTR) EXPECT_EQ(std::u16string(got[run].bstrVal), u"after");
        EXPECT_EQ(got[run + 1].vt, VT_R8);
        EXPECT_EQ(got[run + 1].dblVal, -1.5);
      }
    }
  }
}

// Long arrays of VARIANTs, with runs broken at varying places and sizes on
// both sides of the writer's 1 MiB scratch buffer, pack to exactly the bytes
// of the bounded writer, as long as the size says.
TEST(VariantBufferTest, LongVariantArraysPackAsTheBoundedWriterDoes) {
  // A double takes 10 bytes in the stream and an integer 6. With 120000 elements, an unbroken run
  // needs 1200010 bytes and exceeds the 1048576 of the scratch buffer, while breaking it at each
  // third element brings it to 1040010, just below. The largest count needs several buffers'
  // worth.
  const ULONG counts[] = {1, 7, 8, 9, 409, 5000, 120000, 600000};
  for (ULONG n : counts) {
    for (ULONG every : {0u, 3u, 100u}) {
      SCOPED_TRACE(testing::Message() << n << " elements, run broken every " << every);
      Var v;
      SAFEARRAY* psa = Vector(VT_VARIANT, 0, n);
      VARIANT* items = Data<VARIANT>(psa);
      for (ULONG i = 0; i < n; ++i) {
        // The first test keeps a zero period, meaning an unbroken run, away from the remainder
        // operation. A period of 3 puts integers at indexes 2, 5, 8 and so on.
        const bool other = every && i % every == every - 1;
        items[i].vt = other ? VT_I4 : VT_R8;
        if (other)
          items[i].lVal = static_cast<LONG>(i);
        else
          items[i].dblVal = i * 0.5;
      }
      PutArray(&v, VT_VARIANT, psa);
      const DWORD size = BufferSize4Variant(&v);
      Bytes bounded(size);
      BYTE* cursor = bounded.data();
      DWORD remaining = size;
      ASSERT_EQ(QvVariantBufferWrite(&v, kVariantBufferOneDim, &cursor, &remaining), S_OK);
      EXPECT_EQ(remaining, 0u);
      const Bytes packed = Pack(&v, kVariantBufferOneDim);
      EXPECT_EQ(packed.size(), size);
      EXPECT_TRUE(packed == bounded);
    }
  }
}

// A value refused deep inside a long array, after more than the scratch
// buffer holds or less, leaves every byte of the caller's buffer as it was.
TEST(VariantBufferTest, UnboundedWriterLeavesTheBufferAloneOnRefusal) {
  // The offending element comes last, so the writer has dealt with all the others by the time it
  // meets it. Fifty elements are about 500 bytes and fit the scratch buffer; 150000 are about 1.5
  // million and do not.
  struct Case {
    const char* name;
    ULONG count;
    bool bad_type;  // else an interface array as the last element
  } cases[] = {
      {"unknown type after a short run", 50, true},
      {"interface array after a short run", 50, false},
      {"unknown type past the scratch buffer", 150000, true},
      {"interface array past the scratch buffer", 150000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Var v;
    SAFEARRAY* psa = Vector(VT_VARIANT, 0, c.count);
    VARIANT* items = Data<VARIANT>(psa);
    for (ULONG i = 0; i + 1 < c.count; ++i) {
      items[i].vt = VT_R8;
      items[i].dblVal = i;
    }
    VARIANT& last = items[c.count - 1];
    if (c.bad_type)
      last.vt = 0x7FF;
    else
      PutArray(&last, VT_UNKNOWN, Vector(VT_UNKNOWN, 0, 1));
    PutArray(&v, VT_VARIANT, psa);
    const HRESULT expected = DISP_E_BADVARTYPE;
    DWORD size = 1;
    EXPECT_EQ(QvVariantBufferSize(&v, kVariantBufferOneDim, &size), expected);
    // Ten bytes for each element plus some to spare, so running out of room cannot be the reason
    // for the refusal.
    Bytes out(c.count * 10 + 64, 0xEE);
    BYTE* cursor = out.data();
    DWORD remaining = static_cast<DWORD>(out.size());
    EXPECT_EQ(QvVariantBufferWrite(&v, kVariantBufferOneDim, &cursor, &remaining), expected);
    EXPECT_EQ(cursor, out.data());
    // The buffer is filled again because the bounded writer is held only to leaving its cursor in
    // place here. The unbounded one, which gets no length, must leave all the contents untouched
    // too.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(Variant2Buffer(&v, &cursor), 0);
    EXPECT_EQ(cursor, out.data());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<ptrdiff_t>(out.size()));
    // Replaces the invented type before v is cleared, so the cleanup of the array meets only types
    // it knows. In the other cases the last element owns an interface array and must keep its type
    // to have it freed.
    if (c.bad_type) last.vt = VT_EMPTY;
  }
}

// ---------------------------------------------------------------------------
// Refusals on the writing side: nothing is written, the cursor stays.

TEST(VariantBufferTest, WriterRefusesValuesWithoutWireForm) {
  Var unknowns, dispatches, no_array, wrong_kind, nested_unknowns;
  PutArray(&unknowns, VT_UNKNOWN, Vector(VT_UNKNOWN, 0, 2));
  PutArray(&dispatches, VT_DISPATCH, Vector(VT_DISPATCH, 0, 2));
  no_array->vt = VT_ARRAY | VT_I4;
  no_array->parray = nullptr;
  // A type word naming strings over an array of 8-byte integers.
  PutArray(&wrong_kind, VT_BSTR, Vector(VT_I8, 0, 2));
  SAFEARRAY* outer = Vector(VT_VARIANT, 0, 1);
  PutArray(&Data<VARIANT>(outer)[0], VT_UNKNOWN, Vector(VT_UNKNOWN, 0, 1));
  PutArray(&nested_unknowns, VT_VARIANT, outer);

  struct Case {
    const char* name;
    VARIANT* value;
    HRESULT expected;
  } cases[] = {
      {"interface array", &unknowns, DISP_E_BADVARTYPE},
      {"dispatch array", &dispatches, DISP_E_BADVARTYPE},
      {"array type without array", &no_array, kBadData},
      {"elements not of the named type", &wrong_kind, kBadData},
      {"interface array inside a variant array", &nested_unknowns, DISP_E_BADVARTYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
      DWORD size = 1234;
      EXPECT_EQ(QvVariantBufferSize(c.value, form, &size), c.expected);
      BYTE buffer[256] = {};
      BYTE* cursor = buffer;
      // Plenty of room for these small arrays, so the expected code can come only from the value
      // itself.
      DWORD remaining = sizeof buffer;
      EXPECT_EQ(QvVariantBufferWrite(c.value, form, &cursor, &remaining), c.expected);
      EXPECT_EQ(cursor, buffer);
      EXPECT_EQ(remaining, sizeof buffer);
    }
    BYTE buffer[256] = {};
    BYTE* cursor = buffer;
    // The older functions have no error code to give: size 0 and result 0 are their whole answer,
    // whatever the reason.
    EXPECT_EQ(BufferSize4Variant(c.value), 0u);
    EXPECT_EQ(Variant2Buffer(c.value, &cursor), 0);
    EXPECT_EQ(cursor, buffer);
    EXPECT_EQ(Variant2BufferNDim(c.value, &cursor), 0);
    EXPECT_EQ(cursor, buffer);
  }
}

// The type word and count would fit, as would two of the five characters, but a value is written
// whole or refused: the cursor must not show the partial progress.
TEST(VariantBufferTest, BoundedWriterStopsAtTheEndOfItsBuffer) {
  Var v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(u"hello");
  BYTE buffer[11];
  BYTE* cursor = buffer;
  DWORD remaining = sizeof buffer;  // needs 16
  EXPECT_EQ(QvVariantBufferWrite(&v, kVariantBufferOneDim, &cursor, &remaining), kTruncated);
  EXPECT_EQ(cursor, buffer);
}

// Values nested deeper than the maximum are refused by writer and reader,
// and the deepest accepted nesting passes both.
Bytes NestedStream(DWORD levels) {
  // Builds the one-dimensional form directly: each level adds 10 bytes for a VARIANT array with
  // one element and lower bound 0, and the innermost value is the integer 42. Zero levels leave
  // just that integer.
  Bytes bytes;
  for (DWORD i = 0; i < levels; ++i)
    bytes.insert(bytes.end(), {0x0C, 0x20, 1, 0, 0, 0, 0, 0, 0, 0});
  bytes.insert(bytes.end(), {0x03, 0x00, 0x2A, 0, 0, 0});
  return bytes;
}

TEST(VariantBufferTest, NestingDepthLimit) {
  Var ok, deep;
  ASSERT_EQ(Unpack(NestedStream(kVariantBufferMaxDepth), kVariantBufferOneDim, &ok), S_OK);
  // Writing the deepest accepted value shows that reader and writer agree on the limit, not just
  // that both have one.
  EXPECT_EQ(Pack(&ok, kVariantBufferOneDim), NestedStream(kVariantBufferMaxDepth));
  EXPECT_EQ(Unpack(NestedStream(kVariantBufferMaxDepth + 1), kVariantBufferOneDim, &deep),
            kTooDeep);

  // Wrap the accepted value once more: the writer refuses it too.
  Var wrapper;
  SAFEARRAY* psa = Vector(VT_VARIANT, 0, 1);
  // A bitwise copy that moves ownership into the array element. The VariantInit after it must
  // follow, because it forgets the pointer without freeing it; otherwise the inner array would be
  // released twice.
  Data<VARIANT>(psa)[0] = ok.v;
  VariantInit(&ok);
  PutArray(&wrapper, VT_VARIANT, psa);
  DWORD size = 0;
  EXPECT_EQ(QvVariantBufferSize(&wrapper, kVariantBufferOneDim, &size), kTooDeep);
}

// ---------------------------------------------------------------------------
// Refusals on the reading side.

// A stream of several values of every kind, cut at every offset: each cut is
// refused as truncated without reading past the cut, in both forms.
TEST(VariantBufferTest, EveryTruncationIsRefused) {
  for (DWORD form : {kVariantBufferOneDim, kVariantBufferNDim}) {
    SCOPED_TRACE(form);
    Var v;
    SAFEARRAY* outer = Vector(VT_VARIANT, 0, 5);
    VARIANT* items = Data<VARIANT>(outer);
    items[0].vt = VT_BSTR;
    items[0].bstrVal = SysAllocString(u"abc");
    items[1].vt = VT_R8;
    items[1].dblVal = 2.5;
    PutArray(&items[2], VT_I2, Vector(VT_I2, 0, 3));
    SAFEARRAY* strs = Vector(VT_BSTR, 0, 2);
    // The second string stays null and is written as a bare count of 0, so the cuts also fall
    // inside an element without characters.
    Data<BSTR>(strs)[0] = SysAllocString(u"x");
    PutArray(&items[3], VT_BSTR, strs);
    items[4].vt = VT_UI1;
    items[4].bVal = 9;
    PutArray(&v, VT_VARIANT, outer);
    Bytes full = Pack(&v, form);
    for (size_t cut = 0; cut < full.size(); ++cut) {
      // The cut copy lives in its own allocation, so a read past it is seen
      // by the address sanitizer.
      Bytes part(full.begin(), full.begin() + cut);
      part.shrink_to_fit();
      Var back;
      EXPECT_EQ(Unpack(part, form, &back), kTruncated) << "cut at " << cut;
      // The older readers must refuse the same cuts, answering 0 and leaving the remaining count
      // as it was. At cut 0 the vector is empty and its data pointer may be null.
      const BYTE* cursor = part.data();
      DWORD remaining = static_cast<DWORD>(cut);
      Var back2;
      EXPECT_EQ(form == kVariantBufferOneDim ? Buffer2Variant(&cursor, &back2, &remaining)
                                             : Buffer2VariantNDim(&cursor, &back2, &remaining),
                0);
      EXPECT_EQ(remaining, cut);
    }
    // The uncut stream is accepted, which shows that the refusals above came from the cuts and not
    // from the contents.
    Var whole;
    EXPECT_EQ(Unpack(full, form, &whole), S_OK);
  }
}

// Low byte first whatever the machine's byte order: 0x40000000 becomes 00 00 00 40.
Bytes Le32(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VariantBufferTest, RefusedInputs) {
  // Filler that lets a header be complete and some data follow, so a huge count has to be refused
  // for its own size and not because the input stops right after it.
  const Bytes some(64, 0);
  // Several counts are chosen to wrap in simple arithmetic. 0x40000000 strings need at least 4
  // bytes each, which is 0 in 32 bits; four dimensions of 0 to 0xFFFF give 65536 to the fourth
  // power, which is 0 in 64 bits; bounds from 0x80000000 to 0x7FFFFFFF span 2^32 elements, one
  // more than a ULONG holds. Bounds of 5 and 2 are bad data because only an upper bound of 4 would
  // mean an empty dimension.
  struct Case {
    const char* name;
    DWORD form;
    Bytes bytes;
    HRESULT expected;
  } cases[] = {
      {"empty input", kVariantBufferOneDim, {}, kTruncated},
      {"half a type word", kVariantBufferOneDim, {0x03}, kTruncated},
      {"string count beyond input", kVariantBufferOneDim,
       Cat({{0x08, 0x00}, Le32(0xFFFFFFFF), some}), kTruncated},
      {"string count one too many", kVariantBufferOneDim,
       Cat({{0x08, 0x00}, Le32(3), {0x61, 0, 0x62, 0}}), kTruncated},
      {"huge i4 array", kVariantBufferOneDim, Cat({{0x03, 0x20}, Le32(0xFFFFFFFF), Le32(0), some}),
       kTruncated},
      {"huge string array", kVariantBufferOneDim,
       Cat({{0x08, 0x20}, Le32(0x40000000), Le32(0), some}), kTruncated},
      {"huge variant array", kVariantBufferOneDim,
       Cat({{0x0C, 0x20}, Le32(0x7FFFFFFF), Le32(0), some}), kTruncated},
      {"variant array one element short", kVariantBufferOneDim,
       Cat({{0x0C, 0x20}, Le32(2), Le32(0), {0x00, 0x00}}), kTruncated},
      {"huge dimension count", kVariantBufferNDim, Cat({{0x03, 0x20}, Le32(0xFFFFFFFF), some}),
       kTruncated},
      {"zero dimensions", kVariantBufferNDim, Cat({{0x03, 0x20}, Le32(0), some}), kBadData},
      {"upper below lower - 1", kVariantBufferNDim,
       Cat({{0x03, 0x20}, Le32(1), Le32(5), Le32(2), some}), kBadData},
      {"full range bounds", kVariantBufferNDim,
       Cat({{0x03, 0x20},
            Le32(2),
            Le32(0x80000000),
            Le32(0x7FFFFFFF),
            Le32(0x80000000),
            Le32(0x7FFFFFFF),
            some}),
       kTruncated},
      {"product of bounds overflows", kVariantBufferNDim,
       Cat({{0x11, 0x20},
            Le32(4),
            Le32(0),
            Le32(0xFFFF),
            Le32(0),
            Le32(0xFFFF),
            Le32(0),
            Le32(0xFFFF),
            Le32(0),
            Le32(0xFFFF),
            some}),
       kTruncated},
      {"unknown type", kVariantBufferOneDim, {0xFF, 0x0F}, DISP_E_BADVARTYPE},
      {"vector flag", kVariantBufferOneDim, Cat({{0x03, 0x10}, some}), DISP_E_BADVARTYPE},
      {"reserved flag", kVariantBufferOneDim, Cat({{0x03, 0x80}, some}), DISP_E_BADVARTYPE},
      {"plain variant", kVariantBufferOneDim, {0x0C, 0x00}, DISP_E_BADVARTYPE},
      {"byref empty", kVariantBufferOneDim, {0x00, 0x40}, DISP_E_BADVARTYPE},
      {"interface array", kVariantBufferOneDim, Cat({{0x0D, 0x20}, Le32(1), Le32(0), some}),
       DISP_E_BADVARTYPE},
      {"dispatch array", kVariantBufferOneDim, Cat({{0x09, 0x20}, Le32(1), Le32(0), some}),
       DISP_E_BADVARTYPE},
      {"record array", kVariantBufferOneDim, Cat({{0x24, 0x20}, Le32(1), Le32(0), some}),
       DISP_E_BADVARTYPE},
      {"array of empty", kVariantBufferOneDim, Cat({{0x00, 0x20}, Le32(1), Le32(0), some}),
       DISP_E_BADVARTYPE},
      {"interface array inside variant array", kVariantBufferOneDim,
       Cat({{0x0C, 0x20}, Le32(1), Le32(0), {0x0D, 0x20}, Le32(1), Le32(0), some}),
       DISP_E_BADVARTYPE},
      {"too deep", kVariantBufferOneDim, NestedStream(kVariantBufferMaxDepth + 1), kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Var back;
    // Unpack adds to the expected code that the cursor stayed and the target is still VT_EMPTY, so
    // a nested value refused halfway must have been released again.
    EXPECT_EQ(Unpack(c.bytes, c.form, &back), c.expected);
  }
}

// 300 integers take 1200 bytes. A limit of 1000 refuses them and 1200 accepts them, so the limit
// is inclusive and counts nothing beyond the element data here.
TEST(VariantBufferTest, ReaderMemoryLimit) {
  Var v;
  PutArray(&v, VT_I4, Vector(VT_I4, 0, 300));
  Bytes bytes = Pack(&v, kVariantBufferOneDim);
  // The limit stays in force across calls, so the old one is kept and put back by the last
  // statement, which also checks that setting a limit returns the one before it. The checks in
  // between do not end the test on failure, so the restoring call is reached.
  const DWORD previous = QvVariantBufferSetLimit(1000);
  Var refused;
  EXPECT_EQ(Unpack(bytes, kVariantBufferOneDim, &refused), kOverLimit);
  QvVariantBufferSetLimit(1200);
  Var accepted;
  EXPECT_EQ(Unpack(bytes, kVariantBufferOneDim, &accepted), S_OK);
  EXPECT_EQ(QvVariantBufferSetLimit(previous), 1200u);
}

// The reader stops at the end of its value; what follows is the next value.
TEST(VariantBufferTest, StreamOfValues) {
  // Thirteen bytes: an integer 1 in six, a short 5 in four, and three bytes of another short that
  // lacks its last byte. After two reads 3 bytes remain, and the refused third read leaves them
  // there for a caller that may get more input.
  Bytes stream = {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x02, 0x00, 0x05};
  const BYTE* cursor = stream.data();
  DWORD remaining = static_cast<DWORD>(stream.size());
  Var a, b, c;
  ASSERT_EQ(Buffer2Variant(&cursor, &a, &remaining), 1);
  ASSERT_EQ(Buffer2Variant(&cursor, &b, &remaining), 1);
  EXPECT_EQ(a->lVal, 1);
  EXPECT_EQ(b->iVal, 5);
  EXPECT_EQ(remaining, 3u);
  EXPECT_EQ(Buffer2Variant(&cursor, &c, &remaining), 0);  // an I2 cut after one byte
  EXPECT_EQ(remaining, 3u);
}

TEST(VariantBufferTest, MarshalAndUnmarshalLists) {
  Var a, b, c;
  a->vt = VT_I4;
  a->lVal = 42;
  b->vt = VT_BSTR;
  b->bstrVal = SysAllocString(u"tag");
  PutArray(&c, VT_UI1, Vector(VT_UI1, 0, 3));
  // The list has no header or separators, so its size is the plain sum: 6 for the integer, 12 for
  // the string and 13 for the byte array, 31 in all.
  const DWORD size = BufferSize4Variant(&a) + BufferSize4Variant(&b) + BufferSize4Variant(&c);

  Bytes buffer(size);
  BYTE* cursor = buffer.data();
  // A null pointer ends the argument list and must not be left out. With 30 bytes the first two
  // values would fit, yet the call counts as a whole and the cursor stays at the start. Success is
  // 0 here, unlike the 1 returned by Variant2Buffer.
  EXPECT_EQ(QvMarshalVariants(&cursor, size - 1, &a.v, &b.v, &c.v, nullptr), kTruncated);
  EXPECT_EQ(cursor, buffer.data());
  ASSERT_EQ(QvMarshalVariants(&cursor, size, &a.v, &b.v, &c.v, nullptr), 0);
  EXPECT_EQ(cursor, buffer.data() + size);

  // Nothing before the null pointer: nothing written.
  BYTE* same = buffer.data();
  EXPECT_EQ(QvMarshalVariants(&same, size, nullptr), 0);
  EXPECT_EQ(same, buffer.data());

  Var x, y, z;
  const BYTE* in = buffer.data();
  // The stream does not say how many values it holds, so the caller passes as many targets as were
  // written, in the same order.
  ASSERT_EQ(QvUnmarshalVariants(&in, size, &x.v, &y.v, &z.v, nullptr), 0);
  EXPECT_EQ(in, buffer.data() + size);
  EXPECT_EQ(x->lVal, 42);
  EXPECT_EQ(Text(y->bstrVal), u"tag");
  EXPECT_EQ(z->vt, VT_ARRAY | VT_UI1);

  // Short by one byte: the third value is refused and the first two are
  // released again, so the caller holds nothing.
  Var p, q, r;
  in = buffer.data();
  EXPECT_EQ(QvUnmarshalVariants(&in, size - 1, &p.v, &q.v, &r.v, nullptr), kTruncated);
  EXPECT_EQ(in, buffer.data());
  EXPECT_EQ(p->vt, VT_EMPTY);
  EXPECT_EQ(q->vt, VT_EMPTY);
  EXPECT_EQ(r->vt, VT_EMPTY);
}

}  // namespace
