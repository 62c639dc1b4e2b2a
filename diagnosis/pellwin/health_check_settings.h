// AHC::HealthCheckSettings: the timings of the health check, read from the
// registry when a health-check thread starts.
//
// HKLM\Software\Wow6432Node\Halvorn\ZYL\ApplicationHealthCheck, DWORD
// values (a missing value, or 0, keeps the default):
//   "PollPeriod"   period of the runtime-activation poll, default 1000 ms;
//   "StartTimeout" how long Connect waits for the thread to run, default
//                  60000 ms;
//   "StopTimeout"  how long Disconnect waits for the thread to end, default
//                  60000 ms; a thread still busy then (a call into the
//                  redundancy control that does not return) is left to end
//                  on its own.
// Tests shorten them; a plant leaves them alone.
#pragma once

#include "platform/base/types.h"

namespace AHC {

struct HealthCheckSettings {
  DWORD poll_period_ms = 1000;
  DWORD start_timeout_ms = 60000;
  DWORD stop_timeout_ms = 60000;

  static constexpr const WCHAR* kKey =
      u"Software\\Wow6432Node\\Halvorn\\ZYL\\ApplicationHealthCheck";
  static HealthCheckSettings Read();
};

}  // namespace AHC
