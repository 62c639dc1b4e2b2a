// An IPv4 address as the agent keeps it: the first octet in the lowest byte.
#pragma once

#include "platform/base/types.h"

namespace zyl::agent::test {

inline DWORD Ip(int a, int b, int c, int d) {
  return static_cast<DWORD>(a) | static_cast<DWORD>(b) << 8 | static_cast<DWORD>(c) << 16 |
         static_cast<DWORD>(d) << 24;
}

}  // namespace zyl::agent::test
