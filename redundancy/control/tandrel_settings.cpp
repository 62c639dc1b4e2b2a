/*
 * Loads the redundancy settings from the registry, corrects values that break their limits, and
 * stores the set again when something was missing or corrected. LoadTandrelSettings drives this:
 * ReadTandrelSettings starts from the struct's defaults, overlays what ReadSettingBytes delivers
 * and applies the corrections, then WriteTandrelSettings saves the result. One field table serves
 * both directions, so reading and writing use the same value names. Nothing is cached here; each
 * read or write goes to the registry.
 */
#include "redundancy/control/tandrel_settings.h"

#include <algorithm>
#include <string>

#include "platform/registry/registry_api.h"

namespace zyl::redundancy {

bool ReadSettingBytes(const WCHAR* name, void* data, DWORD size, const WCHAR* subkey) {
  std::u16string path = kTandrelSettingsKey;
  if (subkey != nullptr) path += std::u16string(u"\\") + subkey;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  bool read = false;
  // The size is asked for first, so a value of another size never reaches the caller's buffer. The
  // second size check covers a value that changed between the two calls.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      bytes == size) {
    read = RegQueryValueExW(key, name, nullptr, &type, static_cast<BYTE*>(data), &bytes) ==
               ERROR_SUCCESS &&
           bytes == size;
  }
  RegCloseKey(key);
  return read;
}

DWORD ReadSettingDword(const WCHAR* name, DWORD default_value) {
  DWORD value = default_value;
  return ReadSettingBytes(name, &value, sizeof(value)) ? value : default_value;
}

void WriteSetting(const WCHAR* name, DWORD type, const void* data, DWORD size) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, name, type, data, size);
}

void WriteSettingDword(const WCHAR* name, DWORD value) {
  WriteSetting(name, REG_DWORD, &value, sizeof(value));
}

namespace {

struct DwordField {
  const WCHAR* name;
  DWORD TandrelSettings::*field;
};

// Graceful is not in the table because it is a single byte stored as REG_BINARY, which both
// functions handle separately.
constexpr DwordField kDwordFields[] = {
    {u"NotifyDelay", &TandrelSettings::NotifyDelay},
    {u"HealthCheckInterval", &TandrelSettings::HealthCheckInterval},
    {u"HealthCheckTimeout", &TandrelSettings::HealthCheckTimeout},
    {u"Countdown", &TandrelSettings::Countdown},
    {u"RetryCount", &TandrelSettings::RetryCount},
    {u"MaxSuspendCycles", &TandrelSettings::MaxSuspendCycles},
    {u"CommPort", &TandrelSettings::CommPort},
    {u"OstlinNotifyDelay", &TandrelSettings::OstlinNotifyDelay},
};

}  // namespace

SettingsReadResult ReadTandrelSettings(TandrelSettings* s) {
  SettingsReadResult result;
  *s = TandrelSettings{};
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    // The defaults stay in force here and already satisfy every correction below.
    result.key_missing = true;
  } else {
    RegCloseKey(key);
    if (!ReadSettingBytes(u"Graceful", &s->Graceful, 1)) result.value_missing = true;
    for (const DwordField& f : kDwordFields) {
      if (!ReadSettingBytes(f.name, &(s->*f.field), sizeof(DWORD))) result.value_missing = true;
    }
  }
  // This goes first because the lower limit of HealthCheckTimeout is derived from the corrected
  // count.
  if (s->RetryCount < 200) {
    s->RetryCount = 200;
    result.corrected = true;
  }
  // A RetryCount of 700 raises a timeout of 60000 to 70000. The 64-bit product cannot wrap, and
  // the result is capped at the largest DWORD.
  if (static_cast<uint64_t>(s->HealthCheckTimeout) < static_cast<uint64_t>(s->RetryCount) * 100) {
    s->HealthCheckTimeout = static_cast<DWORD>(
        std::min<uint64_t>(static_cast<uint64_t>(s->RetryCount) * 100, 0xFFFFFFFFu));
    result.corrected = true;
  }
  // Both values are replaced together: 10 cycles of 10000 give 100000 and become 36 and 5000,
  // while 30 cycles of 6000 reach exactly 180000 and stay.
  if (static_cast<uint64_t>(s->MaxSuspendCycles) * s->HealthCheckInterval < 180000) {
    s->MaxSuspendCycles = 36;
    s->HealthCheckInterval = 5000;
    result.corrected = true;
  }
  if (s->Countdown < 10) {
    s->Countdown = 10;
    result.corrected = true;
  }
  return result;
}

void WriteTandrelSettings(const TandrelSettings& s) {
  WriteSetting(u"Graceful", REG_BINARY, &s.Graceful, 1);
  for (const DwordField& f : kDwordFields) WriteSettingDword(f.name, s.*f.field);
}

// A value of the wrong size counts as missing, so the write back replaces it with the default.
TandrelSettings LoadTandrelSettings() {
  TandrelSettings settings;
  if (ReadTandrelSettings(&settings).NeedsWriteBack()) WriteTandrelSettings(settings);
  return settings;
}

}  // namespace zyl::redundancy
