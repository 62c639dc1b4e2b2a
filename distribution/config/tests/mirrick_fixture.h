// A fresh instance with this build's distribution service registered, the
// fixture project in a folder under its project roots, the configuration's
// own library and the fake first-level providers registered, and COM in
// the multithreaded apartment. The configuration objects of a test are
// made from the classes compiled into the test (so that the process-wide
// state can be read); they bind through the broker to the real service.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "distribution/config/distrib_config.h"
#include "distribution/config/provider_type.h"
#include "distribution/service/tests/fixture_project.h"
#include "distribution/service/tests/test_text.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace mirrick_test {

using namespace std::chrono_literals;
using vessany_test::Narrow;
using vessany_test::Wide;
using zyl::com::ComPtr;
using zyl::test::ChildProcess;
using Config = zyl::com::Object<zyl::mirrick::CDistribConfig>;

inline constexpr const char16_t* kServiceSettings = u"Software\\Halvorn\\ZYL\\Services\\DistService";
inline constexpr const char16_t* kFakeKey = u"Software\\ZylTest\\FakeProvider";

inline bool ServiceRuns() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

// An owned BSTR for arguments.
class B {
 public:
  explicit B(const std::u16string& text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~B() { SysFreeString(b_); }
  B(const B&) = delete;
  B& operator=(const B&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

inline std::string Take(BSTR* b) {
  std::string text = *b == nullptr ? "<null>" : Narrow(std::u16string(*b, SysStringLen(*b)));
  SysFreeString(*b);
  *b = nullptr;
  return text;
}

class MirrickTest : public zyl::test::InstanceTest {
 protected:
  std::u16string File(const std::string& name) const { return Wide(root() + "/" + name); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(root() + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(mkdir((root() + "/projects").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/projects/PRJ").c_str(), 0755), 0);
    Write("projects/PRJ/PRJ.dcf", kFixtureProject);
    std::u16string roots = File("projects") + u'\0' + u'\0';
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServiceSettings, u"ProjectRoots", REG_MULTI_SZ, roots.data(),
                              static_cast<DWORD>(roots.size() * sizeof(char16_t))),
              ERROR_SUCCESS);
    ASSERT_EQ(zyl::test::RegisterFerroxLibrary(), S_OK);
    ASSERT_EQ(zyl::platform::RegisterServerLibrary(u"Mirrick_x64.dll", false), S_OK);
    ASSERT_EQ(zyl::platform::RegisterServerLibrary(Wide(FAKE_PROVIDER_LIBRARY).c_str(), false), S_OK);
    ASSERT_EQ(Run(VESSANY_PROGRAM, {"-RegServer"}), 0);
    ASSERT_EQ(Run(FAKE_PROVIDER_SERVER, {"-RegServer"}), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    // A server started by activation ends once its last client has gone.
    EXPECT_TRUE(zyl::test::WaitUntil([] { return !ServiceRuns(); }, 30s));
    InstanceTest::TearDown();
  }
  static int Run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child = ChildProcess::StartProgram(program, args);
    return child.Finish(nullptr, 60s).code;
  }
  std::u16string Folder() const { return File("projects/PRJ"); }
  static ComPtr<Config> NewConfig() {
    HRESULT hr = S_OK;
    Config* made = Config::New(zyl::mirrick::MirrickModule(), &hr);
    EXPECT_EQ(hr, S_OK);
    return ComPtr<Config>::Attach(made);
  }
  static std::string Hex(HRESULT hr) { return vessany_test::Hex(hr); }
  static void ListProvider(const std::u16string& name) {
    DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, zyl::mirrick::kFirstLevelProvidersKey, name.c_str(), REG_DWORD,
                              &one, sizeof one),
              ERROR_SUCCESS);
  }
  static std::string Recorded(const std::u16string& name) {
    WCHAR value[1024] = {};
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kFakeKey, name.c_str(), RRF_RT_REG_SZ, nullptr, value, &bytes) !=
        ERROR_SUCCESS)
      return "<none>";
    return Narrow(value);
  }
};

}  // namespace mirrick_test
