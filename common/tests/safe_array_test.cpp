// The SAFEARRAY wrapper.
#include "common/safe_array.h"

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

using zyl::CSafeArray;

// The value starts at -1, which no test here stores. A failed read is reported but does not end
// the calling test.
LONG Get(CSafeArray& array, LONG index) {
  LONG value = -1;
  EXPECT_EQ(array.GetAt(index, &value), S_OK);
  return value;
}

TEST(SafeArrayTest, SizingConstructor) {
  CSafeArray array(VT_I4, 3);
  EXPECT_TRUE(array.IsValid());
  EXPECT_EQ(array.GetSize(0), 3u);
  // A one-dimensional array has only position 0, and a position past the last dimension yields
  // size 0 instead of an error.
  EXPECT_EQ(array.GetSize(1), 0u);
  EXPECT_EQ(array.GetType(), VT_I4);
  // The wrapper converts both to VARIANT* and to SAFEARRAY*. Both views must lead to the same
  // array, so code may mix them.
  VARIANT* variant = array;
  EXPECT_EQ(variant->vt, VT_ARRAY | VT_I4);
  SAFEARRAY* raw = array;
  EXPECT_EQ(raw, variant->parray);
}

TEST(SafeArrayTest, ArrayThatCannotBeMadeRaises) {
  // VT_EMPTY is not an element type an array can hold. A constructor has no result to report that
  // with, so it throws, while Create returns false and leaves the wrapper empty.
  EXPECT_THROW(CSafeArray(VT_EMPTY, 3), zyl::CMemoryException);
  CSafeArray array;
  EXPECT_FALSE(array.Create(VT_EMPTY, 3));
  EXPECT_FALSE(array.IsValid());
}

TEST(SafeArrayTest, EmptyWrapper) {
  CSafeArray array;
  EXPECT_FALSE(array.IsValid());
  EXPECT_EQ(array.GetType(), VT_ERROR);
  EXPECT_EQ(array.GetSize(0), 0u);
  LONG value = 0;
  EXPECT_TRUE(FAILED(array.SetAt(0, &value)));
}

TEST(SafeArrayTest, ElementAccessAndBounds) {
  CSafeArray array(VT_I4, 2);
  LONG value = 11;
  EXPECT_EQ(array.SetAt(1, &value), S_OK);
  EXPECT_EQ(Get(array, 1), 11);
  // Two elements counted from 0 make 0 and 1 the valid indices, so 2 is the first one refused.
  EXPECT_EQ(array.SetAt(2, &value), DISP_E_BADINDEX);
  void* data = nullptr;
  ASSERT_EQ(array.AccessData(&data), S_OK);
  EXPECT_EQ(static_cast<LONG*>(data)[1], 11);
  // Access locks the array data. Each successful access needs this counterpart, because a locked
  // array cannot be destroyed.
  EXPECT_EQ(array.UnaccessData(), S_OK);
}

TEST(SafeArrayTest, MultiDimensionalCreate) {
  CSafeArray array;
  // Each bound is an element count followed by a lower bound: the first dimension runs over 0..1,
  // the second over 1..4.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {4, 1}};
  ASSERT_TRUE(array.Create(VT_BSTR, 2, bounds));
  // Positions count in the array's own bound table, which holds the
  // dimensions in the reverse of the order given to SafeArrayCreate.
  EXPECT_EQ(array.GetSize(0), 4u);
  EXPECT_EQ(array.GetSize(1), 2u);
  EXPECT_EQ(array.GetSize(2), 0u);
  // Indices follow the order of the bounds given to Create: 1 lies in 0..1 and 3 in 1..4.
  LONG index[2] = {1, 3};
  BSTR text = SysAllocString(u"x");
  EXPECT_EQ(array.SetAt(index, text), S_OK);
  // The caller still owns its string after SetAt, so this free and the later destruction of the
  // array must not release the same BSTR.
  SysFreeString(text);
  // Re-creating replaces the array (the old one is destroyed, not leaked).
  ASSERT_TRUE(array.Create(VT_I2, 5));
  EXPECT_EQ(array.GetType(), VT_I2);
  EXPECT_EQ(array.GetSize(0), 5u);
}

TEST(SafeArrayTest, CopiesAreIndependent) {
  CSafeArray source(VT_I4, 2);
  LONG one = 1, two = 2;
  ASSERT_EQ(source.SetAt(0, &one), S_OK);
  CSafeArray copy(source);
  ASSERT_EQ(copy.SetAt(0, &two), S_OK);
  EXPECT_EQ(Get(source, 0), 1);
  EXPECT_EQ(Get(copy, 0), 2);
  source.Destroy();
  EXPECT_FALSE(source.IsValid());
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(Get(copy, 0), 2);

  CSafeArray assigned;
  assigned = copy;
  // With its source gone, the 2 read next can only come from an array that the assigned wrapper
  // owns itself.
  copy.Destroy();
  EXPECT_EQ(Get(assigned, 0), 2);
  assigned = assigned;  // self-assignment keeps the array
  EXPECT_EQ(Get(assigned, 0), 2);
}

TEST(SafeArrayTest, AssignmentFromRawArrayLeavesCallersArray) {
  SAFEARRAY* raw = SafeArrayCreateVector(VT_I4, 0, 2);
  ASSERT_NE(raw, nullptr);
  LONG index = 0, value = 5;
  ASSERT_EQ(SafeArrayPutElement(raw, &index, &value), S_OK);
  {
    CSafeArray array(raw);
    EXPECT_EQ(array.GetType(), VT_I4);
    EXPECT_NE(static_cast<SAFEARRAY*>(array), raw);
    LONG changed = 9;
    ASSERT_EQ(array.SetAt(0, &changed), S_OK);
    // The wrapper holds 9 here. Getting 5 back shows that the assignment copied raw again and that
    // the earlier SetAt never reached raw.
    array = raw;
    EXPECT_EQ(Get(array, 0), 5);
    array = static_cast<SAFEARRAY*>(array);  // its own array: unchanged
    EXPECT_EQ(Get(array, 0), 5);
  }
  // The wrapper's scope has ended, yet raw must still be alive with its 5; destroying it stays the
  // caller's job.
  LONG read = 0;
  EXPECT_EQ(SafeArrayGetElement(raw, &index, &read), S_OK);
  EXPECT_EQ(read, 5);
  EXPECT_EQ(SafeArrayDestroy(raw), S_OK);
}

}  // namespace
