// RegisterInROT / UnregisterInROT: an object registered by one process is
// found and called by another under "!name" and is gone once unregistered.
#include "commlib/rot_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/comkit/object.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/running_object_table.h"
#include "remote_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

class Counter : public zyl::com::ObjectRoot, public IRemoteSink {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteSink>>;
  STDMETHODIMP OnTick(LONG index, BSTR, LONG* answer) override {
    *answer = index * 10;
    return S_OK;
  }
};

// Registers a counter with RegisterInROT under args[0]; "unregister" calls
// UnregisterInROT and reports its result; "end" ends.
ZYL_CHILD(rot_registrar) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Counter>(nullptr, &sink);
  std::u16string name(args.at(0).begin(), args.at(0).end());
  DWORD cookie = 0xFFFFFFFFu;
  HRESULT hr = RegisterInROT(name.c_str(), sink, &cookie);
  zyl::test::ChildSay("registered " + std::to_string(hr) + (cookie != 0 ? " cookie" : " nocookie"));
  for (;;) {
    auto line = zyl::test::ChildHear(30s);
    if (!line || *line == "end") break;
    if (*line == "unregister") zyl::test::ChildSay("unregistered " + std::to_string(UnregisterInROT(cookie)));
  }
  sink->Release();
  CoUninitialize();
  return 0;
}

class RotRegistrationTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    ChildProcess reg = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-RegServer"});
    ASSERT_EQ(reg.Wait(30s), 0);
  }
  void TearDown() override {
    CoUninitialize();
    InstanceTest::TearDown();
  }
  static HRESULT Running(const char16_t* item) {
    IMoniker* mk = nullptr;
    IRunningObjectTable* rot = nullptr;
    HRESULT hr = CreateItemMoniker(u"!", item, &mk);
    if (FAILED(hr)) return hr;
    hr = GetRunningObjectTable(0, &rot);
    if (SUCCEEDED(hr)) {
      hr = rot->IsRunning(mk);
      rot->Release();
    }
    mk->Release();
    return hr;
  }
};

TEST_F(RotRegistrationTest, AnotherProcessFindsCallsAndLosesTheObject) {
  ChildProcess owner = ChildProcess::Start("rot_registrar", {"Venlow.Probe"});
  ASSERT_TRUE(owner.WaitForLine("registered 0 cookie", 20s));
  EXPECT_EQ(Running(u"Venlow.Probe"), S_OK);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(CoGetObject(u"!venlow.probe", nullptr, IID_IRemoteSink, reinterpret_cast<void**>(&sink)), S_OK);
  LONG answer = 0;
  EXPECT_EQ(sink->OnTick(4, nullptr, &answer), S_OK);
  EXPECT_EQ(answer, 40);
  sink->Release();

  owner.WriteLine("unregister");
  ASSERT_TRUE(owner.WaitForLine("unregistered 0", 20s));
  EXPECT_EQ(Running(u"Venlow.Probe"), S_FALSE);
  sink = nullptr;
  EXPECT_EQ(CoGetObject(u"!Venlow.Probe", nullptr, IID_IRemoteSink, reinterpret_cast<void**>(&sink)),
            MK_E_UNAVAILABLE);
  EXPECT_EQ(sink, nullptr);
  owner.WriteLine("end");
  EXPECT_EQ(owner.Wait(20s), 0);
}

TEST_F(RotRegistrationTest, DuplicateNamesSucceedWithNewCookiesAndArgumentsAreChecked) {
  IRemoteSink* first = nullptr;
  IRemoteSink* second = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Counter>(nullptr, &first), S_OK);
  ASSERT_EQ(zyl::com::CreateObject<Counter>(nullptr, &second), S_OK);
  DWORD cookie1 = 0, cookie2 = 0;
  ASSERT_EQ(RegisterInROT(u"Venlow.Twice", first, &cookie1), S_OK);
  ASSERT_EQ(RegisterInROT(u"Venlow.Twice", second, &cookie2), S_OK) << "duplicate reported as success";
  EXPECT_NE(cookie1, 0u);
  EXPECT_NE(cookie2, 0u);
  EXPECT_NE(cookie1, cookie2);
  EXPECT_EQ(Running(u"VENLOW.TWICE"), S_OK);

  IMoniker* mk = nullptr;
  ASSERT_EQ(CreateItemMoniker(u"!", u"Venlow.Twice", &mk), S_OK);
  LPOLESTR display = nullptr;
  ASSERT_EQ(mk->GetDisplayName(nullptr, nullptr, &display), S_OK);
  EXPECT_EQ(std::u16string(display), u"!Venlow.Twice");
  CoTaskMemFree(display);
  mk->Release();

  EXPECT_EQ(UnregisterInROT(cookie1), S_OK);
  EXPECT_EQ(UnregisterInROT(cookie2), S_OK);
  EXPECT_EQ(Running(u"Venlow.Twice"), S_FALSE);
  EXPECT_TRUE(FAILED(UnregisterInROT(cookie2))) << "already revoked";

  DWORD cookie = 9;
  EXPECT_EQ(RegisterInROT(nullptr, first, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  cookie = 9;
  EXPECT_EQ(RegisterInROT(u"x", nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(RegisterInROT(u"x", first, nullptr), E_POINTER);
  first->Release();
  second->Release();
}

}  // namespace
