// IDispatch of dual interfaces from their type library, and rich error
// information through ISupportErrorInfo and EXCEPINFO.
#include <gtest/gtest.h>

#include "platform/apartment/error_info.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/tests/meter.h"
#include "platform/oleaut/bstr.h"

namespace zyl::test {
namespace {

using com::ComPtr;

class KitDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com::CreateObject<Meter>(nullptr, meter_.out()), S_OK);
    ASSERT_EQ(meter_.As(&disp_), S_OK);
  }
  ComPtr<IMeter> meter_;
  ComPtr<IDispatch> disp_;
};

TEST_F(KitDispatch, TypeInformationOfTheInterface) {
  UINT count = 0;
  ASSERT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(disp_->GetTypeInfo(0, 0, info.out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IMeter);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  info->ReleaseTypeAttr(attr);
  BSTR name = nullptr;
  ASSERT_EQ(info->GetDocumentation(2, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Add");
  SysFreeString(name);

  EXPECT_EQ(disp_->GetTypeInfo(1, 0, info.out()), DISP_E_BADINDEX);
  EXPECT_EQ(disp_->GetTypeInfoCount(nullptr), E_INVALIDARG);
}

TEST_F(KitDispatch, NamesAndCallsByDispid) {
  const OLECHAR* names[] = {u"ADD", u"b"};
  DISPID ids[2];
  ASSERT_EQ(disp_->GetIDsOfNames(GUID_NULL, const_cast<LPOLESTR*>(names), 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  const OLECHAR* unknown[] = {u"Subtract"};
  DISPID id;
  EXPECT_EQ(disp_->GetIDsOfNames(GUID_NULL, const_cast<LPOLESTR*>(unknown), 1, 0, &id),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(disp_->GetIDsOfNames(IID_IMeter, const_cast<LPOLESTR*>(names), 1, 0, ids),
            DISP_E_UNKNOWNINTERFACE);

  VARIANT args[2];
  args[1].vt = VT_I4;
  args[1].lVal = 40;
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"2");
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(disp_->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  VariantClear(&args[0]);

  // Property put and get through the same DISPID.
  VARIANT value;
  value.vt = VT_I4;
  value.lVal = 17;
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS put_params{&value, &put, 1, 1};
  ASSERT_EQ(
      disp_->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &put_params, nullptr, nullptr, nullptr),
      S_OK);
  LONG direct = 0;
  ASSERT_EQ(meter_->get_Value(&direct), S_OK);
  EXPECT_EQ(direct, 17);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(disp_->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.lVal, 17);
  EXPECT_EQ(disp_->Invoke(1, IID_IMeter, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(KitDispatch, ErrorObjectReachesDirectAndLateBoundCallers) {
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(meter_.As(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IMeter), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

  // Vtable caller: the error object is on the thread.
  EXPECT_EQ(meter_->Check(-1), E_INVALIDARG);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.out()), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"The value is negative");
  SysFreeString(text);
  GUID guid;
  ASSERT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, IID_IMeter);

  // Late-bound caller: DISP_E_EXCEPTION with the object's texts.
  VARIANT arg;
  arg.vt = VT_I4;
  arg.lVal = -5;
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  EXCEPINFO ei{};
  ASSERT_EQ(disp_->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, &ei, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, E_INVALIDARG);
  ASSERT_NE(ei.bstrDescription, nullptr);
  EXPECT_EQ(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription)),
            u"The value is negative");
  ASSERT_NE(ei.bstrSource, nullptr);
  EXPECT_EQ(std::u16string(ei.bstrSource, SysStringLen(ei.bstrSource)), u"Kit.Meter");
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  // The object was taken off the thread.
  EXPECT_EQ(GetErrorInfo(0, info.out()), S_FALSE);

  arg.lVal = 5;
  EXPECT_EQ(disp_->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, &ei, nullptr), S_OK);
}

}  // namespace
}  // namespace zyl::test
