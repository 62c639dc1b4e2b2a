/*
 * Exercises the SAFEARRAY functions through their results and, where those do not tell enough,
 * through the descriptor fields and the raw data. A typical test creates an array, stores
 * elements, reads or copies them and destroys it. Ownership is checked by comparing addresses, by
 * using a copy after its source is gone, and by reference counts: a CountingObject starts with one
 * reference, so it must be back at one when the arrays holding it are destroyed.
 */
#include "platform/oleaut/safe_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/tests/counting_object.h"

namespace {

using zyl::platform::testing::CountingObject;

// A null BSTR yields empty text. The fallback literal is needed because a std::u16string must not
// be built from a null pointer, and the explicit length keeps embedded NULs.
std::u16string BstrText(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

TEST(SafeArrayTest, VectorBoundsAndBadIndex) {
  // Five elements from -2 give an upper bound of -2 + 5 - 1 = 2.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -2, 5);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, -2);
  EXPECT_EQ(ub, 2);
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), DISP_E_BADINDEX);
  for (LONG i = -2; i <= 2; ++i) {
    LONG v = i * 10;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  }
  // One step beyond either bound must be refused, for writing as well as for reading.
  for (LONG i : {-3L, 3L}) {
    LONG v = 1;
    EXPECT_EQ(SafeArrayPutElement(psa, &i, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa, &i, &v), DISP_E_BADINDEX);
  }
  LONG* data = nullptr;
  // AccessData also takes a lock, so it has to be paired with UnaccessData before the destroy,
  // which would otherwise fail with DISP_E_ARRAYISLOCKED.
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  EXPECT_EQ(std::vector<LONG>(data, data + 5), (std::vector<LONG>{-20, -10, 0, 10, 20}));
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, DimensionOrderStorageAndLeftmostIndexVariesFastest) {
  // Dimension 1: 2 elements from -1; dimension 2: 3 from 0; dimension 3: 4 from 5.
  SAFEARRAYBOUND bounds[3] = {{2, -1}, {3, 0}, {4, 5}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 3, bounds);
  ASSERT_NE(psa, nullptr);
  // Stored reversed: rgsabound[0] is the last dimension.
  EXPECT_EQ(psa->rgsabound[0].cElements, 4u);
  EXPECT_EQ(psa->rgsabound[0].lLbound, 5);
  EXPECT_EQ(psa->rgsabound[2].cElements, 2u);
  EXPECT_EQ(psa->rgsabound[2].lLbound, -1);
  const LONG expectLb[3] = {-1, 0, 5}, expectUb[3] = {0, 2, 8};
  for (UINT d = 1; d <= 3; ++d) {
    LONG lb, ub;
    ASSERT_EQ(SafeArrayGetLBound(psa, d, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, d, &ub), S_OK);
    EXPECT_EQ(lb, expectLb[d - 1]) << d;
    EXPECT_EQ(ub, expectUb[d - 1]) << d;
  }
  for (LONG k = 5; k <= 8; ++k)
    for (LONG j = 0; j <= 2; ++j)
      for (LONG i = -1; i <= 0; ++i) {
        LONG idx[3] = {i, j, k};
        // The decimal digits name the position: ones for dimension 1, tens for dimension 2,
        // hundreds for dimension 3. Index (0, 2, 8) stores 1 + 20 + 300 = 321, so an element that
        // landed in the wrong place can be recognised.
        LONG v = (i + 1) + 10 * j + 100 * (k - 5);
        ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
        void* p = nullptr;
        ASSERT_EQ(SafeArrayPtrOfIndex(psa, idx, &p), S_OK);
        // Offsets from the lower bounds, with dimension 1 as the fastest. Index (0, 2, 8) gives 1
        // + 2 * (2 + 3 * 3) = 23, the last of the 24 elements.
        const size_t linear = (i + 1) + 2 * (j + 3 * (k - 5));
        EXPECT_EQ(p, static_cast<LONG*>(psa->pvData) + linear);
      }
  const LONG* data = static_cast<const LONG*>(psa->pvData);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[1], 1);    // (0, 0, 5)
  EXPECT_EQ(data[2], 10);   // (-1, 1, 5)
  EXPECT_EQ(data[6], 100);  // (-1, 0, 6)
  // Just the middle index is wrong: dimension 2 ends at 2. Since a linear offset computed from
  // these indices would still fall inside the data, the check has to be made per dimension.
  LONG bad[3] = {-1, 3, 5};
  LONG v;
  EXPECT_EQ(SafeArrayGetElement(psa, bad, &v), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// Expected element size and ownership flag for one element type. FADF_HAVEVARTYPE is left out of
// the table because the test adds it.
struct TypeCase {
  VARTYPE vt;
  UINT size;
  USHORT features;
};

class SafeArrayTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SafeArrayTypeTest, ElementSizeFeaturesAndVartype) {
  const TypeCase& c = GetParam();
  SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 3);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetElemsize(psa), c.size);
  // The flags are compared as a whole, so an unexpected extra flag fails the test as well as a
  // missing one.
  EXPECT_EQ(psa->fFeatures, c.features | FADF_HAVEVARTYPE);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, c.vt);
  SafeArrayDestroy(psa);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SafeArrayTypeTest,
    ::testing::Values(TypeCase{VT_I1, 1, 0}, TypeCase{VT_UI1, 1, 0}, TypeCase{VT_I2, 2, 0},
                      TypeCase{VT_BOOL, 2, 0}, TypeCase{VT_I4, 4, 0}, TypeCase{VT_R4, 4, 0},
                      TypeCase{VT_ERROR, 4, 0}, TypeCase{VT_R8, 8, 0}, TypeCase{VT_CY, 8, 0},
                      TypeCase{VT_DATE, 8, 0}, TypeCase{VT_I8, 8, 0}, TypeCase{VT_DECIMAL, 16, 0},
                      TypeCase{VT_BSTR, 8, FADF_BSTR}, TypeCase{VT_VARIANT, 24, FADF_VARIANT},
                      TypeCase{VT_UNKNOWN, 8, FADF_UNKNOWN},
                      TypeCase{VT_DISPATCH, 8, FADF_DISPATCH}));

TEST(SafeArrayTest, CreationRejectsTypesAndShapesThatCannotFormAnArray) {
  SAFEARRAYBOUND b{3, 0};
  // VT_I4 by itself is accepted, so the two combined values show that VT_BYREF and VT_ARRAY are
  // what causes the refusal.
  for (VARTYPE vt : std::initializer_list<VARTYPE>{
           VT_EMPTY, VT_NULL, VT_VOID, VT_LPSTR, static_cast<VARTYPE>(VT_I4 | VT_BYREF),
           static_cast<VARTYPE>(VT_I4 | VT_ARRAY), VT_RECORD})
    EXPECT_EQ(SafeArrayCreate(vt, 1, &b), nullptr) << vt;
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  // Nearly 2^64 elements of 24 bytes exceed a 64-bit size. The multiplication has to be checked,
  // since a wrapped product could pass for an allocation that fits.
  SAFEARRAYBOUND huge[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
}

TEST(SafeArrayTest, EmptyDimensionIsAValidArray) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 0);
  ASSERT_NE(psa, nullptr);
  LONG ub = 0;
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  // 0 + 0 - 1 = -1: the upper bound lies below the lower one, and even index 0 is out of range.
  EXPECT_EQ(ub, -1);
  LONG i = 0;
  BSTR b = nullptr;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &b), DISP_E_BADINDEX);
  SAFEARRAY* copy = nullptr;
  EXPECT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 2);
  // Three bytes are one UTF-16 unit and a half, so a copy made by character count would lose the
  // final z.
  BSTR odd = SysAllocStringByteLen("xyz", 3);
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, odd), S_OK);
  BSTR* items = static_cast<BSTR*>(psa->pvData);
  EXPECT_NE(items[0], odd);
  EXPECT_EQ(SysStringByteLen(items[0]), 3u);
  SysFreeString(odd);  // the array keeps its own copy
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_NE(out, items[0]);
  EXPECT_EQ(SysStringByteLen(out), 3u);
  EXPECT_EQ(reinterpret_cast<const char*>(out)[2], 'z');
  SysFreeString(out);
  // Overwriting frees the old element; a null BSTR stays null.
  BSTR text = SysAllocString(u"second");
  ASSERT_EQ(SafeArrayPutElement(psa, &i, text), S_OK);
  SysFreeString(text);
  i = 2;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, nullptr), S_OK);
  // The variable still holds the address of the string freed above, so a null here proves that
  // GetElement wrote to it even for an empty element.
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, VariantElementsAreDeepCopies) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inner");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  // The element must hold its own string: the one it was made from is freed here, before the
  // element is read.
  VariantClear(&v);
  VARIANT out;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(BstrText(out.bstrVal), u"inner");
  EXPECT_NE(out.bstrVal, static_cast<VARIANT*>(psa->pvData)[0].bstrVal);
  VariantClear(&out);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_NE(static_cast<VARIANT*>(copy->pvData)[0].bstrVal,
            static_cast<VARIANT*>(psa->pvData)[0].bstrVal);
  // Destroying the source first means the copy's text is read after the source's strings are gone.
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(BstrText(static_cast<VARIANT*>(copy->pvData)[0].bstrVal), u"inner");
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(SafeArrayTest, InterfaceElementsKeepReferencesBalanced) {
  CountingObject a, b;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 3);
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&a)), S_OK);
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&a)), S_OK);
  // One reference from construction plus one for each of the two slots.
  EXPECT_EQ(a.refs(), 3u);
  ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&b)), S_OK);  // replaces a
  EXPECT_EQ(a.refs(), 2u);
  EXPECT_EQ(b.refs(), 2u);
  IUnknown* out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(&b));
  EXPECT_EQ(b.refs(), 3u);
  out->Release();
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // The object a sits in slot 0 and b in slot 1, so copying raises both from 2 to 3. Slot 2 was
  // not filled, and the copy and the destroy have to cope with its null pointer.
  EXPECT_EQ(a.refs(), 3u);
  EXPECT_EQ(b.refs(), 3u);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(a.refs(), 1u);
  EXPECT_EQ(b.refs(), 1u);
}

// Clearing an array of VARIANTs resets plain values in place and releases
// what the others hold: strings and nested arrays are freed (the leak check
// sees them), interface references are given back, and the data of an array
// that does not own its memory is left zeroed.
TEST(SafeArrayTest, ClearingVariantElementsReleasesWhatEachHolds) {
  CountingObject obj;
  VARIANT items[6] = {};
  items[0].vt = VT_R8;
  items[0].dblVal = 2.5;
  items[1].vt = VT_BSTR;
  items[1].bstrVal = SysAllocString(u"held");
  items[2].vt = VT_UNKNOWN;
  items[2].punkVal = &obj;
  // The slot is filled by hand instead of through PutElement, so the reference it will give back
  // must be taken here. The count goes to 2 and returns to 1 when the array is cleared.
  obj.AddRef();
  items[3].vt = VT_ARRAY | VT_BSTR;
  items[3].parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  // Written straight into the slot, which takes over this very BSTR. Unlike after PutElement, it
  // must not be freed here.
  static_cast<BSTR*>(items[3].parray->pvData)[0] = SysAllocString(u"nested");
  items[4].vt = VT_DATE;
  items[4].date = 46000.5;
  items[5].vt = VT_DECIMAL;
  items[5].llVal = 7;

  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_VARIANT, 1, &psa), S_OK);
  // DestroyData takes the number of elements to clear from the bounds, so the count must match the
  // array on the stack.
  psa->rgsabound[0].cElements = 6;
  psa->pvData = items;
  // Marks the data as memory the array does not own: the elements are still cleared, but the stack
  // array itself must not be handed to the heap.
  psa->fFeatures |= FADF_STATIC;
  ASSERT_EQ(SafeArrayDestroyData(psa), S_OK);
  EXPECT_EQ(obj.refs(), 1u);
  const VARIANT zero = {};
  // Comparing bytes covers the payload too, so resetting vt alone would not pass: the 2.5 in the
  // first element has to be gone as well.
  for (const VARIANT& v : items) EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
  // The descriptor itself came from the heap.
  psa->fFeatures &= static_cast<USHORT>(~FADF_STATIC);
  // With FADF_STATIC removed, nothing marks the stack array as foreign memory any more, so the
  // descriptor is detached from it before being freed.
  psa->pvData = nullptr;
  ASSERT_EQ(SafeArrayDestroyDescriptor(psa), S_OK);

  // The same mix in an array that owns its data.
  psa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  auto* owned = static_cast<VARIANT*>(psa->pvData);
  owned[0].vt = VT_I4;
  owned[1].vt = VT_BSTR;
  owned[1].bstrVal = SysAllocString(u"owned");
  owned[2].vt = VT_DISPATCH;
  owned[2].pdispVal = &obj;
  obj.AddRef();
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(obj.refs(), 1u);
}

TEST(SafeArrayTest, InterfaceArrayRecordsItsIid) {
  CountingObject a;
  // The IID is passed through an untyped, non-const pointer, hence the cast.
  SAFEARRAY* psa = SafeArrayCreateVectorEx(VT_DISPATCH, 0, 1, const_cast<IID*>(&IID_IDispatch));
  ASSERT_NE(psa, nullptr);
  EXPECT_TRUE(psa->fFeatures & FADF_HAVEIID);
  GUID iid{};
  EXPECT_EQ(SafeArrayGetIID(psa, &iid), S_OK);
  EXPECT_EQ(iid, IID_IDispatch);
  // The IID is changed before copying, so the copy must carry the recorded value and not one
  // derived from the element type, which stays VT_DISPATCH.
  EXPECT_EQ(SafeArraySetIID(psa, IID_IUnknown), S_OK);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_EQ(SafeArrayGetIID(copy, &iid), S_OK);
  EXPECT_EQ(iid, IID_IUnknown);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
  EXPECT_EQ(vt, VT_DISPATCH);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);
  SAFEARRAY* plain = SafeArrayCreateVector(VT_I4, 0, 1);
  EXPECT_EQ(SafeArrayGetIID(plain, &iid), E_INVALIDARG);
  SafeArrayDestroy(plain);
}

TEST(SafeArrayTest, LockedArrayCannotBeDestroyedOrResized) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(data, psa->pvData);
  // Lock and AccessData share one counter, so this second lock brings it to 2.
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(psa->cLocks, 2u);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayDestroyData(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayDestroyDescriptor(psa), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND nb{4, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &nb), DISP_E_ARRAYISLOCKED);
  // Element access works while locked.
  LONG i = 0;
  BSTR s = SysAllocString(u"ok");
  EXPECT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);
  SysFreeString(s);
  // The VARIANT takes over the array, and the last VariantClear destroys it in place of a
  // SafeArrayDestroy. While locks are held the clear fails and leaves vt alone, so the holder
  // still refers to the living array.
  VARIANT holder;
  holder.vt = VT_ARRAY | VT_BSTR;
  holder.parray = psa;
  EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(holder.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // Both locks have been returned, so one more unlock is refused instead of taking the unsigned
  // count below zero.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(VariantClear(&holder), S_OK);
  EXPECT_EQ(holder.vt, VT_EMPTY);
}

TEST(SafeArrayTest, ConcurrentLocksBalance) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([psa] {
      // Four threads raise and lower the same counter. If the updates were not atomic, some would
      // get lost and the final count would be likely to differ from 0.
      for (int i = 0; i < 20000; ++i) {
        void* data;
        // A failed AccessData has taken no lock, so it must not be followed by an unlock.
        if (SafeArrayAccessData(psa, &data) == S_OK) SafeArrayUnaccessData(psa);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(psa->cLocks, 0u);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, LockCountHasALimit) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 1);
  // The bound of 100000 merely ends the loop if no limit is enforced. The refused call is not
  // counted, so the total is the number of locks that must be returned.
  ULONG taken = 0;
  while (SafeArrayLock(psa) == S_OK && taken < 100000) ++taken;
  EXPECT_EQ(taken, 0xFFFFu);
  EXPECT_EQ(SafeArrayLock(psa), E_UNEXPECTED);
  // The refused calls must leave the counter alone: exactly 65535 unlocks have to bring it to 0,
  // or the destroy below would report a locked array.
  for (ULONG i = 0; i < taken; ++i) SafeArrayUnlock(psa);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, RedimChangesTheLastDimensionOnly) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};  // 2 rows x 3 columns
  SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 2, bounds);
  for (LONG c = 1; c <= 3; ++c)
    for (LONG r = 0; r <= 1; ++r) {
      LONG idx[2] = {r, c};
      // The text names its place, a letter for the row and a digit for the column: row 1, column 2
      // holds b2.
      std::u16string t = {static_cast<char16_t>(u'a' + r), static_cast<char16_t>(u'0' + c)};
      BSTR b = SysAllocString(t.c_str());
      ASSERT_EQ(SafeArrayPutElement(psa, idx, b), S_OK);
      SysFreeString(b);
    }
  // Two columns from 1 end at 1 + 2 - 1 = 2, while the rows keep their bounds 0 and 1.
  SAFEARRAYBOUND shrink{2, 1};
  ASSERT_EQ(SafeArrayRedim(psa, &shrink), S_OK);  // the third column's BSTRs are released
  LONG ub;
  SafeArrayGetUBound(psa, 2, &ub);
  EXPECT_EQ(ub, 2);
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(ub, 1);
  // This changes the lower bound from 1 to 0 along with the count, so the surviving elements
  // answer to new column numbers.
  SAFEARRAYBOUND grow{4, 0};
  ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
  // Data stays in place: old (r, c) at column index c - 1 now.
  LONG idx[2] = {1, 1};
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, idx, &out), S_OK);
  // Index (1, 1) is now linear element 1 + 2 * 1 = 3, which was row 1, column 2 before.
  EXPECT_EQ(BstrText(out), u"b2");
  SysFreeString(out);
  // Two columns survived as 0 and 1, so 2 and 3 are the added ones and 4 lies outside.
  idx[1] = 3;
  ASSERT_EQ(SafeArrayGetElement(psa, idx, &out), S_OK);
  EXPECT_EQ(out, nullptr);  // new elements are empty
  idx[1] = 4;
  EXPECT_EQ(SafeArrayGetElement(psa, idx, &out), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayTest, FixedSizeArrayIsNotResized) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
  psa->fFeatures |= FADF_FIXEDSIZE;
  SAFEARRAYBOUND nb{4, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &nb), E_INVALIDARG);
  // The refused call must leave the bounds as they were, or they would promise more elements than
  // the data holds.
  EXPECT_EQ(psa->rgsabound[0].cElements, 2u);
  SafeArrayDestroy(psa);
}

TEST(SafeArrayTest, DescriptorAndDataInSteps) {
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_VARIANT, 2, &psa), S_OK);
  EXPECT_EQ(psa->pvData, nullptr);
  // Entry 0 is the last dimension, so an index vector sees 3 by 2 elements. The bounds must be
  // filled in before SafeArrayAllocData, which computes the size from them.
  psa->rgsabound[0] = {2, 0};
  psa->rgsabound[1] = {3, 0};
  ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
  LONG idx[2] = {2, 1};
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = 9;
  EXPECT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
  // Index (2, 1) is element 2 + 3 * 1 = 5, the last of the six.
  EXPECT_EQ(static_cast<VARIANT*>(psa->pvData)[5].lVal, 9);
  EXPECT_EQ(SafeArrayDestroyData(psa), S_OK);
  // The pointer is reset along with the release, so the descriptor no longer refers to freed
  // memory when it is destroyed in its own step.
  EXPECT_EQ(psa->pvData, nullptr);
  EXPECT_EQ(SafeArrayDestroyDescriptor(psa), S_OK);
  EXPECT_EQ(SafeArrayAllocDescriptor(0, &psa), E_INVALIDARG);
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &psa), S_OK);
  VARTYPE vt;
  // This descriptor was allocated without an element type, so there is none to report.
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG);
  SafeArrayDestroyDescriptor(psa);
}

TEST(SafeArrayTest, CopyDataNeedsTheSameShape) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
  SAFEARRAY* b = SafeArrayCreateVector(VT_BSTR, 5, 2);
  SAFEARRAY* c = SafeArrayCreateVector(VT_BSTR, 0, 3);
  LONG i = 0;
  BSTR s = SysAllocString(u"src");
  SafeArrayPutElement(a, &i, s);
  SysFreeString(s);
  // The bounds of b start at 5, so index 6 is its second slot. The copy has to free the string
  // there and put the null from the second slot of a in its place.
  i = 6;
  s = SysAllocString(u"old");
  SafeArrayPutElement(b, &i, s);
  SysFreeString(s);
  EXPECT_EQ(SafeArrayCopyData(a, c), E_INVALIDARG);
  ASSERT_EQ(SafeArrayCopyData(a, b), S_OK);  // bounds may differ, counts may not
  BSTR* items = static_cast<BSTR*>(b->pvData);
  EXPECT_EQ(BstrText(items[0]), u"src");
  EXPECT_EQ(items[1], nullptr);
  SafeArrayDestroy(a);
  SafeArrayDestroy(b);
  SafeArrayDestroy(c);
}

TEST(SafeArrayTest, CopyOfNullIsNull) {
  // A non-null starting value shows that the call writes the null result itself. The pointer is
  // not dereferenced.
  SAFEARRAY* out = reinterpret_cast<SAFEARRAY*>(0x1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
}

TEST(SafeArrayTest, CopyIsIndependentOfTheSource) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I2, 2, bounds);
  for (LONG j = 0; j < 3; ++j)
    for (LONG i = 0; i < 2; ++i) {
      LONG idx[2] = {i, j};
      // The six values differ from one another, and index (1, 2) holds 12.
      SHORT v = static_cast<SHORT>(i * 10 + j);
      SafeArrayPutElement(psa, idx, &v);
    }
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_EQ(copy->cLocks, 0u);
  LONG idx[2] = {1, 2};
  SHORT v = -1;
  SafeArrayPutElement(copy, idx, &v);
  // The variable still holds the -1 written to the copy, so reading 12 shows that the source kept
  // its value and that the read took place.
  SafeArrayGetElement(psa, idx, &v);
  EXPECT_EQ(v, 12);
  // From here on, a copy that shared the source's data would be reading freed memory.
  SafeArrayDestroy(psa);
  SafeArrayGetElement(copy, idx, &v);
  EXPECT_EQ(v, -1);
  SafeArrayDestroy(copy);
}

}  // namespace
