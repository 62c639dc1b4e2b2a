// Name resolution of the loaded ping library with the agent's cache filled
// by another process: the agent child writes the block, an asking child
// loads the library and resolves (each child is a fresh process of the
// test's instance, as every program of a computer is).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "monitor/plonder/tests/plugin_test_support.h"
#include "monitor/plonder/tests/shm_table_writer.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using plonder::test::Ping;
using plonder::test::TakeText;

using ResolveFn = HRESULT (*)(const WCHAR*, DWORD*);
using ResolveIPFn = HRESULT (*)(DWORD, BSTR*);

// The agent: fills the block and holds it until its input ends.
ZYL_CHILD(resolver_agent) {
  plonder::test::NameResolverWriter agent;
  if (!agent.ok()) return 1;
  agent.PutAddress(0, u"STATION7", 0);           // this computer, known without an address
  agent.PutAddress(1, u"PEER1", 0x0708090A);     // 10.9.8.7
  agent.PutAddress(2, u"peer2", 0x0808090A);     // a lower-case key
  agent.PutAddress(3, u"10.1.2.3", 0x05050505);  // dotted texts never reach the block
  agent.PutAddress(9, u"SECOND", 0x0908090A);    // 10.9.8.9 twice: the lower slot wins
  agent.PutAddress(4, u"FIRST", 0x0908090A);
  agent.PutAddress(5, u"GHOST", 0);
  zyl::test::ChildSay("filled");
  while (zyl::test::ChildHear(60s)) {
  }
  return 0;
}

// Arguments "N:name", "S:name" (secure) or "I:address" (secure reverse, the
// address as a decimal u32); one line "hr value" per argument.
ZYL_CHILD(resolver_asker) {
  for (const std::string& arg : args) {
    const std::u16string text = zyl::platform::Utf8ToUtf16Lossy(arg.substr(2));
    if (arg[0] == 'I') {
      BSTR name = nullptr;
      const HRESULT hr = Ping<ResolveIPFn>("ResolveIPSecure")(
          static_cast<DWORD>(std::stoul(arg.substr(2))), &name);
      zyl::test::ChildSay(std::to_string(static_cast<unsigned>(hr)) + " " +
                          zyl::platform::Utf16ToUtf8Lossy(TakeText(name)));
    } else {
      DWORD address = 0;
      const HRESULT hr = Ping<ResolveFn>(arg[0] == 'S' ? "ResolveNameSecure" : "ResolveName")(
          text.c_str(), &address);
      zyl::test::ChildSay(std::to_string(static_cast<unsigned>(hr)) + " " +
                          std::to_string(address));
    }
  }
  return 0;
}

class ResolverLibraryTest : public zyl::test::InstanceTest {};

TEST_F(ResolverLibraryTest, NamesResolveThroughTheCacheThatTheAgentFills) {
  const std::u16string own = u"STATION7";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                            u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                            u"ComputerName", REG_SZ, own.c_str(),
                            static_cast<DWORD>((own.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  zyl::test::ChildProcess agent = zyl::test::ChildProcess::Start("resolver_agent");
  ASSERT_TRUE(agent.WaitForLine("filled", 30s));

  const auto hr = [](HRESULT value) { return std::to_string(static_cast<unsigned>(value)); };
  const std::string not_found = hr(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  struct Case {
    std::string ask;
    std::string answer;
  } cases[] = {
      {"N:peer1", "0 " + std::to_string(0x0708090A)},
      {"S:Peer1", "0 " + std::to_string(0x0708090A)},
      {"S:LOCALHOST", "0 " + std::to_string(0x0100007F)},
      {"S:localHost", "0 " + std::to_string(0x0100007F)},
      {"S:station7", "0 " + std::to_string(0x0100007F)},
      {"S:10.1.2.3", "0 " + std::to_string(0x0302010A)},
      {"S:peer2", not_found + " 0"},
      {"S:PEER2", not_found + " 0"},
      {"S:unknown-station", not_found + " 0"},
      {"S:GHOST", not_found + " 0"},  // known without an address: no usable answer
      {"I:" + std::to_string(0x0908090A), "0 FIRST"},
      {"I:" + std::to_string(0x0708090A), "0 PEER1"},
      {"I:" + std::to_string(0x0608090A), hr(E_INVALIDARG) + " "},
  };
  std::vector<std::string> asks;
  for (const Case& c : cases) asks.push_back(c.ask);
  zyl::test::ChildProcess asker = zyl::test::ChildProcess::Start("resolver_asker", asks);
  for (const Case& c : cases) {
    const std::optional<std::string> line = asker.ReadLine(30s);
    ASSERT_TRUE(line.has_value()) << c.ask;
    EXPECT_EQ(*line, c.answer) << c.ask;
  }
  EXPECT_EQ(asker.Wait(30s), 0);
  agent.CloseInput();
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
