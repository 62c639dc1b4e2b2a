// The diagnosis object of a module inside one process: masks from the
// registry, formatting, pages, registration and close telegrams, viewer
// commands (checked before they are carried out) and a full ring that makes
// writers drop lines instead of blocking. A viewer in the same process reads
// the ring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/connection_object.h"
#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/global_diagnosis.h"
#include "diagnosis/module_hash.h"
#include "diagnosis/tests/diagnosis_test_util.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "viewers/osprel/diagnosis_viewer.h"

namespace zyl::diag {
namespace {

using test::Utf16;
using test::Utf8;

// The debugger output of this test process goes to a file (read once, at
// the first output).
struct DebugFileHolder {
  // The variable must be set before the first debugger output, as it is read once. The pid in the
  // name keeps test processes that run at the same time apart, and a file left by an earlier
  // process with the same pid is removed.
  DebugFileHolder() : path("/tmp/elsmere-object-test-" + std::to_string(::getpid()) + ".log") {
    ::unlink(path.c_str());
    ::setenv("ZYL_DEBUG_OUTPUT", path.c_str(), 1);
  }
  ~DebugFileHolder() { ::unlink(path.c_str()); }
  std::string path;
};
// The local static is built on the first call and lives until the program exits, so the returned
// reference stays valid for all tests.
const std::string& DebugFile() {
  static const DebugFileHolder holder;
  return holder.path;
}
// Its value is of no interest: the initialiser calls DebugFile while globals are being set up,
// before main, and so before a test can cause output.
const bool kDebugFileSet = !DebugFile().empty();

// "TID[%04d] " of the calling thread.
std::string ThreadPrefix() {
  // Four digits are a minimum width: thread 77 gives "TID[0077] ", and a longer id is printed
  // whole. 32 characters hold the longest int with the text around it.
  char text[32];
  std::snprintf(text, sizeof text, "TID[%04d] ", static_cast<int>(GetCurrentThreadId()));
  return text;
}

class DiagnosisObjectTest : public zyl::test::InstanceTest {
 protected:
  // The viewer starts before any connection exists, because the connection is created on first
  // use. NoViewerTest covers the opposite case.
  void SetUp() override {
    InstanceTest::SetUp();
    std::string note;
    ASSERT_EQ(viewer_.Start(&note), S_OK) << note;
  }
  void TearDown() override {
    // The connection goes first, while the viewer and the instance it works with are still there.
    // Objects handed out by Factory must not be used after this.
    connection_.reset();
    viewer_.Stop();
    InstanceTest::TearDown();
  }
  CConnectionObject* Connection() {
    // Created on first use and then kept, so all objects of a test share one connection, as the
    // modules of one process do. The invented image path makes the expected process name the same
    // for any test program.
    if (!connection_) connection_ = std::make_unique<CConnectionObject>(GetCurrentProcessId(), u"/opt/zyl/bin/MyApp.exe");
    return connection_.get();
  }
  CGlobalDiagnosis* Object(const std::u16string& name) { return Connection()->Factory(name.c_str(), nullptr, nullptr); }
  // Makes one pass over the ring and takes out what is there; it does not wait for more. Problems
  // found while reading fail the test, and front() is evaluated only in that case, when the list
  // is not empty.
  std::vector<Telegram> Drain() {
    std::vector<Telegram> telegrams;
    std::vector<std::string> problems;
    viewer_.ReadPass(&telegrams, &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    return telegrams;
  }
  // Telegrams of other kinds are read too and then discarded, so a later call can't find them. A
  // test that needs two kinds from the same step has to use the plain Drain.
  std::vector<Telegram> Drain(DWORD kind) {
    std::vector<Telegram> out;
    for (auto& t : Drain()) {
      if (t.kind == kind) out.push_back(t);
    }
    return out;
  }
  static std::string Prefix() { return ThreadPrefix(); }

  osprel::CDiagnosisViewer viewer_;
  std::unique_ptr<CConnectionObject> connection_;
};

TEST_F(DiagnosisObjectTest, FirstTelegramRegistersTheProcessThenTheModule) {
  Object(u"Alpha");
  const auto t = Drain();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].kind, kKindProcess);
  EXPECT_EQ(t[0].text, u"MyApp");
  // The process telegram carries the id of the connection's thread, which a viewer needs for
  // sending commands as thread messages.
  EXPECT_EQ(t[0].first, Connection()->thread_id());
  EXPECT_NE(t[0].first, 0u);
  EXPECT_EQ(t[1].kind, kKindModule);
  EXPECT_TRUE(t[1].unicode);
  EXPECT_EQ(t[1].text, u"Alpha");
  // Later telegrams and commands name the module by this hash, so it has to match the one computed
  // from the name.
  EXPECT_EQ(t[1].module, ModuleHash(u"Alpha"));
  EXPECT_EQ(t[1].pid, GetCurrentProcessId());
}

TEST_F(DiagnosisObjectTest, MasksComeFromTheLevelsKey) {
  using test::SetModuleMasks;
  struct Case {
    const char* label;
    std::u16string module;
    DWORD level, type;
  };
  SetModuleMasks(HKEY_LOCAL_MACHINE, u"Both", 0x30, 5);
  // The choice between the two roots is made for the whole levels key, not for each module: once
  // HKLM has the key, a module entered just under HKCU gets 0 for both masks.
  SetModuleMasks(HKEY_CURRENT_USER, u"OnlyUser", 0x1, 1);  // HKLM key exists: no fall-back
  HKEY key = nullptr;
  // Built by hand because SetModuleMasks takes both masks, and this case needs one good value and
  // one of the wrong type.
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kLevelsKey) + u"\\LevelOnly").c_str(), 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const DWORD level = 8;
  RegSetValueExW(key, u"DefaultLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
  // One UTF-16 character and its terminator take 4 bytes, the same as a DWORD. The size alone
  // can't reveal the mistake; the type has to be checked.
  RegSetValueExW(key, u"DefaultType", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"7"), 4);  // wrong type
  RegCloseKey(key);
  const std::vector<Case> cases = {
      {"both values", u"Both", 0x30, 5},
      {"module subkey absent", u"Missing", 0, 0},
      {"only under HKCU while HKLM has the key", u"OnlyUser", 0, 0},
      {"a value of the wrong type stays 0", u"LevelOnly", 8, 0},
  };
  for (const auto& c : cases) {
    // The objects are created in the order of the table, so the first module telegram below
    // belongs to "Both".
    CGlobalDiagnosis* o = Object(c.module);
    EXPECT_EQ(o->GetLevel(), c.level) << c.label;
    EXPECT_EQ(o->GetType(), c.type) << c.label;
  }
  const auto modules = Drain(kKindModule);
  ASSERT_EQ(modules.size(), cases.size());
  EXPECT_EQ(modules[0].first, 5u) << "the module telegram carries the type mask";
  EXPECT_EQ(modules[0].second, 0x30u) << "and the level mask";
}

TEST_F(DiagnosisObjectTest, CurrentUserIsUsedWhenTheMachineHasNoLevelsKey) {
  // Nothing is written under HKLM here, which is what lets the user's key count.
  test::SetModuleMasks(HKEY_CURRENT_USER, u"UserMod", 0x4, 2);
  CGlobalDiagnosis* o = Object(u"UserMod");
  EXPECT_EQ(o->GetLevel(), 4u);
  EXPECT_EQ(o->GetType(), 2u);
}

TEST_F(DiagnosisObjectTest, LinesPassOnlyWhenBothMasksMatch) {
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Masked", 0x0F, 5);
  CGlobalDiagnosis* o = Object(u"Masked");
  Drain();
  struct Case {
    const char* label;
    DWORD type, level;
    bool passes;
  };
  // A line passes when it shares at least one bit with each mask. With type mask 5, type 2 fails
  // (2 & 5 is 0) and type 4 passes. With level mask 0x0F, 0x32 passes through its bit 2, while
  // 0x10 shares nothing. Zero shares no bit with any mask.
  const std::vector<Case> cases = {
      {"warning on type mask 5", 2, 1, false},
      {"information in level", 4, 1, true},
      {"error with several level bits", 1, 0x30 | 0x2, true},
      {"level outside the mask", 4, 0x10, false},
      {"no type bits", 0, 1, false},
      {"no level bits", 4, 0, false},
  };
  for (const auto& c : cases) {
    // The query is compared with the same expectation as the trace call after it, so the two can't
    // drift apart.
    EXPECT_EQ(o->IsTraceEnabled(c.type, c.level), c.passes ? 1 : 0) << c.label;
    o->TraceW(c.type, c.level, u"%hs", c.label);
    const auto lines = Drain(kKindTrace);
    ASSERT_EQ(lines.size(), c.passes ? 1u : 0u) << c.label;
    if (c.passes) {
      EXPECT_EQ(Utf8(lines[0].text), Prefix() + c.label);
      // The telegram has the type and level of the call, unmasked: for the third case the level is
      // 0x32, not the 2 that matched.
      EXPECT_EQ(lines[0].first, c.type);
      EXPECT_EQ(lines[0].second, c.level);
    }
  }
}

TEST_F(DiagnosisObjectTest, FormattingOfWideAndAnsiLines) {
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Fmt", 0xFFFFFFFF, 7);
  CGlobalDiagnosis* o = Object(u"Fmt");
  Drain();
  const std::string long_arg(2000, 'x');
  // %s takes a string of the function's own width and %S one of the other width, so the arguments
  // swap between the wide and the ANSI call.
  o->TraceW(4, 1, u"n=%d s=%s S=%S", 42, u"wide", "narrow");
  o->TraceA(4, 1, "n=%05u s=%s S=%S", 7u, "narrow", u"wide");
  o->TraceW(4, 1, u"%hs", long_arg.c_str());
  o->TraceA(4, 1, "%s", long_arg.c_str());
  // Level 0 would fail the mask test of TraceW; text lines skip that test as well as the
  // formatting, so the %d needs no argument.
  o->TraceTextW(2, 0, u"as it stands %d");
  const auto lines = Drain(kKindTrace);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Utf8(lines[0].text), Prefix() + "n=42 s=wide S=narrow");
  EXPECT_TRUE(lines[0].unicode);
  EXPECT_EQ(Utf8(lines[1].text), Prefix() + "n=00007 s=narrow S=wide");
  EXPECT_FALSE(lines[1].unicode);
  for (int i : {2, 3}) {
    // The limit of 999 characters includes the thread prefix. The last four, from index 995, are
    // replaced by dots to show the cut.
    EXPECT_EQ(lines[i].text.size(), 999u) << "cut line " << i;
    EXPECT_EQ(Utf8(lines[i].text.substr(995)), "....");
    EXPECT_EQ(Utf8(lines[i].text.substr(0, Prefix().size())), Prefix());
  }
  EXPECT_EQ(lines[4].text, u"as it stands %d") << "text lines are not formatted";
  EXPECT_EQ(lines[4].first, 2u);
}

TEST_F(DiagnosisObjectTest, TextLinesIgnoreTheMasksAndContextLinesNeedTheContext) {
  CGlobalDiagnosis* o = Object(u"Zero");
  Drain();
  EXPECT_EQ(o->GetType(), 0u);
  // Even with all type and level bits set the line is dropped, since nothing was configured for
  // this module and its masks are 0.
  o->TraceW(7, 0xFFFFFFFF, u"never");
  o->TraceTextA(4, 0, "always");
  auto lines = Drain(kKindTrace);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, u"always");

  // ExecuteCommand is called directly and takes effect before it returns, so no waiting is needed.
  // The commands trace lines of their own, which the Drain after them removes.
  EXPECT_TRUE(Connection()->ExecuteCommand(kCmdSetType, o->hash(), 7));
  EXPECT_TRUE(Connection()->ExecuteCommand(kCmdSetLevel, o->hash(), 1));
  EXPECT_TRUE(Connection()->ExecuteCommand(kCmdSetContext, o->hash(), 12));
  Drain();
  // The context is compared as a whole number, not as a mask: 11 & 12 is 8, so a bit test would
  // let 11 through.
  EXPECT_EQ(o->IsTraceEnabledContext(4, 1, 11), 0);
  EXPECT_EQ(o->IsTraceEnabledContext(4, 1, 12), 1);
  o->TraceContextW(4, 1, 11, u"other context");
  o->TraceContextA(4, 1, 12, "context %d", 12);
  lines = Drain(kKindTrace);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Utf8(lines[0].text), Prefix() + "context 12");
}

TEST_F(DiagnosisObjectTest, PagesAreCutIntoCountedChunks) {
  CGlobalDiagnosis* o = Object(u"Pager");
  Drain();
  struct Case {
    const char* label;
    size_t length;
    bool wide;
    std::vector<std::pair<DWORD, size_t>> chunks;  // (first value, characters)
    DWORD second;
  };
  // A chunk holds 10000 wide or 20000 ANSI characters. The second value is the length divided by
  // that, rounded down, and the first counts down from it to 0: 25000 wide characters give 2, 1, 0
  // with 5000 in the last. An exact multiple such as 20000 still gives 2, so the final chunk is
  // empty.
  const std::vector<Case> cases = {
      {"short wide page", 12, true, {{0, 12}}, 0},
      {"25000 wide characters", 25000, true, {{2, 10000}, {1, 10000}, {0, 5000}}, 2},
      {"exactly two wide chunks", 20000, true, {{2, 10000}, {1, 10000}, {0, 0}}, 2},
      {"ANSI page of 45000 bytes", 45000, false, {{2, 20000}, {1, 20000}, {0, 5000}}, 2},
  };
  for (const auto& c : cases) {
    if (c.wide) {
      std::u16string text(c.length, u'w');
      o->WriteW(text.c_str());
    } else {
      std::string text(c.length, 'a');
      o->WriteA(text.c_str());
    }
    const auto pages = Drain(kKindPage);
    ASSERT_EQ(pages.size(), c.chunks.size()) << c.label;
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].first, c.chunks[i].first) << c.label << " chunk " << i;
      // The sizes are checked along with the countdown because a page split at the wrong place
      // would still have the right number of chunks.
      EXPECT_EQ(pages[i].text.size(), c.chunks[i].second) << c.label << " chunk " << i;
      EXPECT_EQ(pages[i].second, c.second) << c.label;
      EXPECT_EQ(pages[i].unicode, c.wide) << c.label;
      EXPECT_EQ(pages[i].module, o->hash());
    }
  }
}

int g_info_calls_a = 0;
int g_info_calls_w = 0;
// The callbacks are plain functions without a context argument, so they find the object to answer
// through this pointer. While it is null they just count.
CGlobalDiagnosis* g_answering = nullptr;
int InfoA(const char* request) {
  ++g_info_calls_a;
  // An empty request gets the page. The "?" for anything else makes a request that arrives with
  // unexpected text fail the comparison in the test.
  if (g_answering != nullptr) g_answering->WriteA(request[0] == 0 ? "<html>A</html>" : "?");
  return 0;
}
int InfoW(const WCHAR* request) {
  ++g_info_calls_w;
  if (g_answering != nullptr) g_answering->WriteW(request[0] == 0 ? u"<html>W</html>" : u"?");
  return 0;
}

TEST_F(DiagnosisObjectTest, SameNameSameObjectAndCloseKeepsItsState) {
  // The second argument is the ANSI callback and the third the wide one.
  CGlobalDiagnosis* first = Connection()->Factory(u"Twice", nullptr, &InfoW);
  CGlobalDiagnosis* second = Connection()->Factory(u"Twice", nullptr, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Drain(kKindModule).size(), 2u) << "every factory call registers";
  // Sets a level that no default gives, so that the check after Close can tell a kept mask from
  // one set up anew.
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdSetLevel, first->hash(), 0x10));
  g_answering = first;
  g_info_calls_w = 0;
  // The callback runs inside this call, so the counter and the page can be checked right after it.
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdInfoRequest, first->hash(), 0));
  EXPECT_EQ(g_info_calls_w, 1) << "the null callback of the second call kept the first";
  auto pages = Drain(kKindPage);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].text, u"<html>W</html>");

  first->Close();
  const auto closes = Drain(kKindClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].length, 72u);
  EXPECT_EQ(closes[0].module, first->hash());
  // Without a callback the request still counts as carried out; it is merely not answered.
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdInfoRequest, first->hash(), 0));
  EXPECT_EQ(g_info_calls_w, 1) << "Close dropped the callback";

  CGlobalDiagnosis* again = Connection()->Factory(u"Twice", &InfoA, nullptr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->GetLevel(), 0x10u) << "masks survive Close";
  g_info_calls_a = 0;
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdInfoRequest, first->hash(), 0));
  EXPECT_EQ(g_info_calls_a, 1) << "the ANSI callback is preferred";
  pages = Drain(kKindPage);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].text, u"<html>A</html>");
  // The object belongs to the connection, which TearDown destroys; the global must not keep
  // pointing to it.
  g_answering = nullptr;
}

TEST_F(DiagnosisObjectTest, LongNamesAreStoredCutAndHashedWhole) {
  // The name has 51 characters, 14 more than are stored.
  const std::u16string name = u"A.Module.Name.That.Is.Much.Longer.Than.Thirty.Seven";
  CGlobalDiagnosis* o = Object(name);
  EXPECT_EQ(std::u16string(o->name()), name.substr(0, 37));
  // Hashing the whole name means that what is cut off still counts, so the hash can't be
  // recomputed from the stored name.
  EXPECT_EQ(o->hash(), ModuleHash(name.c_str()));
  EXPECT_EQ(Drain(kKindModule).back().text, name) << "the factory's telegram has the name as given";
  // Here the telegram is built from the object and not from the caller's string, so the name
  // arrives cut.
  Connection()->ReRegister();
  EXPECT_EQ(Drain(kKindModule).back().text, name.substr(0, 37)) << "re-registration sends the stored name";
}

TEST_F(DiagnosisObjectTest, ViewerCommandsSetMasksAndTraceTheChange) {
  CGlobalDiagnosis* o = Object(u"Cmd");
  Drain();
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdSetLevel, o->hash(), 16));
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdSetType, o->hash(), 0xABCDEF01));
  EXPECT_EQ(o->GetLevel(), 16u);
  EXPECT_EQ(o->GetType(), 0xABCDEF01u);
  // Both lines arrive although level 0 never passes the mask test: a change of the masks is
  // reported whatever the masks are.
  const auto lines = Drain(kKindTrace);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, u"Level set to 0x00000010");
  EXPECT_EQ(lines[0].first, 4u);
  EXPECT_EQ(lines[0].second, 0u);
  EXPECT_EQ(lines[1].text, u"Type set to 0xABCDEF01");
}

TEST_F(DiagnosisObjectTest, BadCommandsAreRefusedWithALine) {
  CGlobalDiagnosis* o = Object(u"Target");
  // Gives the level a known value other than 0, so that the check at the end would notice a
  // refused command that was carried out after all.
  ASSERT_TRUE(Connection()->ExecuteCommand(kCmdSetLevel, o->hash(), 3));
  Drain();
  struct Case {
    const char* label;
    DWORD command, module, value;
    const char* reason;
  };
  // Each row breaks one rule: the number must be known, masks can be set only for a registered
  // module, and a request that takes no module or value must have 0 there. hash + 1 stands for a
  // module that was never registered.
  const std::vector<Case> cases = {
      {"unknown command number", 1330, o->hash(), 0, "unknown command"},
      {"viewer-present is no mailbox command", kCmdViewerPresent, 0, 0, "unknown command"},
      {"level for a module the process does not know", kCmdSetLevel, o->hash() + 1, 0xFF, "unknown module"},
      {"type for module 0", kCmdSetType, 0, 7, "unknown module"},
      {"information request with a value", kCmdInfoRequest, o->hash(), 5, "information request with a value"},
      {"settings request naming a module", kCmdReadSettings, o->hash(), 0, "settings request with a module"},
      {"settings request with a value", kCmdReadSettings, 0, 9, "settings request with a module or value"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Connection()->ExecuteCommand(c.command, c.module, c.value)) << c.label;
    const std::string expected = "command " + std::to_string(c.command) + " refused";
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return test::ReadFile(DebugFile()).find(expected) != std::string::npos; },
                                     zyl::test::kDefaultWait))
        << c.label;
    EXPECT_NE(test::ReadFile(DebugFile()).find(c.reason), std::string::npos) << c.label;
  }
  EXPECT_EQ(o->GetLevel(), 3u) << "nothing changed";
  // A mask change is traced, so the empty result confirms that none of the refused commands got
  // that far.
  EXPECT_TRUE(Drain(kKindTrace).empty());
}

TEST_F(DiagnosisObjectTest, CommandsArriveThroughTheMailboxAndAsThreadMessages) {
  CGlobalDiagnosis* o = Object(u"Remote");
  Drain();
  // Mailbox: the viewer does not know the process's thread yet.
  ASSERT_EQ(viewer_.SendCommand(GetCurrentProcessId(), kCmdSetLevel, o->hash(), 0x20, 2000), S_OK);
  // S_OK tells that the command was taken; another thread carries it out, so the level is polled.
  // The second route below uses 0x40 and not 0x20 again, or its check would pass on the old value.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return o->GetLevel() == 0x20u; }, zyl::test::kDefaultWait));
  // A refused mailbox command is still taken (acknowledged) and changes nothing.
  ASSERT_EQ(viewer_.SendCommand(GetCurrentProcessId(), 4711, o->hash(), 1, 2000), S_OK);
  // Thread message within the process, once the viewer knows the thread.
  viewer_.NoteProcess(GetCurrentProcessId(), Connection()->thread_id());
  ASSERT_EQ(viewer_.SendCommand(GetCurrentProcessId(), kCmdSetLevel, o->hash(), 0x40, 2000), S_OK);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return o->GetLevel() == 0x40u; }, zyl::test::kDefaultWait));
  // A process that does not exist never acknowledges.
  EXPECT_EQ(viewer_.SendCommand(999999, kCmdSetLevel, o->hash(), 1, 50), S_FALSE);
}

TEST_F(DiagnosisObjectTest, AFullRingDropsLinesInsteadOfBlockingAndSaysSo) {
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Flood", 1, 4);
  CGlobalDiagnosis* o = Object(u"Flood");
  Drain();
  // The long payload fills the ring with few lines, which keeps the test short.
  const std::u16string payload(400, u'p');
  // Nobody reads: about 300 lines fill the ring; the rest are dropped, each
  // after at most one bounded wait.
  const int kLines = 600;
  for (int i = 0; i < kLines; ++i) o->TraceW(4, 1, u"%d %s", i, payload.c_str());
  // Read before the first Drain, while the ring is still full, so it covers the whole loop.
  const DWORD dropped = Connection()->dropped_total();
  EXPECT_GT(dropped, 0u);
  const auto first = Drain(kKindTrace);
  // Each line was either delivered or counted as dropped; none may vanish unnoticed.
  EXPECT_EQ(first.size() + dropped, static_cast<size_t>(kLines));
  for (size_t i = 0; i < first.size(); ++i) {
    // The surviving lines must be numbers 0, 1, 2 and so on without a gap: nobody made room during
    // the loop, so after the first dropped line there was no space for a later one either.
    ASSERT_EQ(Utf8(first[i].text).rfind(Prefix() + std::to_string(i) + " ", 0), 0u) << "in order, line " << i;
  }
  // Room again: the next line is preceded by the count of lost ones.
  o->TraceW(4, 1, u"after");
  const auto next = Drain(kKindTrace);
  ASSERT_EQ(next.size(), 2u);
  // The note comes ahead of the line that found room, so a reader sees where the gap is. It has no
  // thread prefix.
  EXPECT_EQ(Utf8(next[0].text), "[Elsmere] " + std::to_string(dropped) + " telegrams dropped: the diagnosis memory was full");
  EXPECT_EQ(next[0].first, 2u) << "a warning";
  EXPECT_EQ(Utf8(next[1].text), Prefix() + "after");
}

TEST_F(DiagnosisObjectTest, AViewerStuckHoldingTheMutexDoesNotBlockWriters) {
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Stuck", 1, 4);
  CGlobalDiagnosis* o = Object(u"Stuck");
  Drain();
  // Another thread holds the memory's mutex until told to let go; without a
  // bound on the writer's wait this test would hang.
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The mutex has to be held by another thread. A Win32 mutex can be taken again by the thread
  // that owns it, so if the test thread held it, its own trace calls would not be blocked.
  std::thread holder([&] {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMemoryMutexName);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 5000), WAIT_OBJECT_0);
    SetEvent(held);
    // Bounded, so that the thread ends and gives the mutex back even if the event is never set.
    WaitForSingleObject(release, 30000);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  // Tracing starts once the mutex is known to be held; earlier lines could still get into the ring
  // and spoil the count of 20.
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  for (int i = 0; i < 20; ++i) o->TraceW(4, 1, u"while stuck %d", i);
  EXPECT_EQ(Connection()->dropped_total(), 20u);
  SetEvent(release);
  // Waiting for the thread to end guarantees that the mutex has been released before the next line
  // is traced.
  holder.join();
  o->TraceW(4, 1, u"unstuck");
  const auto lines = Drain(kKindTrace);
  ASSERT_EQ(lines.size(), 2u);
  // A mutex that can't be had in time is counted and reported just like a full ring.
  EXPECT_EQ(Utf8(lines[0].text), "[Elsmere] 20 telegrams dropped: the diagnosis memory was full");
  EXPECT_EQ(Utf8(lines[1].text), Prefix() + "unstuck");
  CloseHandle(held);
  CloseHandle(release);
}

TEST_F(DiagnosisObjectTest, TwoThreadsKeepTheirOwnOrder) {
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"Threads", 1, 4);
  CGlobalDiagnosis* o = Object(u"Threads");
  Drain();
  // Belongs to the reader thread until it is joined, then to the test thread, so it needs no lock.
  // The writers look at seen_count instead.
  std::vector<std::string> seen;
  std::atomic<size_t> seen_count{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (auto& t : Drain(kKindTrace)) seen.push_back(Utf8(t.text));
      seen_count.store(seen.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The writers keep at most a few hundred lines ahead of the reader, far
  // below what the memory holds, so that a reader slowed down by a busy
  // machine drops nothing; within that, both write as fast as they can.
  constexpr int kAhead = 200;
  auto writer = [&](int id) {
    for (int i = 0; i < 2000; ++i) {
      if (i % 50 == 0 && i >= kAhead) {
        // Both writers together have written about 2 * i lines. At i = 250 the writer waits until
        // 2 * (250 - 200) = 100 have been read. As the count covers both, the faster writer can
        // get at most some 400 lines ahead of the slower at a check.
        const size_t behind = 2 * static_cast<size_t>(i - kAhead);
        EXPECT_TRUE(zyl::test::WaitUntil([&] { return seen_count.load() >= behind; }, zyl::test::kDefaultWait))
            << i;
      }
      o->TraceA(4, 1, "w%d %d", id, i);
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  // Set after both writers have ended. The reader may stop before it has seen their last lines, so
  // one more Drain follows its join.
  done.store(true);
  reader.join();
  for (auto& t : Drain(kKindTrace)) seen.push_back(Utf8(t.text));
  EXPECT_EQ(Connection()->dropped_total(), 0u);
  int next[3] = {0, 0, 0};
  for (const auto& line : seen) {
    const size_t w = line.find("] w");
    ASSERT_NE(w, std::string::npos) << line;
    // In "] w1 37" the match starts at the bracket: three characters on is the writer's digit,
    // five on is its number.
    const int id = line[w + 3] - '0';
    // The two writers may interleave in any way, but each one's numbers must rise by one. Index 0
    // of next is not used, as the ids are 1 and 2.
    ASSERT_EQ(std::stoi(line.substr(w + 5)), next[id]) << line;
    ++next[id];
  }
  EXPECT_EQ(next[1], 2000);
  EXPECT_EQ(next[2], 2000);
}

// Has no viewer, unlike the fixture above, so a connection made here finds nobody to register
// with.
class NoViewerTest : public zyl::test::InstanceTest {};

TEST_F(NoViewerTest, WithoutAViewerLinesGoToTheDebuggerOutput) {
  CConnectionObject connection(GetCurrentProcessId(), u"/x/Echo");
  test::SetModuleMasks(HKEY_LOCAL_MACHINE, u"EchoMod", 1, 4);
  CGlobalDiagnosis* o = connection.Factory(u"EchoMod", nullptr, nullptr);
  EXPECT_EQ(connection.state(), ConnectionState::kNotConnected) << "one attempt, no viewer";
  o->TraceW(4, 1, u"echo %d", 77);
  o->TraceTextA(1, 0, "plain text");
  o->WriteW(u"page nobody sees");
  // Read at once, without polling: the calls write this output before they return. Other tests of
  // the process write to the same file, so the texts searched for must be unique to this one.
  const std::string out = test::ReadFile(DebugFile());
  EXPECT_NE(out.find("EchoMod " + ThreadPrefix() + "echo 77\r\n"), std::string::npos);
  EXPECT_NE(out.find("EchoMod plain text\r\n"), std::string::npos);
  // Pages are meant for a viewer and are not echoed; trace and text lines are, each after its
  // module's name.
  EXPECT_EQ(out.find("page nobody sees"), std::string::npos);
}

}  // namespace
}  // namespace zyl::diag
