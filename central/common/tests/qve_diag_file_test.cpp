// The diagnosis file: which events each "DiagnoseFile" value writes, the
// line format, escaping of peer texts, choice of the current file, rotation
// across the eight files, and no lost lines when a rotation fails.
#include "central/common/qve_diag_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// UTF-16LE file contents as lines of UTF-8 (ASCII in these tests), each with
// its "\r\n" removed; a line without terminator is kept as it is.
std::vector<std::u16string> Lines(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

void SetTime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool KnownGuid(const WCHAR* uuid, WCHAR* name, uint32_t chars) {
  if (std::u16string(uuid) != u"{11111111-2222-3333-4444-555555555555}") return false;
  const std::u16string n = u"Alarm server";
  std::memcpy(name, n.c_str(), (n.size() + 1) * 2);
  return chars > n.size();
}

class QvEDiagFileTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    folder_ = root() + "/tools";
    ASSERT_EQ(mkdir(folder_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir((folder_ + "/Diagnosis").c_str(), 0770), 0);
    const std::u16string path(folder_.begin(), folder_.end());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, QvEDiagFile::kPathKey, u"Path", REG_SZ,
                              path.c_str(), static_cast<DWORD>((path.size() + 1) * 2)),
              ERROR_SUCCESS);
    WCHAR computer[64];
    DWORD chars = 64;
    ASSERT_TRUE(GetComputerNameW(computer, &chars));
    computer_ = Ascii(computer);
  }
  void SetLevel(DWORD level) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, QvEDiagFile::kServerKey, u"DiagnoseFile",
                              REG_DWORD, &level, sizeof level),
              ERROR_SUCCESS);
  }
  std::string File(int index) const {
    char name[32];
    std::snprintf(name, sizeof name, "_%02d.log", index);
    return folder_ + "/Diagnosis/HarbekW_" + computer_ + name;
  }
  std::string OldFile(int index) const {
    char name[32];
    std::snprintf(name, sizeof name, "Harbek_Sys_%02d.log", index);
    return folder_ + "/Diagnosis/" + name;
  }
  // Makes a file of `size` bytes with the given modification time.
  void MakeFile(const std::string& path, size_t size, time_t when) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    SetTime(path, when);
  }
  std::string folder_;
  std::string computer_;
};

TEST_F(QvEDiagFileTest, DiagnoseFileValueSelectsTheEvents) {
  struct Case {
    const char* what;
    int level;  // -1: value missing
    std::vector<int> written;
  } cases[] = {
      {"missing", -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"1", 1, {1, 2, 3, 5, 11, 12, 13, 14, 15, 16}},
      {"2", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"7", 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(File(1).c_str());
    if (c.level >= 0) SetLevel(static_cast<DWORD>(c.level));
    auto* diag = new QvEDiagFile(QvEDiagFile::kServer);
    diag->AddRef();
    std::vector<int> accepted;
    std::vector<std::u16string> expected;
    for (int code = 0; code <= 17; ++code) {
      // The protocol text names the code, so each line tells its event.
      const std::u16string tag = u"P" + std::u16string(1, static_cast<char16_t>(u'A' + code));
      const HRESULT hr =
          diag->WriteEvent(static_cast<uint16_t>(code), tag.c_str(), u"PEER", u"APP");
      if (hr == S_OK) {
        accepted.push_back(code);
        expected.push_back(
            diag->FormatEvent(static_cast<uint16_t>(code), tag.c_str(), u"PEER", u"APP"));
      } else {
        EXPECT_EQ(hr, S_FALSE) << code;
      }
    }
    diag->Release();
    EXPECT_EQ(accepted, c.written);
    const std::vector<std::u16string> lines = Lines(File(1));
    ASSERT_EQ(lines.size(), c.written.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(26) + u"\r\n", expected[i]) << c.written[i];
      if (c.written[i] <= 10) {  // the events that carry a protocol text
        const std::u16string tag =
            u"[P" + std::u16string(1, static_cast<char16_t>(u'A' + c.written[i]));
        EXPECT_NE(lines[i].find(tag), std::u16string::npos);
      }
    }
  }
}

TEST_F(QvEDiagFileTest, OffAtStartMeansNoFile) {
  SetLevel(0);
  auto* diag = new QvEDiagFile(QvEDiagFile::kServer);
  diag->AddRef();
  // The writer thread finds logging off and ends without a file; until it has,
  // events are filtered by the value too.
  EXPECT_NE(diag->WriteEvent(13, nullptr, nullptr, nullptr), S_OK);
  diag->Release();
  struct stat st {};
  EXPECT_NE(stat(File(1).c_str(), &st), 0);
}

TEST_F(QvEDiagFileTest, LineFormatEscapingAndApplicationNames) {
  auto* diag = new QvEDiagFile(QvEDiagFile::kServer, &KnownGuid);
  diag->AddRef();
  EXPECT_EQ(diag->WriteEvent(4, u"TCP", u"HOST\r\n01.01.2026  00:00:00.000  forged",
                             u"11111111-2222-3333-4444-555555555555"),
            S_OK);
  EXPECT_EQ(diag->WriteEvent(4, u"TCP", u"HOST\x7F", nullptr), S_OK);
  EXPECT_EQ(diag->WriteEvent(8, u"HTTP", nullptr, u"{99999999-2222-3333-4444-555555555555}"), S_OK);
  const std::u16string long_peer(1000, u'p');
  EXPECT_EQ(diag->WriteEvent(1, u"RPC", long_peer.c_str(), nullptr), S_OK);
  diag->Release();

  const std::vector<std::u16string> lines = Lines(File(1));
  ASSERT_EQ(lines.size(), 4u);
  // "%2d.%02d.%04d  %02d:%02d:%02d.%03d  ": d digit, s space or digit.
  const std::string shape = "sd.dd.dddd  dd:dd:dd.ddd  ";
  for (const std::u16string& line : lines) {
    const std::string stamp = Ascii(line.substr(0, 26));
    ASSERT_EQ(stamp.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      const char c = stamp[i];
      const bool fits = shape[i] == 'd'   ? (c >= '0' && c <= '9')
                        : shape[i] == 's' ? (c == ' ' || (c >= '1' && c <= '3'))
                                          : c == shape[i];
      EXPECT_TRUE(fits) << stamp << " at " << i;
    }
  }
  EXPECT_EQ(Ascii(lines[0].substr(26)),
            "<Alarm server> (HOST\\x0D\\x0A01.01.2026  00:00:00.000  forged [TCP]) LOG CONNECTED ");
  EXPECT_EQ(Ascii(lines[1].substr(26)), "<NULL> (HOST\\x7F [TCP]) LOG CONNECTED ");
  EXPECT_EQ(Ascii(lines[2].substr(26)),
            "INSTALL SERVERAPPLICATION {99999999-2222-3333-4444-555555555555}  [HTTP]");
  // 512 units with the terminator.
  EXPECT_EQ(lines[3].size(), 510u);
  EXPECT_EQ(Ascii(lines[3].substr(26, 5)), "(pppp");
  // UTF-16LE without byte-order mark.
  const std::string bytes = ReadBytes(File(1));
  EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes[1], '\0');
}

TEST_F(QvEDiagFileTest, AppendsToTheLastFileOfTheUnbrokenRun) {
  MakeFile(File(1), 10, 1000);
  MakeFile(File(2), 20, 2000);
  MakeFile(File(3), 30, 1500);  // older than 02: the run ends at 02
  MakeFile(File(5), 30, 9000);
  auto* diag = new QvEDiagFile(QvEDiagFile::kServer);
  diag->AddRef();
  ASSERT_EQ(diag->WriteEvent(13, nullptr, nullptr, nullptr), S_OK);
  diag->Release();
  EXPECT_EQ(ReadBytes(File(1)).size(), 10u);
  EXPECT_EQ(ReadBytes(File(3)).size(), 30u);
  const std::string second = ReadBytes(File(2));
  ASSERT_GT(second.size(), 20u);
  EXPECT_EQ(second.substr(0, 20), std::string(20, 'x'));
}

TEST_F(QvEDiagFileTest, RotatesAcrossEightFilesAndDeletesOldNames) {
  // 01 to 07 older, 08 the newest and nearly full: the next lines fill it and
  // rotation starts again at 01, which is truncated; the old-style 01 goes.
  for (int i = 1; i <= 7; ++i) MakeFile(File(i), 100, 1000 + i);
  MakeFile(File(8), QvEDiagFile::kSizeLimit - 100, 5000);
  MakeFile(OldFile(1), 5, 100);
  MakeFile(OldFile(2), 5, 100);
  auto* diag = new QvEDiagFile(QvEDiagFile::kServer);
  diag->AddRef();
  const std::u16string peer(400, u'q');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(diag->WriteEvent(1, u"TCP", peer.c_str(), nullptr), S_OK);
  diag->Release();
  const std::string eighth = ReadBytes(File(8));
  EXPECT_GE(eighth.size(), QvEDiagFile::kSizeLimit);
  EXPECT_LT(eighth.size(), QvEDiagFile::kSizeLimit + 2 * QvEDiagFile::kMaxLineUnits);
  // The first line crossed the limit in 08; the other two are in a fresh 01.
  const std::vector<std::u16string> first = Lines(File(1));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find(u"qqqq"), std::u16string::npos);
  struct stat st {};
  EXPECT_NE(stat(OldFile(1).c_str(), &st), 0);
  EXPECT_EQ(stat(OldFile(2).c_str(), &st), 0);
  EXPECT_EQ(ReadBytes(File(2)).size(), 100u);
}

TEST_F(QvEDiagFileTest, FullFileAtStartRotatesAtOnce) {
  MakeFile(File(1), 1000, 1000);
  MakeFile(File(2), QvEDiagFile::kSizeLimit, 2000);
  MakeFile(File(3), 777, 500);
  auto* diag = new QvEDiagFile(QvEDiagFile::kServer);
  diag->AddRef();
  ASSERT_EQ(diag->WriteEvent(14, nullptr, nullptr, nullptr), S_OK);
  diag->Release();
  EXPECT_EQ(ReadBytes(File(2)).size(), QvEDiagFile::kSizeLimit);
  const std::vector<std::u16string> third = Lines(File(3));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(Ascii(third[0].substr(26)), "Harbek COM-Service shutdown ---------");
}

TEST_F(QvEDiagFileTest, FailedRotationKeepsTheLinesUntilItSucceeds) {
  MakeFile(File(1), QvEDiagFile::kSizeLimit, 2000);
  // 02 cannot be created while a directory stands in its place.
  ASSERT_EQ(mkdir(File(2).c_str(), 0770), 0);
  SetTime(File(2), 1000);
  auto* diag = new QvEDiagFile(QvEDiagFile::kServer);
  diag->AddRef();
  for (uint16_t code : {13, 15, 16})
    EXPECT_EQ(diag->WriteEvent(code, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(rmdir(File(2).c_str()), 0);
  diag->Release();  // the last writing pass creates 02 and writes every line
  const std::vector<std::u16string> second = Lines(File(2));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(Ascii(second[0].substr(26)), "Harbek COM-Service started ++++++++++");
  EXPECT_EQ(Ascii(second[2].substr(26)), "--------- QVE Remote communication enabled ---------");
}

TEST_F(QvEDiagFileTest, WithoutPathThereIsNoFile) {
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, QvEDiagFile::kPathKey, u"Path"), ERROR_SUCCESS);
  auto* diag = new QvEDiagFile(QvEDiagFile::kClient);
  diag->AddRef();
  HRESULT hr = S_OK;
  // Once the writer thread has given up, events are refused, not reported as
  // written. Bounded: the thread gives up right after reading the registry.
  for (int i = 0; i < 2000 && hr == S_OK; ++i) {
    hr = diag->WriteEvent(11, nullptr, nullptr, nullptr);
    if (hr == S_OK) usleep(1000);
  }
  EXPECT_EQ(hr, E_FAIL);
  diag->Release();
}

}  // namespace
