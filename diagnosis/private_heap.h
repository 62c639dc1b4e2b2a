// The diagnosis library's private heap: the connection object, the module
// objects, the memory link and the trace-file object live on it, and so do
// the nodes of the module table. Created on first use (growable, 4096 bytes
// at first) and never destroyed: its objects live until the process ends.
// Releasing a null pointer does nothing. Any thread.
#pragma once

#include <cstddef>
#include <new>

namespace zyl::diag {

void* PrivateHeapAlloc(size_t bytes);
void PrivateHeapFree(void* block);

// Base of the classes whose objects are allocated from the private heap.
struct PrivateHeapObject {
  static void* operator new(size_t bytes) {
    void* p = PrivateHeapAlloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    return PrivateHeapAlloc(bytes);
  }
  static void operator delete(void* block) { PrivateHeapFree(block); }
};

// Standard allocator over the private heap (for the module table).
template <class T>
struct PrivateHeapAllocator {
  using value_type = T;
  PrivateHeapAllocator() = default;
  template <class U>
  PrivateHeapAllocator(const PrivateHeapAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = PrivateHeapAlloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { PrivateHeapFree(p); }
  template <class U>
  bool operator==(const PrivateHeapAllocator<U>&) const { return true; }
};

}  // namespace zyl::diag
