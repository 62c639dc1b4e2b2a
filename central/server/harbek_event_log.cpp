/*
 * Registers an event source in the registry and writes text entries under it. The constructor
 * stores the source name and fills the source's key, using FindOnPath for the message file; Write
 * later opens the source by that name for each entry. The two steps are independent, so Write
 * still tries to log when registration failed.
 */
#include "central/server/harbek_event_log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace {

// The program as the executable search path finds it; empty when not.
std::u16string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string list = path;
  size_t start = 0;
  // Empty entries are skipped, and the last one ends at the end of the string. For "/usr/bin:/bin"
  // (13 characters) start runs 0, 9, then 14, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return zyl::platform::Utf8ToUtf16Lossy(candidate);
    }
    start = end + 1;
  }
  return {};
}

void SetText(HKEY key, const WCHAR* name, const std::u16string& value) {
  // The size is in bytes and includes the terminator, so "abc" is stored as 8 bytes and an empty
  // string as 2.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetNumber(HKEY key, const WCHAR* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

HarbekEventLog::HarbekEventLog(const std::u16string& source)
    : source_(source.substr(0, std::min<size_t>(source.size(), 259))) {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kSourceKey) + source_;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  std::u16string file = FindOnPath("Tandrel");
  SetText(key, u"EventMessageFile", file);
  SetText(key, u"CategoryMessageFile", file);
  SetNumber(key, u"TypesSupported", 3);
  SetNumber(key, u"CategoryCount", 1);
  RegCloseKey(key);
}

void HarbekEventLog::Write(WORD type, const std::u16string& text) {
  // Longer text is cut, not refused. The copy also has to live until ReportEventW returns, because
  // strings only points into it.
  std::u16string line = text.substr(0, std::min(text.size(), kMaxChars));
  HANDLE source = RegisterEventSourceW(nullptr, source_.c_str());
  if (source == nullptr) return;
  LPCWSTR strings[] = {line.c_str()};
  ReportEventW(source, type, 1, kEventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void HarbekEventLog::Error(const std::u16string& text) { Write(EVENTLOG_ERROR_TYPE, text); }
void HarbekEventLog::Warning(const std::u16string& text) { Write(EVENTLOG_WARNING_TYPE, text); }
void HarbekEventLog::Information(const std::u16string& text) {
  Write(EVENTLOG_INFORMATION_TYPE, text);
}
