// The diagnosis library across processes, as the system uses it: writer
// processes load the library by name and trace; the viewer program shows
// their telegrams, sends commands through the mailbox, ends and starts
// again; trace files rotate on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/diagnosis_base.h"
#include "diagnosis/tests/diagnosis_test_util.h"
#include "platform/base/format.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::diag {
namespace {

using namespace std::chrono_literals;
using test::Utf16;
using test::Utf8;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::WaitUntil;

// The callback type has no parameter for the object, so AnswerInfo reaches it through this
// pointer. It is set inside a writer process, before READY is reported.
CDiagnosisBase* g_object = nullptr;
// Ignores the request text and answers by calling back into the object; the viewer prints that as
// the PAGE line the first test waits for.
int AnswerInfo(const WCHAR*) {
  g_object->WriteW(u"<html>info</html>");
  return 0;
}

// A module of a writer process: binds the library by name as every module of
// the system does, then traces on request.
ZYL_CHILD(writer) {
  // Binding by name and GetProcAddress leaves this test without a link-time dependency on the
  // library. NOLIB and exit code 1 keep a failed load apart from the NULL case below.
  HMODULE library = LoadLibraryW(u"Elsmere_x64.dll");
  if (library == nullptr) {
    ChildSay("NOLIB");
    return 1;
  }
  // The second argument picks the factory. Anything but "ansi", and also a missing argument, takes
  // the wide one. The ANSI branch registers no callback, so an information request needs a wide
  // writer.
  if (args.size() > 1 && args[1] == "ansi") {
    auto create = reinterpret_cast<PFN_CreateDiagnosisObjectA>(GetProcAddress(library, "CreateDiagnosisObjectA"));
    g_object = create != nullptr ? create(args.at(0).c_str(), nullptr) : nullptr;
  } else {
    auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(GetProcAddress(library, "CreateDiagnosisObjectW"));
    g_object = create != nullptr ? create(Utf16(args.at(0)).c_str(), &AnswerInfo) : nullptr;
  }
  // A null object is an expected outcome, not an error of the child: it reports NULL and exits
  // with 0. TheViewersOwnProcessGetsNoObject checks both.
  if (g_object == nullptr) {
    ChildSay("NULL");
    return 0;
  }
  // The process id travels with the answer because the tests pick out this writer's lines in the
  // viewer's output by it.
  ChildSay("READY " + std::to_string(GetCurrentProcessId()));
  const std::u16string payload(100, u'p');
  // Serves one request at a time and answers when the trace call has returned. If ChildHear yields
  // no line within 60 s the loop ends and the process exits with 2, so a writer left alone does
  // not stay around and a test expecting 0 notices.
  while (auto line = ChildHear(60s)) {
    if (line->rfind("burst ", 0) == 0) {
      // "burst N [FIRST]": N lines numbered from FIRST (0 when not given).
      size_t used = 0;
      // For "burst 100 200" the substring is "100 200": stoi gives 100 and sets used to 3, rest is
      // " 200", and the second stoi skips the blank and gives 200.
      const int n = std::stoi(line->substr(6), &used);
      const std::string rest = line->substr(6 + used);
      const int first = rest.empty() ? 0 : std::stoi(rest);
      // The number is padded to five digits because the tests read back exactly five characters
      // after "] seq ". Type 4 and level 1 must both be in the module's masks, or the whole burst
      // is filtered out.
      for (int i = first; i < first + n; ++i) g_object->TraceW(4, 1, u"seq %05d %s", i, payload.c_str());
      ChildSay("BURST-DONE");
    } else if (line->rfind("trace ", 0) == 0) {
      const size_t space = line->find(' ', 6);
      // For "trace 2 hello" the blank is found at index 7, so the level is "2" and the text starts
      // at index 8. Base 0 accepts decimal as well as 0x notation.
      const DWORD level = static_cast<DWORD>(std::stoul(line->substr(6, space - 6), nullptr, 0));
      // The text goes in as an argument and not as the format, so a percent sign in it is printed
      // as it stands.
      g_object->TraceA(4, level, "%s", line->substr(space + 1).c_str());
      ChildSay("TRACED");
    } else if (*line == "quit") {
      // Close comes first because it runs code of the library, which must still be loaded. It also
      // sends the close telegram that the viewer prints as a CLOSE line.
      g_object->Close();
      FreeLibrary(library);
      return 0;
    }
  }
  return 2;
}

// Collects the viewer's output lines on a thread of its own, so that the
// viewer never waits for the test to read.
class ViewerProcess {
 public:
  // The child is assigned before the collector thread starts, since that thread reads from it at
  // once. The extra arguments follow the fixed ones.
  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--pulse-ms", "100", "--poll-ms", "20", "--ack-ms", "3000"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = ChildProcess::StartProgram(OSPREL_PATH, args);
    stop_ = false;
    collector_ = std::thread([this] {
      // The read is bounded to 200 ms so that the thread looks at stop_ regularly even when the
      // viewer is silent; otherwise the join in Stop could wait forever. The lock is taken after
      // the read, so Lines is not held up by a quiet viewer.
      while (!stop_.load()) {
        auto line = child_.ReadLine(200ms);
        if (!line) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(*line);
      }
    });
  }
  // A failed ASSERT leaves the test early, with the collector still running. Destroying a joinable
  // std::thread would terminate the whole test program.
  ~ViewerProcess() { Stop(); }
  // May be called repeatedly: after the first join the thread is no longer joinable. From then on
  // lines_ stays as it is, so output printed later by the viewer cannot be waited for.
  void Stop() {
    stop_ = true;
    if (collector_.joinable()) collector_.join();
  }
  bool Say(const std::string& line) { return child_.WriteLine(line); }
  // Returns a copy, so callers can scan and keep iterators while the collector goes on appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Searches the whole output since Start on each poll, not just new lines. A line that arrived
  // before the call therefore matches too, and a test needs a text of its own for each event it
  // waits for.
  bool WaitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil(
        [&] {
          for (const auto& l : Lines()) {
            if (match(l)) return true;
          }
          return false;
        },
        timeout);
  }
  bool WaitForLine(const std::string& exact) { return WaitFor([&](const std::string& l) { return l == exact; }); }
  // The blank after the pid keeps 12 from matching 123. The text has to follow "text=" directly,
  // so this suits lines without a thread prefix, such as "Level set to ..."; formatted trace lines
  // are matched by their "] ..." ending instead.
  bool WaitForText(DWORD pid, const std::string& text) {
    const std::string p = "TRACE pid=" + std::to_string(pid) + " ";
    return WaitFor([&](const std::string& l) { return l.rfind(p, 0) == 0 && EndsWith(l, "text=" + text); });
  }
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  // Both stop the collector first: the child object is then used by this
  // thread alone.
  void Kill() {
    Stop();
    // Signal 9 cannot be caught, so the viewer has no chance to tell the writers that it ends. The
    // wait afterwards makes sure it is gone before the test goes on.
    child_.Kill(9);
    child_.Wait(10s);
  }
  std::optional<int> Wait(std::chrono::milliseconds t) {
    Stop();
    return child_.Wait(t);
  }

 private:
  ChildProcess child_;
  std::thread collector_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Guarded by mutex_ and append-only: the order is the order in which the viewer printed, which
  // the sequence checks rely on.
  std::vector<std::string> lines_;
};

// One writer process as the test sees it. A pid of 0 means that it never reported READY.
struct Writer {
  ChildProcess child;
  DWORD pid = 0;
  std::string debug_file;
};

class DiagnosisEndToEndTest : public zyl::test::InstanceTest {
 protected:
  // Starts a writer and waits until its object exists. The index names the debug file, so each
  // writer of a test needs a different one for its fallback output to be told apart. Registry
  // settings that the factory should see must be written before this call.
  Writer StartWriter(int index, const std::string& module = "Writer", const std::string& form = "wide") {
    Writer w;
    w.debug_file = root() + "/debug-" + std::to_string(index) + ".log";
    w.child = ChildProcess::StartProgram(zyl::test::SelfExe(),
                                         zyl::test::ChildArguments("writer", {module, form}),
                                         {"ZYL_DEBUG_OUTPUT=" + w.debug_file});
    auto line = w.child.ReadLine(10s);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. Callers that depend on the writer check for pid 0 themselves.
    EXPECT_TRUE(line && line->rfind("READY ", 0) == 0) << (line ? *line : "no answer");
    if (line && line->rfind("READY ", 0) == 0) w.pid = static_cast<DWORD>(std::stoul(line->substr(6)));
    return w;
  }
  // Sends one line of type 4 and returns once the writer's trace call is done. True says nothing
  // about whether the line passed the masks or where it went; that has to be looked up in the
  // viewer's output or the debug file.
  static bool Trace(Writer& w, DWORD level, const std::string& text) {
    return w.child.WriteLine("trace " + std::to_string(level) + " " + text) && w.child.WaitForLine("TRACED", 10s);
  }
};

TEST_F(DiagnosisEndToEndTest, ViewerAndWritersAcrossProcesses) {
  // The level mask comes before the type mask: level 0x1 and type 0x4 are just what a burst uses.
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Writer", 0x1, 0x4);
  ViewerProcess viewer;
  viewer.Start();
  // The viewer has to be up before the writers start, so that their registration finds it.
  ASSERT_TRUE(viewer.WaitForLine("READY"));
  std::vector<Writer> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(StartWriter(i));
  for (auto& w : writers) ASSERT_NE(w.pid, 0u);

  // Registration with the masks from the registry.
  for (auto& w : writers) {
    const std::string p = "pid=" + std::to_string(w.pid);
    EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) { return l.rfind("PROCESS " + p + " ", 0) == 0; }));
    EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) {
      // The expected order is reversed against SetModuleMasks: the viewer prints the type first,
      // then the level.
      return l.rfind("MODULE " + p + " ", 0) == 0 && ViewerProcess::EndsWith(l, "type=0x00000004 level=0x00000001 name=Writer");
    }));
  }

  // Three writers at once: about 380 KB of lines (316 bytes each) through a
  // ring of 256 KB, so the ring wraps while they write. They write in rounds
  // of about 95 KB, each round once the viewer has shown the one before: a
  // writer waits only briefly for room before it drops, so a round larger
  // than the ring would test how fast the viewer gets scheduled, not the ring.
  constexpr int kLines = 400;
  constexpr int kRound = 100;
  auto count_seq = [&](DWORD pid) {
    const std::string p = "TRACE pid=" + std::to_string(pid) + " ";
    size_t n = 0;
    // The comparison adds 0 or 1 for each line. Requiring "] seq " leaves out other trace lines of
    // the same process.
    for (const auto& l : viewer.Lines()) n += l.rfind(p, 0) == 0 && l.find("] seq ") != std::string::npos;
    return n;
  };
  for (int first = 0; first < kLines; first += kRound) {
    for (auto& w : writers) {
      // All three requests go out before the first answer is awaited, so the bursts overlap and
      // the writers compete for the ring.
      ASSERT_TRUE(w.child.WriteLine("burst " + std::to_string(kRound) + " " + std::to_string(first)));
    }
    for (auto& w : writers) ASSERT_TRUE(w.child.WaitForLine("BURST-DONE", 60s));
    for (auto& w : writers) {
      const size_t expected = static_cast<size_t>(first + kRound);
      // Equality also catches duplicates: in the second round 200 lines are expected per writer,
      // and a count that jumps past 200 never matches and runs into the timeout.
      ASSERT_TRUE(WaitUntil([&] { return count_seq(w.pid) == expected; }, 30s)) << count_seq(w.pid);
    }
  }
  const std::string shape = "TRACE pid=+ module=Writer hash=0xXXXXXXXX type=0x4 level=0x00000001 "
                            "time=99:99:99.999 text=TID[+] seq 99999 " + std::string(100, 'p');
  std::map<DWORD, int> next;
  for (const auto& l : viewer.Lines()) {
    // A writer that lost lines says so with such a line, so its absence shows that the rounds were
    // small enough.
    EXPECT_EQ(l.find("telegrams dropped"), std::string::npos) << l;
    if (!test::MatchesShape(l, shape)) continue;
    // "TRACE pid=" has 10 characters, so the pid starts at index 10 and stoul stops at the blank
    // after it. A pid seen for the first time gets 0 from the map, the first number expected.
    const DWORD pid = static_cast<DWORD>(std::stoul(l.substr(10)));
    // Lines of different processes may interleave freely. Within one process each number must
    // follow the last, which rules out gaps, repeats and swaps together.
    ASSERT_EQ(std::stoi(l.substr(l.find("] seq ") + 6, 5)), next[pid]) << "order of process " << pid;
    ++next[pid];
  }
  // Needed because lines that don't fit the shape are skipped above; without this check a changed
  // line format would pass with nothing compared.
  for (auto& w : writers) EXPECT_EQ(next[w.pid], kLines);

  // A mailbox command changes the level of one module of one process.
  Writer& w0 = writers[0];
  Writer& w1 = writers[1];
  Writer& w2 = writers[2];
  // The command replaces the mask and does not add to it: the first writer goes from 0x1 to 0x2,
  // while the other two keep 0x1.
  ASSERT_TRUE(viewer.Say("level " + std::to_string(w0.pid) + " Writer 0x2"));
  EXPECT_TRUE(viewer.WaitForLine("ACK " + std::to_string(w0.pid) + " 1324"));
  EXPECT_TRUE(viewer.WaitForText(w0.pid, "Level set to 0x00000002"));
  ASSERT_TRUE(Trace(w0, 2, "level-two-passes"));
  EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) {
    return l.rfind("TRACE pid=" + std::to_string(w0.pid), 0) == 0 && ViewerProcess::EndsWith(l, "] level-two-passes");
  }));
  ASSERT_TRUE(Trace(w1, 2, "level-two-filtered"));
  // A line that was filtered out can't be waited for. This marker is traced later by the same
  // process, and one process's lines keep their order, so once it shows up the filtered line would
  // have been there already.
  ASSERT_TRUE(Trace(w1, 1, "level-one-marker"));
  EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) { return ViewerProcess::EndsWith(l, "] level-one-marker"); }));
  for (const auto& l : viewer.Lines()) EXPECT_EQ(l.find("level-two-filtered"), std::string::npos);

  // Information request: the module answers with a page.
  ASSERT_TRUE(viewer.Say("info " + std::to_string(w2.pid) + " Writer"));
  EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) {
    return l.rfind("PAGE pid=" + std::to_string(w2.pid) + " module=Writer", 0) == 0 &&
           ViewerProcess::EndsWith(l, "text=<html>info</html>");
  }));

  // Bad mailbox contents are taken, refused with a line, and harm nothing.
  ASSERT_TRUE(viewer.Say("raw " + std::to_string(w2.pid) + " 4711 0 0"));
  // The numbers after the pid are command, module and value. No module of the writer has the hash
  // 0xDEAD, and the refusal names it as 0x0000DEAD.
  ASSERT_TRUE(viewer.Say("raw " + std::to_string(w2.pid) + " 1324 0xDEAD 1"));
  ASSERT_TRUE(viewer.Say("raw " + std::to_string(w2.pid) + " 1326 " + std::to_string(0) + " 5"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Refusals are reported by the writer on its debugger output, not by the viewer, so the
        // file is polled until all three are there.
        const std::string out = test::ReadFile(w2.debug_file);
        return out.find("command 4711 refused") != std::string::npos &&
               out.find("command 1324 refused (module 0x0000DEAD") != std::string::npos &&
               out.find("command 1326 refused") != std::string::npos;
      },
      20s))
      << test::ReadFile(w2.debug_file);
  ASSERT_TRUE(Trace(w2, 1, "still-alive"));
  EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) { return ViewerProcess::EndsWith(l, "] still-alive"); }));

  // The viewer ends: every writer falls back to its debugger output.
  ASSERT_TRUE(viewer.Say("quit"));
  auto code = viewer.Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  for (auto& w : writers) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          // Traced anew on each poll, since a line sent before the writer notices that the viewer
          // is gone does not reach the file. Level 3 suits all writers: 3 & 2 is not 0 for the
          // first, 3 & 1 is not 0 for the others.
          Trace(w, 3, "fallback");
          return test::ReadFile(w.debug_file).find("Writer TID[") != std::string::npos &&
                 test::ReadFile(w.debug_file).find("] fallback\r\n") != std::string::npos;
        },
        20s))
        << "process " << w.pid;
  }

  // A new viewer announces itself: every process registers again (process
  // telegram first, then its modules) and its lines arrive again.
  ViewerProcess second;
  // A separate object starts with an empty line list, so registrations shown by the first viewer
  // can't satisfy the checks below.
  second.Start();
  ASSERT_TRUE(second.WaitForLine("READY"));
  for (auto& w : writers) {
    const std::string p = "pid=" + std::to_string(w.pid) + " ";
    EXPECT_TRUE(second.WaitFor([&](const std::string& l) { return l.rfind("MODULE " + p, 0) == 0; }));
    // Taken after the MODULE line was seen. If the process telegram came first, as it must, the
    // copy contains both; both iterators refer to this one copy, so comparing them compares
    // positions.
    const auto lines = second.Lines();
    auto process = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind("PROCESS " + p, 0) == 0; });
    auto module = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind("MODULE " + p, 0) == 0; });
    EXPECT_TRUE(process != lines.end() && process < module) << "process telegram before the module's";
    ASSERT_TRUE(Trace(w, 3, "back-again"));
    EXPECT_TRUE(second.WaitFor([&](const std::string& l) {
      return l.rfind("TRACE pid=" + std::to_string(w.pid), 0) == 0 && ViewerProcess::EndsWith(l, "] back-again");
    }));
  }
  for (auto& w : writers) {
    w.child.WriteLine("quit");
    // Exit code 0 shows that the writer went through Close and FreeLibrary; running out of
    // requests would give 2.
    EXPECT_EQ(w.child.Wait(10s), std::optional<int>(0));
  }
  EXPECT_TRUE(second.WaitFor([&](const std::string& l) { return l.rfind("CLOSE pid=" + std::to_string(w0.pid), 0) == 0; }));
  second.Say("quit");
  EXPECT_EQ(second.Wait(10s), std::optional<int>(0));
}

TEST_F(DiagnosisEndToEndTest, AKilledViewerDisconnectsTheWriters) {
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Survivor", 0x1, 0x4);
  ViewerProcess viewer;
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForLine("READY"));
  Writer w = StartWriter(0, "Survivor");
  ASSERT_TRUE(Trace(w, 1, "seen"));
  // Proves that the writer was really connected. Without it, the fallback below could also come
  // from a writer that never found the viewer.
  EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) { return ViewerProcess::EndsWith(l, "] seen"); }));
  viewer.Kill();
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The writer learns of the viewer's death from its own later calls at the earliest, so the
        // line is repeated until one lands in the debug file.
        Trace(w, 1, "unseen");
        return test::ReadFile(w.debug_file).find("] unseen\r\n") != std::string::npos;
      },
      20s));
  w.child.WriteLine("quit");
  EXPECT_EQ(w.child.Wait(10s), std::optional<int>(0));
}

TEST_F(DiagnosisEndToEndTest, AnsiFactoryCutsLongNames) {
  ViewerProcess viewer;
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForLine("READY"));
  const std::string name = "Ansi.Module.With.A.Name.Of.Forty.Chars";  // 38 characters
  Writer w = StartWriter(0, name, "ansi");
  ASSERT_NE(w.pid, 0u);
  EXPECT_TRUE(viewer.WaitFor([&](const std::string& l) {
    // The expected ending is the first 36 of the 38 characters, "...Forty.Cha". As the line must
    // end there, a name passed on uncut fails the check. No masks are set, because registration
    // does not depend on them.
    return l.rfind("MODULE pid=" + std::to_string(w.pid), 0) == 0 && ViewerProcess::EndsWith(l, "name=" + name.substr(0, 36));
  }));
  w.child.WriteLine("quit");
  EXPECT_EQ(w.child.Wait(10s), std::optional<int>(0));
  viewer.Say("quit");
  EXPECT_EQ(viewer.Wait(10s), std::optional<int>(0));
}

TEST_F(DiagnosisEndToEndTest, TheViewerSwitchesFileTracingOnInARunningProcess) {
  const std::string dir = root() + "/late-logs";
  ::mkdir(dir.c_str(), 0770);
  ViewerProcess viewer;
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForLine("READY"));
  // The module's masks come from what the viewer wrote.
  ASSERT_TRUE(viewer.Say("defaults Late 0x1 0x4"));
  ASSERT_TRUE(viewer.WaitForLine("OK defaults"));
  Writer w = StartWriter(0, "Late");
  ASSERT_TRUE(viewer.WaitFor([&](const std::string& l) {
    return l.rfind("MODULE pid=" + std::to_string(w.pid), 0) == 0 &&
           ViewerProcess::EndsWith(l, "type=0x00000004 level=0x00000001 name=Late");
  }));
  ASSERT_TRUE(viewer.WaitFor([&](const std::string& l) { return l.rfind("PROCESS pid=" + std::to_string(w.pid), 0) == 0; }));
  // Traced before file tracing is switched on; the last check makes sure that it did not get into
  // the file later.
  ASSERT_TRUE(Trace(w, 1, "not-in-a-file"));
  ASSERT_TRUE(viewer.Say("tracefile " + dir + " 1 64 2"));
  ASSERT_TRUE(viewer.WaitForLine("OK tracefile"));
  // Order matters: the new settings are confirmed as written first, and then the running process
  // is told to read them.
  ASSERT_TRUE(viewer.Say("reread " + std::to_string(w.pid)));
  ASSERT_TRUE(viewer.WaitForLine("ACK " + std::to_string(w.pid) + " 1329"));
  std::string exe = zyl::test::SelfExe();
  exe = exe.substr(exe.rfind('/') + 1);
  std::transform(exe.begin(), exe.end(), exe.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The file is named after the executable, without directory and in capitals, with a running
  // number: /bin/my_test gives MY_TEST_1.log.
  const std::string file = dir + "/" + exe + "_1.log";
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The ACK means that the command was taken, not that the file is open already, so the line
        // is traced again on each poll.
        Trace(w, 1, "in-the-file");
        const std::string bytes = test::ReadFile(file);
        // The file holds UTF-16. Halving the size drops an odd last byte, so a read in the middle
        // of a write copies whole characters.
        std::u16string text(bytes.size() / 2, u'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
        return Utf8(text).find("] in-the-file\r\n") != std::string::npos;
      },
      20s));
  const std::string bytes = test::ReadFile(file);
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  EXPECT_EQ(Utf8(text).find("not-in-a-file"), std::string::npos);
  w.child.WriteLine("quit");
  EXPECT_EQ(w.child.Wait(10s), std::optional<int>(0));
  viewer.Say("quit");
  EXPECT_EQ(viewer.Wait(10s), std::optional<int>(0));
}

TEST_F(DiagnosisEndToEndTest, OnlyOneViewerRunsAtATime) {
  ViewerProcess first;
  first.Start();
  ASSERT_TRUE(first.WaitForLine("READY"));
  ChildProcess second = ChildProcess::StartProgram(OSPREL_PATH, {"--no-announce"});
  // The second viewer has to end by itself, with 2 and not the 0 of a normal end.
  EXPECT_EQ(second.Wait(10s), std::optional<int>(2));
  first.Say("quit");
  EXPECT_EQ(first.Wait(10s), std::optional<int>(0));
  ViewerProcess third;
  third.Start({"--no-announce"});
  EXPECT_TRUE(third.WaitForLine("READY")) << "a viewer may start once the other ended";
  third.Say("quit");
  EXPECT_EQ(third.Wait(10s), std::optional<int>(0));
}

TEST_F(DiagnosisEndToEndTest, TraceFilesRotateAsConfigured) {
  const std::string dir = root() + "/logs";
  ::mkdir(dir.c_str(), 0770);
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Filer", 0x1, 0x4);
  // Written before the writer starts, and no viewer runs in this test: file tracing has to work
  // from the registry settings alone.
  test::SetTraceFileSettings(Utf16(dir), 1, 20 /* used as 64 */, 3);
  Writer w = StartWriter(0, "Filer");
  ASSERT_NE(w.pid, 0u);
  constexpr int kLines = 1500;  // about 480 KB of file lines: the ring of 3 files turns
  ASSERT_TRUE(w.child.WriteLine("burst " + std::to_string(kLines)));
  ASSERT_TRUE(w.child.WaitForLine("BURST-DONE", 60s));
  w.child.WriteLine("quit");
  // The files are read after the writer has ended, so nothing is still being written or rotated
  // meanwhile.
  ASSERT_EQ(w.child.Wait(10s), std::optional<int>(0));

  std::string exe = zyl::test::SelfExe();
  exe = exe.substr(exe.rfind('/') + 1);
  std::transform(exe.begin(), exe.end(), exe.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string line_shape = "_9.99.9999  99:99:99.999\tFiler\tTID[+] seq 99999 " + std::string(100, 'p');
  std::vector<int> seen;
  for (int i = 1; i <= 4; ++i) {
    const std::string path = dir + "/" + exe + "_" + std::to_string(i) + ".log";
    const std::string bytes = test::ReadFile(path);
    if (i == 4) {
      EXPECT_TRUE(bytes.empty()) << "only three files";
      break;
    }
    ASSERT_FALSE(bytes.empty()) << path;
    // The 400 bytes leave room for one line of about 320 bytes beyond the 64 KB limit.
    EXPECT_LE(bytes.size(), 64u * 1024 + 400) << path;
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), bytes.size());
    const std::string utf8 = Utf8(text);
    size_t start = 0;
    while (start < utf8.size()) {
      const size_t end = utf8.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
      const std::string one = utf8.substr(start, end - start);
      ASSERT_TRUE(test::MatchesShape(one, line_shape)) << one;
      seen.push_back(std::stoi(one.substr(one.find("] seq ") + 6, 5)));
      // Steps over CR and LF. The loop ends exactly at the end of the text, so a half-written last
      // line fails the check for its line end.
      start = end + 2;
    }
  }
  // The files hold the newest lines without a gap, ending with the last one.
  std::sort(seen.begin(), seen.end());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLines - 1);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1);
  // Two full files of 64 KB at about 320 bytes a line hold some 400 lines, even if the third was
  // only just begun; 300 stays below that.
  EXPECT_GT(seen.size(), 300u);
  EXPECT_GT(seen.front(), 0) << "older lines were rotated away";
}

TEST_F(DiagnosisEndToEndTest, TheViewersOwnProcessGetsNoObject) {
  const std::string copy = root() + "/OsPrel.EXE";
  {
    // The block closes both streams before the copy is started: the data must be flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ifstream in(zyl::test::SelfExe(), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(copy.c_str(), 0755);
  ChildProcess child =
      ChildProcess::StartProgram(copy, zyl::test::ChildArguments("writer", {"Any"}));
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  // The copy runs the same writer code as the other tests; just the name of the executable
  // differs. NULL, not NOLIB, shows that the library loaded and its factory declined.
  EXPECT_EQ(*line, "NULL");
  EXPECT_EQ(child.Wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace zyl::diag
