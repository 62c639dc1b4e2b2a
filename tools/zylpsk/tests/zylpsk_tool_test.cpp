// The zylpsk tool stores the transport's pre-shared key derived from a pass
// phrase read on stdin, removes it again, and never shows the pass phrase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/security/bcrypt_api.h"
#include "common/security/psk_setting.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

constexpr char kPhrase[] = "Quiet-Harbour-Lamp";
constexpr const WCHAR* kRevisionKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";

// Runs the tool with `input` on its stdin; output holds stdout and stderr.
ChildProcess::Run Tool(const std::vector<std::string>& args, const std::string* input = nullptr) {
  std::vector<std::string> shell_args{"-c", "exec \"$0\" \"$@\" 2>&1", ZYLPSK_PATH};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return ChildProcess::StartProgram("/bin/sh", shell_args).Finish(input, kDefaultWait);
}

zyl::tcp::SecretBytes Derived(const std::string& phrase) {
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  zyl::tcp::SecretBytes key;
  EXPECT_TRUE(zyl::tcp::DerivePreSharedKey(api, zyl::platform::Utf8ToUtf16Lossy(phrase), &key));
  return key;
}

DWORD Revision() {
  DWORD value = 0;
  DWORD size = sizeof value;
  RegGetValueW(HKEY_LOCAL_MACHINE, kRevisionKey, u"Revision", RRF_RT_REG_DWORD, nullptr, &value,
               &size);
  return value;
}

zyl::tcp::SecuritySetting Stored() {
  zyl::tcp::SecuritySetting setting;
  EXPECT_EQ(zyl::tcp::ReadSecuritySetting(&setting), S_OK);
  return setting;
}

class ZylpskTest : public zyl::test::InstanceTest {};

TEST_F(ZylpskTest, StoresTheDerivedKeyAndRemovesIt) {
  const std::string phrase = kPhrase;
  const DWORD before = Revision();
  auto r = Tool({"set"}, &phrase);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(kPhrase), std::string::npos) << r.output;
  EXPECT_EQ(Stored().psk, Derived(phrase));
  EXPECT_GT(Revision(), before);

  r = Tool({"status"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("pre-shared key: configured"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kPhrase), std::string::npos) << r.output;

  // A second pass phrase replaces the key; a Windows line end is not part of it.
  const std::string other = "Another-Phrase\r";
  ASSERT_EQ(Tool({"set"}, &other).code, 0);
  EXPECT_EQ(Stored().psk, Derived("Another-Phrase"));

  const DWORD after_set = Revision();
  r = Tool({"clear"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(Stored().psk.empty());
  EXPECT_GT(Revision(), after_set);
  EXPECT_NE(Tool({"status"}).output.find("pre-shared key: none"), std::string::npos);
}

TEST_F(ZylpskTest, RefusesMissingOrUnusablePassPhrasesAndKeepsTheKey) {
  const std::string phrase = kPhrase;
  ASSERT_EQ(Tool({"set"}, &phrase).code, 0);
  const std::string too_long(1025, 'x');
  const std::string empty;
  const std::string not_utf8 = "bad\xff\xfe";
  struct Case {
    const char* name;
    const std::string* input;
  } cases[] = {{"stdin closed", nullptr}, {"empty line", &empty},
               {"longer than 1024 bytes", &too_long}, {"not UTF-8", &not_utf8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Tool({"set"}, c.input);
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_EQ(Stored().psk, Derived(phrase));
  }
  EXPECT_NE(Tool({}).code, 0);
  EXPECT_NE(Tool({"show"}).code, 0);
  EXPECT_NE(Tool({"set", "on-the-command-line"}).code, 0);
}

}  // namespace
