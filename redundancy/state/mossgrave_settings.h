// The settings of the redundancy state server in the local registry (HKLM):
// the four values read at start with their ranges, and the write back that
// makes the key show the values in force.
#pragma once

#include "platform/base/types.h"

namespace zyl::redundancy {

inline constexpr const WCHAR* kMossgraveSettingsKey =
    u"Software\\HALVORN\\Redundancy\\Mossgrave\\Settings";

// "ServerTTL" with this value never removes an idle host connection.
inline constexpr DWORD kServerTTLInfinite = 0xFFFFFFFFu;

struct MossgraveSettings {
  DWORD SyncTimeout = 6000;  // ms, 1000 .. 60000
  DWORD MaxSuppress = 5;     // 0 .. 30
  DWORD SyncLimit = 10;      // 1 .. 10
  DWORD ServerTTL = 60;      // timer periods, at least 5

  // How long a snapshot waits for both host states.
  DWORD SnapshotWaitMs() const;
};

struct MossgraveSettingsRead {
  bool key_missing = false;
  bool value_missing = false;
  bool timing_corrected = false;  // "SyncTimeout" or "MaxSuppress"
  bool other_corrected = false;   // "SyncLimit" or "ServerTTL"
  // A correction of "SyncLimit" or "ServerTTL" alone is not written back.
  bool NeedsWriteBack() const { return key_missing || value_missing || timing_corrected; }
};

// Reads the four values over the defaults and brings each into its range.
MossgraveSettingsRead ReadMossgraveSettings(MossgraveSettings* settings);
// Creates the key and writes the four values; failures are ignored.
void WriteMossgraveSettings(const MossgraveSettings& settings);
// Reads, and writes back when reading asks for it.
MossgraveSettings LoadMossgraveSettings();
// "Debug" non-zero: the silence rule of the host connections is off. Read on
// every check, never written.
bool MossgraveDebugSetting();

}  // namespace zyl::redundancy
