// The export table of Tibbert as an application sees it: the seven CAL_
// functions bound by name from the library file, handles counted from 2 and
// not given again, and the E_FAIL / E_HANDLE / E_INVALIDARG cases. Runs in a
// fresh process, so that its handles are the process's first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/sanitizer_reports.h"

namespace {

using namespace std::chrono_literals;

// Size of the latest block asked of Allocate; the child reads it right after asking for the
// connection description.
uint32_t g_last_size = 0;
void* Allocate(uint32_t size) {
  g_last_size = size;
  return std::malloc(size);
}
void Free(void* block) { std::free(block); }
HRESULT Callback(uint32_t, uint16_t, uint64_t, void*, uint32_t, void*, void*) { return S_OK; }

// Sends one line of label, space and value in upper-case hexadecimal. Callers cast an HRESULT to
// uint32_t first: widened directly, the negative E_FAIL would print as FFFFFFFF80004005 instead of
// 80004005.
void Report(const std::string& label, uint64_t value) {
  char text[128];
  std::snprintf(text, sizeof text, "%s %llX", label.c_str(),
                static_cast<unsigned long long>(value));
  zyl::test::ChildSay(text);
}

// Makes the calls in a fixed order and reports each result under its own label; the parent does
// the judging. The order matters, since handle numbers and several error codes depend on the calls
// before. Exit code 2 means that the library did not load, 3 that an export is absent.
ZYL_CHILD(cal_exports) {
  HMODULE library = LoadLibraryW(zyl::platform::Utf8ToUtf16Lossy(args.at(0)).c_str());
  if (!library) return 2;
// One token gives the variable, its PFN_ type and the export's name, so the calls below go through
// the pointers found in the library.
#define BIND(name) auto name = reinterpret_cast<PFN_##name>(GetProcAddress(library, #name))
  BIND(CAL_ClientInitialize);
  BIND(CAL_ClientUnInitialize);
  BIND(CAL_Connect);
  BIND(CAL_Disconnect);
  BIND(CAL_ClientSendSync);
  BIND(CAL_ClientSendAsync);
  BIND(CAL_ClientGetConnectionInfo);
#undef BIND
  if (!CAL_ClientInitialize || !CAL_ClientUnInitialize || !CAL_Connect || !CAL_Disconnect ||
      !CAL_ClientSendSync || !CAL_ClientSendAsync || !CAL_ClientGetConnectionInfo) {
    return 3;
  }
  const WCHAR* service = u"5e5e0077-1234-0000-0000-000000000042";
  auto connect = [&](const WCHAR* address, const WCHAR* id, CalEventCallback callback,
                     uint64_t* handle) {
    // Automatic reconnect keeps the connections (and their parameters)
    // while the unregistered service is tried again.
    return CAL_Connect(address, nullptr, id, u"exports", 0, callback, Allocate, Free, 1, 0, 1000, 0,
                       handle, 0);
  };
  Report("init", static_cast<uint32_t>(CAL_ClientInitialize()));
  // No connection has been made yet, and the expected answer is E_FAIL. The same kind of unknown
  // handle gives E_HANDLE further down, once connections exist.
  Report("disconnect-none", static_cast<uint32_t>(CAL_Disconnect(5)));
  Report("connect-no-out",
         static_cast<uint32_t>(connect(u"localhost", service, Callback, nullptr)));
  // Starts at 0 so that the FFFFFFFF expected after the failed connect shows that the call wrote
  // the output itself.
  uint64_t handle = 0;
  Report("connect-no-address", static_cast<uint32_t>(connect(nullptr, service, Callback, &handle)));
  Report("handle-no-address", handle);
  Report("connect-no-service",
         static_cast<uint32_t>(connect(u"localhost", nullptr, Callback, &handle)));
  Report("connect-no-callback",
         static_cast<uint32_t>(connect(u"localhost", service, nullptr, &handle)));
  // The refused connects above must not use up numbers: the first success is expected to be 2, the
  // next 3.
  uint64_t first = 0, second = 0, third = 0;
  Report("connect-first", static_cast<uint32_t>(connect(u"localhost", service, Callback, &first)));
  Report("first", first);
  Report("connect-second",
         static_cast<uint32_t>(connect(u"localhost", service, Callback, &second)));
  Report("second", second);
  Report("disconnect-unknown", static_cast<uint32_t>(CAL_Disconnect(99)));
  Report("disconnect-first", static_cast<uint32_t>(CAL_Disconnect(first)));
  Report("disconnect-first-again", static_cast<uint32_t>(CAL_Disconnect(first)));
  // Handle 2 has been closed by now, yet 4 is expected: a closed number is not given out again.
  // The result of this call is not reported; a failure would show in the value of third.
  connect(u"localhost", service, Callback, &third);
  Report("third", third);
  // Length 0 with a valid pointer and length 4 with a null one are both expected to give
  // E_INVALIDARG, although the connection is not up: the arguments are judged before its state.
  Report("send-empty",
         static_cast<uint32_t>(CAL_ClientSendSync(second, 1, "x", 0, nullptr, nullptr, 0)));
  Report("send-null",
         static_cast<uint32_t>(CAL_ClientSendSync(second, 1, nullptr, 4, nullptr, nullptr, 0)));
  // A closed handle gives E_HANDLE, whereas an open one whose service was not reached gives
  // E_ABORT (80004004) in the next call.
  Report("send-closed",
         static_cast<uint32_t>(CAL_ClientSendSync(first, 1, "x", 1, nullptr, nullptr, 0)));
  Report("send-not-up",
         static_cast<uint32_t>(CAL_ClientSendSync(second, 1, "x", 1, nullptr, nullptr, 0)));
  Report("async-empty",
         static_cast<uint32_t>(CAL_ClientSendAsync(second, 1, "x", 0, 0, nullptr, 0)));
  Report("async-not-up",
         static_cast<uint32_t>(CAL_ClientSendAsync(second, 1, "x", 1, 0, nullptr, 0)));
  // Only the lower half of a handle counts.
  Report("async-upper-half", static_cast<uint32_t>(CAL_ClientSendAsync(second | 0xABCD00000000ull,
                                                                       1, "x", 1, 0, nullptr, 0)));
  void* info = nullptr;
  Report("info-null", static_cast<uint32_t>(CAL_ClientGetConnectionInfo(second, 1, nullptr)));
  Report("info-kind-4", static_cast<uint32_t>(CAL_ClientGetConnectionInfo(second, 4, &info)));
  Report("info-closed", static_cast<uint32_t>(CAL_ClientGetConnectionInfo(first, 1, &info)));
  Report("info-kind-1", static_cast<uint32_t>(CAL_ClientGetConnectionInfo(second, 1, &info)));
  // Has to follow the successful request directly, as a later allocation would overwrite the size.
  // The expected 228 is hexadecimal, 552 bytes.
  Report("info-size", g_last_size);
  // If the request failed, info is still null and the two reports are left out, which the parent
  // sees as mismatches.
  if (info) {
    const auto* description = static_cast<CalConnectionDescription*>(info);
    Report("info-name-matches", std::u16string(description->ConnectName) == u"exports");
    Report("info-flag", description->ProtocolFlag);
    // The block came from the Allocate passed to CAL_Connect and belongs to the caller, hence the
    // matching Free.
    Free(info);
  }
  Report("uninit", static_cast<uint32_t>(CAL_ClientUnInitialize()));
  Report("send-after-uninit",
         static_cast<uint32_t>(CAL_ClientSendSync(second, 1, "x", 1, nullptr, nullptr, 0)));
  // After the uninitialise a disconnect is expected to give E_FAIL again, as before the first
  // connection, while a send gives E_HANDLE.
  Report("disconnect-after-uninit", static_cast<uint32_t>(CAL_Disconnect(second)));
  // One call more than there were initialisations; it is expected to return 0 as well.
  Report("uninit-unmatched", static_cast<uint32_t>(CAL_ClientUnInitialize()));
  // Ends the parent's reading loop; without this line the parent would take the exit for an early
  // end.
  zyl::test::ChildSay("end");
  return 0;
}

class CalExportsTest : public zyl::test::InstanceTest {};

TEST_F(CalExportsTest, ExportTableHandlesAndArgumentChecks) {
  // The child's threads end while it uninitialises and exits; a sanitizer
  // report of theirs is waited for and shown here.
  const zyl::test::SanitizerReports reports(root() + "/child-sanitizer");
  zyl::test::ChildProcess child = zyl::test::ChildProcess::Start("cal_exports", {TIBBERT_LIBRARY});
  std::map<std::string, std::string> seen;
  for (;;) {
    // The 30 seconds apply to each line, not to the whole run.
    auto line = child.ReadLine(30s);
    if (!line) {
      zyl::test::SanitizerReports::WaitForEnd(child);
      FAIL() << "child ended early or fell silent\n" << reports.Text();
    }
    if (*line == "end") break;
    // Splits at the first space, so labels must not contain one: "first 2" becomes the key first
    // with the value 2.
    const size_t space = line->find(' ');
    seen[line->substr(0, space)] = line->substr(space + 1);
  }
  const std::map<std::string, std::string> expected = {
      {"init", "0"},
      {"disconnect-none", "80004005"},
      {"connect-no-out", "80004005"},
      {"connect-no-address", "80070057"},
      {"handle-no-address", "FFFFFFFF"},
      {"connect-no-service", "80070057"},
      {"connect-no-callback", "80070057"},
      {"connect-first", "0"},
      {"first", "2"},
      {"connect-second", "0"},
      {"second", "3"},
      {"disconnect-unknown", "80070006"},
      {"disconnect-first", "0"},
      {"disconnect-first-again", "80070006"},
      {"third", "4"},
      {"send-empty", "80070057"},
      {"send-null", "80070057"},
      {"send-closed", "80070006"},
      {"send-not-up", "80004004"},
      {"async-empty", "80070057"},
      {"async-not-up", "80004004"},
      {"async-upper-half", "80004004"},
      {"info-null", "80070057"},
      {"info-kind-4", "80004005"},
      {"info-closed", "80070006"},
      {"info-kind-1", "0"},
      {"info-size", "228"},
      {"info-name-matches", "1"},
      {"info-flag", "0"},
      {"uninit", "0"},
      {"send-after-uninit", "80070006"},
      {"disconnect-after-uninit", "80004005"},
      {"uninit-unmatched", "0"},
  };
  // Goes through the labels alphabetically, not in the order of the calls, so the first mismatch
  // printed need not be the earliest one. A label reported but not listed here goes unnoticed.
  for (const auto& [label, value] : expected) {
    // A label that was never reported reads as an empty string, so it fails here by name.
    EXPECT_EQ(seen[label], value) << label;
  }
  // Also catches a child that reported everything but then crashed or hung while exiting.
  EXPECT_EQ(reports.WaitForEnd(child), std::optional<int>(0)) << reports.Text();
  EXPECT_FALSE(reports.Any()) << reports.Text();
}

}  // namespace
