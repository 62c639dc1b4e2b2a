#include "common/zyl_alloc.h"

#include <cstddef>
#include <limits>
#include <new>

namespace zyl {

void ZylAlloc(std::uint64_t bytes, void** block) {
  if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  void* memory = ::operator new[](static_cast<std::size_t>(bytes));
  *block = memory;
}

void ZylFree(void* block) { ::operator delete[](block); }

}  // namespace zyl
