// NetQvKomm's command language: the project entry that
// "WriteProjectToRegistry" writes, for administrators only.
#include "agent/net_qv_komm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

// Sends commands as XML text to `NetQvKommTalk` and then reads the registry to see what was really
// written. `Value` looks up one string of a project's key and gives `<missing>` when it can't be
// read, which keeps an absent value apart from an empty one. The tests cover replacement of an
// entry, a write refused by the system, and a table of commands with the result expected for each.
std::u16string Value(const std::u16string& dsn, const WCHAR* name) {
  WCHAR buffer[256] = {};
  DWORD bytes = sizeof buffer;
  const std::u16string key = std::u16string(kProjectListKey) + u"\\" + dsn;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS)
    return u"<missing>";
  return buffer;
}

class NetQvKommTest : public test::InstanceTest {};

TEST_F(NetQvKommTest, WriteProjectToRegistryReplacesTheWholeEntry) {
  // The command is spelled in lower case here and in mixed case below; both must be accepted.
  ASSERT_EQ(NetQvKommTalk(
                u"<writeprojecttoregistry><DSN>P1</DSN><Name>Plant</Name><TYPE>Multi User</TYPE>"
                u"<FullPath>/p/plant.qpj</FullPath><SERVER>S1</SERVER></writeprojecttoregistry>",
                true),
            S_OK);
  EXPECT_EQ(Value(u"P1", u"Name"), u"Plant");
  EXPECT_EQ(Value(u"P1", u"SERVER"), u"S1");
  // HOST was not in the command, yet the value exists and is empty.
  EXPECT_EQ(Value(u"P1", u"HOST"), u"");
  // Plants a value that the command does not know. The size 6 is two 2-byte characters plus the
  // terminator. The second command must remove it, which shows that the key is replaced and not
  // merged.
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::u16string(kProjectListKey) + u"\\P1").c_str(), u"STATE",
                  REG_SZ, u"RT", 6);
  ASSERT_EQ(
      NetQvKommTalk(
          u"<WriteProjectToRegistry><DSN>P1</DSN><HOST>H2</HOST></WriteProjectToRegistry>", true),
      S_OK);
  EXPECT_EQ(Value(u"P1", u"HOST"), u"H2");
  EXPECT_EQ(Value(u"P1", u"Name"), u"");
  EXPECT_EQ(Value(u"P1", u"DSN"), u"P1");
  EXPECT_EQ(Value(u"P1", u"STATE"), u"<missing>") << "values the command does not name are gone";
}

// An agent that may not write the registry store (here: this process
// without root rights for the call) reports the refused writes and leaves
// the old entry as it was.
TEST_F(NetQvKommTest, RefusedWritesAreReportedAndTheOldEntryStays) {
  ASSERT_EQ(NetQvKommTalk(u"<WriteProjectToRegistry><DSN>P3</DSN><Name>Old</Name>"
                          u"</WriteProjectToRegistry>",
                          true),
            S_OK);
  // Without root `seteuid` could not switch to another user, and the refusal would not be tested.
  ASSERT_EQ(geteuid(), 0u) << "the test needs root to drop and regain the rights";
  // Only the effective user changes. The real user stays root, which is what allows the switch
  // back.
  ASSERT_EQ(seteuid(65534), 0);
  const HRESULT hr = NetQvKommTalk(
      u"<WriteProjectToRegistry><DSN>P3</DSN><Name>New</Name></WriteProjectToRegistry>", true);
  // The rights come back before the result is checked, so that a failed check can't leave the
  // later tests running without them. The result waits in `hr` until then.
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Value(u"P3", u"Name"), u"Old");
}

TEST_F(NetQvKommTest, CommandTable) {
  // An otherwise valid write without administrator rights is refused, while CleanRegistry succeeds
  // without them. A DSN that is empty, absent or contains a path is an invalid argument, since the
  // DSN becomes part of a registry key. Unknown commands give E_NOTIMPL, but text that is not XML,
  // and null, give E_INVALIDARG.
  struct Case {
    const char16_t* input;
    bool admin;
    HRESULT result;
  } cases[] = {
      {u"<WriteProjectToRegistry><DSN>P2</DSN></WriteProjectToRegistry>", false, E_ACCESSDENIED},
      {u"<WriteProjectToRegistry><DSN></DSN></WriteProjectToRegistry>", true, E_INVALIDARG},
      {u"<WriteProjectToRegistry><Name>x</Name></WriteProjectToRegistry>", true, E_INVALIDARG},
      {u"<WriteProjectToRegistry><DSN>..\\..\\X</DSN></WriteProjectToRegistry>", true,
       E_INVALIDARG},
      {u"<CleanRegistry><Switch>1</Switch></CleanRegistry>", false, S_OK},
      {u"<FindServerForDSN/>", true, E_NOTIMPL},
      {u"<IsPasswordAvailable/>", true, E_NOTIMPL},
      {u"<SetUserPassword/>", true, E_NOTIMPL},
      {u"<Other/>", true, E_NOTIMPL},
      {u"no xml", true, E_INVALIDARG},
      {nullptr, true, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Null is replaced for the failure message only; the call below still gets the null pointer.
    const std::u16string text(c.input ? c.input : u"(null)");
    EXPECT_EQ(NetQvKommTalk(c.input, c.admin), c.result) << std::string(text.begin(), text.end());
  }
  EXPECT_EQ(Value(u"P2", u"DSN"), u"<missing>")
      << "a caller that is no administrator writes nothing";
}

}  // namespace
}  // namespace zyl::agent
