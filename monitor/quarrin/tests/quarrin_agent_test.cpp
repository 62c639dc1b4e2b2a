// The library as the agent's type server: the agent program of the test's
// instance loads it for TYPE_REMOTECALL and "OstlinProject", publishes the
// project list as objects at its start and routes object commands to it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "monitor/quarrin/ostlin_type.h"
#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/share_info.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using zyl::discovery::Text;
using zyl::test::Narrow;
using zyl::test::WaitUntil;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class QuarrinAgentTest : public zyl::test::ScarrowAgentTest {
 protected:
  static void Put(const std::u16string& dsn, const WCHAR* name, const std::u16string& value) {
    const std::u16string key = std::u16string(quarrin::kProjectListKey) + u"\\" + dsn;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  static bool Listed(const std::u16string& dsn) {
    HKEY key = nullptr;
    const std::u16string path = std::u16string(quarrin::kProjectListKey) + u"\\" + dsn;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  static std::u16string Projects() {
    Text list;
    odi_getObjectList(u"QuarrinTest", u"<Filter><Type>OstlinProject</Type></Filter>", list.out());
    return list.str();
  }
  HRESULT Command(const WCHAR* type, const WCHAR* command, std::u16string* reply, LONG* executor) {
    Text result;
    const std::u16string local = zyl::discovery::getLocalComputerName();
    const HRESULT hr = odi_sendCommand(u"QuarrinTest", local.c_str(), type, command, 10000,
                                       result.out(), executor);
    *reply = result.str();
    return hr;
  }
};

TEST_F(QuarrinAgentTest, TheAgentPublishesTheProjectListAndRoutesObjectCommands) {
  const std::string present = root() + "/plant.qpj";
  std::ofstream(present) << "project";
  Put(u"PLANT", u"Name", u"Plant & Co");
  Put(u"PLANT", u"DSN", u"PLANT");
  Put(u"PLANT", u"FullPath", Wide(present));
  Put(u"PLANT", u"UncPath", u"\\\\HOST\\projects\\plant.qpj");
  Put(u"PLANT", u"State", u"Run Time");
  Put(u"GONE", u"Name", u"Gone");
  Put(u"GONE", u"DSN", u"GONE");
  Put(u"GONE", u"FullPath", Wide(root() + "/gone.qpj"));
  Put(u"SHARED", u"Name", u"Shared");
  Put(u"SHARED", u"DSN", u"SHARED");
  Put(u"SHARED", u"FullPath", u"\\\\OTHERPC\\projects\\shared.qpj");
  ASSERT_EQ(CODIType::registerType(quarrin::kProjectTypeRegistration), S_OK);
  RegisterAgent();

  ASSERT_TRUE(WaitUntil([] { return Projects().find(u"PLANT") != std::u16string::npos; }, 30s))
      << Narrow(Projects());
  const std::u16string projects = Projects();
  EXPECT_NE(projects.find(u"Plant &amp; Co"), std::u16string::npos) << Narrow(projects);
  EXPECT_EQ(projects.find(u"GONE"), std::u16string::npos);
  EXPECT_EQ(projects.find(u"SHARED"), std::u16string::npos);
  EXPECT_FALSE(Listed(u"GONE"));
  EXPECT_TRUE(Listed(u"SHARED"));

  // The command table through the agent, for both types the library serves.
  for (const WCHAR* type : {u"OstlinProject", u"TYPE_REMOTECALL"}) {
    std::u16string reply;
    LONG executor = -1;
    ASSERT_EQ(Command(type, u"<TestCommand/>", &reply, &executor), S_OK);
    EXPECT_EQ(executor, S_OK);
    EXPECT_NE(reply.find(u"ReplyTestCommand"), std::u16string::npos) << Narrow(reply);
    EXPECT_EQ(Command(type, u"<OBJECTDOUBLECLICK/>", &reply, &executor), S_OK);
    EXPECT_EQ(executor, S_OK);
    Command(type, u"<cleanup/>", &reply, &executor);
    EXPECT_EQ(executor, E_NOTIMPL);
  }
  // The file name of the project object, by its fully qualified name.
  const std::u16string fq =
      zyl::discovery::getLocalComputerName() + u":OstlinProject:Plant &amp; Co:PLANT";
  std::u16string reply;
  LONG executor = -1;
  const std::u16string command =
      u"<GetFileNameOfObject><FQName>" + fq + u"</FQName></GetFileNameOfObject>";
  ASSERT_EQ(Command(u"OstlinProject", command.c_str(), &reply, &executor), S_OK);
  EXPECT_EQ(executor, S_OK);
  EXPECT_NE(reply.find(u"plant.qpj"), std::u16string::npos) << Narrow(reply);
}

// An old caller writes a project entry through the agent's NetQvKomm: the
// agent publishes it as a project object when it starts the type again.
TEST_F(QuarrinAgentTest, AnEntryWrittenThroughNetQvKommBecomesAProjectObject) {
  const std::string present = root() + "/line.qpj";
  std::ofstream(present) << "project";
  ASSERT_EQ(CODIType::registerType(quarrin::kProjectTypeRegistration), S_OK);
  RegisterAgent();
  INetQvKomm* old = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetQvKomm, nullptr, CLSCTX_LOCAL_SERVER, IID_INetQvKomm,
                             reinterpret_cast<void**>(&old)),
            S_OK);
  const std::u16string command =
      u"<WriteProjectToRegistry><DSN>LINE</DSN><Name>Line 2</Name><FullPath>" + Wide(present) +
      u"</FullPath></WriteProjectToRegistry>";
  BSTR input = SysAllocString(command.c_str());
  BSTR output = nullptr;
  EXPECT_EQ(old->TalkByString(input, &output), S_OK);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(old->DiscoverCommand(input, &output), S_OK);
  SysFreeString(input);
  EXPECT_EQ(old->SetProtocol(1), E_NOTIMPL);
  BSTR buffer = SysAllocString(u"<V60/>");
  EXPECT_EQ(old->SendToGroup(buffer), E_NOTIMPL);
  SysFreeString(buffer);
  old->Release();
  EXPECT_TRUE(Listed(u"LINE"));
  // The agent starts the type again.
  kept_->Release();
  kept_ = nullptr;
  ASSERT_TRUE(AllProcessesEnded());
  kept_ = Agent();
  ASSERT_NE(kept_, nullptr);
  EXPECT_TRUE(WaitUntil([] { return Projects().find(u"Line 2") != std::u16string::npos; }, 30s))
      << Narrow(Projects());
}

// A program of this computer runs remote commands through the library: with
// ProcessContext OSTRIG the agent hands them to the library's type server
// inside the agent, "*" goes to the agent's multicast.
TEST_F(QuarrinAgentTest, RemoteCommandsThroughTheAgent) {
  RegisterAgent();
  HMODULE library = LoadLibraryW(u"Quarrin.dll");
  ASSERT_NE(library, nullptr);
  using Command = HRESULT (*)(const WCHAR*, BSTR*);
  const auto remote = reinterpret_cast<Command>(GetProcAddress(library, "RemoteCommand"));
  const auto call_proc = reinterpret_cast<Command>(GetProcAddress(library, "RemoteCallProc"));
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(call_proc, nullptr);
  for (Command run : {remote, call_proc}) {
    for (const WCHAR* receiver : {u".", u"this"}) {
      const std::u16string command =
          u"<TestCommand><Receiver>" + std::u16string(receiver) +
          u"</Receiver><ProcessContext>Ostrig</ProcessContext></TestCommand>";
      Text reply;
      EXPECT_EQ(run(command.c_str(), reply.out()), S_OK);
      EXPECT_NE(reply.str().find(u"ReplyTestCommand"), std::u16string::npos) << Narrow(reply.str());
    }
    Text untouched;
    // The agent's own answer to its multicast (nothing else runs here).
    EXPECT_TRUE(
        SUCCEEDED(run(u"<TestCommand><Receiver>*</Receiver></TestCommand>", untouched.out())));
    EXPECT_TRUE(untouched.str().empty());
  }
  FreeLibrary(library);
}

// "ResolveShare" of DiscoverCommand goes unchanged to the agent of the
// named host, whose answer is the share's local folder.
TEST_F(QuarrinAgentTest, ResolveShareAsksTheAgentOfTheNamedHost) {
  const std::u16string share = u"Path=/srv/projects\0Remark=Projects\0Type=0\0"s;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kShareTableKey, u"projects", REG_MULTI_SZ,
                            share.c_str(), static_cast<DWORD>((share.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegisterAgent();
  HMODULE library = LoadLibraryW(u"Quarrin.dll");
  ASSERT_NE(library, nullptr);
  using Command = HRESULT (*)(const WCHAR*, BSTR*);
  const auto discover = reinterpret_cast<Command>(GetProcAddress(library, "DiscoverCommand"));
  ASSERT_NE(discover, nullptr);
  const std::u16string host = zyl::discovery::getLocalComputerName();
  const std::u16string known =
      u"<ResolveShare><Host>" + host + u"</Host><Share>projects</Share></ResolveShare>";
  Text reply;
  EXPECT_EQ(discover(known.c_str(), reply.out()), S_OK);
  EXPECT_EQ(reply.str(), u"/srv/projects");
  const std::u16string unknown =
      u"<ResolveShare><Host>" + host + u"</Host><Share>nothing</Share></ResolveShare>";
  Text none;
  EXPECT_EQ(discover(unknown.c_str(), none.out()), S_OK) << "the command reached the agent";
  EXPECT_TRUE(none.str().empty()) << Narrow(none.str());
  FreeLibrary(library);
}

}  // namespace
