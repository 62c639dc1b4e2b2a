// The table of display names for service GUIDs (60 rows), read by
// QvEGetStringFromGUIDString; constant data.
#pragma once

#include "platform/base/types.h"

namespace zyl::ketterly {

struct GuidName {
  const WCHAR* guid;
  const WCHAR* name;
};

inline constexpr int kGuidNameCount = 60;
extern const GuidName kGuidNames[kGuidNameCount];

}  // namespace zyl::ketterly
