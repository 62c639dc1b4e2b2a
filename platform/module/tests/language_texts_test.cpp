// Language files: the text form and the lookup in the share folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/module/language_texts.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/scoped_env.h"

namespace {

using zyl::platform::LanguageTexts;

std::u16string TextOf(const LanguageTexts& texts, UINT id) {
  const std::u16string* text = texts.Find(id);
  return text ? *text : u"<none>";
}

TEST(LanguageTexts, TheTextForm) {
  LanguageTexts texts;
  ASSERT_TRUE(texts.Parse(
      "\xEF\xBB\xBF# comment\r\n"
      "101=Restart after a fault\r\n"
      "\n"
      "; another comment\n"
      " 102 =Neustart \xC3\xBC" "ber das Netz\\nzweite Zeile\\t\\\\\n"
      "103=\n"
      "101=second text of 101 is ignored\n"
      "abc=not a number\n"
      "65536=too large\n"
      "104 no equals sign\n"
      "105=bad escape \\q\n"
      "106=bad UTF-8 \xC3\x28\n"
      "65535=last"));
  EXPECT_EQ(TextOf(texts, 101), u"Restart after a fault");
  EXPECT_EQ(TextOf(texts, 102), u"Neustart \u00FCber das Netz\nzweite Zeile\t\\");
  EXPECT_EQ(TextOf(texts, 103), u"");
  EXPECT_EQ(TextOf(texts, 65535), u"last");
  for (UINT id : {104u, 105u, 106u}) EXPECT_EQ(texts.Find(id), nullptr) << id;
  EXPECT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts.skipped_lines(), 5u);
}

TEST(LanguageTexts, TooLongAFileIsRefused) {
  LanguageTexts texts;
  std::string contents = "1=a\n";
  contents.resize(LanguageTexts::kMaxFileSize + 1, '#');
  EXPECT_FALSE(texts.Parse(contents));
  EXPECT_EQ(texts.size(), 0u);
}

class LanguageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zyl::test::MakeTempDirectory("zyl-share-");
    ASSERT_FALSE(dir_.empty());
    share_ = std::make_unique<zyl::test::ScopedEnv>("ZYL_SHARE_DIR", dir_.c_str());
  }
  void TearDown() override {
    share_.reset();
    zyl::test::RemoveTree(dir_);
  }
  void Write(const std::string& name, const std::string& contents) {
    std::ofstream(dir_ + "/" + name) << contents;
  }
  std::string dir_;
  std::unique_ptr<zyl::test::ScopedEnv> share_;
};

TEST_F(LanguageFileTest, FoundInTheShareFolderWithoutRegardToCase) {
  EXPECT_EQ(zyl::platform::ShareDirectory(), dir_);
  Write("TandrelEnu.lng", "101=English\n");
  LanguageTexts texts;
  ASSERT_TRUE(texts.Load(u"Tandrel", u"ENU"));
  EXPECT_EQ(TextOf(texts, 101), u"English");
  EXPECT_FALSE(texts.Load(u"Tandrel", u"DEU"));
  EXPECT_EQ(texts.size(), 0u);
}

TEST_F(LanguageFileTest, NothingOutsideTheFolderAndNoDirectoryIsRead) {
  const std::string outside = zyl::test::MakeTempDirectory("zyl-outside-");
  std::ofstream(outside + "/xEnu.lng") << "101=outside\n";
  const std::string base = outside.substr(outside.rfind('/') + 1);
  mkdir((dir_ + "/DirEnu.lng").c_str(), 0700);
  LanguageTexts texts;
  EXPECT_FALSE(texts.Load(u"../" + std::u16string(base.begin(), base.end()) + u"/x", u"Enu"));
  EXPECT_FALSE(texts.Load(u"", u"Enu"));
  EXPECT_FALSE(texts.Load(u"Tandrel", u""));
  EXPECT_FALSE(texts.Load(u"Dir", u"Enu"));
  zyl::test::RemoveTree(outside);
}

}  // namespace
