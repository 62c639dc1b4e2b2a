/*
 * Starts from the defaults in the struct and overwrites a field only when the registry holds a
 * usable number for it.
 */
#include "monitor/plonder/echo_settings.h"

#include <algorithm>

#include "platform/registry/registry_api.h"

namespace plonder {
namespace {

constexpr const WCHAR* kKey = u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";
constexpr DWORD kMaxAttempts = 100;
constexpr DWORD kMaxMilliseconds = 60000;

// Leaves *value untouched on failure or a stored 0, so the caller must put the default there
// first. Larger numbers are cut to the limit, not refused: 250 attempts become 100.
void ReadNumber(const WCHAR* name, DWORD limit, DWORD* value) {
  DWORD number = 0;
  DWORD size = sizeof number;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_DWORD, nullptr, &number, &size) ==
          ERROR_SUCCESS &&
      number != 0)
    *value = std::min(number, limit);
}

}  // namespace

EchoSettings EchoSettings::Read() {
  EchoSettings settings;
  ReadNumber(u"CS_ICMP_TIMEOUT", kMaxMilliseconds, &settings.timeout_ms);
  ReadNumber(u"CS_ICMP_RETRY", kMaxAttempts, &settings.attempts);
  ReadNumber(u"CS_ICMP_CACHE_LIFETIME", kMaxMilliseconds, &settings.cache_lifetime_ms);
  return settings;
}

}  // namespace plonder
