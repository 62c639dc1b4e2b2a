// Trace helpers and the link to the diagnosis library, against a stand-in
// library that records what reaches it. Each case runs in a child process
// whose ZYL_LIB_DIR names the stand-in's directory, since the link is made
// once per process, at the first trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/lazy_elsmere_link.h"
#include "common/brevant_sec_attributes.h"
#include "common/debug_output.h"
#include "common/diagnosis_link.h"
#include "common/hresult_text.h"
#include "common/registry_util.h"
#include "common/registry_watch.h"
#include "common/tests/elsmere_double.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::QvDTraceHelper;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

// Only for readable failure messages: characters outside ASCII become question marks, so the
// result must not be used for comparisons.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Debug output captured by the sink of a test.
std::mutex g_debug_lock;
// Guarded by g_debug_lock while lines are being captured, since the sink may be called from more
// than one thread.
std::vector<std::u16string> g_debug_lines;

void CaptureDebugOutput(const WCHAR* text) {
  std::lock_guard<std::mutex> hold(g_debug_lock);
  g_debug_lines.emplace_back(text);
}

// --- child side ---------------------------------------------------------

struct ChildChecks {
  // Test assertions made in the child would not reach the parent's report, so failures are
  // collected here and sent as text lines by Finish.
  std::vector<std::string> failures;
  void Check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
  int Finish() {
    for (const auto& f : failures) ChildSay("FAIL " + f);
    // DONE must be the last line, because the parent stops reading there and would miss any
    // failure sent after it.
    ChildSay("DONE");
    return failures.empty() ? 0 : 1;
  }
};

// Loading a library that is already in the process returns the same instance, so the record
// reached here is the one the link under test writes to. The result is null if the library or its
// export cannot be found.
ElsmereDoubleRecord* Record() {
  HMODULE library = LoadLibraryW(u"Elsmere_x64.dll");  // the loaded one, one more reference
  if (library == nullptr) return nullptr;
  auto state =
      reinterpret_cast<ElsmereDoubleStateFn>(GetProcAddress(library, "ElsmereDoubleState"));
  return state != nullptr ? state() : nullptr;
}

std::vector<ElsmereDoubleLine> TakeLines(ElsmereDoubleRecord* record) {
  std::lock_guard<std::mutex> hold(record->lock);
  std::vector<ElsmereDoubleLine> lines;
  // The swap empties the record under its lock, so each call returns just the lines traced since
  // the one before.
  lines.swap(record->lines);
  return lines;
}

// Both masks are changed under one lock, so a trace never sees a new type mask with an old level
// mask.
void SetMasks(ElsmereDoubleRecord* record, DWORD type, DWORD level) {
  std::lock_guard<std::mutex> hold(record->lock);
  record->type_mask = type;
  record->level_mask = level;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  // A backward search starting at position 0 can only match at the very beginning, so the rest of
  // the text is not scanned.
  return text.rfind(prefix, 0) == 0;
}

void LinkedCase(const std::string& name, ChildChecks& c) {
  ElsmereDoubleRecord* record = Record();
  c.Check(record != nullptr, "the stand-in can be loaded");
  if (record == nullptr) return;
  // Lines left from loading are thrown away, so that the cases below can count exactly.
  TakeLines(record);

  if (name == "connect") {
    // Record has loaded the library but has not linked to it. The factory is called only by the
    // first Diagnosis(), and that is checked in this order.
    c.Check(record->create_calls == 0, "nothing linked while the library was loaded");
    c.Check(zyl::internal::Diagnosis() != nullptr, "linked at the first use");
    c.Check(record->module_name == u"Hollin", "module name " + Narrow(record->module_name));
    c.Check(record->create_calls == 1, "one factory call");
    c.Check(record->info_callback != nullptr, "info callback given");
    // The test plays the viewer and asks for the info page. The callback's answer arrives as a
    // page in the record.
    if (record->info_callback != nullptr) record->info_callback(u"");
    c.Check(record->pages.size() == 1 &&
                record->pages[0] ==
                    u"<html><head><titel>Hollin Diagnosis Client</title></head><body><H1>No "
                    u"Info</H1></body></html>",
            "info page answered");
  } else if (name == "program_info") {
    // A program links under its own name and answers the viewer itself.
    zyl::internal::ElsmereConnect(u"Program", [](const WCHAR* request) {
      // The callback may use Diagnosis() because the viewer can only ask once the link exists. The
      // request passed below is empty, so the page is exactly "program page".
      zyl::internal::Diagnosis()->WriteW((u"program page" + std::u16string(request)).c_str());
      return 0;
    });
    // An explicit connect with a name of its own replaces the default link, so the factory sees
    // Program here and not Hollin.
    c.Check(record->module_name == u"Program", "module name " + Narrow(record->module_name));
    c.Check(record->info_callback != nullptr, "info callback given");
    if (record->info_callback != nullptr) record->info_callback(u"");
    c.Check(record->pages.size() == 1 && record->pages[0] == u"program page", "the program's page answered");
  } else if (name == "percent_literal") {
    // The argument contains a percent directive itself. If the finished text were formatted a
    // second time, %d would be replaced or would read a missing argument, so it must arrive
    // unchanged.
    QvDTraceHelper::logError(16, u"path %s", u"C:\\100%d");
    auto lines = TakeLines(record);
    c.Check(lines.size() == 1, "one line");
    if (!lines.empty()) {
      c.Check(lines[0].text == u"path C:\\100%d", "literal text: " + Narrow(lines[0].text));
      c.Check(lines[0].type == 1 && lines[0].level == 16, "error type, caller's level");
    }
    QvDTraceHelper::logWarning(2, u"w%d", 1);
    QvDTraceHelper::logDebug(4, u"d%d", 2);
    lines = TakeLines(record);
    // Together with the error above, this fixes the type bits: 1 for errors, 2 for warnings and 4
    // for debug lines.
    c.Check(lines.size() == 2 && lines[0].type == 2 && lines[1].type == 4,
            "warning and debug types");
  } else if (name == "masks") {
    // Type mask 1 lets only errors through, while the level mask admits every level. The warning
    // is therefore dropped because of its type alone.
    SetMasks(record, 1, 0xFFFFFFFF);
    QvDTraceHelper::logWarning(1, u"not %s", u"traced");
    QvDTraceHelper::logError(1, u"traced");
    auto lines = TakeLines(record);
    c.Check(lines.size() == 1 && lines[0].text == u"traced", "only the enabled type is traced");
  } else if (name == "lengths") {
    const std::u16string fits(4086, u'a');
    const std::u16string too_long(5000, u'b');
    // Three calls give one line. The text of 4086 characters arrives whole, the one of 5000 is
    // dropped and not cut, and the empty one is not traced.
    QvDTraceHelper::logDebug(1, u"%s", fits.c_str());
    QvDTraceHelper::logDebug(1, u"%s", too_long.c_str());
    QvDTraceHelper::logDebug(1, u"%s", u"");
    auto lines = TakeLines(record);
    c.Check(lines.size() == 1, "only the text that fits is traced, not empty ones");
    if (!lines.empty()) c.Check(lines[0].text == fits, "traced whole");
  } else if (name == "disconnect") {
    c.Check(zyl::internal::Diagnosis() != nullptr, "linked");
    zyl::internal::ElsmereDisconnect();
    c.Check(record->close_calls == 1, "object closed");
    // A trace normally makes the link at first use. After a disconnect it must not do so again, or
    // a late trace would reopen what was just closed.
    QvDTraceHelper::logError(1, u"after");
    c.Check(TakeLines(record).empty(), "nothing traced after the disconnect");
  } else if (name == "registry_traces") {
    WCHAR buffer[32];
    // Writing a value makes sure the key exists. The calls with index 1000 then fail at the end of
    // the subkey list and not because of a missing key.
    zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, u"Software\\Halvorn", u"X", 1);
    zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", u"X", 1);
    zyl::CRegistryUtil::getSubkeyName(HKEY_LOCAL_MACHINE, u"Software\\Halvorn", 1000, buffer, 32);
    c.Check(TakeLines(record).empty(), "missing key and end of list are not traced");
    // The same index was silent through getSubkeyName just before, but getNthSubkey traces it.
    // 0x80070103 is the HRESULT form of ERROR_NO_MORE_ITEMS.
    zyl::CRegistryUtil::getNthSubkey(HKEY_LOCAL_MACHINE, u"Software\\Halvorn", 1000, buffer, 32);
    auto lines = TakeLines(record);
    if (lines.size() == 1) ChildSay("line: " + Narrow(lines[0].text));
    c.Check(lines.size() == 1 &&
                StartsWith(lines[0].text,
                           u"CRegistryUtil::getNthSubkey - HKLM 'Software\\Halvorn' idx:1000 "
                           u"Failed, hr=0x80070103, ") &&
                lines[0].type == 4 && lines[0].level == 8,
            "getNthSubkey traces the end of the list");
    { zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", nullptr, nullptr); }
    // The constructor itself traces the failed open, so a watch that lives only for this line is
    // enough. 0x80070002 is the file-not-found error.
    lines = TakeLines(record);
    c.Check(lines.size() == 1 &&
                StartsWith(lines[0].text,
                           u"CRegistryWatch::C'tor - RegOpenKey 'HKLM\\Software\\NoSuchKey' "
                           u"Failed, hr=0x80070002, ") &&
                lines[0].type == 2 && lines[0].level == 32,
            "watch of a missing key traced as a warning");
  } else if (name == "security_traces") {
    // nobody is a user and not a group, so it will be refused. As it is the only account, no
    // descriptor can be built, and both traces must appear.
    zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, zyl::CBrevantSecAttributes::kLocalAclKey,
                               u"nobody", u"");
    // Anything traced while the value was written is discarded, so only lines from the constructor
    // are examined.
    TakeLines(record);
    zyl::CBrevantSecAttributes attributes;
    auto lines = TakeLines(record);
    bool group_check = false, create_sd = false;
    // Other lines may be traced as well and the order is not fixed, so the loop only looks for the
    // two expected ones.
    for (const auto& line : lines) {
      if (StartsWith(line.text, u"CSecAttributesBase::IsLocalGroup  - (nobody), hr:0x800708AC") &&
          line.type == 2 && line.level == 8) {
        group_check = true;
      }
      if (StartsWith(line.text, u"CBrevantSecAttributes::CreateSD 'NULLDACL', Accounts:1,") &&
          line.type == 1) {
        create_sd = true;
      }
    }
    c.Check(group_check, "refused account traced as a warning");
    c.Check(create_sd, "failed descriptor traced as an error");
  } else {
    c.Check(false, "unknown case " + name);
  }
}

// Cases where the link could not be made: nothing is traced and nothing
// fails; a null object from the factory sends one debugger line.
void UnlinkedCase(const std::string& name, ChildChecks& c) {
  // The sink must be in place before the first Diagnosis(), because the one debugger line is sent
  // during that attempt to link.
  zyl::SetDebugOutputSink(&CaptureDebugOutput);
  c.Check(zyl::internal::Diagnosis() == nullptr, "no diagnosis object");
  QvDTraceHelper::logWarning(1, u"nothing %d", 1);
  // Asking again must not repeat the attempt. In the factory_null case a second try would show up
  // as a second debugger line.
  c.Check(zyl::internal::Diagnosis() == nullptr, "still no diagnosis object");
  std::lock_guard<std::mutex> hold(g_debug_lock);
  if (name == "library_missing") {
    c.Check(g_debug_lines.empty(), "silent when the library is missing");
  } else if (name == "factory_null") {
    c.Check(g_debug_lines.size() == 1 &&
                g_debug_lines[0] == u"Hollin::ElsmereConnect - CreateDiagnosisObject failed\n",
            "one debugger line for a null object");
    ElsmereDoubleRecord* record = Record();
    c.Check(record != nullptr && record->lines.empty(), "nothing reached the stand-in");
  } else {
    c.Check(false, "unknown case " + name);
  }
}

// A module's lazily made link of its own (not the library's), opened under
// the name "Module" with a count of the opens. With `hold` set an open
// waits (10 s at the most) until `hold` says to go on.
struct CountedLink {
  zyl::diagnosis::LazyElsmereLink link;
  std::atomic<int> opens{0};
  std::function<void()> hold;
  CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& elsmere) {
    // Counted before the wait, so an open that is still being held back is already visible in the
    // count.
    ++opens;
    if (hold) hold();
    return elsmere.Open(u"Module", nullptr);
  }
  // Get links only at the first use, while Connect also links again after a close or a refusal.
  // Both go through the same Open, so opens counts the attempts of either path.
  CDiagnosisBase* Get() {
    return link.Get([this](zyl::diagnosis::ElsmereLink& elsmere) { return Open(elsmere); });
  }
  void Connect() {
    link.Connect([this](zyl::diagnosis::ElsmereLink& elsmere) { return Open(elsmere); });
  }
};

void ModuleCase(const std::string& name, ChildChecks& c) {
  ElsmereDoubleRecord* record = Record();
  c.Check(record != nullptr, "the stand-in can be loaded");
  if (record == nullptr) return;
  // The factory's counter belongs to the whole process, so the case measures the difference from
  // this start value.
  const int created_before = record->create_calls;
  auto created = [&] { return record->create_calls - created_before; };
  CountedLink module;
  if (name == "first_use_races") {
    // Threads that trace while the link is being made skip their line at
    // once instead of waiting for it; the link is made once.
    constexpr int kOthers = 7;
    std::mutex lock;
    std::condition_variable changed;
    bool opening = false;
    int others_done = 0;
    // This runs inside the open on the opener's thread and keeps the link half made until all
    // seven others have returned from Get. If they waited for the link instead, nobody would
    // finish, the 10 s limit would end the wait, and each would have taken longer than the 5 s
    // allowed below.
    module.hold = [&] {
      std::unique_lock<std::mutex> held(lock);
      opening = true;
      changed.notify_all();
      // Waiting gives up the lock, so the other threads can add to others_done meanwhile.
      changed.wait_for(held, 10s, [&] { return others_done == kOthers; });
    };
    std::thread opener([&] { module.Get(); });
    {
      std::unique_lock<std::mutex> held(lock);
      // The others may start only once the open is under way. Otherwise one of them could be the
      // first user and make the link itself.
      c.Check(changed.wait_for(held, 10s, [&] { return opening; }), "the first use opens");
    }
    std::atomic<int> skipped{0}, waited{0};
    std::vector<std::thread> others;
    for (int i = 0; i < kOthers; ++i) {
      others.emplace_back([&] {
        const auto start = std::chrono::steady_clock::now();
        if (module.Get() == nullptr) ++skipped;
        // 5 s lies well above the time of an immediate return and well below the 10 s that a
        // blocked thread would spend, so slow machines do not cause false results.
        if (std::chrono::steady_clock::now() - start > 5s) ++waited;
        // The thread reports only after its Get has returned. Reporting earlier would let the
        // opener go on and hide a thread that was still waiting.
        std::lock_guard<std::mutex> held(lock);
        ++others_done;
        changed.notify_all();
      });
    }
    for (auto& thread : others) thread.join();
    opener.join();
    c.Check(waited == 0, "no thread waited for the open");
    c.Check(skipped == kOthers, "the others skipped: " + std::to_string(skipped));
    c.Check(module.opens == 1 && created() == 1, "one open, " + std::to_string(module.opens) + " seen");
    // Skipping was only temporary: once the link is made, a later use gets the object without
    // another open.
    c.Check(module.Get() != nullptr && module.opens == 1, "the object once made, not opened again");
    c.Check(record->module_name == u"Module", "module name " + Narrow(record->module_name));
    module.link.Close();
  } else if (name == "close_and_connect") {
    c.Check(module.Get() != nullptr, "linked at the first use");
    module.link.Close();
    c.Check(record->close_calls == 1 && module.link.object() == nullptr, "closed");
    // A close is remembered. Get returns null without calling Open, so opens stays at 1 and a
    // trace during shutdown cannot bring the link back.
    c.Check(module.Get() == nullptr && module.opens == 1, "no link again after a close");
    // Only an explicit connect lifts the closed state, which takes both counters to 2.
    module.Connect();
    c.Check(module.link.object() != nullptr && module.opens == 2 && created() == 2, "a connect links again");
    module.Connect();
    c.Check(module.opens == 2, "a connect with an object does nothing");
    module.link.Close();
    // A fresh link closed before use covers the state in which there is no object to close: the
    // close alone must prevent the first open.
    CountedLink closed_first;
    closed_first.link.Close();
    c.Check(closed_first.Get() == nullptr && closed_first.opens == 0, "closed before its first use: never linked");
  } else if (name == "refused") {
    // A factory that makes no object is not asked again at the next use,
    // only by a connect.
    c.Check(module.Get() == nullptr && module.Get() == nullptr, "no object");
    // Two uses led to one open and one factory call, so the refusal is remembered and each later
    // trace is spared the cost of another attempt.
    c.Check(module.opens == 1 && created() == 1, "asked once: " + std::to_string(created()));
    module.Connect();
    c.Check(module.opens == 2 && created() == 2 && module.link.object() == nullptr, "a connect asks again");
  } else {
    c.Check(false, "unknown case " + name);
  }
}

// Entry point of the child process; its arguments are the mode and the case name. It exits with 0
// when all checks held, 1 when one failed and 2 on a wrong argument count, in which case no DONE
// line is sent either.
ZYL_CHILD(hollin_trace_case) {
  ChildChecks checks;
  if (args.size() != 2) return 2;
  if (args[0] == "linked") {
    LinkedCase(args[1], checks);
  } else if (args[0] == "module") {
    ModuleCase(args[1], checks);
  } else {
    UnlinkedCase(args[1], checks);
  }
  return checks.Finish();
}

// --- parent side --------------------------------------------------------

struct TraceCase {
  const char* mode;  // "linked", "unlinked" or "module" (a link of its own)
  const char* name;
  friend void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }
};

class DiagnosisLinkTest : public zyl::test::InstanceTest,
                          public ::testing::WithParamInterface<TraceCase> {};

// Each case starts this test program again as a child with a suitable environment, reads its lines
// until DONE and turns every FAIL line into a failure of this test. A new process is needed for
// each case because its link state cannot be reset.
TEST_P(DiagnosisLinkTest, Case) {
  const TraceCase& c = GetParam();
  std::vector<std::string> env;
  const std::string name = c.name;
  if (name == "library_missing") {
    env.push_back("ZYL_LIB_DIR=" + root() + "/no-libraries-here");
  } else {
    env.push_back(std::string("ZYL_LIB_DIR=") + HOLLIN_ELSMERE_DOUBLE_DIR);
  }
  if (name == "factory_null" || name == "refused") env.push_back("ELSMERE_DOUBLE_NULL=1");
  ChildProcess child = ChildProcess::StartProgram(
      zyl::test::SelfExe(), zyl::test::ChildArguments("hollin_trace_case", {c.mode, c.name}), env);
  std::vector<std::string> failures;
  bool done = false;
  // The limit applies to each line, not to the whole run. The loop also ends without DONE when no
  // line arrives in time, and done then stays false.
  while (auto line = child.ReadLine(20s)) {
    if (*line == "DONE") {
      done = true;
      break;
    }
    // The prefix has five characters, so substr(5) leaves the bare message. Lines with other text,
    // such as the child's "line: " output, are passed over.
    if (line->rfind("FAIL ", 0) == 0) failures.push_back(line->substr(5));
  }
  EXPECT_TRUE(done) << "the child did not finish";
  for (const auto& f : failures) ADD_FAILURE() << f;
  // The exit code is checked as well, since a child could still crash after sending DONE.
  const auto code = child.Wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosisLinkTest,
    ::testing::Values(TraceCase{"linked", "connect"}, TraceCase{"linked", "program_info"},
                      TraceCase{"linked", "percent_literal"},
                      TraceCase{"linked", "masks"}, TraceCase{"linked", "lengths"},
                      TraceCase{"linked", "disconnect"}, TraceCase{"linked", "registry_traces"},
                      TraceCase{"linked", "security_traces"},
                      TraceCase{"unlinked", "library_missing"},
                      TraceCase{"unlinked", "factory_null"},
                      TraceCase{"module", "first_use_races"}, TraceCase{"module", "close_and_connect"},
                      TraceCase{"module", "refused"}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// --- debugger output ----------------------------------------------------

class DebugOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and outlives a test, so it is emptied before the sink that fills it is
    // installed.
    g_debug_lines.clear();
    previous_ = zyl::SetDebugOutputSink(&CaptureDebugOutput);
  }
  void TearDown() override { zyl::SetDebugOutputSink(previous_); }
  zyl::DebugOutputSink previous_ = nullptr;
};

TEST_F(DebugOutputTest, LinesEndWithOneLineFeed) {
  const std::u16string long_text(5000, u'x');
  // A text that already ends in a line feed gets no second one, and an empty text still gives a
  // line. The long text is cut to 4093 characters to leave room for the line feed, 4094 in all.
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"ends\n", u"ends\n"},
      {u"plain", u"plain\n"},
      {u"", u"\n"},
      {long_text, std::u16string(4093, u'x') + u"\n"},
  };
  for (const auto& c : cases) QvDTraceHelper::toOutputDebug(c.in.c_str());
  // A wrong number of lines ends the test here, before the loop below would index past the end of
  // the list.
  ASSERT_EQ(g_debug_lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(g_debug_lines[i], cases[i].out) << i;
}

}  // namespace

namespace {

TEST(HResultTextTest, SystemTextOrFallback) {
  const std::u16string out_of_memory = zyl::HResultText(E_OUTOFMEMORY);
  EXPECT_FALSE(out_of_memory.empty());
  // System messages usually end in a line break. HResultText must remove it, so that the text can
  // be placed inside a longer line.
  EXPECT_NE(out_of_memory.back(), u'\n');
  EXPECT_EQ(out_of_memory.find(u"\r\n"), std::u16string::npos);
  // For codes of the 0x8004 facility the number shown is the low word minus 0x200: 0x255 is 597,
  // and 597 - 512 = 85. In the same way 0xFFFF gives 65535 - 512 = 65023.
  EXPECT_EQ(zyl::HResultText(static_cast<HRESULT>(0x80040255u)), u"IDispatch error #85");
  EXPECT_EQ(zyl::HResultText(static_cast<HRESULT>(0x8004FFFFu)), u"IDispatch error #65023");
  // This code lies outside that facility and has no system text, so the last resort is its plain
  // hexadecimal value.
  EXPECT_EQ(zyl::HResultText(static_cast<HRESULT>(0xA0001234u)), u"Unknown error 0xA0001234");
}

}  // namespace
