// LibraryObject<T>: a shared library's one object of its own (its tables,
// threads and registrations), made at first use and given back when the
// library is unloaded while nothing uses it, so that an unloaded library
// leaves no memory behind.
//
// Get() makes the object at first use. FreeIf(idle), called from a
// destructor function of the library, deletes it when idle(object) says that
// nothing uses it any more; a later Get() makes it anew. An object in use (a
// process that ends with the library still working, whose threads may still
// reach it) stays. T's constructor and destructor may be private to T with
// this class its friend.
//
// Threads: any. Get() locks only while there is no object; idle runs under
// the lock, and nothing may wait for another thread there (the destructor
// functions run under the dynamic linker's lock).
//
// Keep it at namespace scope: it is constant-initialised and has nothing to
// destroy itself, so it is usable from any static constructor or destructor.
#pragma once

#include <atomic>
#include <mutex>

namespace zyl::platform {

template <typename T>
class LibraryObject {
 public:
  constexpr LibraryObject() = default;
  LibraryObject(const LibraryObject&) = delete;
  LibraryObject& operator=(const LibraryObject&) = delete;

  T& Get() {
    T* object = object_.load(std::memory_order_acquire);
    if (object != nullptr) return *object;
    std::lock_guard<std::mutex> hold(lock_);
    object = object_.load(std::memory_order_relaxed);
    if (object == nullptr) {
      object = new T();
      object_.store(object, std::memory_order_release);
    }
    return *object;
  }

  template <typename Idle>
  void FreeIf(Idle idle) {
    std::lock_guard<std::mutex> hold(lock_);
    T* object = object_.load(std::memory_order_relaxed);
    if (object == nullptr || !idle(*object)) return;
    object_.store(nullptr, std::memory_order_release);
    delete object;
  }

 private:
  std::mutex lock_;
  std::atomic<T*> object_{nullptr};
};

}  // namespace zyl::platform
