// Enumerators: Next/Skip/Reset/Clone with copy semantics.
#include "platform/comkit/enumerator.h"

#include <gtest/gtest.h>

#include "platform/comkit/com_ptr.h"
#include "platform/comkit/tests/meter.h"
#include "platform/oleaut/bstr.h"

namespace zyl::test {
namespace {

using com::ComPtr;

std::u16string Text(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

class KitEnumVariant : public ::testing::Test {
 protected:
  void SetUp() override {
    const char16_t* texts[] = {u"a", u"b", u"c"};
    for (int i = 0; i < 3; ++i) {
      VariantInit(&source_[i]);
      source_[i].vt = VT_BSTR;
      source_[i].bstrVal = SysAllocString(texts[i]);
    }
    ASSERT_EQ(com::VariantEnumerator::Create(source_, 3, enum_.out()), S_OK);
  }
  void TearDown() override {
    for (VARIANT& v : source_) VariantClear(&v);
  }
  VARIANT source_[3];
  ComPtr<IEnumVARIANT> enum_;
};

TEST_F(KitEnumVariant, NextHandsOutCopiesAndReportsShortReads) {
  // The enumerator holds its own copies: the source may go away.
  for (VARIANT& v : source_) VariantClear(&v);
  VARIANT got[2];
  ULONG fetched = 0;
  ASSERT_EQ(enum_->Next(2, got, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(Text(got[0]), u"a");
  EXPECT_EQ(Text(got[1]), u"b");
  VariantClear(&got[0]);
  VariantClear(&got[1]);
  ASSERT_EQ(enum_->Next(2, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(Text(got[0]), u"c");
  VariantClear(&got[0]);
  EXPECT_EQ(enum_->Next(1, got, nullptr), S_FALSE);
  EXPECT_EQ(enum_->Next(2, got, nullptr), E_POINTER);
}

TEST_F(KitEnumVariant, SkipResetAndClone) {
  EXPECT_EQ(enum_->Skip(1), S_OK);
  ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(enum_->Clone(clone.out()), S_OK);
  EXPECT_EQ(enum_->Skip(5), S_FALSE);
  VARIANT v;
  // The clone started at the original's position and moves on its own.
  ASSERT_EQ(clone->Next(1, &v, nullptr), S_OK);
  EXPECT_EQ(Text(v), u"b");
  VARIANT again;
  ASSERT_EQ(enum_->Reset(), S_OK);
  ASSERT_EQ(enum_->Skip(1), S_OK);
  ASSERT_EQ(enum_->Next(1, &again, nullptr), S_OK);
  EXPECT_NE(again.bstrVal, v.bstrVal);  // every Next makes a new copy
  EXPECT_EQ(Text(again), u"b");
  VariantClear(&v);
  VariantClear(&again);
}

TEST(KitEnumUnknown, ElementsAreCountedReferences) {
  ComPtr<IMeter> meter;
  ASSERT_EQ(com::CreateObject<Meter>(nullptr, meter.out()), S_OK);
  IUnknown* items[2] = {meter.get(), meter.get()};
  ComPtr<IEnumUnknown> e;
  ASSERT_EQ(com::UnknownEnumerator::Create(items, 2, e.out()), S_OK);
  EXPECT_EQ(meter->AddRef(), 4u);  // ours, the extra, and the enumerator's two
  meter->Release();
  IUnknown* got[2] = {};
  ULONG fetched = 0;
  ASSERT_EQ(e->Next(2, got, &fetched), S_OK);
  EXPECT_EQ(got[0], static_cast<IUnknown*>(meter.get()));
  EXPECT_EQ(meter->AddRef(), 6u);
  meter->Release();
  got[0]->Release();
  got[1]->Release();
  e.reset();
  EXPECT_EQ(meter->AddRef(), 2u);
  meter->Release();
}

}  // namespace
}  // namespace zyl::test
