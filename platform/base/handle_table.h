// The process's handle table.
//
// A HANDLE is an index into a per-process table of reference-counted kernel
// objects. Every area of the platform that hands out HANDLEs (events, files,
// threads, processes, mappings, completion ports, ...) derives its object from
// KernelObject and inserts it here; CloseHandle removes the entry, and the
// object itself goes when its last reference (table entries and users in
// flight) is gone.
//
// Thread-safe. A lookup takes no lock and writes no line of the table that
// another thread writes (only its own thread's guard and the object's
// reference count), so threads that use different handles do not meet, and
// threads that share one meet only on its object. A visit (VisitHandle)
// runs short work on the object inside the lookup's guard and does not even
// touch its reference count. Inserting and closing take one table lock; a
// close waits for the lookups and visits of its handle in flight. A handle
// value carries its slot's generation: once closed it names no object, not
// even one that a later insert put into the same slot, until that slot has
// been reused 256 times (Windows may hand the same value out again at once;
// nothing may rely on either).
#pragma once

#include <memory>
#include <typeinfo>

#include "platform/base/types.h"

namespace zyl::platform {

enum class ObjectType {
  kEvent,
  kMutex,
  kSemaphore,
  kWaitableTimer,
  kThread,
  kProcess,
  kFile,
  kFileMapping,
  kFindFile,
  kCompletionPort,
  kSocket,
  kWaitRegistration,
  kRegistryKey,
  kOther,
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual ObjectType type() const = 0;
  // Called when a handle to this object is closed (the object may live on
  // through other handles); the default does nothing.
  virtual void OnHandleClosed() {}
};

void SetInvalidHandleError();

// Inserts `object` and returns its new handle (never null, never
// INVALID_HANDLE_VALUE). Returns nullptr and sets ERROR_NO_SYSTEM_RESOURCES
// only if the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind `handle`, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// Runs `visit(object, context)` on the object behind `handle` while the
// lookup still guards the handle's slot, without taking a reference: a close
// of the handle waits until `visit` has returned, so the object lives
// meanwhile. For short work such as a poll; `visit` must neither look up
// nor close a handle (a thread's guard holds one slot at a time). False,
// with ERROR_INVALID_HANDLE set, when the handle names no object; `visit`
// then does not run.
bool VisitHandle(HANDLE handle, void (*visit)(KernelObject& object, void* context), void* context);

// VisitHandle with a callable `visit(KernelObject&)`.
template <class Visit>
bool VisitHandleWith(HANDLE handle, Visit& visit) {
  return VisitHandle(
      handle, [](KernelObject& object, void* context) { (*static_cast<Visit*>(context))(object); },
      &visit);
}

// The object behind `handle` if it is of type `T`, else nullptr with
// ERROR_INVALID_HANDLE set. Most lookups name the object's own class: an
// object whose exact type is `T` is found by comparing type_info (a pointer
// comparison as a rule) and static_cast; only other objects (a `T` that is a
// base class, or the wrong kind of handle) pay for the dynamic_cast.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) return nullptr;
  const KernelObject& exact = *object;
  if (typeid(exact) == typeid(T)) return std::static_pointer_cast<T>(std::move(object));
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) SetInvalidHandleError();
  return typed;
}

// Removes the entry; false with ERROR_INVALID_HANDLE if there is none.
bool RemoveHandle(HANDLE handle);

}  // namespace zyl::platform

extern "C" {
// Closes a handle of any kind.
BOOL CloseHandle(HANDLE handle);

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Within the process only: both process handles must be
// GetCurrentProcess() (or a handle to the own process).
BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process,
                     LPHANDLE target_handle, DWORD desired_access, BOOL inherit_handle,
                     DWORD options);
}  // extern "C"

// Pseudo handles, as on Windows: -1 and -2. Neither is in the table.
inline HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
