/*
 * Reads the service's start-up values from the registry and shapes them into what the repository
 * takes. ReadVessanySettings collects the raw values, with ReadList splitting the multi-string
 * ones; MakeRepositorySettings later resolves the folders and normalises the host names. A list
 * that cannot be read stays empty and a folder that cannot be resolved is left out, so neither
 * stops the start. IsSetupRunning stands apart and asks the registry anew at each call.
 */
#include "distribution/service/vessany_settings.h"

#include "common/registry_util.h"
#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "distribution/service/ini_helper.h"
#include "platform/base/errors.h"
#include "platform/files/path_map.h"
#include "platform/registry/registry_api.h"

namespace {

constexpr DWORD kMaxListBytes = 64 * 1024;

std::vector<std::u16string> ReadList(const char16_t* name) {
  std::vector<std::u16string> items;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVessanySettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return items;
  DWORD type = 0, bytes = 0;
  // The first query asks only for type and size. A value of more than 64 KB is ignored as a whole,
  // not cut.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_MULTI_SZ &&
      bytes <= kMaxListBytes) {
    // One character more than the division gives covers an odd byte count: 7 bytes need 7 / 2 + 1
    // = 4 characters.
    std::u16string data(bytes / sizeof(char16_t) + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) == ERROR_SUCCESS) {
      data.resize(bytes / sizeof(char16_t));
      size_t start = 0;
      // The characters A 0 B 0 0 give A (start 0, end 1) and B (start 2, end 3); the empty piece
      // at 4 is skipped. An empty string in the middle does not end the list, and a last string
      // without its null still counts.
      while (start < data.size()) {
        size_t end = data.find(u'\0', start);
        if (end == std::u16string::npos) end = data.size();
        if (end > start) items.push_back(data.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  RegCloseKey(key);
  return items;
}

void AddRoot(const std::u16string& folder, std::vector<std::u16string>* roots) {
  std::u16string canonical;
  if (!zyl::platform::CanonicalPath(folder, &canonical)) {
    DistTrace(kDistTraceWarning, kDistLevelCalls, u"CVessanyModule - project root %s not found (%d)", folder.c_str(),
              static_cast<int>(GetLastError()));
    return;
  }
  roots->push_back(canonical);
}

}  // namespace

VessanySettings ReadVessanySettings() {
  VessanySettings settings;
  settings.debug_break = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kVessanySettingsKey, u"DebugBreak", 0);
  settings.ged_enable = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kVessanySettingsKey, u"GEDEnable", 1);
  settings.remote_edit = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kVessanySettingsKey, u"RemoteEdit", 0) != 0;
  settings.project_roots = ReadList(u"ProjectRoots");
  settings.mirrored_hosts = ReadList(u"MirroredHosts");
  return settings;
}

bool IsSetupRunning() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupFlagKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0, bytes = sizeof value, type = 0;
  LSTATUS status = RegQueryValueExW(key, u"SetupRunning", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  // Only a four-byte 1 counts; a missing key, a missing value or a 2 means that no setup runs.
  return status == ERROR_SUCCESS && bytes == sizeof value && value == 1;
}

RepositorySettings MakeRepositorySettings(const VessanySettings& settings) {
  RepositorySettings out;
  for (const std::u16string& root : settings.project_roots) AddRoot(root, &out.project_roots);
  std::u16string default_directory;
  if (SUCCEEDED(CDistRepository::ReadDefaultDirectory(&default_directory)) && !default_directory.empty())
    AddRoot(default_directory, &out.project_roots);
  for (const std::u16string& host : settings.mirrored_hosts) out.mirrored_hosts.push_back(CIniHelper::UpperTrimmed(host));
  return out;
}
