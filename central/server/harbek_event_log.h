// HarbekEventLog: the event-log writer of the central-communication server
// (source "Harbek", event ID 257, category 1, the text as the only
// insertion string, at most 1023 characters). Construction registers the
// source under "SYSTEM\CurrentControlSet\Services\Eventlog\Application\"
// (EventMessageFile and CategoryMessageFile = the path of "Tandrel" as the
// executable search path finds it, else empty; TypesSupported 3,
// CategoryCount 1); failures are ignored.
//
// Ownership: one object for the program's run. Threads: any thread (each
// entry opens and closes the source).
#pragma once

#include <string>

#include "platform/base/types.h"

class HarbekEventLog {
 public:
  static constexpr DWORD kEventId = 257;
  static constexpr size_t kMaxChars = 1023;
  static constexpr const WCHAR* kSourceKey =
      u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";

  explicit HarbekEventLog(const std::u16string& source);

  void Write(WORD type, const std::u16string& text);
  void Error(const std::u16string& text);
  void Warning(const std::u16string& text);
  void Information(const std::u16string& text);

 private:
  std::u16string source_;
};
