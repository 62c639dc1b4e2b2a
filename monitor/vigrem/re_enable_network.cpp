/*
 * Reads the list from the registry once, splits it in memory, tries the ids one after another and
 * writes back those that failed. An id that IsInterfaceName refuses takes the same path as a
 * failed call, so it stays listed and is tried again at the next run. The registry value is
 * touched only after the last attempt.
 */
#include "monitor/vigrem/re_enable_network.h"

#include <net/if.h>

#include <string>
#include <vector>

#include "common/registry_util.h"
#include "discovery/common/wmi_request.h"
#include "monitor/vigrem/monitor_trace.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace vigrem {
namespace {

constexpr const WCHAR* kZylKey = u"Software\\Halvorn\\ZYL";
constexpr const WCHAR* kDisabledNics = u"DisabledNICs";

// A device id this computer has as a network interface, safe inside the
// object path's quotes.
bool IsInterfaceName(const std::u16string& id) {
  // IF_NAMESIZE counts the terminator, so with its usual value of 16 a name may have 15
  // characters.
  if (id.empty() || id.size() >= IF_NAMESIZE) return false;
  for (char16_t c : id)
    if (c <= u' ' || c == u'"' || c == u'\\' || c == u'/' || c > 0x7E) return false;
  return if_nametoindex(zyl::platform::Utf16ToUtf8Lossy(id).c_str()) != 0;
}

}  // namespace

void ReEnableNetwork() {
  WCHAR text[1025] = {};
  // In bytes: 1024 of the 1025 characters. The last one stays zero, so the loop below finds an
  // end. A longer value makes the read fail and nothing is enabled.
  DWORD size = 2048;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kZylKey, kDisabledNics, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS)
    return;
  std::vector<std::u16string> ids;
  std::u16string piece;
  // The terminator closes the last piece like a ';' does: "eth0;;eth1" gives eth0 and eth1, with
  // or without a ';' at the end.
  for (const WCHAR* p = text;; ++p) {
    if (*p == u';' || *p == 0) {
      if (!piece.empty()) ids.push_back(piece);
      piece.clear();
      if (*p == 0) break;
    } else {
      piece.push_back(*p);
    }
  }
  if (ids.empty()) return;
  Trace(kTypeInfo, kLevelAdapter, u"CZylMonitor::ReEnableNetwork - Start, Number NICs to Enable: %d",
        static_cast<int>(ids.size()));
  WCHAR computer[64] = {};
  DWORD computer_chars = 64;
  GetComputerNameW(computer, &computer_chars);
  zyl::discovery::CWMIRequest wmi;
  std::u16string remaining;
  for (const std::u16string& id : ids) {
    // Stands as the result for an id that is refused without a call, which puts it among the
    // remaining ones.
    HRESULT hr = E_INVALIDARG;
    if (IsInterfaceName(id)) {
      std::u16string path = zyl::platform::FormatW(
          u"\\\\%ls\\root\\CIMV2:Win32_NetworkAdapter.DeviceID=\"%ls\"", computer, id.c_str());
      hr = wmi.execMethod(u"CIMV2", path.c_str(), u"Enable");
    }
    Trace(SUCCEEDED(hr) ? kTypeInfo : kTypeWarning, kLevelAdapter,
          u"CZylMonitor::ReEnableNetwork - WMI::ExecMethod Enable DeviceID:%ls, result hr:0x%X", id.c_str(),
          static_cast<unsigned>(hr));
    if (FAILED(hr)) remaining += id + u";";
  }
  if (remaining.empty())
    zyl::CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kZylKey, kDisabledNics);
  else
    zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kZylKey, kDisabledNics, remaining.c_str());
}

}  // namespace vigrem
