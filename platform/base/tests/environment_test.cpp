/*
 * Checks environment variables through their wide and narrow forms, which share one set of
 * variables: a value set by one is read by the other. The tests change the environment of the test
 * process itself, so they use names of their own and set or remove them before relying on them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/base/environment.h"
#include "platform/base/errors.h"

TEST(EnvironmentTest, SetGetRemove) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZYL_BASE_TEST_VAR", u"\u00E4bc"));
  WCHAR buffer[16];
  // On success the length leaves out the terminator (3); when the buffer is too small the result
  // is the size needed with it (4).
  EXPECT_EQ(GetEnvironmentVariableW(u"ZYL_BASE_TEST_VAR", buffer, 16), 3u);
  EXPECT_EQ(std::u16string(buffer), u"\u00E4bc");
  EXPECT_EQ(GetEnvironmentVariableW(u"zyl_base_test_var", buffer, 16), 3u) << "names ignore case";
  EXPECT_EQ(GetEnvironmentVariableW(u"ZYL_BASE_TEST_VAR", buffer, 3), 4u) << "needed size with terminator";
  EXPECT_EQ(GetEnvironmentVariableW(u"ZYL_BASE_TEST_VAR", nullptr, 0), 4u);
  char narrow[16];
  // The first character takes two bytes in UTF-8, so three UTF-16 units become 4 bytes.
  EXPECT_EQ(GetEnvironmentVariableA("ZYL_BASE_TEST_VAR", narrow, 16), 4u) << "UTF-8 bytes";

  ASSERT_TRUE(SetEnvironmentVariableA("zyl_base_test_var", "new"));
  EXPECT_EQ(GetEnvironmentVariableA("ZYL_BASE_TEST_VAR", narrow, 16), 3u) << "replaced, not added";
  EXPECT_STREQ(narrow, "new");

  ASSERT_TRUE(SetEnvironmentVariableW(u"ZYL_BASE_TEST_VAR", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"ZYL_BASE_TEST_VAR", buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

  // A name may neither contain '=' nor be empty.
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
}

TEST(EnvironmentTest, ExpandTable) {
  SetEnvironmentVariableA("ZYL_EXP_A", "alpha");
  SetEnvironmentVariableA("ZYL_EXP_EMPTY", "");
  // Removes a value the process may have inherited, since the rows below need this name to be
  // unknown.
  SetEnvironmentVariableW(u"ZYL_EXP_UNKNOWN", nullptr);
  struct Case {
    const WCHAR* input;
    std::u16string output;
  } cases[] = {
      {u"no references", u"no references"},
      {u"%ZYL_EXP_A%", u"alpha"},
      {u"x%zyl_exp_a%y", u"xalphay"},
      {u"%ZYL_EXP_A%%ZYL_EXP_A%", u"alphaalpha"},
      {u"%ZYL_EXP_UNKNOWN%", u"%ZYL_EXP_UNKNOWN%"},
      {u"%ZYL_EXP_UNKNOWN%-%ZYL_EXP_A%", u"%ZYL_EXP_UNKNOWN%-alpha"},
      {u"[%ZYL_EXP_EMPTY%]", u"[]"},
      {u"100%", u"100%"},
      {u"50%% off", u"50%% off"},
      {u"%%ZYL_EXP_A%", u"%alpha"},
  };
  // Unknown names stay as written with their percent signs. In "%%ZYL_EXP_A%" the first '%' is
  // plain text and the second opens the reference, which gives "%alpha". The count includes the
  // terminator.
  for (const auto& c : cases) {
    WCHAR buffer[64];
    DWORD n = ExpandEnvironmentStringsW(c.input, buffer, 64);
    EXPECT_EQ(n, c.output.size() + 1);
    EXPECT_EQ(std::u16string(buffer), c.output);
  }
  WCHAR small[4];
  // "alpha" has 5 characters, and the terminator makes 6.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%ZYL_EXP_A%", small, 4), 6u) << "needed size";
  char narrow[16];
  EXPECT_EQ(ExpandEnvironmentStringsA("<%ZYL_EXP_A%>", narrow, 16), 8u);
  EXPECT_STREQ(narrow, "<alpha>");
}

TEST(EnvironmentTest, ProcessId) { EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid())); }
