// Profile-string functions: reading sections and values, writing and
// deleting keys and sections, encodings, line ends, the section cap, and
// writers in several processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/profile.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::platform::Utf8ToUtf16Lossy;

// Checks profile files from two sides: bytes are placed on disk directly and read through the
// profile calls, or written through the calls and compared byte for byte. The fixture keeps one
// path in both encodings, and its helpers turn returned buffers into lists or strings. Tables of
// cases cover parsing and editing, and further tests cover caching, buffer limits and file modes.
// At the end several child processes write to one file together to show that no update is lost.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps the line ends as given. The file is truncated and rewritten under its name,
// not replaced by another one.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// UTF-16LE bytes with a byte-order mark.
std::string Utf16File(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    // Low byte first, then the high byte: U+00E9 becomes E9 00.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// A zero-separated list as a vector of strings.
std::vector<std::u16string> Items(const char16_t* buffer, DWORD length) {
  std::vector<std::u16string> items;
  std::u16string current;
  // Goes by the length and not by a double zero, so an empty item in the middle would show up as
  // an empty string.
  for (DWORD i = 0; i < length; ++i) {
    if (buffer[i] == 0) {
      items.push_back(current);
      current.clear();
    } else {
      current.push_back(buffer[i]);
    }
  }
  // A list cut by a short buffer can end without the zero of its last item. The rest is kept so
  // that the test sees what was returned.
  if (!current.empty()) items.push_back(current);
  return items;
}

class ProfileTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    path_ = root() + "/cfg.dcf";
    wpath_ = Utf8ToUtf16Lossy(path_);
  }
  std::vector<std::u16string> Section(const char16_t* name, DWORD size = 32767) {
    // The filler and the eight extra units keep leftovers from passing as text: a length that is
    // too large brings 0x7777 into the items.
    std::vector<char16_t> buffer(size + 8, 0x7777);
    DWORD n = GetPrivateProfileSectionW(name, buffer.data(), size, wpath_.c_str());
    return Items(buffer.data(), n);
  }
  // The default "-" tells a missing key from one with an empty value. The buffer holds 256 units,
  // so longer values would arrive cut to 255.
  std::u16string Value(const char16_t* section, const char16_t* key, const char16_t* def = u"-") {
    char16_t buffer[256];
    DWORD n = GetPrivateProfileStringW(section, key, def, buffer, 256, wpath_.c_str());
    return std::u16string(buffer, n);
  }
  // The native form serves the direct file access and the wide form below the profile calls. Both
  // must name the same file.
  std::string path_;
  std::u16string wpath_;
};

// `lines` holds the entries as the section call returns them, after cleaning. "k2 = v 2 " is
// expected as "k2=v 2": blanks around the sign and at the end go, those inside the value stay.
struct ReadCase {
  const char* name;
  std::string file;
  const char16_t* section;
  std::vector<std::u16string> lines;
};

TEST_F(ProfileTest, SectionReadingTable) {
  const ReadCase cases[] = {
      {"crlf lines", "[A]\r\nk1=v1\r\nk2 = v 2 \r\n", u"A", {u"k1=v1", u"k2=v 2"}},
      {"lf lines, name ignoring case", "[Sec]\nx=1\n", u"sEC", {u"x=1"}},
      {"comments and blanks left out", "[A]\n; c\n\n  ;x=2\nk=v\n\n", u"A", {u"k=v"}},
      {"entry without =", "[A]\nbare word\n=v\n", u"A", {u"bare word", u"=v"}},
      {"duplicates all listed", "[A]\nk=1\nK=2\n", u"A", {u"k=1", u"K=2"}},
      {"first of two sections", "[A]\nk=1\n[B]\nb=2\n[a]\nk=3\n", u"A", {u"k=1"}},
      {"lines before any section", "k=0\n[A]\nk=1\n", u"A", {u"k=1"}},
      {"section missing", "[A]\nk=1\n", u"B", {}},
      {"header with blanks and no ]", "  [ A \nk=1\n", u"A", {u"k=1"}},
      {"last line without end", "[A]\nk=1", u"A", {u"k=1"}},
      {"utf-8 text", "[A]\nk=\xC3\xA9t\xC3\xA9\n", u"A", {u"k=\u00e9t\u00e9"}},
      {"utf-16 file", Utf16File(u"[A]\r\nk=\u00e9\r\n"), u"A", {u"k=\u00e9"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse one path in quick succession, so a reader that held on to the previous text
    // would fail here.
    WriteBytes(path_, c.file);
    EXPECT_EQ(Section(c.section), c.lines);
  }
}

TEST_F(ProfileTest, ReadsSeeEveryChangeOfTheFile) {
  WriteBytes(path_, "[A]\nk=1\n");
  EXPECT_EQ(Section(u"A"), (std::vector<std::u16string>{u"k=1"}));
  // Rewritten in place, same size, at once.
  WriteBytes(path_, "[A]\nk=2\n");
  // Size and name are the same and the time may be too, so a reader that goes by these alone could
  // return the old k=1.
  EXPECT_EQ(Section(u"A"), (std::vector<std::u16string>{u"k=2"}));
  ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"3", wpath_.c_str()));
  EXPECT_EQ(Section(u"A"), (std::vector<std::u16string>{u"k=3"}));
  // An old file is read once and its text used again until it changes.
  struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  // Sets both times far into the past, to 1000000 seconds after the start of 1970, so the file no
  // longer looks freshly changed.
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
  EXPECT_EQ(Section(u"A"), (std::vector<std::u16string>{u"k=3"}));
  EXPECT_EQ(Section(u"A"), (std::vector<std::u16string>{u"k=3"}));
  ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"4", wpath_.c_str()));
  // The write must make any kept text invalid, even though the reads just before it were served
  // from an unchanged old file.
  EXPECT_EQ(Section(u"A"), (std::vector<std::u16string>{u"k=4"}));
  unlink(path_.c_str());
  // Text kept from earlier reads must not outlive the file.
  EXPECT_TRUE(Section(u"A").empty());
}

TEST_F(ProfileTest, MissingFileReadsEmptyAndDefault) {
  EXPECT_TRUE(Section(u"A").empty());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Trailing blanks of the default are dropped, so "def  " comes back as "def".
  EXPECT_EQ(Value(u"A", u"k", u"def  "), u"def");
}

TEST_F(ProfileTest, StringReadsFirstDuplicateQuotesAndLists) {
  WriteBytes(path_, "[A]\nk=first\nK=second\nq=\"quoted \"\nr='x'\ns=\"half\n[B]\n");
  // Section and key ignore case, and the first of the duplicates wins: "K" matches the line
  // "k=first".
  EXPECT_EQ(Value(u"a", u"K"), u"first");
  // One pair of quotes is removed, and the blank inside it survives. An unpaired quote, as in
  // "half, stays part of the value.
  EXPECT_EQ(Value(u"A", u"q"), u"quoted ");
  EXPECT_EQ(Value(u"A", u"r"), u"x");
  EXPECT_EQ(Value(u"A", u"s"), u"\"half");
  EXPECT_EQ(Value(u"A", u"none", u"d"), u"d");
  char16_t buffer[64];
  // A null section asks for the names of the sections; a section with a null key, below, asks for
  // its key names. Duplicates such as k and K are both listed.
  DWORD n = GetPrivateProfileStringW(nullptr, nullptr, u"", buffer, 64, wpath_.c_str());
  EXPECT_EQ(Items(buffer, n), (std::vector<std::u16string>{u"A", u"B"}));
  n = GetPrivateProfileStringW(u"A", nullptr, u"", buffer, 64, wpath_.c_str());
  EXPECT_EQ(Items(buffer, n), (std::vector<std::u16string>{u"k", u"K", u"q", u"r", u"s"}));
  // A value cut to the buffer: size - 1.
  n = GetPrivateProfileStringW(u"A", u"k", u"", buffer, 4, wpath_.c_str());
  // Four units hold three characters and the closing zero, and the zero is not counted.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::u16string(buffer), u"fir");
}

TEST_F(ProfileTest, SectionBeyondTheCapIsCut) {
  std::string file = "[Big]\r\n";
  // The shortest entry, "Key0=Value", takes 11 units with its zero, so 4000 entries need at least
  // 44000.
  for (int i = 0; i < 4000; ++i) file += "Key" + std::to_string(i) + "=Value\r\n";  // > 32767
  WriteBytes(path_, file);
  std::vector<char16_t> buffer(65536, 0x7777);
  DWORD n = GetPrivateProfileSectionW(u"Big", buffer.data(), 65536, wpath_.c_str());
  // The limit applies although the buffer has 65536 units. Two units of it go to the closing
  // zeros, which sit at 32765 and 32766.
  EXPECT_EQ(n, 32767u - 2);
  EXPECT_EQ(buffer[32765], 0);
  EXPECT_EQ(buffer[32766], 0);
  EXPECT_EQ(buffer[32767], 0x7777);  // nothing written beyond the cap
  std::vector<std::u16string> items = Items(buffer.data(), n);
  EXPECT_EQ(items.front(), u"Key0=Value");
  // A small buffer: size - 2, two zeros at the end.
  n = GetPrivateProfileSectionW(u"Big", buffer.data(), 10, wpath_.c_str());
  // Ten units less the two closing zeros leave eight, so the entry is cut in the middle of its
  // value.
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::u16string(buffer.data(), 8), u"Key0=Val");
  EXPECT_EQ(buffer[8], 0);
  EXPECT_EQ(buffer[9], 0);
}

// `write` receives the path, so a case can use any of the writing calls. `after` is compared only
// when `file_after` is true.
struct WriteCase {
  const char* name;
  bool exists;
  std::string before;
  std::function<BOOL(LPCWSTR)> write;
  bool file_after;  // whether the file exists afterwards
  std::string after;
};

TEST_F(ProfileTest, WritingTableComparesBytes) {
  // The returned function keeps copies of the three pointers, which refer to literals or are null.
  // A null value deletes the key, and a null key deletes the section.
  auto set = [](const char16_t* s, const char16_t* k, const char16_t* v) {
    return [=](LPCWSTR f) { return WritePrivateProfileStringW(s, k, v, f); };
  };
  const WriteCase cases[] = {
      {"creates the file", false, "", set(u"A", u"k", u"v"), true, "[A]\r\nk=v\r\n"},
      {"replaces the first of duplicates, key kept as written", true, "[A]\r\nKey = old\r\nkey=2\r\n",
       set(u"A", u"KEY", u"new"), true, "[A]\r\nKey=new\r\nkey=2\r\n"},
      {"adds behind the last line of the section", true, "[A]\nk=1\n\n[B]\nb=2\n",
       set(u"a", u"n", u"v v"), true, "[A]\nk=1\nn=v v\n\n[B]\nb=2\n"},
      {"appends a section; lf kept", true, "[A]\nk=1\n", set(u"B", u"x", u"1"), true,
       "[A]\nk=1\n[B]\nx=1\n"},
      {"appends after a last line without end", true, "[A]\r\nk=1", set(u"A", u"x", u"2"), true,
       "[A]\r\nk=1\r\nx=2\r\n"},
      {"deletes a key", true, "[A]\r\n;c\r\nk=1\r\nk=2\r\nm=3\r\n", set(u"A", u"K", nullptr), true,
       "[A]\r\n;c\r\nk=2\r\nm=3\r\n"},
      {"deletes a section", true, "[A]\r\nk=1\r\n\r\n[B]\r\nb=2\r\n", set(u"a", nullptr, nullptr), true,
       "[B]\r\nb=2\r\n"},
      {"deleting from a missing file creates nothing", false, "", set(u"A", u"k", nullptr), false, ""},
      {"deleting a missing key leaves the bytes", true, "[A]\r\nk=1 ; x\r\n", set(u"A", u"z", nullptr),
       true, "[A]\r\nk=1 ; x\r\n"},
      {"struct deletes a section", true, "[T-First]\r\nServer=S\r\n[T-Second]\r\nServer1=X\r\n",
       [](LPCWSTR f) { return WritePrivateProfileStructW(u"T-First", nullptr, nullptr, 0, f); }, true,
       "[T-Second]\r\nServer1=X\r\n"},
      {"struct writes hex and checksum", false, "",
       [](LPCWSTR f) {
         // The sum is 0x01 + 0xFF + 0x10 = 0x110, and its low byte 10 is the checksum added to the
         // hex text: 01FF10 and then 10.
         unsigned char data[] = {0x01, 0xFF, 0x10};
         return WritePrivateProfileStructW(u"S", u"k", data, 3, f);
       },
       true, "[S]\r\nk=01FF1010\r\n"},
      {"utf-16 stays utf-16", true, Utf16File(u"[A]\r\nk=1\r\n"), set(u"A", u"k", u"\u00e9"), true,
       Utf16File(u"[A]\r\nk=\u00e9\r\n")},
      {"bytes that are not utf-8 survive an edit", true, "[A]\nk=\xE9\xFF\n", set(u"A", u"n", u"1"), true,
       "[A]\nk=\xE9\xFF\nn=1\n"},
      {"utf-8 byte-order mark kept", true, "\xEF\xBB\xBF[A]\nk=1\n", set(u"A", u"k", u"\u00e9"), true,
       "\xEF\xBB\xBF[A]\nk=\xC3\xA9\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, which the cases expecting no file depend on.
    unlink(path_.c_str());
    if (c.exists) WriteBytes(path_, c.before);
    // Success is expected in the whole table, so deleting a key that is missing, or from a missing
    // file, counts as done.
    EXPECT_TRUE(c.write(wpath_.c_str()));
    EXPECT_EQ(access(path_.c_str(), F_OK) == 0, c.file_after);
    if (c.file_after) {
      // Comparing bytes and not parsed values shows that untouched lines, line ends and the
      // encoding survive an edit.
      EXPECT_EQ(ReadBytes(path_), c.after);
    }
  }
  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(root()))
    EXPECT_EQ(entry.path().filename().string().find(".cfg.dcf."), std::string::npos);
}

TEST_F(ProfileTest, StructReadsBackAndChecksChecksum) {
  // The sum is 1 + 2 + 250 = 253, or FD, so the stored text is 0102FAFD.
  unsigned char data[] = {1, 2, 250};
  ASSERT_TRUE(WritePrivateProfileStructW(u"S", u"k", data, 3, wpath_.c_str()));
  unsigned char back[3] = {};
  EXPECT_TRUE(GetPrivateProfileStructW(u"S", u"k", back, 3, wpath_.c_str()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), std::string(reinterpret_cast<char*>(data), 3));
  // Asking for two bytes where three are stored is refused, not answered with a part.
  EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"k", back, 2, wpath_.c_str()));
  // Same data with FF in place of FD as checksum, so the next read must reject it.
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"0102FAFF", wpath_.c_str()));
  EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"k", back, 3, wpath_.c_str()));
}

TEST_F(ProfileTest, WriteKeepsPermissionsAndFailsWithoutDirectory) {
  WriteBytes(path_, "[A]\n");
  // A rewritten file could easily come out with the default mode, so a less usual one is set to
  // make a loss visible.
  chmod(path_.c_str(), 0640);
  ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"v", wpath_.c_str()));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::u16string missing = Utf8ToUtf16Lossy(root() + "/none/x.dcf");
  EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"v", missing.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", wpath_.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each child writes its own keys; no write of another process is lost.
ZYL_CHILD(profile_writer) {
  std::u16string file = Utf8ToUtf16Lossy(args.at(0));
  std::u16string prefix = Utf8ToUtf16Lossy(args.at(1));
  // Forty separate calls, each an edit of the shared file, give the processes many chances to
  // overlap. The first failure ends the child with code 1.
  for (int i = 0; i < 40; ++i) {
    std::u16string key = prefix + Utf8ToUtf16Lossy(std::to_string(i));
    if (!WritePrivateProfileStringW(u"Shared", key.c_str(), u"1", file.c_str())) return 1;
  }
  return 0;
}

TEST_F(ProfileTest, WritersInSeveralProcessesLoseNothing) {
  std::vector<zyl::test::ChildProcess> children;
  for (const char* prefix : {"a", "b", "c", "d"})
    children.push_back(zyl::test::ChildProcess::Start("profile_writer", {path_, prefix}));
  // Waiting begins after the four children have been started, so that they can run at the same
  // time.
  for (auto& child : children) {
    std::optional<int> code = child.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  // Four prefixes with 40 keys each make 160 distinct entries. An edit based on an outdated copy
  // of the file would drop some of them and lower the count.
  EXPECT_EQ(Section(u"Shared").size(), 160u);
}

}  // namespace
