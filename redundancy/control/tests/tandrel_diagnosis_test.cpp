// The redundancy control's diagnosis: log files (rotation by bytes, the
// start index, level 0x100 kept out) and the viewer documents, read by a
// test viewer process that parses each with libxml2.
#include "redundancy/control/tandrel_diagnosis.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/query_alive.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

constexpr size_t kMappingChars = 32768;

// The test viewer: owns "Global\Tandrel:DiagData" and
// "Global\Tandrel:DiagAppStarted", takes args[0] documents through the
// handshake and prints, for each, "type=<n>" and the text of every element
// that holds text, as libxml2 parsed it ("parse error" when it did not).
ZYL_CHILD(test_viewer) {
  const int count = std::stoi(args.at(0));
  zyl::CBrevantSecAttributes attributes;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kMappingChars * 2, u"Global\\Tandrel:DiagData");
  HANDLE started = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Tandrel:DiagAppStarted");
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagReadyForUpdate");
  HANDLE update = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagUpdateAvailable");
  HANDLE sync = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagSync");
  if (!mapping || !started || !ready || !update || !sync) return 2;
  std::printf("viewer ready\n");
  std::fflush(stdout);
  for (int i = 0; i < count; ++i) {
    SetEvent(ready);
    if (WaitForSingleObject(update, 10000) != WAIT_OBJECT_0) return 3;
    if (WaitForSingleObject(sync, 10000) != WAIT_OBJECT_0) return 4;
    auto* view = static_cast<const char16_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    std::u16string document(view, std::char_traits<char16_t>::length(view));
    UnmapViewOfFile(view);
    ReleaseMutex(sync);
    std::string utf8 = zyl::platform::Utf16ToUtf8Lossy(document);
    xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), "document.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
      std::printf("parse error\n");
    } else {
      xmlNodePtr root = xmlDocGetRootElement(doc);
      xmlChar* type = xmlGetProp(root, reinterpret_cast<const xmlChar*>("type"));
      std::printf("type=%s", reinterpret_cast<const char*>(type));
      xmlFree(type);
      for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        bool holds_elements = false;
        for (xmlNodePtr item = child->children; item != nullptr; item = item->next)
          holds_elements |= item->type == XML_ELEMENT_NODE;
        if (!holds_elements) {
          xmlChar* text = xmlNodeGetContent(child);
          std::printf(" %s=[%s]", reinterpret_cast<const char*>(child->name),
                      reinterpret_cast<const char*>(text));
          xmlFree(text);
        }
        for (xmlNodePtr item = child->children; item != nullptr; item = item->next) {
          if (item->type != XML_ELEMENT_NODE) continue;
          xmlChar* name = xmlGetProp(item, reinterpret_cast<const xmlChar*>("AppString"));
          if (name != nullptr) std::printf(" AppString=[%s]", reinterpret_cast<const char*>(name));
          xmlFree(name);
        }
      }
      std::printf("\n");
      xmlFreeDoc(doc);
    }
    std::fflush(stdout);
  }
  CloseHandle(started);
  CloseHandle(mapping);
  return 0;
}

// The library's object as far as the writer needs it.
class LibraryObject final : public CDiagnosisBase {
 public:
  void Close() override {}
  void TraceW(DWORD, DWORD, const WCHAR*, ...) override {}
  void TraceA(DWORD, DWORD, const char*, ...) override {}
  void WriteW(const WCHAR*) override {}
  void WriteA(const char*) override {}
  DWORD GetType() override { return 0; }
  DWORD GetLevel() override { return 0; }
  BOOL IsTraceEnabled(DWORD, DWORD) override { return FALSE; }
  void TraceContextW(DWORD, DWORD, DWORD, const WCHAR*, ...) override {}
  void TraceContextA(DWORD, DWORD, DWORD, const char*, ...) override {}
  BOOL IsTraceEnabledContext(DWORD, DWORD, DWORD) override { return FALSE; }
  void TraceTextW(DWORD, DWORD, const WCHAR*) override {}
  void TraceTextA(DWORD, DWORD, const char*) override {}
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TandrelDiagnosisTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    folder_ = root() + "/ubx/Diagnosis";
    ASSERT_EQ(::mkdir((root() + "/ubx").c_str(), 0755), 0);
    std::u16string path = zyl::platform::Utf8ToUtf16Lossy(root() + "/ubx");
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx",
                              u"Path", REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  void Setting(const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Tandrel",
                              name, REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
  }
  std::unique_ptr<CDiagnosis> Make(DiagnosisHooks hooks = {}) {
    return std::make_unique<CDiagnosis>(&library_, u"Tandrel", u"HOST1", std::move(hooks));
  }
  std::string File(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "/RC_HOST1_%02d.log", index);
    return folder_ + name;
  }
  bool Holds(int index, const std::string& text) {
    return ReadAll(File(index)).find(text) != std::string::npos;
  }

  // Runs trace(t, i) for i = 0 .. lines - 1 on each of `threads` threads
  // t at once.
  static void TraceFromThreads(int threads, int lines, const std::function<void(int, int)>& trace) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&trace, lines, t] {
        for (int i = 0; i < lines; ++i) trace(t, i);
      });
    for (auto& thread : running) thread.join();
  }
  // Reads the files of the ring from _02 on (no file existed before: the
  // first is _02, then on in order), each begun with the byte-order mark
  // and within `limit` bytes, every line matching `head` (its thread and
  // line numbers) and each thread's lines in order: (*next)[t] ends as
  // the number of thread t's lines; *files the files read.
  void ReadThreadsLines(const std::regex& head, size_t limit, std::vector<int>* next, int* files) {
    for (int index = 2; index <= 99 && ::access(File(index).c_str(), F_OK) == 0; ++index) {
      SCOPED_TRACE(index);
      ++*files;
      const std::string text = ReadAll(File(index));
      EXPECT_LE(text.size(), limit);
      ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
      std::istringstream lines(text.substr(3));
      std::string line;
      while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, head)) << line;
        const size_t t = std::stoul(parts[1]);
        ASSERT_LT(t, next->size());
        ASSERT_EQ(std::stoi(parts[2]), (*next)[t]) << "thread " << t;
        ++(*next)[t];
      }
    }
  }

  std::string folder_;
  LibraryObject library_;
};

TEST_F(TandrelDiagnosisTest, FilesRotateByBytesThroughMaxLogRotate) {
  Setting(u"MaxLogRotate", 3);
  Setting(u"MaxLogFileSize", 1024);
  auto diag = Make();
  // 400 characters of two bytes each: one line fills more than half a file
  // in bytes (but not in characters).
  const std::u16string wide(400, u'\u00fc');
  for (int i = 1; i <= 4; ++i)
    diag->Trace(1, u"line " + zyl::platform::Utf8ToUtf16Lossy(std::to_string(i)) + u" " + wide);
  diag->Trace(1, u"last");
  diag.reset();  // the writer has written everything
  // No file existed: the first rotation made _02; then _03, _01, _02.
  EXPECT_TRUE(Holds(3, "line 2 "));
  EXPECT_TRUE(Holds(1, "line 3 "));
  EXPECT_TRUE(Holds(2, "line 4 "));
  EXPECT_TRUE(Holds(2, "last"));
  EXPECT_FALSE(Holds(2, "line 1 ")) << "replaced when its turn came again";
  for (int i = 1; i <= 3; ++i) {
    std::string text = ReadAll(File(i));
    SCOPED_TRACE(i);
    EXPECT_LE(text.size(), 1024u);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
  EXPECT_NE(::access(File(4).c_str(), F_OK), 0);
}

// Lines of many threads at once, through many rotations: every line is in
// the files once, each thread's lines in the order it traced them, every
// file begun with the byte-order mark and within the size limit.
TEST_F(TandrelDiagnosisTest, LinesOfManyThreadsAreAllInTheFilesInOrder) {
  Setting(u"MaxLogRotate", 99);
  Setting(u"MaxLogFileSize", 16384);
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  auto diag = Make();
  TraceFromThreads(kThreads, kLines, [&diag](int t, int i) {
    diag->Trace(1, zyl::platform::Utf8ToUtf16Lossy("w" + std::to_string(t) + " " + std::to_string(i) +
                                                   " ........................................"));
  });
  diag.reset();  // everything traced before is written
  const std::regex head(R"(^\d\d\.\d\d\. \d\d:\d\d:\d\d:\d{4} \[[ 0-9A-F]{3}[0-9A-F]+\] w(\d+) (\d+) \.+$)");
  std::vector<int> next(kThreads, 0);
  int files = 0;
  ASSERT_NO_FATAL_FAILURE(ReadThreadsLines(head, 16384, &next, &files));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_GT(files, 20);
  EXPECT_NE(::access(File(1).c_str(), F_OK), 0);
}

// A file removed while the writer has it: the next lines go to the next
// file of the ring, begun as usual.
TEST_F(TandrelDiagnosisTest, ARemovedFileIsFollowedByTheNextOne) {
  Setting(u"MaxLogRotate", 5);
  auto diag = Make();
  diag->Trace(1, u"first line");
  ASSERT_TRUE(WaitUntil([&] { return Holds(2, "first line"); }, kDefaultWait));
  ASSERT_EQ(::unlink(File(2).c_str()), 0);
  diag->Trace(1, u"second line");
  diag->Trace(1, u"third line");
  diag.reset();
  const std::string text = ReadAll(File(3));
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_LT(text.find("second line"), text.find("third line"));
  EXPECT_EQ(text.find("first line"), std::string::npos);
  EXPECT_NE(::access(File(2).c_str(), F_OK), 0);
}

// 5 March 2026, 07:08:09.012.
SYSTEMTIME StampTime() {
  SYSTEMTIME time{};
  time.wYear = 2026;
  time.wMonth = 3;
  time.wDay = 5;
  time.wHour = 7;
  time.wMinute = 8;
  time.wSecond = 9;
  time.wMilliseconds = 12;
  return time;
}

TEST(TandrelTraceLineTest, StampAndCut) {
  SYSTEMTIME time = StampTime();
  struct Case {
    DWORD thread;
    std::u16string text;
    std::u16string line;
  } cases[] = {
      {0x1A, u"text", u"05.03. 07:08:09:0012 [  1A] text"},
      {0xBEEF, u"", u"05.03. 07:08:09:0012 [BEEF] "},
      {0x12345, u"a %s b", u"05.03. 07:08:09:0012 [12345] a %s b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceLine(time, c.thread, c.text), c.line);
  time.wDay = 31;
  time.wMonth = 12;
  time.wHour = 23;
  time.wMinute = 59;
  time.wSecond = 59;
  time.wMilliseconds = 999;
  EXPECT_EQ(TraceLine(time, 0, u"x"), u"31.12. 23:59:59:0999 [   0] x");
  const std::u16string cut = TraceLine(time, 0, std::u16string(3000, u'y'));
  EXPECT_EQ(cut.size(), 2047u);
  EXPECT_EQ(cut.substr(0, 28), u"31.12. 23:59:59:0999 [   0] ");
}

// The UTF-8 form of the line has the bytes that the UTF-16 line gives in
// the file: ill-formed sequences as U+FFFD, the cut at 2047 UTF-16 places
// (a pair cut in two leaves U+FFFD, as the lone half would).
TEST(TandrelTraceLineTest, Utf8LineHasTheFileBytesOfTheUtf16Line) {
  const SYSTEMTIME time = StampTime();
  const std::string stamp = "05.03. 07:08:09:0012 [  1A] ";
  const std::string ys(2018, 'y');
  std::string umlauts;
  for (int i = 0; i < 3000; ++i) umlauts += "\xC3\xBC";
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  } cases[] = {
      {"ascii", "svr[127.0.0.1,-] %s", stamp + "svr[127.0.0.1,-] %s"},
      {"two and three bytes", "Gr\xC3\xBC\xC3\x9F\xE2\x9C\x93", stamp + "Gr\xC3\xBC\xC3\x9F\xE2\x9C\x93"},
      {"ill-formed byte", "a\xFF" "b", stamp + "a\xEF\xBF\xBD" "b"},
      {"sequence cut short", "x\xE2\x82", stamp + "x\xEF\xBF\xBD"},
      {"ascii cut", std::string(3000, 'y'), stamp + std::string(2047 - 28, 'y')},
      {"two-byte characters cut by places", umlauts, stamp + umlauts.substr(0, 2 * 2019)},
      {"pair cut in two", ys + "\xF0\x9F\x98\x80" + "z", stamp + ys + "\xEF\xBF\xBD"},
      {"pair kept whole", ys.substr(1) + "\xF0\x9F\x98\x80" + "z", stamp + ys.substr(1) + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TraceLineUtf8(time, 0x1A, c.text), c.line);
  }
}

// Lines traced in UTF-8 and in UTF-16 by many threads at once, through
// rotations and batches ended by a request for the settings: each line
// once, with the same bytes from either form, each thread's lines in
// order.
TEST_F(TandrelDiagnosisTest, LinesInBothFormsAreAllInTheFilesAlikeAndInOrder) {
  Setting(u"MaxLogRotate", 99);
  Setting(u"MaxLogFileSize", 16384);
  constexpr int kThreads = 6;
  constexpr int kLines = 1000;
  auto diag = Make();
  TraceFromThreads(kThreads, kLines, [&diag](int t, int i) {
    const std::string text = "w" + std::to_string(t) + " " + std::to_string(i) + " gr\xC3\xBC\xC3\x9F ....";
    if (t % 2 == 0)
      diag->TraceUtf8(1, text);
    else
      diag->Trace(1, zyl::platform::Utf8ToUtf16Lossy(text));
    if (t == 0 && i % 100 == 0) diag->ReadSettings();
  });
  diag.reset();  // everything traced before is written
  const std::regex head(R"(^\d\d\.\d\d\. \d\d:\d\d:\d\d:\d{4} \[[ 0-9A-F]{3}[0-9A-F]+\] w(\d+) (\d+) gr\xC3\xBC\xC3\x9F \.{4}$)");
  std::vector<int> next(kThreads, 0);
  int files = 0;
  ASSERT_NO_FATAL_FAILURE(ReadThreadsLines(head, 16384, &next, &files));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_GT(files, 1);
}

TEST_F(TandrelDiagnosisTest, TheStartIndexFollowsTheChainOfNewerFiles) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
  const time_t now = ::time(nullptr);
  const time_t times[] = {now - 300, now - 200, now - 400};  // _03 is older than _02
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(File(i)) << "\xEF\xBB\xBF" << "old " << i << "\r\n";
    struct utimbuf stamp {times[i - 1], times[i - 1]};
    ASSERT_EQ(::utime(File(i).c_str(), &stamp), 0);
  }
  auto diag = Make();
  EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(diag->CurrentLogFile()).substr(folder_.size() - 9),
            "Diagnosis\\RC_HOST1_02.log");
  diag->Trace(1, u"appended");
  diag.reset();
  EXPECT_TRUE(Holds(2, "old 2"));
  EXPECT_TRUE(Holds(2, "appended"));
  EXPECT_FALSE(Holds(3, "appended"));
}

TEST_F(TandrelDiagnosisTest, BroadcastLevelLinesStayOutOfTheFiles) {
  Setting(u"DefaultLevel", 1);
  auto diag = Make();
  diag->Trace(0x101, u"broadcast line");
  diag->Trace(0x100, u"another broadcast");
  diag->Trace(2, u"plain line");
  diag->Trace(kDiagnosisAllLevels, u"event line");
  diag.reset();
  std::string all;
  for (int i = 1; i <= 3; ++i) all += ReadAll(File(i));
  EXPECT_EQ(all.find("broadcast"), std::string::npos);
  EXPECT_NE(all.find("plain line"), std::string::npos);
  EXPECT_NE(all.find("event line"), std::string::npos);
}

TEST_F(TandrelDiagnosisTest, TheViewerParsesEveryDocumentAlsoWithMarkupInALine) {
  Setting(u"DefaultLevel", 1);
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Tandrel:DiagReadyForUpdate");
  HANDLE sync = CreateMutexW(nullptr, FALSE, u"Global\\Tandrel:DiagSync");
  HANDLE update = CreateEventW(nullptr, FALSE, FALSE, u"Global\\Tandrel:DiagUpdateAvailable");
  ChildProcess viewer = ChildProcess::Start("test_viewer", {"4"});
  ASSERT_TRUE(viewer.WaitForLine("viewer ready", kDefaultWait));
  DiagnosisHooks hooks;
  hooks.viewer_runs = [] { return true; };
  hooks.state_document = [] {
    return u"<?xml version=\"1.0\"?>\n<Data type=\"2\">\n<State>3</State>\n<CFireInstances>\n"
           u"    <CFireInstance AppString=\"" +
           EscapeXml(u"App <&> \"one\"") + u"\" Cookie=\"1\"/>\n</CFireInstances>\n</Data>\n";
  };
  hooks.pair_text = [] { return std::u16string(u"PARTNER | *HOST1<&>"); };
  hooks.ready = ready;
  hooks.sync = sync;
  hooks.update = update;
  auto diag = Make(std::move(hooks));
  diag->Trace(1, u"a line holding <&> and \"quotes\"");
  diag->RequestDocument(WM_DIAG_STATE_CHANGED);
  diag->RequestDocument(WM_DIAG_TITLE);
  diag->Trace(0x100, u"not for the viewer");  // level 0x100 is not in DefaultLevel 1
  diag->Trace(kDiagnosisAllLevels, u"every level");
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    auto line = viewer.ReadLine(kDefaultWait);
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
  }
  EXPECT_NE(lines[0].find("type=1"), std::string::npos);
  EXPECT_NE(lines[0].find("] a line holding <&> and \"quotes\"]"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "type=2 State=[3] AppString=[App <&> \"one\"]");
  EXPECT_EQ(lines[2], "type=3 DialogTitle=[Tandrel : PARTNER | *HOST1<&>]");
  EXPECT_NE(lines[3].find("] every level]"), std::string::npos) << lines[3];
  auto code = viewer.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  diag.reset();
  CloseHandle(ready);
  CloseHandle(sync);
  CloseHandle(update);
}

TEST_F(TandrelDiagnosisTest, AViewerThatIsGoneNeverStopsTheWriter) {
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE sync = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE update = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DiagnosisHooks hooks;
  hooks.viewer_runs = [] { return true; };
  hooks.ready = ready;
  hooks.sync = sync;
  hooks.update = update;
  auto diag = Make(std::move(hooks));
  auto begin = std::chrono::steady_clock::now();
  diag->Trace(kDiagnosisAllLevels, u"first");
  diag->Trace(kDiagnosisAllLevels, u"second");
  EXPECT_TRUE(WaitUntil([&] { return Holds(2, "second"); }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3 * std::chrono::milliseconds(CDiagnosis::kReadyWaitMs) + 2s);
  diag.reset();
  CloseHandle(ready);
  CloseHandle(sync);
  CloseHandle(update);
}

// A viewer's "ready" serves one document, also when the event is
// manual-reset (as the state server's is): the next document waits for the
// viewer to take the last one and is dropped when it does not.
TEST_F(TandrelDiagnosisTest, EachDocumentWaitsForTheViewersReady) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE sync = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE update = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 16,
                                      u"Global\\DiagnosisTestData");
  ASSERT_NE(mapping, nullptr);
  DiagnosisHooks hooks;
  hooks.viewer_runs = [] { return true; };
  hooks.ready = ready;
  hooks.sync = sync;
  hooks.update = update;
  hooks.data_mapping = u"Global\\DiagnosisTestData";
  auto diag = Make(std::move(hooks));
  auto shown = [&] {
    const auto* view = static_cast<const char16_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    std::u16string text = view != nullptr ? std::u16string(view) : std::u16string();
    if (view != nullptr) UnmapViewOfFile(view);
    return zyl::platform::Utf16ToUtf8Lossy(text);
  };
  auto in_a_file = [&](const std::string& text) {
    for (int index = 0; index < 10; ++index)
      if (Holds(index, text)) return true;
    return false;
  };

  SetEvent(ready);
  diag->Trace(kDiagnosisAllLevels, u"first");
  ASSERT_EQ(WaitForSingleObject(update, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_NE(shown().find("first"), std::string::npos) << shown();
  // The viewer has not taken "first": "second" is not written over it (the
  // line goes to the file once its hand-over has given up).
  diag->Trace(kDiagnosisAllLevels, u"second");
  ASSERT_TRUE(WaitUntil([&] { return in_a_file("second"); }, 20s));
  EXPECT_EQ(WaitForSingleObject(update, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_NE(shown().find("first"), std::string::npos) << shown();
  // Taken: the next one comes.
  SetEvent(ready);
  diag->Trace(kDiagnosisAllLevels, u"third");
  ASSERT_EQ(WaitForSingleObject(update, 10000), WAIT_OBJECT_0);
  EXPECT_NE(shown().find("third"), std::string::npos) << shown();
  diag.reset();
  for (HANDLE h : {ready, sync, update, mapping}) CloseHandle(h);
}

}  // namespace
}  // namespace zyl::redundancy
