// The user's language from the POSIX locale of the environment.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/locale_info.h"
#include "tests/support/scoped_env.h"

namespace {

using zyl::test::ScopedEnv;

std::u16string Abbreviation(LCID locale) {
  WCHAR text[16] = {};
  if (GetLocaleInfoW(locale, LOCALE_SABBREVLANGNAME, text, 16) == 0) return u"<none>";
  return text;
}

TEST(LocaleInfo, TheLanguageOfTheEnvironment) {
  // All three variables are cleared first, because a value the test runner inherited for LC_ALL or
  // LC_MESSAGES would outrank the LANG values set in the loop.
  ScopedEnv lc_all("LC_ALL", nullptr);
  ScopedEnv lc_messages("LC_MESSAGES", nullptr);
  ScopedEnv lang("LANG", nullptr);
  struct Case {
    const char* lang;
    // A LANGID holds the primary language in its low ten bits and the sublanguage above them:
    // 0x0C07 is language 0x07 with sublanguage 3, 0x0407 the same language with sublanguage 1.
    LANGID id;
    const char16_t* abbreviation;
  } cases[] = {
      {nullptr, 0x0409, u"ENU"},         {"C", 0x0409, u"ENU"},
      {"POSIX", 0x0409, u"ENU"},         {"C.UTF-8", 0x0409, u"ENU"},
      {"de_DE.UTF-8", 0x0407, u"DEU"},   {"de_AT@euro", 0x0C07, u"DEA"},
      {"de_LU.UTF-8", 0x0407, u"DEU"},   // unknown territory: the language's main locale
      {"de", 0x0407, u"DEU"},            {"en_GB.UTF-8", 0x0809, u"ENG"},
      {"es_ES.UTF-8", 0x0C0A, u"ESN"},   {"es_AR.UTF-8", 0x0C0A, u"ESN"},
      {"ja_JP.eucJP", 0x0411, u"JPN"},   {"xx_YY.UTF-8", 0x0409, u"ENU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(unset)");
    lang.Set(c.lang);
    EXPECT_EQ(GetUserDefaultUILanguage(), c.id);
    EXPECT_EQ(GetUserDefaultLangID(), c.id);
    EXPECT_EQ(Abbreviation(LOCALE_USER_DEFAULT), c.abbreviation);
  }
}

TEST(LocaleInfo, LcAllBeforeLcMessagesBeforeLang) {
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  ScopedEnv lc_messages("LC_MESSAGES", "it_IT.UTF-8");
  ScopedEnv lc_all("LC_ALL", "pt_BR.UTF-8");
  EXPECT_EQ(Abbreviation(LOCALE_USER_DEFAULT), u"PTB");
  lc_all.Set(nullptr);
  EXPECT_EQ(Abbreviation(LOCALE_USER_DEFAULT), u"ITA");
  // An empty value counts as not set, so the lookup falls through to LANG and its fr_FR.
  lc_messages.Set("");
  EXPECT_EQ(Abbreviation(LOCALE_SYSTEM_DEFAULT), u"FRA");
}

TEST(LocaleInfo, GetLocaleInfoSizesAndErrors) {
  EXPECT_EQ(Abbreviation(0x040A), u"ESP");
  EXPECT_EQ(Abbreviation(0x0407), u"DEU");
  // Size 0 asks for the length needed: three letters and the terminator make 4. The counts
  // returned below include the terminator too, so "de" gives 3.
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SABBREVLANGNAME, nullptr, 0), 4);
  WCHAR text[4];
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SISO639LANGNAME, text, 4), 3);
  EXPECT_EQ(std::u16string(text), u"de");
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SISO3166CTRYNAME, text, 4), 3);
  EXPECT_EQ(std::u16string(text), u"DE");
  struct Case {
    LCID locale;
    LCTYPE type;
    int size;
    DWORD error;
  } errors[] = {
      {0x0407, LOCALE_SABBREVLANGNAME, 3, ERROR_INSUFFICIENT_BUFFER},
      {0x7777, LOCALE_SABBREVLANGNAME, 4, ERROR_INVALID_PARAMETER},
      {0x0407, 0x1234, 4, ERROR_INVALID_FLAGS},
  };
  for (const auto& c : errors) {
    // Cleared so that a code left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoW(c.locale, c.type, text, c.size), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
