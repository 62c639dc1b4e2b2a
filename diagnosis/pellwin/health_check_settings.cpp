/*
 * Fills the timings from the registry on top of the built-in defaults.
 */
#include "diagnosis/pellwin/health_check_settings.h"

#include "platform/registry/registry_api.h"

namespace AHC {
namespace {

// Writes through value only when a DWORD other than 0 was read. A missing value, one of another
// type or a 0 leaves the caller's default, so no timer or wait gets a period of 0.
void ReadValue(const WCHAR* name, DWORD* value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, HealthCheckSettings::kKey, name, RRF_RT_REG_DWORD, nullptr,
                   &data, &size) == ERROR_SUCCESS &&
      data != 0) {
    *value = data;
  }
}

}  // namespace

HealthCheckSettings HealthCheckSettings::Read() {
  HealthCheckSettings settings;
  ReadValue(u"PollPeriod", &settings.poll_period_ms);
  ReadValue(u"StartTimeout", &settings.start_timeout_ms);
  ReadValue(u"StopTimeout", &settings.stop_timeout_ms);
  return settings;
}

}  // namespace AHC
