// Texts of the network adapters as the ping library compares and traces
// them: the product's local adapter (its MAC text from the registry), the
// MAC comparison and the names of the adapter states. Stateless; any thread.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace plonder {

// HKLM "SOFTWARE\Wow6432Node\Halvorn\ZYL\Discovery", string value
// "LocalMAC", every "-" turned into ":"; empty when the key or the value is
// missing, is no string or does not fit 31 characters.
std::u16string ReadLocalMac();

// MAC texts compared without case, where any character that is not a letter
// or digit counts as the same separator: "00-1a-2B..." equals "00:1A:2b...".
// Texts of different lengths differ.
bool CompareMacText(const std::u16string& a, const std::u16string& b);

// "UnknownAdapter", "AdapterConnected", ... for the states 0 to 6; empty for
// any other value.
const WCHAR* AdapterStatusText(DWORD status);

}  // namespace plonder
