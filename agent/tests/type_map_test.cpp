// The type map with a recording type server library: commands, the
// life-cycle notifications, resident libraries, a library without the entry
// point and libraries that are not in the product's library directory.
#include "agent/type_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agent/tests/map_test_host.h"
#include "platform/module/library_binding.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using test::TakeText;

constexpr const WCHAR* kFakeServer = u"ZylFakeTypeServer.dll";

std::u16string TypeXml(const std::u16string& name, const std::u16string& dll,
                       const std::u16string& resident) {
  std::u16string text = u"<" + name + u"><Name>" + name + u"</Name><DLL>" + dll + u"</DLL>";
  if (!resident.empty()) text += u"<StayResident>" + resident + u"</StayResident>";
  return text + u"<Icon>7</Icon></" + name + u">";
}

bool FakeServerLoaded() { return GetModuleHandleW(kFakeServer) != nullptr; }

// Holds the recording type server loaded for the test and reads its log.
class FakeServerLog {
 public:
  FakeServerLog() {
    const platform::LibraryEntryPoint entries[] = {
        platform::RequiredEntry("ZylFakeTypeServerLog", &log_),
        platform::RequiredEntry("ZylFakeTypeServerReset", &reset_)};
    EXPECT_EQ(binding_.Bind(std::u16string_view(kFakeServer), entries), S_OK) << binding_.failure();
    if (reset_) reset_();
  }
  std::u16string Take() {
    const std::u16string text = log_ ? TakeText(log_()) : u"";
    if (reset_) reset_();
    return text;
  }

 private:
  platform::LibraryBinding binding_;
  BSTR (*log_)() = nullptr;
  void (*reset_)() = nullptr;
};

class TypeMapTest : public zyl::test::InstanceTest {
 protected:
  void TearDown() override {
    types_.removeAll();
    InstanceTest::TearDown();
  }
  std::u16string Talk(const WCHAR* type, const WCHAR* request, HRESULT expected) {
    BSTR reply = nullptr;
    EXPECT_EQ(types_.talkByBSTR(type, request, &reply), expected);
    return TakeText(reply);
  }

  CTypeMap types_;
};

TEST_F(TypeMapTest, CommandsReachTheTypeServerOfTheirType) {
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_FAKE", kFakeServer, u"no").c_str()), S_OK);
  EXPECT_FALSE(FakeServerLoaded()) << "a non-resident server is loaded only for each call";
  EXPECT_EQ(Talk(u"TYPE_FAKE", u"<Cmd>go</Cmd>", S_OK), u"<Reply><Cmd>go</Cmd></Reply>");
  EXPECT_FALSE(FakeServerLoaded());
  EXPECT_EQ(Talk(u"TYPE_FAKE", u"<fail/>", E_ABORT), u"<Reply><fail/></Reply>")
      << "the server's own result";
  EXPECT_EQ(Talk(u"type_fake", u"<Cmd/>", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)), u"")
      << "names compared exactly";
  EXPECT_EQ(Talk(nullptr, u"<Cmd/>", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)), u"");

  CUBXType* type = nullptr;
  AgentLockGuard guard(AgentLock());
  ASSERT_EQ(types_.find(u"TYPE_FAKE", &type), S_OK);
  EXPECT_NE(type->description.find(u"<Icon>7</Icon>"), std::u16string::npos);
}

TEST_F(TypeMapTest, DescriptionCases) {
  struct Case {
    const char* what;
    std::u16string description;
    HRESULT result;
    bool added;
    bool resident;
  } cases[] = {
      {"resident in lower case", TypeXml(u"TYPE_A", kFakeServer, u"yes"), S_OK, true, true},
      {"not resident", TypeXml(u"TYPE_B", kFakeServer, u"No"), S_OK, true, false},
      {"without StayResident", TypeXml(u"TYPE_C", kFakeServer, u""),
       HRESULT_FROM_WIN32(ERROR_NOT_FOUND), false, false},
      {"resident library missing", TypeXml(u"TYPE_D", u"NoSuchServer.dll", u"YES"),
       TYPE_E_CANTLOADLIBRARY, false, false},
      {"missing library, not resident: added", TypeXml(u"TYPE_E", u"NoSuchServer.dll", u"NO"), S_OK,
       true, false},
      {"not XML", u"TYPE_F", E_INVALIDARG, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(types_.addType(c.description.c_str()), c.result);
    CUBXType* type = nullptr;
    AgentLockGuard guard(AgentLock());
    const bool added = types_.find(c.description.substr(1, 6).c_str(), &type) == S_OK;
    EXPECT_EQ(added, c.added);
    if (added) {
      EXPECT_EQ(type->resident.bound(), c.resident);
    }
  }
  EXPECT_TRUE(FakeServerLoaded()) << "TYPE_A keeps its server loaded";
  EXPECT_EQ(Talk(u"TYPE_E", u"<Cmd/>", TYPE_E_CANTLOADLIBRARY), u"");
  ASSERT_EQ(types_.removeAll(), S_OK);
  EXPECT_FALSE(FakeServerLoaded()) << "removeAll releases the resident server";
  EXPECT_EQ(types_.count(), 0u);
}

TEST_F(TypeMapTest, ANameAlreadyKnownKeepsTheFirstDescription) {
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_FAKE", kFakeServer, u"NO").c_str()), S_OK);
  EXPECT_EQ(types_.addType(TypeXml(u"TYPE_FAKE", u"Other.dll", u"NO").c_str()), S_OK);
  CUBXType* type = nullptr;
  AgentLockGuard guard(AgentLock());
  ASSERT_EQ(types_.find(u"TYPE_FAKE", &type), S_OK);
  EXPECT_EQ(type->dll, kFakeServer);
}

TEST_F(TypeMapTest, NotificationsReachEveryTypeServer) {
  EXPECT_EQ(types_.fireInfo(u"<startup/>"), S_OK) << "no types: nothing called";
  FakeServerLog log;
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_ONE", kFakeServer, u"NO").c_str()), S_OK);
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_TWO", kFakeServer, u"YES").c_str()), S_OK);
  EXPECT_EQ(types_.fireInfo(u"<startCommunication/>"), S_OK);
  EXPECT_EQ(log.Take(), u"<startCommunication/>|<startCommunication/>");
  ASSERT_EQ(types_.removeAll(), S_OK);
  EXPECT_EQ(log.Take(), u"<cleanup/>|<cleanup/>");
}

// The fake server's export `name`, found without taking a reference.
template <class Fn>
Fn LoadedExport(const char* name) {
  HMODULE module = GetModuleHandleW(kFakeServer);
  return module ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}

TEST_F(TypeMapTest, ACallKeepsItsLibraryWhileTheTypesAreRemoved) {
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_FAKE", kFakeServer, u"NO").c_str()), S_OK);
  HRESULT result = E_FAIL;
  std::u16string reply;
  std::thread caller([&] {
    BSTR text = nullptr;
    result = types_.talkByBSTR(u"TYPE_FAKE", u"<block/>", &text);
    reply = TakeText(text);
  });
  const bool blocked = zyl::test::WaitUntil(
      [] {
        auto is_blocked = LoadedExport<bool (*)()>("ZylFakeTypeServerBlocked");
        return is_blocked && is_blocked();
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(blocked);
  EXPECT_EQ(types_.removeAll(), S_OK);
  EXPECT_EQ(types_.count(), 0u);
  EXPECT_TRUE(FakeServerLoaded()) << "the running call holds its own reference";
  {
    // The released call may return and give back its reference before
    // the release returns: the test calls in with a reference of its own.
    void (*release)() = nullptr;
    platform::LibraryBinding binding;
    const platform::LibraryEntryPoint entries[] = {
        platform::RequiredEntry("ZylFakeTypeServerRelease", &release)};
    EXPECT_EQ(binding.Bind(std::u16string_view(kFakeServer), entries), S_OK) << binding.failure();
    if (release) release();
    caller.join();
  }
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(reply, u"<Reply><block/></Reply>");
  EXPECT_FALSE(FakeServerLoaded()) << "the call gave back its reference";
}

TEST_F(TypeMapTest, ALibraryWithoutTheEntryPoint) {
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_MUTE", u"ZylFakeNoTalk.dll", u"YES").c_str()), S_OK);
  EXPECT_EQ(Talk(u"TYPE_MUTE", u"<Cmd/>", TYPE_E_DLLFUNCTIONNOTFOUND), u"");
  EXPECT_EQ(types_.fireInfo(u"<startup/>"), TYPE_E_DLLFUNCTIONNOTFOUND);
  EXPECT_EQ(types_.count(), 1u) << "the type stays known";
}

TEST_F(TypeMapTest, ALibraryOutsideTheLibraryDirectoryIsRefused) {
  namespace fs = std::filesystem;
  const std::string outside = root() + "/elsewhere";
  fs::create_directories(outside);
  fs::copy_file(std::string(platform::LibraryDirectory()) + "/libZylFakeTypeServer.so",
                outside + "/libZylFakeTypeServer.so");
  const std::u16string copy(u"" + std::u16string(outside.begin(), outside.end()) +
                            u"/libZylFakeTypeServer.so");
  const std::u16string climbing =
      std::u16string(platform::LibraryDirectory().begin(), platform::LibraryDirectory().end()) +
      u"/../" + u"libZylFakeTypeServer.so";

  EXPECT_EQ(types_.addType(TypeXml(u"TYPE_COPY", copy, u"YES").c_str()), TYPE_E_CANTLOADLIBRARY);
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_COPY", copy, u"NO").c_str()), S_OK);
  EXPECT_EQ(Talk(u"TYPE_COPY", u"<Cmd/>", TYPE_E_CANTLOADLIBRARY), u"");
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_UP", climbing, u"NO").c_str()), S_OK);
  EXPECT_EQ(Talk(u"TYPE_UP", u"<Cmd/>", TYPE_E_CANTLOADLIBRARY), u"");
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_REL", u"sub/libZylFakeTypeServer.so", u"NO").c_str()),
            S_OK);
  EXPECT_EQ(Talk(u"TYPE_REL", u"<Cmd/>", TYPE_E_CANTLOADLIBRARY), u"");

  // Inside the directory an absolute path is fine.
  const std::u16string inside =
      std::u16string(platform::LibraryDirectory().begin(), platform::LibraryDirectory().end()) +
      u"/libZylFakeTypeServer.so";
  ASSERT_EQ(types_.addType(TypeXml(u"TYPE_IN", inside, u"NO").c_str()), S_OK);
  EXPECT_EQ(Talk(u"TYPE_IN", u"<Cmd/>", S_OK), u"<Reply><Cmd/></Reply>");
}

TEST_F(TypeMapTest, InitReadsTheKnownTypesAndAnnouncesTheStart) {
  const auto put = [](const std::u16string& subkey, const WCHAR* name,
                      const std::u16string& value) {
    const std::u16string key = std::u16string(kKnownTypesKey) + u"\\" + subkey;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  };
  put(u"Fake", u"Name", u"TYPE_FAKE");
  put(u"Fake", u"DLL", kFakeServer);
  put(u"Fake", u"StayResident", u"NO");
  put(u"Fake", u"Callback", u"<x/>");
  put(u"Broken", u"Name", u"TYPE_BROKEN");
  put(u"Broken", u"DLL", kFakeServer);
  FakeServerLog log;
  types_.init();
  EXPECT_EQ(Talk(u"TYPE_FAKE", u"<Cmd/>", S_OK), u"<Reply><Cmd/></Reply>");
  EXPECT_EQ(log.Take(), u"<startup/>|<Cmd/>");
  EXPECT_EQ(types_.find(u"TYPE_BROKEN", nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
      << "a description without StayResident is not added";
}

}  // namespace
}  // namespace zyl::agent
