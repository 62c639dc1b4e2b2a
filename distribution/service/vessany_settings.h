// The start-up settings of the distribution service, read once from HKLM
// "Software\Halvorn\ZYL\Services\DistService", and the setup flag.
//
//   "DebugBreak" (DWORD, 0)    milliseconds to wait at start for a debugger
//   "GEDEnable" (DWORD, 1)     0: no crash reports
//   "ProjectRoots" (MULTI_SZ)  folders under which configurations are read
//                              (besides the default directory's folder)
//   "MirroredHosts" (MULTI_SZ) computers whose configurations are mirrored
//   "RemoteEdit" (DWORD, 0)    non-zero: clients of other computers may
//                              change configurations and register providers
//
// The setup runs while HKLM "SOFTWARE\Halvorn\Shared Tools" holds the DWORD
// "SetupRunning" = 1. Any thread; no state.
#pragma once

#include <string>
#include <vector>

#include "distribution/service/dist_repository.h"
#include "platform/base/types.h"

inline constexpr const char16_t* kVessanySettingsKey = u"Software\\Halvorn\\ZYL\\Services\\DistService";
inline constexpr const char16_t* kSetupFlagKey = u"SOFTWARE\\Halvorn\\Shared Tools";

struct VessanySettings {
  DWORD debug_break = 0;
  DWORD ged_enable = 1;
  bool remote_edit = false;
  std::vector<std::u16string> project_roots;
  std::vector<std::u16string> mirrored_hosts;
};

VessanySettings ReadVessanySettings();
bool IsSetupRunning();
// The repository's settings: the roots resolved (those that do not exist
// are left out, traced) with the default directory's folder, the hosts in
// upper case.
RepositorySettings MakeRepositorySettings(const VessanySettings& settings);
