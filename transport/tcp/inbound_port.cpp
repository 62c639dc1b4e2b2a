/*
 * Gets a port number from two sources: the machine's registry, where every failure ends as 0, and
 * a caller's decimal text, where failure is the false result and the output stays untouched.
 */
#include "transport/tcp/inbound_port.h"

#include "platform/registry/registry_api.h"

namespace grendam {

DWORD ReadInboundPort() {
  HKEY key = nullptr;
  DWORD port = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security",
                    0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD level = 0;
  DWORD size = sizeof(level);
  if (RegQueryValueExW(key, u"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size) ==
          ERROR_SUCCESS &&
      level != 0) {
    size = sizeof(port);
    if (RegQueryValueExW(key, u"PortInbound", nullptr, nullptr, reinterpret_cast<BYTE*>(&port),
                         &size) != ERROR_SUCCESS)
      port = 0;
  }
  RegCloseKey(key);
  return port;
}

bool ParsePort(const WCHAR* endpoint, DWORD* port) {
  if (endpoint == nullptr || *endpoint == 0) return false;
  DWORD value = 0;
  for (const WCHAR* p = endpoint; *p != 0; ++p) {
    if (*p < u'0' || *p > u'9') return false;
    value = value * 10 + static_cast<DWORD>(*p - u'0');
    // Checking after each digit keeps the product far below DWORD overflow: "65536" fails at its
    // fifth digit, 6553 * 10 + 6.
    if (value > 65535) return false;
  }
  *port = value;
  return true;
}

}  // namespace grendam
