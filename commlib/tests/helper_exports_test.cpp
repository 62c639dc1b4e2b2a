#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commlib/brevant_attributes.h"
#include "commlib/computer_name.h"
#include "commlib/safe_array_helpers.h"
#include "commlib/var2_callbacks.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

TEST(SafeArrayHelpersTest, CreateSafeArrayMakesAZeroBasedVectorAndLeavesTheVariantOnFailure) {
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(QvCreateSafeArray(&v, VT_R8, 4), S_OK);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(SafeArrayGetDim(v.parray), 1u);
  LONG lower = -1, upper = -1;
  SafeArrayGetLBound(v.parray, 1, &lower);
  SafeArrayGetUBound(v.parray, 1, &upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 3);
  VariantClear(&v);

  // An element type no array can have: nothing in the VARIANT changes.
  VARIANT kept;
  VariantInit(&kept);
  kept.vt = VT_BSTR;
  kept.bstrVal = SysAllocString(u"kept");
  EXPECT_EQ(QvCreateSafeArray(&kept, VT_EMPTY, 4), E_OUTOFMEMORY);
  EXPECT_EQ(kept.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(kept.bstrVal), u"kept");
  VariantClear(&kept);
  EXPECT_EQ(QvCreateSafeArray(nullptr, VT_I4, 1), E_POINTER);
}

TEST(SafeArrayHelpersTest, SkippedAndFailedEntriesAreNeitherLockedNorUnlocked) {
  VARIANT values, skipped, failing;
  VariantInit(&values);
  VariantInit(&skipped);
  VariantInit(&failing);
  skipped.vt = VT_ERROR;
  skipped.scode = DISP_E_PARAMNOTFOUND;
  void* values_data = nullptr;
  void* skipped_data = nullptr;
  void* failing_data = nullptr;
  QvSafeArrayEntry entries[] = {{&values, VT_I4, &values_data, E_UNEXPECTED},
                                {&skipped, VT_I4, &skipped_data, E_UNEXPECTED},
                                {&failing, VT_EMPTY, &failing_data, E_UNEXPECTED}};

  // The failing entry makes the whole call E_FAIL, yet the others are done.
  EXPECT_EQ(QvCreateAndAccessSafeArrays(entries, 3, 5), E_FAIL);
  EXPECT_EQ(entries[0].result, S_OK);
  EXPECT_EQ(entries[1].result, S_OK);
  EXPECT_EQ(entries[2].result, E_OUTOFMEMORY);
  ASSERT_EQ(values.vt, VT_ARRAY | VT_I4);
  ASSERT_NE(values_data, nullptr);
  EXPECT_EQ(values.parray->cLocks, 1u);
  static_cast<LONG*>(values_data)[4] = 99;  // the locked data is the array's
  EXPECT_EQ(skipped.vt, VT_ERROR);
  EXPECT_EQ(skipped_data, nullptr);
  EXPECT_EQ(failing.vt, VT_EMPTY);
  EXPECT_EQ(failing_data, nullptr);

  EXPECT_EQ(QvUnaccessSafeArrays(entries, 3), S_OK);
  EXPECT_EQ(values.parray->cLocks, 0u);
  EXPECT_EQ(values_data, nullptr);
  LONG index = 4, element = 0;
  ASSERT_EQ(SafeArrayGetElement(values.parray, &index, &element), S_OK);
  EXPECT_EQ(element, 99);
  EXPECT_EQ(skipped.vt, VT_ERROR);
  // Unlocked: the array can be destroyed now.
  EXPECT_EQ(VariantClear(&values), S_OK);

  // All entries good: S_OK.
  VariantInit(&values);
  QvSafeArrayEntry good[] = {{&values, VT_BSTR, &values_data, E_UNEXPECTED},
                             {&skipped, VT_I4, &skipped_data, E_UNEXPECTED}};
  EXPECT_EQ(QvCreateAndAccessSafeArrays(good, 2, 1), S_OK);
  EXPECT_EQ(QvUnaccessSafeArrays(good, 2), S_OK);
  EXPECT_EQ(VariantClear(&values), S_OK);

  EXPECT_EQ(QvCreateAndAccessSafeArrays(nullptr, 1, 1), E_POINTER);
  EXPECT_EQ(QvUnaccessSafeArrays(nullptr, 1), E_POINTER);
  EXPECT_EQ(QvCreateAndAccessSafeArrays(nullptr, 0, 1), S_OK);
}

class ComputerNameTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    const std::u16string name = u"VENLOWHOST";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                              u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                              u"ComputerName", REG_SZ, name.c_str(),
                              static_cast<DWORD>((name.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
};

TEST_F(ComputerNameTest, TheNameIsCopiedWhenItFitsWithItsTerminator) {
  for (DWORD capacity : {11u, 16u, 64u}) {
    SCOPED_TRACE(capacity);
    std::vector<WCHAR> buffer(capacity, u'#');
    DWORD size = capacity;
    ASSERT_TRUE(GetComputerOrClusterName(buffer.data(), &size));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(buffer.data()), u"VENLOWHOST");
    for (DWORD i = 10; i < capacity; ++i) EXPECT_EQ(buffer[i], u'\0') << i;
  }
}

TEST_F(ComputerNameTest, ASmallBufferIsLeftEmptyAndTheNeededCountIsReported) {
  for (DWORD capacity : {0u, 1u, 9u, 10u}) {
    SCOPED_TRACE(capacity);
    std::vector<WCHAR> buffer(capacity + 1, u'#');
    DWORD size = capacity;
    EXPECT_FALSE(GetComputerOrClusterName(buffer.data(), &size));
    EXPECT_EQ(size, 11u);  // ten characters and the terminator
    for (DWORD i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], u'\0') << i;
    EXPECT_EQ(buffer[capacity], u'#');  // nothing written past the given size
  }
  WCHAR buffer[4];
  EXPECT_FALSE(GetComputerOrClusterName(buffer, nullptr));
  DWORD size = 4;
  EXPECT_FALSE(GetComputerOrClusterName(nullptr, &size));
}

class BrevantAttributesTest : public zyl::test::InstanceTest {};

TEST_F(BrevantAttributesTest, TheBlockOwnsTheDescriptorOfTheSystemsAttributes) {
  zyl::CBrevantSecAttributes reference;
  SECURITY_ATTRIBUTES* block = GetBrevantSecurityAttributes();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->nLength, reference.nLength);
  EXPECT_EQ(block->bInheritHandle, reference.bInheritHandle);
  ASSERT_NE(block->lpSecurityDescriptor, nullptr);
  EXPECT_NE(block->lpSecurityDescriptor, reference.lpSecurityDescriptor);
  EXPECT_TRUE(IsValidSecurityDescriptor(block->lpSecurityDescriptor));
  // A live LocalAlloc block of the descriptor's size: the attribute object
  // that built it has gone and did not free it.
  EXPECT_GE(LocalSize(block->lpSecurityDescriptor),
            GetSecurityDescriptorLength(block->lpSecurityDescriptor));
  EXPECT_EQ(GetSecurityDescriptorLength(block->lpSecurityDescriptor),
            GetSecurityDescriptorLength(reference.lpSecurityDescriptor));
  void* descriptor = block->lpSecurityDescriptor;
  DeleteBrevantSecurityAttributes(block);
  // The descriptor went with the block: no longer a live Local block (the
  // allocator refuses pointers it does not hold instead of reading them).
  EXPECT_EQ(LocalSize(descriptor), 0u);
  DeleteBrevantSecurityAttributes(nullptr);

  // Blocks are independent: deleting one leaves the other intact.
  SECURITY_ATTRIBUTES* first = GetBrevantSecurityAttributes();
  SECURITY_ATTRIBUTES* second = GetBrevantSecurityAttributes();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->lpSecurityDescriptor, second->lpSecurityDescriptor);
  DeleteBrevantSecurityAttributes(first);
  EXPECT_TRUE(IsValidSecurityDescriptor(second->lpSecurityDescriptor));
  DeleteBrevantSecurityAttributes(second);
}

// A write-complete target, both as the direct sink and as a late-bound
// dispatch object that knows the method under DISPID 7.
class WriteTarget : public IWriteVarAsyncCallback2 {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IWriteVarAsyncCallback2) {
      *out = static_cast<IWriteVarAsyncCallback2*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    looked_up = names[0];
    lookup_locale = lcid;
    if (count != 1 || looked_up != u"OnWriteComplete") return DISP_E_UNKNOWNNAME;
    ids[0] = 7;
    return S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    invoked_id = id;
    invoke_locale = lcid;
    invoke_flags = flags;
    had_result = result != nullptr;
    if (params->cArgs != 2 || params->cNamedArgs != 0) return DISP_E_BADPARAMCOUNT;
    // Invoke's arguments come last to first.
    received = {params->rgvarg[1].lVal, params->rgvarg[0].lVal};
    return invoke_result;
  }
  STDMETHODIMP OnWriteComplete(VARIANT handles, VARIANT errors) override {
    received = {handles.lVal, errors.lVal};
    direct = true;
    return S_FALSE;
  }

  ULONG refs = 1;
  std::u16string looked_up;
  LCID lookup_locale = 0, invoke_locale = 0;
  DISPID invoked_id = -1;
  WORD invoke_flags = 0;
  bool had_result = true;
  bool direct = false;
  HRESULT invoke_result = S_OK;
  std::vector<LONG> received;
};

VARIANT I4(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

TEST(WriteCompleteTest, ASinkIsCalledDirectlyWithTheValuesInOrder) {
  WriteTarget sink, other;
  EXPECT_EQ(IVar2_OnWriteComplete(&sink, &other, nullptr, I4(1), I4(2)), S_FALSE);
  EXPECT_TRUE(sink.direct);
  EXPECT_EQ(sink.received, (std::vector<LONG>{1, 2}));
  EXPECT_TRUE(other.received.empty());
}

TEST(WriteCompleteTest, WithoutASinkTheDispatchTargetIsInvokedByNameOrCachedId) {
  WriteTarget target;
  target.invoke_result = S_FALSE;
  EXPECT_EQ(IVar2_OnWriteComplete(nullptr, &target, nullptr, I4(3), I4(4)), S_FALSE);
  EXPECT_EQ(target.looked_up, u"OnWriteComplete");
  EXPECT_EQ(target.lookup_locale, LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(target.invoked_id, 7);
  EXPECT_EQ(target.invoke_locale, LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(target.invoke_flags, DISPATCH_METHOD);
  EXPECT_FALSE(target.had_result);
  EXPECT_EQ(target.received, (std::vector<LONG>{3, 4}));
  EXPECT_FALSE(target.direct);

  WriteTarget cached_target;
  DISPID cached = 12;
  EXPECT_EQ(IVar2_OnWriteComplete(nullptr, &cached_target, &cached, I4(5), I4(6)), S_OK);
  EXPECT_TRUE(cached_target.looked_up.empty());
  EXPECT_EQ(cached_target.invoked_id, 12);
  EXPECT_EQ(cached_target.received, (std::vector<LONG>{5, 6}));
}

TEST(WriteCompleteTest, WithoutSinkOrDispatchObjectOrKnownNameItIsInvalidArg) {
  EXPECT_EQ(IVar2_OnWriteComplete(nullptr, nullptr, nullptr, I4(1), I4(2)), E_INVALIDARG);
  DISPID cached = 7;
  EXPECT_EQ(IVar2_OnWriteComplete(nullptr, nullptr, &cached, I4(1), I4(2)), E_INVALIDARG);
  // A dispatch object that does not know the name.
  class Nameless : public WriteTarget {
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
      return DISP_E_UNKNOWNNAME;
    }
  } nameless;
  EXPECT_EQ(IVar2_OnWriteComplete(nullptr, &nameless, nullptr, I4(1), I4(2)), E_INVALIDARG);
  EXPECT_EQ(nameless.invoked_id, -1);
}

}  // namespace
