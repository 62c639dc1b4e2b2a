// Services of the Ferrox module: the display name of an interface for
// traces (the default value of HKCR\Interface\{IID}).
//
// Threads: any.
#pragma once

#include <string>

#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

// The registered name of `iid`; "??? Interface is not registered !" (and
// false) when its key cannot be opened.
bool GetInterfaceDisplayName(const IID& iid, std::u16string* name);

}  // namespace zyl::ferrox
