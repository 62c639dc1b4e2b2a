// The agent's request vocabulary: each request reaches its handler with
// its arguments, unknown and malformed ones are refused, and each kind of
// caller may make only its own requests.
#include "agent/command_language.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "agent/tests/command_test_host.h"
#include "common/tests/elsmere_double.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

using test::Narrow;
using test::Wide;

constexpr HRESULT kDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
constexpr CommandOrigin kUser = CommandOrigin::kLocalUser;
constexpr CommandOrigin kAdmin = CommandOrigin::kLocalAdmin;
constexpr CommandOrigin kRemote = CommandOrigin::kRemote;

struct Case {
  const char* input;
  CommandOrigin origin;
  HRESULT result;      // exact, or any failure when kAnyFailure
  const char* call;    // what the host was asked, "" for nothing
  const char* answer;  // "" for none
};
constexpr HRESULT kAnyFailure = static_cast<HRESULT>(0x80FFFFFF);

const Case kCases[] = {
    {"<GetObjectList><Filter><Type>Pump</Type></Filter></GetObjectList>", kUser, S_OK, "objects Pump",
     "<ObjectList></ObjectList>"},
    {"<GetComputerList/>", kRemote, S_OK, "computers", "<ComputerList><Computer>HOST</Computer></ComputerList>"},
    {"<getobjectlist/>", kAdmin, E_NOTIMPL, "", ""},
    {"<Nonsense/>", kAdmin, E_NOTIMPL, "", ""},
    {"GetObjectList", kAdmin, E_INVALIDARG, "", ""},
    {"<GetObjectList>", kAdmin, E_INVALIDARG, "", ""},
    {"", kAdmin, E_INVALIDARG, "", ""},
    // Remote calls are refused before anything else, in any spelling, as
    // root or as a direct child; deeper down they are not looked for.
    {"<REMOTECALL/>", kAdmin, kDenied, "", ""},
    {"<RemoteCall><x/></RemoteCall>", kAdmin, kDenied, "", ""},
    {"<GetObjectList><remotecall/></GetObjectList>", kAdmin, kDenied, "", ""},
    {"<Nonsense><REMOTECALL/></Nonsense>", kAdmin, kDenied, "", ""},
    {"<GetObjectList><Filter><REMOTECALL/></Filter></GetObjectList>", kUser, S_OK, "objects ",
     "<ObjectList></ObjectList>"},
    {"<UBXCommand><Header><Host>B</Host></Header><GetComputerList/></UBXCommand>", kUser, S_OK, "route", ""},
    {"<UBXCommand><Header><Host>B</Host></Header><GetComputerList/></UBXCommand>", kRemote, kDenied, "", ""},
    {"<UBXAdvise><dwCookie>3</dwCookie><Name>n</Name></UBXAdvise>", kUser, S_OK, "sink", ""},
    {"<SetSinkFilter><dwCookie>0x3</dwCookie></SetSinkFilter>", kUser, S_OK, "sink", ""},
    {"<SetSinkFilter><dwCookie>3</dwCookie></SetSinkFilter>", kRemote, kDenied, "", ""},
    {"<Refresh/>", kUser, S_OK, "refresh", ""},
    {"<Refresh/>", kRemote, kDenied, "", ""},
    {"<ReadSecSettings/>", kRemote, S_OK, "security", "<SecSettings><Allow>1</Allow></SecSettings>"},
    {"<SetTraceFilter><Filter>0x10</Filter></SetTraceFilter>", kUser, S_OK, "", ""},
    {"<ResolveShare><Host>.</Host><Share>data</Share></ResolveShare>", kRemote, S_OK, "share . data", "/srv/data"},
    {"<CentralTrace><Line>x</Line></CentralTrace>", kUser, S_OK, "trace <Line>x</Line>", ""},
    {"<CentralTrace/>", kUser, kAnyFailure, "", ""},
    // Raw telegrams and the maintenance hooks are for administrators.
    {"<Multicast><Computer a=\"1\"/></Multicast>", kAdmin, S_OK, "multicast <Computer a=\"1\"/>", ""},
    {"<Multicast><Computer/></Multicast>", kUser, kDenied, "", ""},
    {"<Multicast><Computer/></Multicast>", kRemote, kDenied, "", ""},
    {"<Multicast/>", kAdmin, kAnyFailure, "", ""},
    {"<interpretTelegram><Object><Name>x</Name></Object></interpretTelegram>", kAdmin, S_OK,
     "interpret <Object><Name>x</Name></Object>", ""},
    {"<interpretTelegram/>", kAdmin, E_INVALIDARG, "", ""},
    {"<interpretTelegram><Object/></interpretTelegram>", kUser, kDenied, "", ""},
    {"<internal><Event>joinMulticast</Event></internal>", kAdmin, S_OK, "join", ""},
    {"<internal><Event>leave</Event></internal>", kAdmin, S_OK, "leave", ""},
    {"<internal>3<Event>Sleep</Event></internal>", kAdmin, S_OK, "sleep 3000", ""},
    {"<internal><Event>Sleep</Event>3</internal>", kAdmin, S_OK, "sleep 0", ""},
    {"<internal>99999999999<Event>Sleep</Event></internal>", kAdmin, S_OK, "sleep 60000", ""},
    {"<internal><Event>reboot</Event></internal>", kAdmin, E_NOTIMPL, "", ""},
    {"<internal><Event>Sleep</Event></internal>", kUser, kDenied, "", ""},
    {"<internal><Event>Sleep</Event></internal>", kRemote, kDenied, "", ""},
    {"<NewSettings><Restart>1</Restart></NewSettings>", kUser, kDenied, "", ""},
    {"<NewSettings><Restart>1</Restart></NewSettings>", kRemote, kDenied, "", ""},
};

TEST(AgentCommandLanguageTest, EachRequestReachesItsHandlerOrIsRefused) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    test::RecordingCommandHost host;
    CCommandLanguage language(&host);
    BSTR answer = nullptr;
    const HRESULT hr = language.TalkByString(Wide(c.input).c_str(), &answer, c.origin);
    if (c.result == kAnyFailure) {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    } else {
      EXPECT_EQ(hr, c.result) << std::hex << hr;
    }
    const std::vector<std::string> calls = host.Calls();
    if (*c.call) {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    } else {
      EXPECT_TRUE(calls.empty()) << calls.front();
    }
    EXPECT_EQ(Narrow(TakeBstr(answer)), c.answer);
  }
}

TEST(AgentCommandLanguageTest, NoAnswerWantedStillRunsTheRequest) {
  test::RecordingCommandHost host;
  CCommandLanguage language(&host);
  EXPECT_EQ(language.TalkByString(u"<GetComputerList/>", nullptr, kUser), S_OK);
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"computers"});
}

struct SettingsCase {
  const char* input;
  HRESULT save_result;
  bool post_result;
  HRESULT result;
  std::vector<std::string> calls;
};

TEST(AgentCommandLanguageTest, NewSettingsSavesSecurityAndRestartsWithoutThePassPhrase) {
  const SettingsCase cases[] = {
      // The pass phrase reaches the security settings only; the posted text
      // holds "*" in its place.
      {"<NewSettings><MAC>02-00-00-00-00-01</MAC><Restart>1</Restart><SecSettings><Level>1</Level>"
       "<NewPSK>plant phrase</NewPSK></SecSettings></NewSettings>",
       S_OK, true, S_OK,
       {"save plant phrase",
        "restart <NewSettings><MAC>02-00-00-00-00-01</MAC><Restart>1</Restart><SecSettings><Level>1</Level>"
        "<NewPSK>*</NewPSK></SecSettings></NewSettings>"}},
      // Restart 0: communication restarts with what the registry holds.
      {"<NewSettings><MulticastTTL>4</MulticastTTL><Restart>0</Restart><SecSettings><NewPSK>p</NewPSK>"
       "</SecSettings></NewSettings>",
       S_OK, true, S_OK, {"save p", "restart registry"}},
      {"<NewSettings><MulticastTTL>4</MulticastTTL></NewSettings>", S_OK, true, S_OK, {"restart registry"}},
      {"<NewSettings><Restart>0x2</Restart></NewSettings>", S_OK, true, S_OK,
       {"restart <NewSettings><Restart>0x2</Restart></NewSettings>"}},
      // A failed save is the result; the restart still happens.
      {"<NewSettings><SecSettings><Level>9</Level></SecSettings></NewSettings>", E_INVALIDARG, true, E_INVALIDARG,
       {"save ", "restart registry"}},
      // Pass phrases anywhere else in the request are left out.
      {"<NewSettings><Restart>1</Restart><SecSettings><Level>1</Level><Extra><NewPSK>deep</NewPSK></Extra>"
       "</SecSettings><NewPSK>top</NewPSK></NewSettings>",
       S_OK, true, S_OK,
       {"save ", "restart <NewSettings><Restart>1</Restart><SecSettings><Level>1</Level><Extra/></SecSettings>"
                 "</NewSettings>"}},
      // A failed post is traced, not returned.
      {"<NewSettings/>", S_OK, false, S_OK, {"restart registry"}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.input);
    test::RecordingCommandHost host;
    host.save_result = c.save_result;
    host.post_result = c.post_result;
    CCommandLanguage language(&host);
    BSTR answer = nullptr;
    EXPECT_EQ(language.TalkByString(Wide(c.input).c_str(), &answer, kAdmin), c.result);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(host.Calls(), c.calls);
  }
}

// With the diagnosis stand-in loaded: requests that carry a pass phrase, in
// every way they reach the agent. Says how many lines were traced and how
// many of them hold the phrase.
ZYL_CHILD(pass_phrase_traces) {
  test::RecordingCommandHost host;
  CCommandLanguage language(&host);
  const char16_t* requests[] = {
      u"<NewSettings><Restart>1</Restart><SecSettings><NewPSK>SECRET-PHRASE</NewPSK></SecSettings></NewSettings>",
      u"<NewSettings><REMOTECALL/><SecSettings><NewPSK>SECRET-PHRASE</NewPSK></SecSettings></NewSettings>",
      u"<UBXCommand><Header><Host>B</Host></Header><NewSettings><SecSettings><NewPSK>SECRET-PHRASE</NewPSK>"
      u"</SecSettings></NewSettings></UBXCommand>",
      u"<UBXCommand><REMOTECALL/><NewSettings><SecSettings><NewPSK>SECRET-PHRASE</NewPSK></SecSettings>"
      u"</NewSettings></UBXCommand>",
      u"<Refresh/>",
  };
  for (const char16_t* request : requests) language.TalkByString(request, nullptr, kAdmin);
  language.TalkByString(requests[0], nullptr, kUser);

  HMODULE library = LoadLibraryW(u"Elsmere_x64.dll");
  if (!library) return 2;
  auto state = reinterpret_cast<ElsmereDoubleStateFn>(GetProcAddress(library, "ElsmereDoubleState"));
  if (!state) return 3;
  ElsmereDoubleRecord* record = state();
  std::lock_guard<std::mutex> hold(record->lock);
  size_t leaks = 0;
  for (const ElsmereDoubleLine& line : record->lines) {
    if (line.text.find(u"SECRET-PHRASE") != std::u16string::npos) ++leaks;
  }
  zyl::test::ChildSay("lines " + std::to_string(record->lines.size()) + " leaks " + std::to_string(leaks));
  // Ends without the exit handlers once it has answered: the stand-in's
  // own clean-up order is not what this child tests.
  std::_Exit(0);
}

using AgentCommandTraceTest = zyl::test::InstanceTest;

TEST_F(AgentCommandTraceTest, NoPassPhraseIsEverTraced) {
  zyl::test::ChildProcess child = zyl::test::ChildProcess::StartProgram(
      zyl::test::SelfExe(), zyl::test::ChildArguments("pass_phrase_traces", {}),
      {std::string("ZYL_LIB_DIR=") + ELSMERE_DOUBLE_DIR});
  const std::string said = child.ReadLine(std::chrono::seconds(20)).value_or("nothing");
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  // Every request above left trace lines; none holds the phrase.
  size_t lines = 0, leaks = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "lines %zu leaks %zu", &lines, &leaks), 2) << said;
  EXPECT_GE(lines, 6u);
  EXPECT_EQ(leaks, 0u);
}

}  // namespace
}  // namespace zyl::agent
