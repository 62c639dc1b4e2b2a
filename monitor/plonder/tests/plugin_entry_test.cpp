// The ping library as the type server of "ZylMonitor": its registration,
// the status command served from the monitor's application map, and the
// same command sent to a computer by name through the discovery library and
// the agent of the test's instance, which loads the ping library to serve it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "monitor/plonder/tests/plugin_test_support.h"
#include "monitor/plonder/tests/shm_table_writer.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/registry/computer_name.h"
#include "tests/support/instance_fixture.h"

namespace {

using plonder::test::Ping;
using plonder::test::ApplicationMapWriter;
using plonder::test::TakeText;

using InstallFn = HRESULT (*)(BOOL, const WCHAR*);
// The type server entry as the agent binds it.
using TalkFn = HRESULT (*)(BSTR, BSTR*);
using StatusFn = HRESULT (*)(const WCHAR*, const WCHAR*, DWORD*, DWORD);

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr DWORD kTimedOut = 0x87000001;
constexpr const WCHAR* kTypeKey = u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes\\ZylMonitor";

std::u16string TypeValue(const WCHAR* name) {
  WCHAR value[260] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kTypeKey, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return u"<missing>";
  return value;
}

class PluginEntryTest : public zyl::test::ScarrowAgentTest {
 protected:
  void SetUp() override {
    ScarrowAgentTest::SetUp();
    ASSERT_NE(Ping<InstallFn>("DllInstall"), nullptr) << "libPlonder.so or its export is missing";
    // The monitor's map of this test's instance.
    monitor_.emplace();
    ASSERT_TRUE(monitor_->ok());
    monitor_->PutApplication(0, u"APP1", 0);
    monitor_->PutApplication(4, u"APP2", kTimedOut);
    monitor_->PutApplication(511, u"A&B<C>", 5);
    monitor_->PutApplication(6, u"lower", 3);
  }

  std::optional<ApplicationMapWriter> monitor_;
};

TEST_F(PluginEntryTest, InstallRegistersAServedTypeAndUninstallRemovesIt) {
  ASSERT_EQ(Ping<InstallFn>("DllInstall")(TRUE, nullptr), S_OK);
  EXPECT_EQ(TypeValue(u"Name"), u"ZylMonitor");
  EXPECT_EQ(TypeValue(u"Method"), u"C-DLL");
  EXPECT_EQ(TypeValue(u"DLL"), u"Plonder.dll");
  EXPECT_EQ(TypeValue(u"DLL64"), u"Plonder_x64.dll");
  EXPECT_EQ(TypeValue(u"StayResident"), u"NO");
  ASSERT_EQ(Ping<InstallFn>("DllInstall")(FALSE, u""), S_OK);
  EXPECT_EQ(TypeValue(u"DLL"), u"<missing>");
}

TEST_F(PluginEntryTest, TheStatusCommand) {
  struct Case {
    const char* what;
    const char16_t* command;
    HRESULT result;
    const char16_t* answer;  // null: none
  } cases[] = {
      {"found, status 0",
       u"<GetApplicationStatus><Application>APP1</Application></GetApplicationStatus>", S_OK,
       u"<ApplicationStatus><Application>APP1</Application><Status>0</Status></ApplicationStatus>"},
      {"found, a failure status",
       u"<GetApplicationStatus><Application>APP2</Application></GetApplicationStatus>",
       static_cast<HRESULT>(kTimedOut),
       u"<ApplicationStatus><Application>APP2</Application><Status>2264924161</Status>"
       u"</ApplicationStatus>"},
      {"found in the last slot, the name escaped in the answer",
       u"<GetApplicationStatus><Application>A&amp;B&lt;C&gt;</Application></GetApplicationStatus>",
       5,
       u"<ApplicationStatus><Application>A&amp;B&lt;C&gt;</Application><Status>5</Status>"
       u"</ApplicationStatus>"},
      {"names are exact",
       u"<GetApplicationStatus><Application>app1</Application></GetApplicationStatus>", kNotFound,
       nullptr},
      {"not found", u"<GetApplicationStatus><Application>APP3</Application></GetApplicationStatus>",
       kNotFound, nullptr},
      {"no application", u"<GetApplicationStatus/>", kNotFound, nullptr},
      {"lower-case root",
       u"<getapplicationstatus><Application>APP1</Application></getapplicationstatus>", E_NOTIMPL,
       nullptr},
      {"unknown root", u"<startup/>", E_NOTIMPL, nullptr},
      {"invalid XML", u"<GetApplicationStatus><Application>APP1</GetApplicationStatus>",
       E_INVALIDARG, nullptr},
      {"not XML", u"GetApplicationStatus", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    BSTR answer = reinterpret_cast<BSTR>(1);
    BSTR command = SysAllocString(c.command);
    EXPECT_EQ(Ping<TalkFn>("talkByBSTR")(command, &answer), c.result) << c.what;
    SysFreeString(command);
    if (c.answer == nullptr)
      EXPECT_EQ(answer, nullptr) << c.what;
    else
      EXPECT_EQ(TakeText(answer), c.answer) << c.what;
  }
  BSTR answer = nullptr;
  EXPECT_EQ(Ping<TalkFn>("talkByBSTR")(nullptr, &answer), E_INVALIDARG);
  BSTR command = SysAllocString(u"<GetApplicationStatus/>");
  EXPECT_EQ(Ping<TalkFn>("talkByBSTR")(command, nullptr), E_POINTER);
  SysFreeString(command);
}

TEST_F(PluginEntryTest, AComputersMonitorIsAskedThroughTheDiscoveryLibrary) {
  // The agent knows the types registered before it starts.
  ASSERT_EQ(Ping<InstallFn>("DllInstall")(TRUE, nullptr), S_OK);
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  WCHAR computer[16] = {};
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  struct Case {
    const char16_t* application;
    DWORD status;
  } cases[] = {
      {u"app1", 0},                              // upper-cased before it is sent
      {u"App2", kTimedOut},                      // the status, not the channel's result
      {u"a&b<c>", 5},                            // escaped on the way, found as written
      {u"APP3", static_cast<DWORD>(kNotFound)},  // the serving library's failure, as the status
  };
  for (const Case& c : cases) {
    DWORD status = 0xDEADBEEF;
    EXPECT_EQ(Ping<StatusFn>("GetApplicationStatus")(computer, c.application, &status, 15000), S_OK)
        << zyl::platform::Utf16ToUtf8Lossy(c.application);
    EXPECT_EQ(status, c.status) << zyl::platform::Utf16ToUtf8Lossy(c.application);
  }
  // A computer the agent does not know: the channel's failure.
  DWORD status = 0;
  EXPECT_TRUE(FAILED(Ping<StatusFn>("GetApplicationStatus")(u"NOSUCHPC", u"APP1", &status, 3000)));
  ASSERT_EQ(Ping<InstallFn>("DllInstall")(FALSE, nullptr), S_OK);
}

}  // namespace
