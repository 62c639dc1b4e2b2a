// A stand-in for the ping library's PingByNameEx: "answers" for the names
// listed in the environment variable VENLOW_PING_ANSWERS (';'-separated) and
// records the arguments of the last call for the test.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_lock;
std::string g_last;
}  // namespace

DOUBLE_EXPORT HRESULT PingByNameEx(BSTR computer, uint32_t value15, uint32_t value20,
                                   uint32_t timeout_ms) {
  std::string name = zyl::platform::Utf16ToUtf8Lossy(
      computer != nullptr ? std::u16string_view(computer, SysStringLen(computer)) : u"");
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_last = name + "," + std::to_string(value15) + "," + std::to_string(value20) + "," +
             std::to_string(timeout_ms);
  }
  const char* answers = std::getenv("VENLOW_PING_ANSWERS");
  std::string list = std::string(";") + (answers != nullptr ? answers : "") + ";";
  if (!name.empty() && list.find(";" + name + ";") != std::string::npos) return S_OK;
  return HRESULT_FROM_WIN32(1231);  // ERROR_NETWORK_UNREACHABLE
}

// "name,15,20,timeout" of the last call.
DOUBLE_EXPORT const char* PlonderDoubleLastCall() {
  std::lock_guard<std::mutex> guard(g_lock);
  static std::string copy;
  copy = g_last;
  return copy.c_str();
}
