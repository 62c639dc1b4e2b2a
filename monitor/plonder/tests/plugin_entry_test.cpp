// The ping library as the type server of "ZylMonitor": its registration,
// the status command served from the monitor's application map, and the
// same command sent to another computer through the discovery library (a
// stand-in that serves it as the agent there would).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "monitor/plonder/tests/plugin_test_support.h"
#include "monitor/plonder/tests/shm_table_writer.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

// Before anything is loaded by name.
const bool kLibraryDirectorySet = setenv("ZYL_LIB_DIR", PLONDER_TEST_LIB_DIR, 1) == 0;

using plonder::test::Discovery;
using plonder::test::Ping;
using plonder::test::ApplicationMapWriter;
using plonder::test::TakeText;

using InstallFn = HRESULT (*)(BOOL, const WCHAR*);
using TalkFn = HRESULT (*)(const WCHAR*, BSTR*);
using StatusFn = HRESULT (*)(const WCHAR*, const WCHAR*, DWORD*, DWORD);
using LastCommandFn = BSTR (*)(int, DWORD*);
using ResetFn = void (*)();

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

class PluginEntryTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(kLibraryDirectorySet);
    ASSERT_NE(Ping<InstallFn>("DllInstall"), nullptr) << "libPlonder.so or its export is missing";
    ASSERT_NE(Discovery<ResetFn>("ScarrowDouble_Reset"), nullptr);
    Discovery<ResetFn>("ScarrowDouble_Reset")();
    // The monitor's map of this test's instance.
    monitor_.emplace();
    ASSERT_TRUE(monitor_->ok());
    monitor_->PutApplication(0, u"APP1", 0);
    monitor_->PutApplication(4, u"APP2", kTimedOut);
    monitor_->PutApplication(511, u"A&B<C>", 5);
    monitor_->PutApplication(6, u"lower", 3);
  }

  static std::u16string LastCommand(int field, DWORD* timeout_ms = nullptr) {
    return TakeText(Discovery<LastCommandFn>("ScarrowDouble_LastCommand")(field, timeout_ms));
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
    EXPECT_EQ(Ping<TalkFn>("talkByBSTR")(c.command, &answer), c.result) << c.what;
    if (c.answer == nullptr)
      EXPECT_EQ(answer, nullptr) << c.what;
    else
      EXPECT_EQ(TakeText(answer), c.answer) << c.what;
  }
  BSTR answer = nullptr;
  EXPECT_EQ(Ping<TalkFn>("talkByBSTR")(nullptr, &answer), E_INVALIDARG);
  EXPECT_EQ(Ping<TalkFn>("talkByBSTR")(u"<GetApplicationStatus/>", nullptr), E_POINTER);
}

TEST_F(PluginEntryTest, AnotherComputersMonitorIsAskedThroughTheDiscoveryLibrary) {
  ASSERT_EQ(Ping<InstallFn>("DllInstall")(TRUE, nullptr), S_OK);
  struct Case {
    const char16_t* application;
    DWORD status;
  } cases[] = {
      {u"app1", 0},                              // upper-cased before it is sent
      {u"App2", kTimedOut},                      // the status, not the channel's result
      {u"a&b<c>", 5},                            // escaped on the way, found as written
      {u"APP3", static_cast<DWORD>(kNotFound)},  // the remote failure, as the status
  };
  for (const Case& c : cases) {
    DWORD status = 0xDEADBEEF;
    EXPECT_EQ(Ping<StatusFn>("GetApplicationStatus")(u"PEER7", c.application, &status, 1500), S_OK)
        << zyl::platform::Utf16ToUtf8Lossy(c.application);
    EXPECT_EQ(status, c.status) << zyl::platform::Utf16ToUtf8Lossy(c.application);
  }
  DWORD timeout_ms = 0;
  EXPECT_EQ(LastCommand(0, &timeout_ms), u"Plonder.Dll.pingRemoteApplication");
  EXPECT_EQ(timeout_ms, 1500u);
  EXPECT_EQ(LastCommand(1), u"PEER7");
  EXPECT_EQ(LastCommand(2), u"ZylMonitor");
  EXPECT_EQ(LastCommand(3),
            u"<GetApplicationStatus><Application>APP3</Application></GetApplicationStatus>");

  // Without the type the other computer's agent serves nothing.
  ASSERT_EQ(Ping<InstallFn>("DllInstall")(FALSE, nullptr), S_OK);
  DWORD status = 0;
  EXPECT_EQ(Ping<StatusFn>("GetApplicationStatus")(u"PEER7", u"APP1", &status, 1500), kNotFound);
}

}  // namespace
