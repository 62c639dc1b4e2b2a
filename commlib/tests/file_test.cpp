#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commlib/file_a.h"
#include "commlib/file_w.h"
#include "commlib/fname_a.h"
#include "commlib/fname_w.h"
#include "commlib/network_names.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/file_api.h"
#include "platform/files/file_attributes.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

std::u16string Str(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }

// Every test has its own instance with a drive C: holding C:\data.
class FileTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    std::filesystem::create_directories(root() + "/drive_c/data");
  }
};

TEST_F(FileTest, WriteSeekAndTheEndPosition) {
  CFILEW file;
  ASSERT_TRUE(file.Create(u"C:\\data\\ten.bin"));
  EXPECT_EQ(file.Write("0123456789", 10), 10u);
  EXPECT_TRUE(file.Seek(4));
  EXPECT_EQ(file.getPos(), 10u);  // moves to the end and reports it
  EXPECT_EQ(file.Write("ab", 2), 2u);
  EXPECT_EQ(file.getSize(), 12u);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(static_cast<HANDLE>(file), nullptr);

  ASSERT_TRUE(file.Open(u"C:\\data\\ten.bin"));
  char buffer[32] = {};
  EXPECT_TRUE(file.Seek(8));
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "89ab");
}

// Failures: exceptions off return the failure result; on, the operation's
// wide text is thrown.
TEST_F(FileTest, FailuresByResultOrByException) {
  CFILEW file;
  EXPECT_FALSE(file.Open(u"C:\\data\\missing.bin"));
  EXPECT_EQ(static_cast<HANDLE>(file), nullptr);
  EXPECT_FALSE(file.Create(u"C:\\no\\such\\dir\\x.bin"));

  ASSERT_TRUE(file.Create(u"C:\\data\\r.bin"));
  file.Write("x", 1);
  ASSERT_TRUE(file.Open(u"C:\\data\\r.bin"));  // read access only
  EXPECT_EQ(file.Write("y", 1), 0u);

  file.setUseExceptions(true);
  struct Case {
    const char* name;
    std::function<void()> op;
    std::u16string text;
  } cases[] = {
      {"write to a file open for reading", [&] { file.Write("y", 1); }, u"CFILEA::Write"},
      {"open a missing file", [&] { file.Open(u"C:\\data\\missing.bin"); }, u"CFILEA::Open"},
      {"create in a missing folder", [&] { file.Create(u"C:\\no\\dir\\x.bin"); },
       u"CFILEA::Create"},
      {"read without a file", [&] { file.Read(nullptr, 0); }, u"CFILEA::Read"},
      {"close without a file", [&] { file.Close(); }, u"CFILEA::Close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "write to a file open for reading") {
      ASSERT_TRUE(file.Open(u"C:\\data\\r.bin"));
    }
    try {
      c.op();
      ADD_FAILURE() << "no exception";
    } catch (const WCHAR* text) {
      EXPECT_EQ(Str(text), c.text);
    }
  }
}

// Opening again closes the handle held before: a file that was open for
// reading with read sharing only can then be written by someone else.
TEST_F(FileTest, OpenClosesThePreviousHandle) {
  {
    CFILEW make;
    ASSERT_TRUE(make.Create(u"C:\\data\\a.txt"));
    ASSERT_TRUE(make.Create(u"C:\\data\\b.txt"));
  }
  CFILEW reader;
  ASSERT_TRUE(reader.Open(u"C:\\data\\a.txt"));
  CFILEW writer;
  EXPECT_FALSE(writer.Create(u"C:\\data\\a.txt"));  // shared for reading only
  ASSERT_TRUE(reader.Open(u"C:\\data\\b.txt"));
  EXPECT_TRUE(writer.Create(u"C:\\data\\a.txt"));
}

// A copy refers to the same open file through its own handle; each object
// closes its handle once.
TEST_F(FileTest, CopiesShareTheOpenFile) {
  CFILEW first;
  ASSERT_TRUE(first.Create(u"C:\\data\\shared.txt"));
  {
    CFILEW second(first);
    EXPECT_NE(static_cast<HANDLE>(second), nullptr);
    EXPECT_NE(static_cast<HANDLE>(second), static_cast<HANDLE>(first));
    EXPECT_EQ(second.Write("xy", 2), 2u);
    EXPECT_EQ(first.Write("z", 1), 1u);  // the file position is shared
    CFILEW third;
    third = second;
    EXPECT_TRUE(first.Close());
    EXPECT_EQ(third.Write("!", 1), 1u);
  }
  CFILEW check;
  ASSERT_TRUE(check.Open(u"C:\\data\\shared.txt"));
  char buffer[8] = {};
  EXPECT_EQ(check.Read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "xyz!");
}

TEST_F(FileTest, AnsiFileConvertsNamesAndThrowsWideText) {
  CFILEA file;
  ASSERT_TRUE(file.Create("C:\\data\\gr\xC3\xBC\xC3\x9F.txt"));  // UTF-8 name
  EXPECT_EQ(file.Write("hello", 5), 5u);
  EXPECT_TRUE(file.Close());
  CFILEW wide;
  EXPECT_TRUE(wide.Open(u"C:\\data\\gr\u00fc\u00df.txt"));

  EXPECT_FALSE(file.Open("C:\\data\\bad\xFF.txt"));  // not valid text
  file.setUseExceptions(true);
  try {
    file.throwException("own text");
    ADD_FAILURE() << "no exception";
  } catch (const WCHAR* text) {
    EXPECT_EQ(Str(text), u"own text");
  }
  try {
    file.Open("C:\\data\\missing.txt");
    ADD_FAILURE() << "no exception";
  } catch (const WCHAR* text) {
    EXPECT_EQ(Str(text), u"CFILEA::Open");
  }
}

// ---------------------------------------------------------------------------

TEST(FNameTest, PartsOfNames) {
  struct Case {
    std::u16string name;
    bool unc;
    std::u16string drive, dir, title, ext, host, share;
  } cases[] = {
      {u"\\\\HOST\\SHARE\\dir\\file.txt", true, u"", u"\\\\HOST\\SHARE\\dir\\", u"file", u".txt",
       u"HOST", u"SHARE"},
      {u"\\\\HOST\\SHARE", true, u"", u"\\\\HOST\\", u"SHARE", u"", u"HOST", u""},
      {u"\\\\HOST", true, u"", u"\\\\", u"HOST", u"", u"", u""},
      {u"C:\\data\\a.b.c", false, u"C:", u"\\data\\", u"a.b", u".c", u"", u""},
      {u"relative.log", false, u"", u"", u"relative", u".log", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    CFNameW w(c.name.c_str());
    EXPECT_EQ(w.isUNCPath(), c.unc);
    EXPECT_EQ(Str(w.getDrive()), c.drive);
    EXPECT_EQ(Str(w.getDir()), c.dir);
    EXPECT_EQ(Str(w.getTitle()), c.title);
    EXPECT_EQ(Str(w.getExt()), c.ext);
    EXPECT_EQ(Str(w.getHost()), c.host);
    EXPECT_EQ(Str(w.getShare()), c.share);
    // The ANSI twin splits alike.
    std::string narrow(c.name.begin(), c.name.end());
    CFNameA a(narrow.c_str());
    EXPECT_EQ(a.isUNCPath(), c.unc);
    EXPECT_EQ(std::string(a.getDir()), std::string(c.dir.begin(), c.dir.end()));
    EXPECT_EQ(std::string(a.getShare()), std::string(c.share.begin(), c.share.end()));
  }
}

TEST(FNameTest, SettersRebuildTheName) {
  CFNameW w(u"C:\\data\\a.b.c");
  EXPECT_TRUE(w.setExt(u".x"));
  EXPECT_EQ(Str(w), u"C:\\data\\a.b.x");
  EXPECT_TRUE(w.setTitle(u"log"));
  EXPECT_TRUE(w.setDrive(u"D:"));
  EXPECT_TRUE(w.setDir(u"\\archive\\"));
  EXPECT_EQ(Str(w), u"D:\\archive\\log.x");

  CFNameA a("C:\\data\\a.b.c");
  EXPECT_TRUE(a.setExt(".x"));
  EXPECT_EQ(std::string(a), "C:\\data\\a.b.x");

  EXPECT_TRUE(w == u"d:\\ARCHIVE\\LOG.X");
  EXPECT_TRUE(CFNameW(u"a") < CFNameW(u"B"));
  EXPECT_TRUE(a == "c:\\DATA\\A.B.X");
  EXPECT_TRUE(CFNameA("a") < "B");
}

// Text beyond 260 characters is cut; a rebuilt name that would not fit is
// refused and the name stays as it was.
TEST(FNameTest, LongTextNeverOverflowsTheName) {
  const std::u16string long_text(400, u'x');
  CFNameW w(long_text.c_str());
  EXPECT_EQ(Str(w).size(), 260u);
  w = long_text.c_str();
  EXPECT_EQ(Str(w).size(), 260u);

  CFNameW name(u"C:\\data\\file.txt");
  const std::u16string long_dir = u"\\" + std::u16string(255, u'd') + u"\\";
  EXPECT_FALSE(name.setDir(long_dir.c_str()));
  EXPECT_FALSE(name.setTitle(long_text.c_str()));
  EXPECT_EQ(Str(name), u"C:\\data\\file.txt");

  const std::string long_narrow(300, 'y');
  CFNameA a(long_narrow.c_str());
  EXPECT_EQ(std::string(a).size(), 260u);
  CFNameA an("C:\\data\\file.txt");
  EXPECT_FALSE(an.setTitle(long_narrow.c_str()));
  EXPECT_EQ(std::string(an), "C:\\data\\file.txt");
}

TEST_F(FileTest, QuestionsAboutTheNamedFile) {
  {
    CFILEW f;
    ASSERT_TRUE(f.Create(u"C:\\data\\plain.txt"));
  }
  {
    CFILEW f;
    ASSERT_TRUE(f.Create(u"C:\\data\\locked.txt"));
  }
  ASSERT_TRUE(
      SetFileAttributesW(u"C:\\data\\locked.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  struct Case {
    const char16_t* name;
    bool exists, dir, read_only, hidden;
  } cases[] = {
      {u"C:\\data\\plain.txt", true, false, false, false},
      {u"C:\\data\\locked.txt", true, false, true, true},
      {u"C:\\data", true, true, false, false},
      {u"C:\\data\\missing.txt", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    CFNameW w(c.name);
    EXPECT_EQ(w.Exists(), c.exists);
    EXPECT_EQ(w.isDir(), c.dir);
    EXPECT_EQ(w.isFile(), !c.dir);  // also for a name that does not exist
    EXPECT_EQ(w.isReadOnly(), c.read_only);
    EXPECT_EQ(w.isWriteable(), !c.read_only);
    EXPECT_EQ(w.isHidden(), c.hidden);
    EXPECT_FALSE(w.isDotDir());
    EXPECT_FALSE(w.isExec());
    EXPECT_EQ(w.hasSubItems(), 0);
    std::u16string wide(c.name);
    CFNameA a(std::string(wide.begin(), wide.end()).c_str());
    EXPECT_EQ(a.Exists(), c.exists);
    EXPECT_EQ(a.isDir(), c.dir);
    EXPECT_EQ(a.isReadOnly(), c.read_only);
  }
  EXPECT_EQ(Str(CFNameW(u"C:\\data\\sub\\..\\plain.txt").getFullName()), u"C:\\data\\plain.txt");
}

// An ANSI name that is not valid text is never passed on altered: it has no
// parts, names no file (not even the one its lossy conversion would name) and
// takes no new part; a part that is not valid text is refused as well.
TEST_F(FileTest, AnAnsiNameThatIsNotValidTextHasNoPartsAndNamesNoFile) {
  {
    CFILEW lossy;
    ASSERT_TRUE(lossy.Create(u"C:\\data\\bad\uFFFD.txt"));
  }
  ASSERT_TRUE(CFNameW(u"C:\\data\\bad\uFFFD.txt").Exists());
  const std::string text = "C:\\data\\bad\xFF.txt";
  CFNameA bad(text.c_str());
  EXPECT_FALSE(bad.Exists());
  EXPECT_FALSE(bad.isDir());
  EXPECT_FALSE(bad.isReadOnly());
  EXPECT_EQ(std::string(bad.getDrive()), "");
  EXPECT_EQ(std::string(bad.getExt()), "");
  EXPECT_EQ(std::string(bad.getFullName()), "");
  EXPECT_FALSE(bad.setExt(".log"));
  EXPECT_EQ(std::string(bad), text);

  CFNameA good("C:\\data\\a.txt");
  EXPECT_FALSE(good.setExt(".\xFF"));
  EXPECT_EQ(std::string(good), "C:\\data\\a.txt");
  EXPECT_EQ(std::string(CFNameA::ResolveShare("p\xFF", "HOST")), "");
}

class ShareTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zyl::venlow::kShareTableKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    AddShare(key, u"pub", u"C:\\data\\pub");
    AddShare(key, u"adm$", u"C:\\data\\adm");
    RegCloseKey(key);
    computer_ = zyl::venlow::ComputerName();
    ASSERT_FALSE(computer_.empty());
  }
  static void AddShare(HKEY key, const std::u16string& name, const std::u16string& path) {
    std::u16string lines = u"MaxUses=4294967295";
    lines.push_back(0);
    lines += u"Path=" + path;
    lines.push_back(0);
    lines += u"Type=0";
    lines.push_back(0);
    lines.push_back(0);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(lines.data()),
                             static_cast<DWORD>(lines.size() * 2)),
              ERROR_SUCCESS);
  }
  std::u16string computer_;
};

TEST_F(ShareTest, LocalNamesAndShares) {
  const std::u16string own = u"\\\\" + computer_ + u"\\pub\\file.txt";
  EXPECT_TRUE(CFNameW(own.c_str()).isLocalFName());
  EXPECT_FALSE(CFNameW(u"\\\\ELSEWHERE-7\\pub\\file.txt").isLocalFName());
  EXPECT_TRUE(CFNameW(u"C:\\data\\file.txt").isLocalFName());
  EXPECT_TRUE(CFNameA("relative.txt").isLocalFName());

  EXPECT_TRUE(CFNameW(u"C:\\data\\pub").isPathShared());
  EXPECT_TRUE(CFNameW(u"c:\\DATA\\PUB").isPathShared());
  EXPECT_TRUE(CFNameW(u"\\\\ELSEWHERE-7\\x\\y").isPathShared());
  EXPECT_TRUE(CFNameA("C:\\data\\pub").isPathShared());

  testing::internal::CaptureStderr();
  const BOOL admin_only = CFNameW(u"C:\\data\\adm").isPathShared();
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(admin_only);
  EXPECT_EQ(output, "Path(C:\\data\\adm) isn't shared\n");

  EXPECT_EQ(Str(CFNameW::ResolveShare(u"PUB", computer_.c_str())), u"C:\\data\\pub");
  EXPECT_EQ(Str(CFNameW::ResolveShare(u"pub", u"ELSEWHERE-7")), u"");
  EXPECT_EQ(Str(CFNameW::ResolveShare(u"none", computer_.c_str())), u"");
  const std::string host(computer_.begin(), computer_.end());
  EXPECT_EQ(std::string(CFNameA::ResolveShare("pub", host.c_str())), "C:\\data\\pub");
}

}  // namespace
