// The zylhttpcred tool writes, lists and removes the HTTP client provider's
// stored credentials; the password goes in on stdin only and never comes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "transport/http/client/credential_store.h"

namespace {

using haskel::CredentialTarget;
using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

// Searched for in the tool's output, so it must differ from any text the tool may rightly print,
// such as a host or user name.
constexpr char kSecret[] = "Wh1sper-Of-Tests";

using Result = ChildProcess::Run;  // output: stdout and stderr

// Runs the tool with `input` on its stdin (nothing: stdin closed at once).
Result Tool(const std::vector<std::string>& args, const std::string* input = nullptr) {
  // With `sh -c`, the first argument after the script becomes $0, here the tool's path, and the
  // rest become "$@", which keeps empty arguments and spaces intact. Joining stderr to stdout lets
  // the searches for a leaked password cover both.
  std::vector<std::string> shell_args{"-c", "exec \"$0\" \"$@\" 2>&1", ZYLHTTPCRED_PATH};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return ChildProcess::StartProgram("/bin/sh", shell_args).Finish(input, kDefaultWait);
}

// The tests count on starting with no stored credentials: SetListRemove compares a whole listing,
// and RefusedRequestsWriteNothing expects an empty store.
class ZylhttpcredTest : public zyl::test::InstanceTest {};

// Changes entries through the tool and reads them back through the provider's own function, so
// both must agree on the stored form. Each step builds on the entries the previous one left.
TEST_F(ZylhttpcredTest, SetListRemove) {
  const std::string secret = kSecret;
  Result r = Tool({"set", "server", "Bridge.Example", "operator"}, &secret);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find(kSecret), std::string::npos) << r.output;
  const std::string proxy_secret = "proxy-pass";
  r = Tool({"set", "proxy", "[fd00::1]", "gate"}, &proxy_secret);
  ASSERT_EQ(r.code, 0) << r.output;

  // The provider finds them as written (host without regard to case).
  std::string user, password;
  ASSERT_TRUE(haskel::ReadStoredCredentials(CredentialTarget::kServer, "bridge.example", &user, &password));
  EXPECT_EQ(user, "operator");
  EXPECT_EQ(password, kSecret);
  ASSERT_TRUE(haskel::ReadStoredCredentials(CredentialTarget::kProxy, "[fd00::1]", &user, &password));
  EXPECT_EQ(user, "gate");
  EXPECT_EQ(password, "proxy-pass");

  // Writing again replaces the entry.
  const std::string changed = "Changed-Secret";
  // Host spelling and user both differ from the first call, so this replaces the entry only if the
  // host alone, without regard to case, identifies it.
  ASSERT_EQ(Tool({"set", "server", "bridge.example", "admin"}, &changed).code, 0);
  ASSERT_TRUE(haskel::ReadStoredCredentials(CredentialTarget::kServer, "bridge.example", &user, &password));
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(password, "Changed-Secret");

  r = Tool({"list"});
  ASSERT_EQ(r.code, 0) << r.output;
  // The newline in the expected text shows that nothing follows the user name on that line.
  EXPECT_NE(r.output.find("server bridge.example user admin\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("proxy [fd00::1] user gate\n"), std::string::npos) << r.output;
  // The replaced password is searched for as well as the two current ones.
  for (const char* secret_text : {kSecret, "Changed-Secret", "proxy-pass"})
    EXPECT_EQ(r.output.find(secret_text), std::string::npos) << r.output;

  r = Tool({"remove", "server", "BRIDGE.example"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(haskel::ReadStoredCredentials(CredentialTarget::kServer, "bridge.example", &user, &password));
  EXPECT_TRUE(haskel::ReadStoredCredentials(CredentialTarget::kProxy, "[fd00::1]", &user, &password));
  r = Tool({"remove", "server", "bridge.example"});
  // The exit code is the Windows error itself: ERROR_FILE_NOT_FOUND is 2, which fits the 0 to 255
  // range of an exit status.
  EXPECT_EQ(r.code, static_cast<int>(ERROR_FILE_NOT_FOUND)) << r.output;
  r = Tool({"list"});
  // Comparing the whole output also proves that no second server entry survived under the earlier
  // spelling "Bridge.Example".
  EXPECT_EQ(r.output, "proxy [fd00::1] user gate\n");
}

TEST_F(ZylhttpcredTest, ListMarksEntriesItCannotRead) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Haskel\\Credentials", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const BYTE junk[] = {1, 2, 3, 4};
  // Both values hold the same bytes, so the name alone decides the message: "server:damaged" is
  // listed as a server entry that cannot be unsealed, "left by hand" as foreign. Neither makes the
  // listing fail.
  ASSERT_EQ(RegSetValueExW(key, u"server:damaged", 0, REG_BINARY, junk, sizeof junk), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"left by hand", 0, REG_BINARY, junk, sizeof junk), ERROR_SUCCESS);
  RegCloseKey(key);
  Result r = Tool({"list"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("server damaged (cannot be unsealed on this computer)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(foreign entry \"left by hand\")\n"), std::string::npos) << r.output;
}

TEST_F(ZylhttpcredTest, RefusedRequestsWriteNothing) {
  const std::string secret = kSecret;
  const std::string empty;
  struct Case {
    std::vector<std::string> args;
    // Null closes stdin at once, while a pointer to an empty string supplies empty input; both
    // must be refused as a password.
    const std::string* input;
  } cases[] = {
      {{"set", "server", "bridge.example:8080", "operator"}, &secret},
      {{"set", "server", "bridge/example", "operator"}, &secret},
      {{"set", "server", "[fd00::1", "operator"}, &secret},
      {{"set", "server", "", "operator"}, &secret},
      {{"set", "server", std::string(256, 'h'), "operator"}, &secret},
      {{"set", "server", "bridge.example", ""}, &secret},
      {{"set", "server", "bridge.example", "operator"}, &empty},
      {{"set", "server", "bridge.example", "operator"}, nullptr},
      {{"set", "gateway", "bridge.example", "operator"}, &secret},
      {{"set", "server", "bridge.example"}, &secret},
      {{"set", "server", "bridge.example", "operator", kSecret}, &secret},
      {{"remove", "server", "bridge.example:80"}, nullptr},
      {{"list", "extra"}, nullptr},
      {{"show"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Result r = Tool(c.args, c.input);
    EXPECT_NE(r.code, 0) << label;
    // This matters most for the case that passes the password as an extra argument: the refusal
    // must not echo it.
    EXPECT_EQ(r.output.find(kSecret), std::string::npos) << label << ": " << r.output;
    // Checked after each case on the same store, so an entry written by one case fails the later
    // ones too; the first label reported names the cause.
    EXPECT_TRUE(haskel::ListStoredCredentials().empty()) << label;
  }
}

}  // namespace
