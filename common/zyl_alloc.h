// The allocator of this library: every zyl::CThreadSafeObject (and derived
// object) is allocated and freed here, whichever module creates or releases
// it. Any thread may call these.
#pragma once

#include <cstdint>

namespace zyl {

// Stores in *block a block of `bytes` bytes from the run-time array
// allocator; raises std::bad_alloc (nothing stored) when memory is exhausted.
void ZylAlloc(std::uint64_t bytes, void** block);
// Releases a block that ZylAlloc returned; null does nothing.
void ZylFree(void* block);

}  // namespace zyl
