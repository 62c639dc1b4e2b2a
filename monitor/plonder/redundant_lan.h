// The settings of the redundancy LAN, kept in the registry store under HKLM
// "Software\Wow6432Node\HALVORN\Redundancy\Tandrel\Settings\RedundantLan":
// "MAC" (MAC text of this server's secondary LAN adapter), "IP" (its IP
// text) and "PartnerIP" (IP text of the partner server on that LAN). The
// redundancy control waits on the named event "Global\RC-Settings-Change"
// for changed settings.
//
// Texts are read with at most 255 characters; a longer value is an error.
// Stateless functions; any thread.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace plonder {

// Stores the settings given as an XML text: the text of the element
// "SecondaryLanMac" becomes "MAC" (the elements "SerialPort" and
// "AnlagenBusLanMac" are read and not stored), then "Global\RC-Settings-Change"
// is signalled when it exists. E_INVALIDARG for a null text; a text that is
// not well-formed XML gives HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
HRESULT StoreRedundancySettings(const WCHAR* xml);

// A value of the key; HRESULT_FROM_WIN32 of the registry's error when it
// cannot be read.
HRESULT ReadRedundantLanText(const WCHAR* name, std::u16string* text);

// Polls "PartnerIP" every 100 ms until it is read non-empty, for at most
// `limit_ms`. The failure of the last read, or E_FAIL when the value was
// there but empty.
HRESULT WaitForPartnerIP(DWORD limit_ms, std::u16string* text);

}  // namespace plonder
