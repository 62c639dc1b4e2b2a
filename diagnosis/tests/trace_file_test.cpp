// Trace files: settings from the registry (clamped), the file ring with its
// rotation, finding the newest file after a restart, and the line format
// (UTF-16LE, no byte-order mark).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diagnosis/connection_object.h"
#include "diagnosis/tests/diagnosis_test_util.h"
#include "diagnosis/trace_file.h"
#include "tests/support/instance_fixture.h"

namespace zyl::diag {
namespace {

using test::Utf16;
using test::Utf8;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
long long Size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
std::u16string ReadUtf16(const std::string& path) {
  const std::string bytes = test::ReadFile(path);
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}
void Touch(const std::string& path, time_t mtime) {
  std::ofstream(path, std::ios::app).write("x\0", 2);  // one UTF-16 character
  utimbuf times{mtime, mtime};
  ::utime(path.c_str(), &times);
}

class TraceFileTest : public zyl::test::InstanceTest {
 protected:
  std::string Dir() { return root() + "/logs"; }
  std::string Base() { return Dir() + "/APP"; }
  std::string File(int i) { return Base() + "_" + std::to_string(i) + ".log"; }
  void SetUp() override {
    InstanceTest::SetUp();
    ::mkdir(Dir().c_str(), 0770);
  }
};

TEST_F(TraceFileTest, SettingsAreClampedAndAnEmptyDirectorySwitchesOff) {
  struct Case {
    const char* label;
    std::u16string dir;
    DWORD on, size_kb, retain;
    DWORD want_on, want_size, want_retain;
  };
  const std::u16string dir = Utf16(Dir());
  const std::vector<Case> cases = {
      {"size below the minimum", dir, 1, 20, 2, 1, 64, 2},
      {"size above the maximum", dir, 1, 50000, 2, 1, 10000, 2},
      {"retain 0", dir, 1, 100, 0, 1, 100, 2},
      {"retain 1", dir, 1, 100, 1, 1, 100, 2},
      {"retain 500", dir, 1, 100, 500, 1, 100, 99},
      {"switch off", dir, 0, 100, 5, 0, 100, 5},
      {"any non-zero switch is on", dir, 7, 100, 5, 1, 100, 5},
      {"empty directory switches off", u"", 1, 100, 5, 0, 100, 5},
  };
  CConnectionObject connection(1, u"/bin/app");
  for (const auto& c : cases) {
    test::SetTraceFileSettings(c.dir, c.on, c.size_kb, c.retain);
    connection.ReadSettings();
    const TraceFileSettings s = connection.settings();
    EXPECT_EQ(s.trace_to_file, c.want_on) << c.label;
    EXPECT_EQ(s.max_size_kb, c.want_size) << c.label;
    EXPECT_EQ(s.files_to_retain, c.want_retain) << c.label;
    WCHAR base[700];
    connection.TraceFileBase(base, 700);
    EXPECT_EQ(Utf8(base), c.want_on ? Dir() + "\\APP" : "") << c.label;
  }
}

TEST_F(TraceFileTest, LinesAreUtf16WithTimeAndModule) {
  test::SetTraceFileSettings(Utf16(Dir()), 1, 64, 2);
  CConnectionObject connection(1, u"/bin/app.exe");
  connection.WriteLine(u"ModA", u"TID[0042] first \u00e9");
  connection.WriteLineA(u"ModB", "ansi gr\xc3\xbc\xc3\x9f");
  connection.Shutdown(1000);
  const std::string bytes = test::ReadFile(File(1));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_NE(bytes.substr(0, 2), std::string("\xFF\xFE")) << "no byte-order mark";
  const std::string text = Utf8(ReadUtf16(File(1)));
  const std::string shape =
      "_9.99.9999  99:99:99.999\tModA\tTID[0042] first \xc3\xa9\r\n"
      "_9.99.9999  99:99:99.999\tModB\tansi gr\xc3\xbc\xc3\x9f\r\n";
  EXPECT_TRUE(test::MatchesShape(text, shape)) << text;
}

TEST_F(TraceFileTest, FilesRotateThroughTheRing) {
  CTraceFile file(Utf16(Base()).c_str());
  file.ApplySettings(0, 3);  // the smallest limit: 10240 bytes
  const std::u16string text(200, u't');
  // Each line is about 470 bytes: 22 lines fill one file.
  int line = 0;
  auto write_until = [&](const std::function<bool()>& done) {
    for (int guard = 0; guard < 1000 && !done(); ++guard) {
      file.Write(u"M", (text + Utf16(std::to_string(line++))).c_str());
    }
  };
  write_until([&] { return Exists(File(2)); });
  EXPECT_GE(Size(File(1)), 10240);
  EXPECT_LT(Size(File(1)), 10240 + 600);
  write_until([&] { return Exists(File(3)); });
  const std::u16string marker = u"marker-in-file-1";
  file.Write(u"M", marker.c_str());
  // After the last file the ring starts again with file 1, made anew.
  write_until([&] { return Size(File(1)) < 2000; });
  EXPECT_EQ(ReadUtf16(File(1)).find(marker), std::u16string::npos) << "file 1 was replaced";
  EXPECT_TRUE(Exists(File(2)));
  EXPECT_TRUE(Exists(File(3)));
  EXPECT_FALSE(Exists(File(4)));
}

TEST_F(TraceFileTest, TheFirstWriteContinuesTheNewestFile) {
  const time_t now = ::time(nullptr);
  Touch(File(1), now - 300);
  Touch(File(2), now - 100);
  Touch(File(3), now - 200);  // older than 2: the ring went on from 2
  CTraceFile file(Utf16(Base()).c_str());
  file.ApplySettings(64, 3);
  file.Write(u"M", u"continues two");
  file.Close();
  EXPECT_NE(ReadUtf16(File(2)).find(u"continues two"), std::u16string::npos);
  EXPECT_EQ(ReadUtf16(File(3)).find(u"continues two"), std::u16string::npos);
}

TEST_F(TraceFileTest, AFullNewestFileRotatesAtOnce) {
  const time_t now = ::time(nullptr);
  Touch(File(1), now - 300);
  {
    std::ofstream big(File(2), std::ios::binary);
    big << std::string(70 * 1024, 'x');
  }
  utimbuf times{now - 100, now - 100};
  ::utime(File(2).c_str(), &times);
  CTraceFile file(Utf16(Base()).c_str());
  file.ApplySettings(64, 3);
  file.Write(u"M", u"goes to three");
  file.Close();
  EXPECT_NE(ReadUtf16(File(3)).find(u"goes to three"), std::u16string::npos);
}

TEST_F(TraceFileTest, FewerFilesToRetainDeletesTheRest) {
  test::SetTraceFileSettings(Utf16(Dir()), 1, 64, 5);
  CConnectionObject connection(1, u"/bin/app");
  for (int i = 1; i <= 5; ++i) Touch(File(i), ::time(nullptr));
  test::SetDiagnosisDword(u"MaxLogFileToRetain", 2);
  connection.ReadSettings();
  EXPECT_TRUE(Exists(File(1)));
  EXPECT_TRUE(Exists(File(2)));
  for (int i = 3; i <= 5; ++i) EXPECT_FALSE(Exists(File(i))) << i;
}

TEST_F(TraceFileTest, NothingIsWrittenWhileFileTracingIsOff) {
  test::SetTraceFileSettings(Utf16(Dir()), 0, 64, 2);
  CConnectionObject connection(1, u"/bin/app");
  connection.WriteLine(u"M", u"nothing");
  EXPECT_FALSE(Exists(File(1)));
  test::SetDiagnosisDword(u"TraceToFile", 1);
  connection.ReadSettings();
  connection.WriteLine(u"M", u"something");
  EXPECT_TRUE(Exists(File(1)));
}

}  // namespace
}  // namespace zyl::diag

namespace zyl::diag {
namespace {

// The shape matcher the line checks rely on must be able to fail.
TEST(ShapeMatcherTest, AcceptsAndRejects) {
  EXPECT_TRUE(test::MatchesShape(" 5.03.2024\tM", "_9.99.9999\tM"));
  EXPECT_TRUE(test::MatchesShape("TID[123456] x", "TID[+] x"));
  EXPECT_TRUE(test::MatchesShape("0x00AF", "0xXXXX"));
  EXPECT_FALSE(test::MatchesShape("x5.03.2024", "_9.99.9999"));
  EXPECT_FALSE(test::MatchesShape("TID[] x", "TID[+] x"));
  EXPECT_FALSE(test::MatchesShape("0x00af", "0xXXXX"));
  EXPECT_FALSE(test::MatchesShape("abc", "ab"));
  EXPECT_FALSE(test::MatchesShape("ab", "abc"));
}

}  // namespace
}  // namespace zyl::diag
