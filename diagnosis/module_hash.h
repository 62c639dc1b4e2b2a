// The 32-bit key of a diagnosis module, computed from its name: hash = hash *
// 37 + code unit for each UTF-16 code unit up to the terminator, at most 260
// units, wrapping modulo 2^32. It names the module in every telegram and
// command. Pure function; any thread.
#pragma once

#include "platform/base/types.h"

namespace zyl::diag {

inline constexpr size_t kModuleHashMaxUnits = 260;

DWORD ModuleHash(const WCHAR* name);

}  // namespace zyl::diag
