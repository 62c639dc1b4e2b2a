#include "monitor/plonder/icmp_echo.h"

#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/plonder_trace.h"
#include "platform/base/errors.h"
#include "platform/net/icmp_echo.h"
#include "platform/registry/registry_api.h"

namespace plonder {

DWORD CIcmpEcho::LocalAddress() {
  // At most 100 bytes: 49 characters and the terminator.
  WCHAR text[50] = {};
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery",
                   u"LocalIP", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
    return 0;
  DWORD address = 0;
  return ParseDottedText(text, &address) ? address : 0;
}

DWORD CIcmpEcho::echo(DWORD address, DWORD timeout_ms) {
  zyl::platform::IcmpEcho probe;
  if (!probe.Available()) {
    Trace(kTypeError, kLevelPingFailure, u"CIcmpEcho: %hs", probe.OpenError().c_str());
    return ERROR_NOT_SUPPORTED;
  }
  const DWORD source = LocalAddress();
  if (source != 0 && !probe.BindSource(source)) {
    Trace(kTypeError, kLevelPingFailure, u"CIcmpEcho: the LocalIP %ls is not usable",
          DottedText(source).c_str());
    return ERROR_INVALID_ADDRESS;
  }
  return probe.Echo(address, timeout_ms) ? 0 : ERROR_TIMEOUT;
}

}  // namespace plonder
