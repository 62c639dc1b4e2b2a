/*
 * Decides whether the computer may be restarted now and, if so, requests the shutdown.
 * RestartComputer works through its checks in a fixed order: time since the last reboot, number of
 * reboots, product entries. A refused check ends the call with its own outcome, traces and alarm.
 * The count and time of the last reboot live in the settings, so they outlast the restart they
 * describe, while the product entries are held in memory only. The limits are read anew on each
 * call, so a changed setting counts from the next request.
 */
#include "redundancy/control/auto_reboot.h"

#include <cstdarg>
#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/service/system_shutdown.h"
#include "redundancy/control/resource_dll.h"
#include "redundancy/control/tandrel_settings.h"

namespace zyl::redundancy {
namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000;

constexpr const char16_t* kDefaultRebootMessage =
    u"The redundancy control restarts this computer after a server fault.";
constexpr const char16_t* kDefaultRebootMessageIsolated =
    u"The redundancy control restarts this computer after a server fault; the server was isolated from the "
    u"network.";

// A failed read gives 0, the year 1601 in FILETIME terms. With the system clock, RestartComputer
// then sees more seconds than a DWORD limit can hold, so the count restarts at 0 and the time span
// refuses nothing.
ULONGLONG ReadLastRebootTime() {
  ULONGLONG value = 0;
  return ReadSettingBytes(u"LastRebootTime", &value, sizeof(value)) ? value : 0;
}

void WriteLastRebootTime(ULONGLONG value) { WriteSetting(u"LastRebootTime", REG_BINARY, &value, sizeof(value)); }

// Signalled (or not) without changing it: a wait of no time on a
// manual-reset event.
bool EventIsSet(const char16_t* name) {
  // An event that does not exist or cannot be opened counts as not set.
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return false;
  const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

}  // namespace

// An empty clock or shutdown is replaced here, so RestartComputer can call both without a check.
CAutomaticReboot::CAutomaticReboot(IRebootHost* host, Clock clock, Shutdown shutdown)
    : host_(host),
      clock_(clock ? std::move(clock) : Clock(&CAutomaticReboot::SystemClock)),
      shutdown_(shutdown ? std::move(shutdown) : Shutdown(&CAutomaticReboot::SystemShutdown)) {}

ULONGLONG CAutomaticReboot::SystemClock() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool CAutomaticReboot::SystemShutdown(const std::u16string& message, DWORD delay_seconds, DWORD reason) {
  // The API takes a writable pointer for the message, hence the copy of the const string.
  std::u16string text = message;
  return InitiateSystemShutdownExW(nullptr, text.data(), delay_seconds, TRUE, TRUE, reason) != FALSE;
}

void CAutomaticReboot::SetAutoReboot(const std::u16string& product, bool enabled, DWORD delay_seconds,
                                     const std::u16string& reason) {
  std::lock_guard guard(entries_lock_);
  // Replaces the product's whole entry: a later call with enabled true lifts its veto and drops
  // the old reason and delay.
  entries_[product] = Entry{enabled, delay_seconds, reason};
}

void CAutomaticReboot::ClearEntries() {
  std::lock_guard guard(entries_lock_);
  entries_.clear();
}

// Formats once, cutting the text at 1023 characters. The error trace gets the bare text, the
// ordinary trace the same text behind the method prefix.
void CAutomaticReboot::TraceBoth(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  host_->ErrorTrace(text);
  host_->Trace(1, std::string("CServiceModule::RestartComputer - ") + text);
}

RebootOutcome CAutomaticReboot::RestartComputer() {
  // Held from reading the stored count and time until they are written back, so two simultaneous
  // requests cannot both pass on the same values.
  std::lock_guard restart(restart_lock_);
  const DWORD time_span = ReadSettingDword(u"RebootTimeSpan", 3600);
  const DWORD counter = ReadSettingDword(u"RebootCounter", 3);
  const DWORD reset_time = ReadSettingDword(u"RebootResetTime", 10800);
  DWORD delay = ReadSettingDword(u"RebootDelay", 60);
  DWORD count = ReadSettingDword(u"CurrentRebootCount", 0);
  ULONGLONG last = ReadLastRebootTime();
  const ULONGLONG now = clock_();
  // Must come before the subtraction below: the ticks are unsigned, so a later last would wrap to
  // a huge span and pass the time limit.
  if (last > now) {
    host_->Trace(1, "CServiceModule::RestartComputer - LastRebootTime lies in the future, taken as now");
    last = now;
    WriteLastRebootTime(now);
  }
  // Whole seconds, rounded down: 3599.9 s become 3599 and are still too soon for a span of 3600.
  const ULONGLONG since_last = (now - last) / kTicksPerSecond;

  // With the defaults, reboots at 0 h, 1 h and 2 h bring the count to 3. A request at 3 h passes
  // the time span but is refused by the count; from 5 h on, 10800 s after the last reboot, the
  // count is 0 again. Refusals leave the stored time alone and so do not prolong the wait.
  if (since_last >= reset_time) {
    count = 0;
    WriteSettingDword(u"CurrentRebootCount", 0);
  }
  if (since_last < time_span) {
    TraceBoth("Reboot of computer aborted because last reboot is less than %d s ago", static_cast<int>(time_span));
    host_->RaiseAlarm(kAlarmRebootTooSoon, {zyl::platform::Utf8ToUtf16Lossy(std::to_string(time_span))});
    return RebootOutcome::kTooSoon;
  }
  if (count >= counter) {
    TraceBoth("Reboot of computer aborted because after %d reboots, no reboot is allowed for %d s",
              static_cast<int>(counter), static_cast<int>(reset_time));
    host_->RaiseAlarm(kAlarmRebootCountReached, {zyl::platform::Utf8ToUtf16Lossy(std::to_string(counter)),
                                                 zyl::platform::Utf8ToUtf16Lossy(std::to_string(reset_time))});
    return RebootOutcome::kCountReached;
  }

  bool vetoed = false;
  {
    // The lock stays held during the trace and alarm calls, so the host must not enter
    // SetAutoReboot or ClearEntries from them.
    std::lock_guard guard(entries_lock_);
    for (const auto& [product, entry] : entries_) {
      if (entry.enabled) {
        delay = std::max(delay, entry.delay);
        continue;
      }
      // The loop goes on after a veto, so that each product that refuses gets its own trace and
      // alarm.
      vetoed = true;
      TraceBoth("Reboot of computer disabled by %s, reason: %s", zyl::platform::Utf16ToUtf8Lossy(product).c_str(),
                zyl::platform::Utf16ToUtf8Lossy(entry.reason).c_str());
      host_->RaiseAlarm(kAlarmRebootVetoed, {product, entry.reason});
    }
  }
  if (vetoed) return RebootOutcome::kVetoed;

  TraceBoth("Rebooting computer in %d s", static_cast<int>(delay));
  host_->RaiseAlarm(kAlarmRebooting, {zyl::platform::Utf8ToUtf16Lossy(std::to_string(delay))});
  if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\InitiateAutomaticReboot")) {
    SetEvent(event);
    CloseHandle(event);
  }
  // Stored before the shutdown is requested, since the system may go down at once afterwards. A
  // request that then fails has therefore used up one reboot and starts the time span too.
  WriteSettingDword(u"CurrentRebootCount", count + 1);
  WriteLastRebootTime(clock_());

  // The process's own privilege is what the shutdown checks: nothing to
  // enable here.
  WCHAR message[CResourceDLL::kBufferChars];
  const bool isolated = EventIsSet(u"Global\\IsolateServerOnFault");
  CResourceDLL texts(kTandrelLanguageStem);
  texts.LoadString(message, isolated ? kTextRebootMessageIsolated : kTextRebootMessage,
                   isolated ? kDefaultRebootMessageIsolated : kDefaultRebootMessage);
  // Success means only that the request was accepted; the restart follows after the delay.
  const bool ok = shutdown_(message, delay, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_HUNG);
  host_->Trace(1, std::string("CServiceModule::RestartComputer - InitiateSystemShutdownEx: ") +
                      (ok ? "Succeeded" : "Failed") + " ");
  return ok ? RebootOutcome::kRequested : RebootOutcome::kRequestFailed;
}

}  // namespace zyl::redundancy
