// The viewer: its console commands and output lines, and how the running
// program copes with what other processes leave in the diagnosis memory
// (a broken header, undecodable records, a command nobody takes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnosis/base_tele.h"
#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/diagnosis_ring.h"
#include "diagnosis/module_hash.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "viewers/osprel/console_command.h"

namespace zyl::osprel {
namespace {

using namespace std::chrono_literals;
using namespace zyl::diag;
using zyl::test::ChildProcess;

// Each row lists the fields the parsed command must have; fields a verb does not use are expected
// to be 0, so a stray value left in them fails the test too.
TEST(ConsoleCommandTest, WellFormedCommands) {
  struct Case {
    const char* line;
    ConsoleCommand::Kind kind;
    DWORD pid, command, module, value;
  };
  // A module is given either by name, which is hashed, or as a 0x number taken as the hash itself:
  // 0x0000BEEF must give 0xBEEF. Values may be hex or decimal (0x10 gives 16), and 4294967295 is
  // the largest that fits a DWORD. Extra blanks are ignored, and reread without a pid leaves it 0.
  const std::vector<Case> cases = {
      {"level 12 Grendam 0x10", ConsoleCommand::Kind::kSend, 12, kCmdSetLevel, ModuleHash(u"Grendam"), 16},
      {"type 12 0x0000BEEF 5", ConsoleCommand::Kind::kSend, 12, kCmdSetType, 0xBEEF, 5},
      {"info 7 Hollin", ConsoleCommand::Kind::kSend, 7, kCmdInfoRequest, ModuleHash(u"Hollin"), 0},
      {"context 7 Hollin 4294967295", ConsoleCommand::Kind::kSend, 7, kCmdSetContext, ModuleHash(u"Hollin"), 0xFFFFFFFF},
      {"reread", ConsoleCommand::Kind::kReread, 0, kCmdReadSettings, 0, 0},
      {"  reread   44 ", ConsoleCommand::Kind::kReread, 44, kCmdReadSettings, 0, 0},
      {"raw 3 9999 1 2", ConsoleCommand::Kind::kRaw, 3, 9999, 1, 2},
      {"announce", ConsoleCommand::Kind::kAnnounce, 0, 0, 0, 0},
      {"quit", ConsoleCommand::Kind::kQuit, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ConsoleCommand out;
    std::string error;
    ASSERT_TRUE(ParseConsoleCommand(c.line, &out, &error)) << c.line << ": " << error;
    EXPECT_EQ(out.kind, c.kind) << c.line;
    EXPECT_EQ(out.pid, c.pid) << c.line;
    EXPECT_EQ(out.command, c.command) << c.line;
    EXPECT_EQ(out.module, c.module) << c.line;
    EXPECT_EQ(out.value, c.value) << c.line;
  }
  // The table has no columns for the directory, size, retain count, module name, level and type,
  // so the two verbs that fill them are checked here.
  ConsoleCommand out;
  std::string error;
  ASSERT_TRUE(ParseConsoleCommand("tracefile /var/log/zyl 1 2048 5", &out, &error));
  EXPECT_EQ(out.directory, "/var/log/zyl");
  EXPECT_EQ(out.size_kb, 2048u);
  EXPECT_EQ(out.retain, 5u);
  ASSERT_TRUE(ParseConsoleCommand("defaults Grendam 0x13 7", &out, &error));
  EXPECT_EQ(out.module_name, "Grendam");
  EXPECT_EQ(out.level, 0x13u);
  EXPECT_EQ(out.type, 7u);
}

// The lines cover blank input, misspelt verbs, too few or too many arguments, and bad numbers.
// 0x100000000 is one more than a DWORD can hold, so it must be refused rather than cut down to 0.
TEST(ConsoleCommandTest, MalformedCommandsAreRefused) {
  const std::vector<const char*> lines = {
      "",          "   ",           "levle 1 M 2",        "level 1 M",         "level x M 2",
      "level 1 M -2", "level 1 M 0x100000000", "info 1",  "info 1 M 3 4",     "reread 1 2",
      "raw 1 2 3", "type 1 0xZZ 5",   "quit now",           "tracefile d 1 2",   "defaults M x 7",
  };
  for (const char* line : lines) {
    ConsoleCommand out;
    std::string error;
    EXPECT_FALSE(ParseConsoleCommand(line, &out, &error)) << "'" << line << "'";
    // A refusal must come with a text, because the program prints it after "ERROR ".
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(ConsoleCommandTest, EveryTelegramIsOneLine) {
  Telegram t;
  t.kind = kKindTrace;
  t.pid = 5;
  t.module = 0x1234;
  t.first = 4;
  t.second = 1;
  // The SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, millisecond, so
  // 14, 7, 9, 42 must print as 14:07:09.042 with zero padding.
  t.time = SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 42};
  t.text = u"two\r\nlines\tand \u00e9";
  // Carriage return, line feed and tab come out as two-character escapes, since a raw line feed
  // would split one telegram over two lines. The accented letter is not escaped but written as its
  // two UTF-8 bytes.
  EXPECT_EQ(FormatTelegram(t, u"Mod"),
            "TRACE pid=5 module=Mod hash=0x00001234 type=0x4 level=0x00000001 time=14:07:09.042 "
            "text=two\\r\\nlines\\tand \xc3\xa9");
  // The telegram still holds the trace's type, level, time and text; none of them may show up in a
  // CLOSE line.
  t.kind = kKindClose;
  EXPECT_EQ(FormatTelegram(t, u"Mod"), "CLOSE pid=5 hash=0x00001234 module=Mod");
  // For a process telegram, first carries the thread id and text the process name.
  t.kind = kKindProcess;
  t.first = 77;
  t.text = u"MYAPP";
  EXPECT_EQ(FormatTelegram(t, u""), "PROCESS pid=5 thread=77 name=MYAPP");
}

// Writes into the running viewer's memory as a (misbehaving) process would.
class RawWriter {
 public:
  // Opens the objects by name and never creates them, so it succeeds only once the viewer has made
  // them. If it fails half way, the handles already opened stay in the members for the destructor
  // to close.
  bool Open() {
    mutex_ = OpenMutexW(SYNCHRONIZE, FALSE, kMemoryMutexName);
    mapping_ = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kMemoryName);
    if (mutex_ == nullptr || mapping_ == nullptr) return false;
    view_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    return view_ != nullptr;
  }
  ~RawWriter() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  // Runs f while holding the memory's mutex, so the viewer sees either nothing or all of what f
  // wrote. A failed ASSERT inside f returns from f alone, so the mutex is still released; if the
  // wait itself fails, f does not run.
  template <class F>
  void Locked(F f) {
    ASSERT_EQ(WaitForSingleObject(mutex_, 5000), WAIT_OBJECT_0);
    f(view_);
    ReleaseMutex(mutex_);
  }
  // Writes one trace with type 4 and level 1 for the made-up pid 4242. No module is set and the
  // time is all zero, which is why the expected line shows hash 0x00000000 and 00:00:00.000.
  void Trace(const std::u16string& text) {
    Locked([&](BYTE* m) {
      CBaseTele t = CBaseTele::FromTextW(text.data(), text.size());
      t.SetProcess(4242);
      t.SetValues(4, 1);
      DWORD offset = 0;
      ASSERT_EQ(RingReserve(m, t.length(), &offset), RingStatus::kOk);
      RingPut(m, offset, t, SYSTEMTIME{});
    });
  }

 private:
  HANDLE mutex_ = nullptr;
  HANDLE mapping_ = nullptr;
  BYTE* view_ = nullptr;
};

class OsprelProgramTest : public zyl::test::InstanceTest {
 protected:
  // READY is printed after the viewer has created its memory, so a RawWriter can open it from then
  // on. The 20 ms poll bounds the delay until a record is read even without a write event, and the
  // 100 ms acknowledgement limit keeps the unanswered command short.
  void StartViewer() {
    viewer_ = ChildProcess::StartProgram(OSPREL_PATH, {"--no-announce", "--poll-ms", "20", "--ack-ms", "100"});
    ASSERT_TRUE(viewer_.WaitForLine("READY", 10s));
  }
  void Quit() {
    viewer_.WriteLine("quit");
    EXPECT_TRUE(viewer_.WaitForLine("STOPPED", 10s));
    EXPECT_EQ(viewer_.Wait(10s), std::optional<int>(0));
  }
  // The next line that starts with `prefix` (other lines are skipped).
  std::string Next(const std::string& prefix) {
    // Skipped lines are consumed, so calls must ask for prefixes in the order the program prints
    // them. Ten seconds without a line, or the end of the output, gives "(nothing)", which fails
    // the comparison instead of hanging the test.
    while (auto line = viewer_.ReadLine(10s)) {
      if (line->rfind(prefix, 0) == 0) return *line;
    }
    return "(nothing)";
  }
  ChildProcess viewer_;
};

TEST_F(OsprelProgramTest, ABrokenHeaderIsReportedAndReadingGoesOn) {
  StartViewer();
  RawWriter writer;
  ASSERT_TRUE(writer.Open());
  writer.Trace(u"before");
  // Reading this line first proves the record has left the ring before the header is broken. The
  // module name is empty because no module telegram named this pid and hash.
  EXPECT_EQ(Next("TRACE"), "TRACE pid=4242 module= hash=0x00000000 type=0x4 level=0x00000001 time=00:00:00.000 text=before");
  writer.Locked([](BYTE* m) { StoreU32(m, kOffWrite, 999999); });
  EXPECT_EQ(Next("BAD").rfind("BAD inconsistent ring (write 999999", 0), 0u);
  // The BAD line is printed after the pass that met the broken header, so this write finds the
  // header already reset.
  writer.Trace(u"after");
  EXPECT_NE(Next("TRACE").find("text=after"), std::string::npos);
  Quit();
}

TEST_F(OsprelProgramTest, UndecodableRecordsAreSkippedOneByOne) {
  StartViewer();
  RawWriter writer;
  ASSERT_TRUE(writer.Open());
  writer.Locked([](BYTE* m) {
    // A record of an unknown kind, then one whose text has no terminator.
    CBaseTele bad = CBaseTele::FromTextW(u"xyz", 3);
    DWORD offset = 0;
    ASSERT_EQ(RingReserve(m, bad.length(), &offset), RingStatus::kOk);
    RingPut(m, offset, bad, SYSTEMTIME{});
    // The damage is done after RingPut, which would otherwise overwrite it, and under the same
    // lock, so the viewer never reads the intact record. The kind is the record's first field.
    StoreU32(m, offset, 77);
    ASSERT_EQ(RingReserve(m, bad.length(), &offset), RingStatus::kOk);
    RingPut(m, offset, bad, SYSTEMTIME{});
    // The text xyz takes three 2-byte units, so its terminator lies 6 bytes in. This store
    // replaces the terminator and the unit after it with the letter A.
    StoreU32(m, offset + kTeleOffText + 6, 0x00410041);
  });
  writer.Trace(u"good");
  EXPECT_EQ(Next("BAD"), "BAD telegram of 80 bytes refused: unknown kind");
  EXPECT_EQ(Next("BAD"), "BAD telegram of 80 bytes refused: text without terminator");
  EXPECT_NE(Next("TRACE").find("text=good"), std::string::npos);
  Quit();
}

TEST_F(OsprelProgramTest, CommandsNobodyTakesAreNotAcknowledgedAndBadInputIsRefused) {
  StartViewer();
  viewer_.WriteLine("level 999999 Mod 0x1");
  // No process takes commands for this pid, so the mailbox wait runs out. 1324 is the number of
  // the level command.
  EXPECT_EQ(Next("NOACK"), "NOACK 999999 1324");
  viewer_.WriteLine("level 1 Mod");
  EXPECT_EQ(Next("ERROR"), "ERROR level: expected 3 arguments");
  viewer_.WriteLine("frobnicate");
  EXPECT_EQ(Next("ERROR"), "ERROR unknown command: frobnicate");
  Quit();
}

}  // namespace
}  // namespace zyl::osprel
