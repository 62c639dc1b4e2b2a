// The language of the operator texts: the user's language, traditional
// Spanish for modern Spanish, English, else the defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "redundancy/control/resource_dll.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/scoped_env.h"

namespace zyl::redundancy {
namespace {

// Converts character by character, which is enough for the ASCII abbreviations used here. Text
// appears only as the return type and cannot be deduced, so the two wrappers below name it.
template <typename Text = std::string>
Text UpperAs(const std::string& text) {
  Text upper;
  for (char c : text) upper.push_back(static_cast<typename Text::value_type>(toupper(c)));
  return upper;
}
std::string Upper(const std::string& text) { return UpperAs(text); }
std::u16string Upper16(const std::string& text) { return UpperAs<std::u16string>(text); }

// The case of the expected abbreviation tells how the file was found. Capitals mean it was chosen
// for the locale, including ESP for modern Spanish; "Enu" means English was the fallback. The "C"
// locale counts as English itself, hence "ENU". Without a matching or an English file nothing is
// loaded, as for Japanese with only "Deu" present.
TEST(ResourceDll, LanguageFallback) {
  struct Case {
    const char* locale;
    std::set<std::string> files;  // abbreviations of the language files present
    const char16_t* abbreviation;  // the one loaded, empty: none
  } cases[] = {
      {"de_DE.UTF-8", {"Deu", "Enu"}, u"DEU"},
      {"de_DE.UTF-8", {"Enu"}, u"Enu"},
      {"de_DE.UTF-8", {}, u""},
      {"es_ES.UTF-8", {"Esn", "Esp", "Enu"}, u"ESN"},
      {"es_ES.UTF-8", {"Esp", "Enu"}, u"ESP"},
      {"es_ES.UTF-8", {"Enu"}, u"Enu"},
      {"es_MX.UTF-8", {"Esp", "Enu"}, u"Enu"},  // only modern Spanish falls back to traditional
      {"C", {"Enu"}, u"ENU"},
      {"ja_JP.UTF-8", {"Deu"}, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " with " + std::to_string(c.files.size()) + " files");
    const std::string share = zyl::test::MakeTempDirectory("zyl-share-");
    for (const auto& abbreviation : c.files) {
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // before it is read.
      std::ofstream(share + "/Tandrel" + abbreviation + ".lng") << "101=text of " << Upper(abbreviation) << "\n";
    }
    // Both variables must be set before texts is built, because the language is chosen in its
    // constructor.
    zyl::test::ScopedEnv share_env("ZYL_SHARE_DIR", share.c_str());
    zyl::test::ScopedEnv lc_all("LC_ALL", c.locale);
    CResourceDLL texts(kTandrelLanguageStem);
    EXPECT_EQ(texts.loaded_abbreviation(), c.abbreviation);
    WCHAR buffer[CResourceDLL::kBufferChars];
    const std::u16string got = texts.LoadString(buffer, 101, u"default");
    // Each file's text names the abbreviation of its file name.
    const std::u16string loaded(c.abbreviation);
    // The files carry the abbreviation in capitals, so a loaded "Enu" must yield "text of ENU".
    EXPECT_EQ(got, loaded.empty() ? u"default" : u"text of " + Upper16(std::string(loaded.begin(), loaded.end())));
    // An id the file lacks gives the caller's default, just as a missing file does.
    EXPECT_EQ(std::u16string(texts.LoadString(buffer, 999, u"fallback")), u"fallback");
    zyl::test::RemoveTree(share);
  }
}

TEST(ResourceDll, TextsAreCutToTheBufferAndEmptyOnesCountAsMissing) {
  const std::string share = zyl::test::MakeTempDirectory("zyl-share-");
  std::ofstream(share + "/TandrelEnu.lng") << "101=" << std::string(600, 'x') << "\n102=\n";
  zyl::test::ScopedEnv share_env("ZYL_SHARE_DIR", share.c_str());
  zyl::test::ScopedEnv lc_all("LC_ALL", "en_US.UTF-8");
  CResourceDLL texts(kTandrelLanguageStem);
  WCHAR buffer[CResourceDLL::kBufferChars];
  // Of 600 characters 511 remain, which leaves room for the terminator.
  EXPECT_EQ(std::u16string(texts.LoadString(buffer, 101, u"d")), std::u16string(511, u'x'));
  EXPECT_EQ(std::u16string(texts.LoadString(buffer, 102, u"d")), u"d");
  const std::u16string long_default(700, u'y');
  // Without a stem the default is returned, and it is cut like a loaded text: 700 characters
  // become 511. The string copies the result before the temporary object is destroyed.
  EXPECT_EQ(std::u16string(CResourceDLL(nullptr).LoadString(buffer, 101, long_default.c_str())),
            std::u16string(511, u'y'));
  zyl::test::RemoveTree(share);
}

}  // namespace
}  // namespace zyl::redundancy
