// The bound that the thread tests' waits share.
#pragma once

#include "platform/base/types.h"

namespace zyl::test::thread {

inline constexpr DWORD kWaitMs = 10000;  // a bound for waits that must succeed

}  // namespace zyl::test::thread
