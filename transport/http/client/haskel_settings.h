// The provider's settings under HKLM "SOFTWARE\Wow6432Node\Halvorn\ZYL\Haskel":
// ConnectTimeout, SendTimeout and ReceiveTimeout (REG_DWORD seconds), read
// whenever the object that uses one is constructed; a missing key, a missing
// value or another type keeps the default. NegotiateHosts (REG_SZ, host
// names separated by ";", "," or blanks) lists the servers to which the
// service's own Kerberos identity may be offered. Any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace haskel {

inline constexpr const WCHAR* kSettingsKey = u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Haskel";
inline constexpr DWORD kDefaultTimeoutMs = 30000;

// The value in milliseconds (seconds x 1000), or `default_ms`.
DWORD ReadTimeoutMs(const WCHAR* value_name, DWORD default_ms = kDefaultTimeoutMs);
// Lower-case host names of NegotiateHosts (empty when none are configured).
std::vector<std::string> ReadNegotiateHosts();

}  // namespace haskel
