// A named 4-byte counter in the local object namespace: how many map objects
// of one kind exist in the processes of this computer. Incremented when a
// map object is made and decremented when it goes, atomically. Owned by its
// map object; any thread.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace zyl::ketterly {

class InstanceCounter {
 public:
  explicit InstanceCounter(const WCHAR* name);
  ~InstanceCounter();
  InstanceCounter(const InstanceCounter&) = delete;
  InstanceCounter& operator=(const InstanceCounter&) = delete;

  // The value after the change; 0 without a block.
  uint32_t Add(int32_t delta);
  uint32_t Value() const;

 private:
  HANDLE m_hMapping = nullptr;
  uint32_t* m_pValue = nullptr;
};

}  // namespace zyl::ketterly
