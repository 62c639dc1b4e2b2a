// Directory search with wildcards, and path names: full path, temporary
// names, current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/file_api.h"
#include "platform/files/file_attributes.h"
#include "platform/files/file_ops.h"
#include "platform/files/find_file.h"
#include "platform/files/path_info.h"
#include "platform/files/path_map.h"
#include "platform/files/profile.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::platform::Utf16ToUtf8Lossy;
using zyl::platform::Utf8ToUtf16Lossy;

// Searches a small, fixed directory with wildcard patterns and checks how path names are
// completed, resolved and made up. The search fixture fills the directory before each of its
// tests, and its helper collects the found names together with the error that ended the search.
// The path tests compare returned text, returned lengths and last errors, including the sizes
// reported when a buffer is too short. Those that touch the disk work under the instance root.
class FindTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    // The base setup runs first, and the directory is then placed under root().
    InstanceTest::SetUp();
    dir_ = root() + "/find";
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
    // The names are near misses of one another: mixed case, one and two characters after "b",
    // several dots and no dot. A changed name alters the expected lists of several patterns.
    for (const char* name : {"Alpha.TXT", "beta.txt", "gamma.log", "noext", "a.b.c", "b1.txt", "b22.txt"}) {
      HANDLE h = CreateFileA((dir_ + "/" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      DWORD n;
      // Writes the first three bytes of the name, so the files have size 3; the attribute test
      // relies on that.
      WriteFile(h, name, 3, &n, nullptr);
      CloseHandle(h);
    }
    ASSERT_TRUE(CreateDirectoryA((dir_ + "/Sub").c_str(), nullptr));
    // The hidden file still appears in the lists for "*" and "*.*": a search reports the attribute
    // and does not filter by it.
    ASSERT_TRUE(SetFileAttributesA((dir_ + "/noext").c_str(), FILE_ATTRIBUTE_HIDDEN));
  }

  // Returns names in the order the search delivers them. `error` receives the last error in both
  // outcomes: why the search could not start, or why it stopped.
  std::vector<std::string> Find(const std::string& pattern, DWORD* error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    std::u16string wide = Utf8ToUtf16Lossy(dir_ + "\\" + pattern);
    HANDLE h = FindFirstFileW(wide.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return names;
    }
    // The first call already delivered an entry, so it is stored before the next one is asked for.
    // A while loop would lose it.
    do {
      names.push_back(Utf16ToUtf8Lossy(data.cFileName));
    } while (FindNextFileW(h, &data));
    *error = GetLastError();
    // Closed after the error has been taken, as a further call may change the last error.
    EXPECT_TRUE(FindClose(h));
    return names;
  }

  std::string dir_;
};

TEST_F(FindTest, WildcardsMatchIgnoringCase) {
  using Names = std::vector<std::string>;
  // The lists are compared in order, so sorting without regard to case is part of the contract:
  // "a.b.c" stands before "Alpha.TXT", and "Sub" comes last. A search that started and ran out
  // gives ERROR_NO_MORE_FILES; one without any match gives ERROR_FILE_NOT_FOUND.
  struct Case {
    const char* pattern;
    Names names;
    DWORD error;
  } cases[] = {
      {"*.txt", {"Alpha.TXT", "b1.txt", "b22.txt", "beta.txt"}, ERROR_NO_MORE_FILES},
      {"B?.TXT", {"b1.txt"}, ERROR_NO_MORE_FILES},
      {"b*.txt", {"b1.txt", "b22.txt", "beta.txt"}, ERROR_NO_MORE_FILES},
      {"*a*", {"a.b.c", "Alpha.TXT", "beta.txt", "gamma.log"}, ERROR_NO_MORE_FILES},
      {"*.*", {".", "..", "a.b.c", "Alpha.TXT", "b1.txt", "b22.txt", "beta.txt", "gamma.log", "noext", "Sub"},
       ERROR_NO_MORE_FILES},
      {"*", {".", "..", "a.b.c", "Alpha.TXT", "b1.txt", "b22.txt", "beta.txt", "gamma.log", "noext", "Sub"},
       ERROR_NO_MORE_FILES},
      {"*.c", {"a.b.c"}, ERROR_NO_MORE_FILES},
      {"GAMMA.LOG", {"gamma.log"}, ERROR_NO_MORE_FILES},
      {"sub", {"Sub"}, ERROR_NO_MORE_FILES},
      {"???", {"Sub"}, ERROR_NO_MORE_FILES},  // exactly three characters
      {"*.none", {}, ERROR_FILE_NOT_FOUND},
      {"", {}, ERROR_FILE_NOT_FOUND},
      {"missing\\*", {}, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    DWORD error = 0;
    // "B?.TXT" finds b1.txt but not b22.txt, since ? takes one character. "*.*" also finds
    // "noext", which has no dot, and "*.c" finds a.b.c because the star may span a dot.
    EXPECT_EQ(Find(c.pattern, &error), c.names);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(FindTest, EntriesCarryAttributesSizesAndTimes) {
  WIN32_FIND_DATAW data;
  // A name without wildcards is a search with a single result, so the following call reports the
  // end.
  HANDLE h = FindFirstFileW(Utf8ToUtf16Lossy(dir_ + "/noext").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(data.nFileSizeLow, 3u);
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(h);
  // The second close of the same handle must be refused, not silently accepted.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  WIN32_FIND_DATAA narrow;
  h = FindFirstFileA((dir_ + "\\S*").c_str(), &narrow);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(narrow.cFileName, "Sub");
  EXPECT_EQ(narrow.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  // A name with a trailing separator finds nothing, as on Windows.
  EXPECT_EQ(FindFirstFileA((dir_ + "\\Sub\\").c_str(), &narrow), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PathNames, FullPathNames) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
    const char16_t* file_part;  // nullptr: none
  } cases[] = {
      {u"C:\\data\\..\\x\\.\\y.txt", u"C:\\x\\y.txt", u"y.txt"},
      {u"c:/a/b/", u"C:\\a\\b\\", nullptr},
      {u"C:\\..\\..", u"C:\\", nullptr},
      {u"/usr//lib/../bin", u"/usr/bin", u"bin"},
      {u"\\tmp\\f", u"/tmp/f", u"f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8Lossy(c.in));
    WCHAR buffer[MAX_PATH];
    // Starts as a non-null junk value, so the cases without a file part pass only if the function
    // writes null itself.
    LPWSTR part = reinterpret_cast<LPWSTR>(1);
    DWORD n = GetFullPathNameW(c.in, MAX_PATH, buffer, &part);
    // On success the count leaves out the closing zero. Drive paths come back with a capital
    // letter and backslashes, others with forward slashes, and ".." at the root stays there:
    // "C:\..\.." gives "C:\".
    EXPECT_EQ(std::u16string(buffer, n), c.out);
    if (c.file_part) {
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(std::u16string(part), c.file_part);
    } else {
      // A path ending in a separator names no file, so "c:/a/b/" has no file part.
      EXPECT_EQ(part, nullptr);
    }
  }
  // Relative names join the current directory; a short buffer gets the size.
  WCHAR cwd[4096];
  DWORD len = GetCurrentDirectoryW(4096, cwd);
  ASSERT_GT(len, 0u);
  WCHAR full[4096];
  DWORD n = GetFullPathNameW(u"rel\\x", 4096, full, nullptr);
  EXPECT_EQ(std::u16string(full, n), std::u16string(cwd, len) + u"/rel/x");
  WCHAR tiny[2];
  // "C:\abc" has six characters, and the size needed includes the closing zero, hence 7. Callers
  // detect a short buffer by a result that is not below the size they passed.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 2, tiny, nullptr), 7u);
  EXPECT_EQ(GetCurrentDirectoryW(1, tiny), len + 1);
  EXPECT_EQ(GetFullPathNameW(u"\\\\host\\share", 4096, full, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

// Adds nothing to the base; it gives the tests below an instance root. The path test above does
// without one and is a plain TEST.
class TempNameTest : public zyl::test::InstanceTest {};

// One name per directory: links, "." and ".." resolved; missing names fail.
TEST_F(TempNameTest, CanonicalPathResolvesLinks) {
  const std::string real = root() + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), (root() + "/link").c_str()), 0);
  std::u16string out;
  ASSERT_TRUE(zyl::platform::CanonicalPath(Utf8ToUtf16Lossy(root() + "/link"), &out));
  // The link is replaced by its target. The comparison with the unresolved text of `real` requires
  // that root() itself contains no link.
  EXPECT_EQ(out, Utf8ToUtf16Lossy(real));
  ASSERT_TRUE(zyl::platform::CanonicalPath(Utf8ToUtf16Lossy(root() + "\\real\\..\\real\\."), &out));
  EXPECT_EQ(out, Utf8ToUtf16Lossy(real));
  EXPECT_FALSE(zyl::platform::CanonicalPath(Utf8ToUtf16Lossy(root() + "/missing"), &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(zyl::platform::CanonicalPath(u"\\\\host\\share", &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

// The configuration folder of the instance stands for the Windows
// directory: made on demand, a profile file written there is read back.
TEST_F(TempNameTest, WindowsDirectoryIsTheInstanceConfigFolder) {
  WCHAR dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(dir, n), Utf8ToUtf16Lossy(root() + "/config"));
  // Nothing in this test created the folder before, so its presence comes from the call.
  EXPECT_NE(GetFileAttributesW(dir), INVALID_FILE_ATTRIBUTES);
  WCHAR tiny[4];
  EXPECT_EQ(GetWindowsDirectoryW(tiny, 4), n + 1);  // size needed, nothing written
  std::u16string file = std::u16string(dir, n) + u"\\BREVANT.CFG";
  ASSERT_TRUE(WritePrivateProfileStringW(u"DCF", u"Path", u"/srv/proj", file.c_str()));
  WCHAR value[64] = {};
  // The value "/srv/proj" has nine characters. The file name joins a native path and a backslash,
  // so the profile calls must accept the mixture.
  EXPECT_EQ(GetPrivateProfileStringW(u"DCF", u"Path", nullptr, value, 64, file.c_str()), 9u);
}

TEST_F(TempNameTest, TempPathAndUniqueNames) {
  WCHAR path[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(path[n - 1], u'/');

  std::u16string dir = Utf8ToUtf16Lossy(root());
  WCHAR name1[MAX_PATH], name2[MAX_PATH];
  // The number 0 asks for a unique name and also creates the file, which reserves the name. The
  // second call therefore has to find another one.
  UINT u1 = GetTempFileNameW(dir.c_str(), u"ABCD", 0, name1);
  UINT u2 = GetTempFileNameW(dir.c_str(), u"ABCD", 0, name2);
  ASSERT_NE(u1, 0u);
  ASSERT_NE(u2, 0u);
  EXPECT_NE(std::u16string(name1), std::u16string(name2));
  EXPECT_NE(GetFileAttributesW(name1), INVALID_FILE_ATTRIBUTES);  // created
  std::u16string s1(name1);
  // Of the prefix "ABCD" three letters are used. The four characters behind the directory are the
  // separator and "ABC".
  EXPECT_EQ(s1.substr(0, dir.size() + 4), dir + u"\\ABC");
  EXPECT_EQ(s1.substr(s1.size() - 4), u".TMP");

  WCHAR fixed[MAX_PATH];
  // A number other than 0 is used as given, in hexadecimal, and returned. No file is made and no
  // uniqueness is tested.
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), u"x", 0x1A2B, fixed), 0x1A2Bu);
  EXPECT_EQ(std::u16string(fixed), dir + u"\\x1A2B.TMP");
  EXPECT_EQ(GetFileAttributesW(fixed), INVALID_FILE_ATTRIBUTES);  // only formed
  EXPECT_EQ(GetTempFileNameW(u"/no/such/dir", u"x", 0, fixed), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

  EXPECT_TRUE(PathFileExistsW(name1));
  EXPECT_FALSE(PathFileExistsW(fixed));
}

}  // namespace
