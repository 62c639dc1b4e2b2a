// A type server for the tests: it answers every request with
// "<Reply>request</Reply>" and keeps every request it was given, which a
// test that holds the library loaded reads through ZylFakeTypeServerLog
// (requests separated by "|") and empties with ZylFakeTypeServerReset.
// A request "<block/>" waits (at most 30 s) until ZylFakeTypeServerRelease
// is called; ZylFakeTypeServerBlocked tells whether a call waits.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

namespace {

std::mutex g_lock;
std::u16string g_log;
std::condition_variable g_changed;
bool g_blocked = false;
bool g_released = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT talkByBSTR(BSTR request, BSTR* reply) {
  if (!reply) return E_POINTER;
  const std::u16string text(request ? request : u"", SysStringLen(request));
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_log.empty()) g_log += u"|";
    g_log += text;
  }
  if (text == u"<block/>") {
    std::unique_lock<std::mutex> lock(g_lock);
    g_blocked = true;
    g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_released; });
    g_blocked = false;
    g_released = false;
  }
  const std::u16string answer = u"<Reply>" + text + u"</Reply>";
  *reply = SysAllocStringLen(answer.data(), static_cast<UINT>(answer.size()));
  return text == u"<fail/>" ? E_ABORT : S_OK;
}

extern "C" __attribute__((visibility("default"))) BSTR ZylFakeTypeServerLog() {
  std::lock_guard<std::mutex> guard(g_lock);
  return SysAllocStringLen(g_log.data(), static_cast<UINT>(g_log.size()));
}

extern "C" __attribute__((visibility("default"))) void ZylFakeTypeServerReset() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_log.clear();
}

extern "C" __attribute__((visibility("default"))) bool ZylFakeTypeServerBlocked() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_blocked;
}

extern "C" __attribute__((visibility("default"))) void ZylFakeTypeServerRelease() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_released = true;
  g_changed.notify_all();
}
