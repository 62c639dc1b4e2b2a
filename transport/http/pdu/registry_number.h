// Numbers of the HTTP transport's settings in the registry: a value may be
// stored as REG_DWORD or as REG_SZ holding a decimal number (read as a signed
// long); another type, a text of more than 1023 bytes, text that is no
// number or a missing key or value keeps the default. Any thread.
#pragma once

#include "platform/base/types.h"

namespace HttpSettings {

long ReadNumber(const WCHAR* key, const WCHAR* value_name, long default_value);

}  // namespace HttpSettings
