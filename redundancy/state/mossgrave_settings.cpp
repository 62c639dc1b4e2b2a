#include "redundancy/state/mossgrave_settings.h"

#include <algorithm>

#include "platform/registry/registry_api.h"

namespace zyl::redundancy {

namespace {

bool ReadDword(const WCHAR* name, DWORD* value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kMossgraveSettingsKey, name, RRF_RT_REG_DWORD, nullptr,
                   &data, &size) != ERROR_SUCCESS) {
    return false;
  }
  *value = data;
  return true;
}

// Brings `value` into [low, high]; true when it had to be moved.
bool Clamp(DWORD* value, DWORD low, DWORD high) {
  const DWORD clamped = std::clamp(*value, low, high);
  const bool moved = clamped != *value;
  *value = clamped;
  return moved;
}

struct Field {
  const WCHAR* name;
  DWORD MossgraveSettings::*field;
};

constexpr Field kFields[] = {
    {u"SyncTimeout", &MossgraveSettings::SyncTimeout},
    {u"MaxSuppress", &MossgraveSettings::MaxSuppress},
    {u"SyncLimit", &MossgraveSettings::SyncLimit},
    {u"ServerTTL", &MossgraveSettings::ServerTTL},
};

}  // namespace

DWORD MossgraveSettings::SnapshotWaitMs() const {
  return std::max<DWORD>(MaxSuppress, 2) * SyncTimeout;
}

MossgraveSettingsRead ReadMossgraveSettings(MossgraveSettings* s) {
  MossgraveSettingsRead result;
  *s = MossgraveSettings{};
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMossgraveSettingsKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    result.key_missing = true;
  } else {
    RegCloseKey(key);
    for (const Field& f : kFields) {
      if (!ReadDword(f.name, &(s->*f.field))) result.value_missing = true;
    }
  }
  result.timing_corrected |= Clamp(&s->SyncTimeout, 1000, 60000);
  result.timing_corrected |= Clamp(&s->MaxSuppress, 0, 30);
  result.other_corrected |= Clamp(&s->SyncLimit, 1, 10);
  result.other_corrected |= Clamp(&s->ServerTTL, 5, kServerTTLInfinite);
  return result;
}

void WriteMossgraveSettings(const MossgraveSettings& s) {
  for (const Field& f : kFields) {
    const DWORD value = s.*f.field;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kMossgraveSettingsKey, f.name, REG_DWORD, &value,
                    sizeof(value));
  }
}

MossgraveSettings LoadMossgraveSettings() {
  MossgraveSettings settings;
  if (ReadMossgraveSettings(&settings).NeedsWriteBack()) WriteMossgraveSettings(settings);
  return settings;
}

bool MossgraveDebugSetting() {
  DWORD debug = 0;
  return ReadDword(u"Debug", &debug) && debug != 0;
}

}  // namespace zyl::redundancy
