// Work for the moment a shared library is unloaded while its process goes on.
//
// Several libraries keep process-wide objects (tables, caches, registrations)
// that are never destroyed at process exit: threads that still run while the
// process exits, and static destructors of other libraries, may use them
// then. When the library itself is unloaded (dlclose), nothing of it may run
// any more, and those objects are unreachable memory unless they are freed.
// FreedAtLibraryUnload(object) deletes an object then, and only then;
// RunAtLibraryUnload(fn, arg) calls fn(arg) then, and only then. Nothing
// changes while the library is loaded or when the process ends with it
// loaded.
//
// How the two ends are told apart: the C runtime runs a library's plain
// destructor functions before the destructors of its static objects when
// the library is unloaded, and after them (after every exit handler) when
// the process exits. The marker object below notes when the static
// destructors ran, the plain destructor function notes which came first,
// and the work itself runs in a destructor function of the highest priority,
// which comes after the library's static destructors and exit handlers in
// both cases. So the library's own static destructors may still use the
// objects. The work runs under the dynamic linker's lock: it may not wait
// for another thread. It runs in the reverse order of registration.
//
// Everything here has internal linkage: each file that includes this header
// (each unity batch) has its own list, so that the libraries of a process
// never share one. Registration is thread-safe (a lock-free list).
#pragma once

#include <atomic>

namespace zyl::platform {
namespace {
namespace library_unload {

struct Work {
  void (*fn)(void*);
  void* arg;
  Work* next;
};

std::atomic<Work*> g_work{nullptr};
bool g_statics_ended = false;  // the static destructors of this library ran
bool g_unloading = false;      // the library is being unloaded, not the process ended

struct StaticsMarker {
  ~StaticsMarker() { g_statics_ended = true; }
};
StaticsMarker g_marker;

__attribute__((destructor)) void NoteUnload() { g_unloading = !g_statics_ended; }

__attribute__((destructor(101))) void RunWork() {
  if (!g_unloading) return;
  Work* work = g_work.exchange(nullptr);
  while (work != nullptr) {
    Work* next = work->next;
    work->fn(work->arg);
    delete work;
    work = next;
  }
}

}  // namespace library_unload

// Calls fn(arg) when the library that holds the caller is unloaded while the
// process goes on; never at process exit.
inline void RunAtLibraryUnload(void (*fn)(void*), void* arg) {
  auto* work = new library_unload::Work{fn, arg, library_unload::g_work.load(std::memory_order_relaxed)};
  while (!library_unload::g_work.compare_exchange_weak(work->next, work, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
  }
}

// Deletes `object` when the library that holds the caller is unloaded while
// the process goes on; never at process exit. Returns `object`, so that a
// process-wide object reads `static T* t = FreedAtLibraryUnload(new T);`.
template <typename T>
T* FreedAtLibraryUnload(T* object) {
  RunAtLibraryUnload([](void* p) { delete static_cast<T*>(p); }, object);
  return object;
}

}  // namespace
}  // namespace zyl::platform
