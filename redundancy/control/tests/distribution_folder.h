// This build's distribution configuration and service for the program
// Tandrel under test, in the current machine instance: DistribConfig's
// library and Ferrox's registered, the distribution service registered,
// and the project folder <root>/projects/PRJ under the service's project
// roots, named by the product configuration file; the redundant pairs the
// program reads are written to that folder's file. Used by the fixtures in
// the test process and by the children on test hosts.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/files/path_info.h"
#include "platform/files/profile.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"

namespace tandrel_test {

// "" or the step that failed. `root` is the instance's root, `vessany`
// the service's program.
inline std::string RegisterDistributionFolder(const std::string& root, const std::string& vessany) {
  if (zyl::platform::RegisterServerLibrary(u"Mirrick_x64.dll", false) != S_OK) return "configuration library";
  if (zyl::test::RegisterFerroxLibrary() != S_OK) return "Ferrox library";
  zyl::test::ChildProcess service = zyl::test::ChildProcess::StartProgram(vessany, {"-RegServer"});
  if (service.Finish(nullptr, std::chrono::seconds(60)).code != 0) return "service registration";
  if (::mkdir((root + "/projects").c_str(), 0755) != 0 || ::mkdir((root + "/projects/PRJ").c_str(), 0755) != 0)
    return "project folder";
  std::u16string roots = zyl::platform::Utf8ToUtf16Lossy(root + "/projects") + u'\0' + u'\0';
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Services\\DistService", u"ProjectRoots",
                      REG_MULTI_SZ, roots.data(), static_cast<DWORD>(roots.size() * sizeof(char16_t))) !=
      ERROR_SUCCESS)
    return "project roots";
  WCHAR dir[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0) return "Windows directory";
  const std::u16string cfg = std::u16string(dir, n) + u"\\BREVANT.CFG";
  const std::u16string folder = zyl::platform::Utf8ToUtf16Lossy(root + "/projects/PRJ");
  if (!WritePrivateProfileStringW(u"DCF", u"Path", folder.c_str(), cfg.c_str())) return "product configuration";
  return "";
}

// The folder's redundant pairs: first host, second host, first host, ...
inline bool WriteRedundantPairs(const std::string& root, const std::vector<std::u16string>& hosts) {
  std::string text = "[RedundantHosts]\r\n";
  for (size_t at = 0; at + 1 < hosts.size(); at += 2)
    text += "Host" + std::to_string(at / 2 + 1) + "=" + zyl::platform::Utf16ToUtf8Lossy(hosts[at]) + " " +
            zyl::platform::Utf16ToUtf8Lossy(hosts[at + 1]) + "\r\n";
  std::ofstream file(root + "/projects/PRJ/PRJ.dcf", std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file);
}

}  // namespace tandrel_test
