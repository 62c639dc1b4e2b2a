// Error information of a thread: the one slot, what GetErrorInfo hands
// over, and error objects made by CreateErrorInfo.
#include "platform/apartment/error_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/tests/apt_test_util.h"
#include "platform/base/errors.h"

namespace {

using zyl::test::Ref;

Ref<IErrorInfo> MakeError(const char16_t* description) {
  Ref<ICreateErrorInfo> create;
  EXPECT_EQ(CreateErrorInfo(create.out()), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(description));
  create->SetSource(const_cast<LPOLESTR>(u"Test"));
  create->SetHelpContext(77);
  create->SetGUID(IID_IAptSink);
  Ref<IErrorInfo> info;
  EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, info.vout()), S_OK);
  return Ref<IErrorInfo>(info.detach());
}

std::u16string Description(IErrorInfo* info) {
  BSTR text = nullptr;
  EXPECT_EQ(info->GetDescription(&text), S_OK);
  std::u16string s = text ? text : u"";
  SysFreeString(text);
  return s;
}

TEST(ErrorInfo, GetHandsOverAndEmptiesTheSlot) {
  std::thread([] {
    Ref<IErrorInfo> out;
    EXPECT_EQ(GetErrorInfo(0, out.out()), S_FALSE);
    EXPECT_EQ(out.get(), nullptr);
    Ref<IErrorInfo> first = MakeError(u"first");
    ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
    Ref<IErrorInfo> second = MakeError(u"second");
    ASSERT_EQ(SetErrorInfo(0, second.get()), S_OK);  // replaces
    ASSERT_EQ(GetErrorInfo(0, out.out()), S_OK);
    EXPECT_EQ(out.get(), second.get());
    EXPECT_EQ(Description(out.get()), u"second");
    EXPECT_EQ(GetErrorInfo(0, out.out()), S_FALSE) << "taken once";
    ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
    ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);  // clears
    EXPECT_EQ(GetErrorInfo(0, out.out()), S_FALSE);
    EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
  }).join();
}

TEST(ErrorInfo, SlotsArePerThread) {
  Ref<IErrorInfo> mine = MakeError(u"mine");
  std::thread([&] { ASSERT_EQ(SetErrorInfo(0, mine.get()), S_OK); }).join();
  std::thread([] {
    Ref<IErrorInfo> out;
    EXPECT_EQ(GetErrorInfo(0, out.out()), S_FALSE);
  }).join();
}

TEST(ErrorInfo, ObjectKeepsEveryField) {
  Ref<IErrorInfo> info = MakeError(u"what happened");
  EXPECT_EQ(Description(info.get()), u"what happened");
  BSTR text = nullptr;
  ASSERT_EQ(info->GetSource(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Test");
  SysFreeString(text);
  ASSERT_EQ(info->GetHelpFile(&text), S_OK);
  EXPECT_EQ(text, nullptr) << "never set: empty";
  DWORD context = 0;
  ASSERT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 77u);
  GUID guid{};
  ASSERT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, IID_IAptSink);
  EXPECT_EQ(info->GetGUID(nullptr), E_INVALIDARG);
}

TEST(OleInit, CountsOnTopOfAnSta) {
  std::thread([] {
    ASSERT_EQ(OleInitialize(nullptr), S_OK);
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA);
    OleUninitialize();
    OleUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "both counts gone";
    EXPECT_EQ(OleInitialize(nullptr), RPC_E_CHANGED_MODE);
    CoUninitialize();
  }).join();
}

TEST(CurrentProcessCookie, DiffersBetweenThreadsAndStaysWithinOne) {
  DWORD a1 = CoGetCurrentProcess();
  DWORD a2 = CoGetCurrentProcess();
  DWORD b = 0;
  std::thread([&] { b = CoGetCurrentProcess(); }).join();
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  EXPECT_NE(b, 0u);
}

}  // namespace
