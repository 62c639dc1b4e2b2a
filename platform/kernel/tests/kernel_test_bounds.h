// Bounds that the kernel tests' waits share.
#pragma once

#include <chrono>

#include "platform/base/types.h"

namespace zyl::test::kernel {

inline constexpr DWORD kLong = 10000;             // ms; a bound for waits that must succeed
inline constexpr std::chrono::seconds kLine{10};  // for a child's next line

}  // namespace zyl::test::kernel
