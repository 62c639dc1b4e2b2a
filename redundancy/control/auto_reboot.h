// CAutomaticReboot: restarts the computer after a server fault when the
// redundancy driver asks for it, within the limits of the settings and
// unless a product vetoed it.
//
// The limits ("Settings" key): at most "RebootCounter" reboots (3) with at
// least "RebootTimeSpan" seconds (3600) between two; the count starts again
// at 0 once "RebootResetTime" seconds (10800) have passed since the last
// reboot. "CurrentRebootCount" and "LastRebootTime" (8-byte FILETIME, UTC)
// keep the state. A "LastRebootTime" in the future (the clock was set back)
// counts as now and is written back as such, so that the limits count from
// the moment it was noticed instead of never passing or never holding.
// Products set, per product name, whether they allow a reboot and the delay
// they need; the longest delay of those that allow it, and "RebootDelay"
// (60 s), is the delay; one product that does not allow it vetoes it.
//
// The reboot itself signals "Global\InitiateAutomaticReboot" when it exists
// and asks for the system shutdown with text 101 of the language files as
// message (102 when "Global\IsolateServerOnFault" is set: the server was
// isolated from the network). The clock and the shutdown can be replaced
// (tests); by default they are the system's.
//
// Threads: any; the product entries have their own lock, RestartComputer
// calls are serialised by another.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "redundancy/control/module_sink.h"

namespace zyl::redundancy {

// The module's side: traces and system alarms.
using IRebootHost = IModuleSink;

inline constexpr DWORD kAlarmRebootVetoed = 1012359;
inline constexpr DWORD kAlarmRebootTooSoon = 1012360;
inline constexpr DWORD kAlarmRebootCountReached = 1012361;
inline constexpr DWORD kAlarmRebooting = 1012362;

enum class RebootOutcome { kTooSoon, kCountReached, kVetoed, kRequested, kRequestFailed };

class CAutomaticReboot {
 public:
  // The current time as FILETIME ticks (100 ns since 1601, UTC).
  using Clock = std::function<ULONGLONG()>;
  // Starts the system shutdown; true when it was accepted.
  using Shutdown = std::function<bool(const std::u16string& message, DWORD delay_seconds, DWORD reason)>;

  explicit CAutomaticReboot(IRebootHost* host, Clock clock = nullptr, Shutdown shutdown = nullptr);
  CAutomaticReboot(const CAutomaticReboot&) = delete;
  CAutomaticReboot& operator=(const CAutomaticReboot&) = delete;

  // A product's wish (the administration interface).
  void SetAutoReboot(const std::u16string& product, bool enabled, DWORD delay_seconds, const std::u16string& reason);
  // The clean-up: every product's wish is forgotten.
  void ClearEntries();

  RebootOutcome RestartComputer();

  // The system's: GetSystemTimeAsFileTime, and InitiateSystemShutdownExW of
  // the local computer, applications forced closed, restart afterwards.
  static ULONGLONG SystemClock();
  static bool SystemShutdown(const std::u16string& message, DWORD delay_seconds, DWORD reason);

 private:
  struct Entry {
    bool enabled = true;
    DWORD delay = 0;
    std::u16string reason;
  };

  void TraceBoth(const char* format, ...) __attribute__((format(printf, 2, 3)));

  IRebootHost* const host_;
  Clock clock_;
  Shutdown shutdown_;
  std::mutex restart_lock_;
  std::mutex entries_lock_;
  std::map<std::u16string, Entry> entries_;  // guarded by entries_lock_
};

}  // namespace zyl::redundancy
