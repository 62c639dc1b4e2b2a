// String values below HKEY_CLASSES_ROOT, as the registrations of classes,
// interfaces and type libraries read and write them.
//
// Threads: any thread; the registry store does the locking.
#pragma once

#include <string>

#include "platform/registry/registry_api.h"

namespace zyl::platform {

// The string value `name` (null: the default value) of HKCR\<key>, up to
// its first null character; REG_EXPAND_SZ values arrive expanded. False
// when the key or the value is missing or holds another type.
bool GetClassesString(const std::u16string& key, const char16_t* name, std::u16string* out);

// Sets the REG_SZ value `name` (null: the default value) of HKCR\<key>,
// creating the key. ERROR_SUCCESS or the registry's error.
LSTATUS SetClassesString(const std::u16string& key, const char16_t* name,
                         const std::u16string& value);

}  // namespace zyl::platform
