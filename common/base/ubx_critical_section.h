// CUbxCriticalSection: the system's small lock object. A recursive platform
// critical section that can also carry a reference count, so that a lock
// shared by several owners lives until the last one lets it go (Lock holds a
// reference until the matching Unlock), and that can be entered at
// construction.
//
// Ownership: an instance that is not reference counted is embedded in or
// deleted by its owner; a reference-counted one must live on the heap and is
// deleted by its last Release/Unlock. Any thread may lock it; the count
// changes only with interlocked operations.
//
// The lock is a capability for clang's thread-safety analysis: a member that
// it guards says so with ZYL_GUARDED_BY, and UbxLock holds it for a scope.
#pragma once

#include "common/base/thread_annotations.h"
#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

class ZYL_CAPABILITY("mutex") CUbxCriticalSection {
 public:
  explicit CUbxCriticalSection(bool lock_now = false, bool reference_counted = false);
  virtual ~CUbxCriticalSection();
  CUbxCriticalSection(const CUbxCriticalSection&) = delete;
  CUbxCriticalSection& operator=(const CUbxCriticalSection&) = delete;

  // Reference counted: the new count; otherwise 0xFFFFFFFF and nothing changes.
  virtual DWORD AddRef();
  // Reference counted: the new count, deleting the object at 0; otherwise
  // 0xFFFFFFFF and nothing changes.
  virtual DWORD Release();

  bool Lock() ZYL_ACQUIRE();
  bool Unlock() ZYL_RELEASE();

 private:
  bool locked_at_construction_;
  bool reference_counted_;
  volatile LONG references_;
  CRITICAL_SECTION section_;
};

// Holds a CUbxCriticalSection for one scope.
class ZYL_SCOPED_CAPABILITY UbxLock {
 public:
  explicit UbxLock(CUbxCriticalSection& lock) ZYL_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~UbxLock() ZYL_RELEASE() { lock_.Unlock(); }
  UbxLock(const UbxLock&) = delete;
  UbxLock& operator=(const UbxLock&) = delete;

 private:
  CUbxCriticalSection& lock_;
};
