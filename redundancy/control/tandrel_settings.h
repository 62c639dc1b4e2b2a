// The settings of the redundancy control in the local registry (HKLM):
// the key, the values the module reads at start with their defaults and
// corrections, and the write back that makes the key show the values in
// force. The weights of the validation value and the driver's timing values
// are read by their own classes from the same key.
#pragma once

#include "platform/base/types.h"

namespace zyl::redundancy {

inline constexpr const WCHAR* kTandrelSettingsKey =
    u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings";

struct TandrelSettings {
  BYTE Graceful = 0;
  DWORD NotifyDelay = 1000;
  DWORD HealthCheckInterval = 5000;
  DWORD HealthCheckTimeout = 60000;
  DWORD Countdown = 10;
  DWORD RetryCount = 200;
  DWORD MaxSuspendCycles = 36;
  DWORD CommPort = 1;
  DWORD OstlinNotifyDelay = 0;
};

// What reading found.
struct SettingsReadResult {
  bool key_missing = false;
  bool value_missing = false;
  bool corrected = false;
  bool NeedsWriteBack() const { return key_missing || value_missing || corrected; }
};

// One value of the settings key (or of `subkey` below it) of exactly `size`
// bytes, whatever its type; false when the key or value is missing or has
// another size (then `data` is left alone).
bool ReadSettingBytes(const WCHAR* name, void* data, DWORD size, const WCHAR* subkey = nullptr);
// A DWORD setting, `default_value` when it cannot be read.
DWORD ReadSettingDword(const WCHAR* name, DWORD default_value);
// Writes one value, creating the key; failures are ignored.
void WriteSetting(const WCHAR* name, DWORD type, const void* data, DWORD size);
void WriteSettingDword(const WCHAR* name, DWORD value);

// Reads the nine values (a value of another size is not read) and applies
// the corrections in their order.
SettingsReadResult ReadTandrelSettings(TandrelSettings* settings);
// Creates the key and writes the nine values; failures are ignored.
void WriteTandrelSettings(const TandrelSettings& settings);
// Reads, and writes back when a value was missing or corrected.
TandrelSettings LoadTandrelSettings();

}  // namespace zyl::redundancy
