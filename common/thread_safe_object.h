// zyl::CThreadSafeObject: base of shared objects that several threads hold.
//
// Reference count starting at 1 (the creator's reference), changed only by
// interlocked operations; the Release that brings it to 0 deletes the object
// through its virtual destructor, and the caller must not touch it after.
// Each object carries its own zyl::CReaderWriterLock for its data (the count
// does not use it). Objects are allocated and freed through ZylAlloc/ZylFree
// by the class's own operators, so they may be created in one module and
// released in another. Create objects that are handed out by reference with
// `new`. Every counting and locking operation may be called on a const object.
#pragma once

#include <cstddef>

#include "common/reader_writer_lock.h"
#include "platform/base/types.h"

namespace zyl {

class CThreadSafeObject {
 public:
  CThreadSafeObject();
  virtual ~CThreadSafeObject();
  CThreadSafeObject(const CThreadSafeObject&) = delete;
  CThreadSafeObject& operator=(const CThreadSafeObject&) = delete;

  // The new count.
  ULONG AddRef() const;
  // The new count; 0 when the object was deleted.
  ULONG Release() const;

  void Lock() const { m_lock.LockWriter(); }
  bool TryLock() const { return m_lock.TryLockWriter(); }
  void Unlock() const { m_lock.UnlockWriter(); }
  void LockReader() const { m_lock.LockReader(); }
  bool TryLockReader() const { return m_lock.TryLockReader(); }
  void UnlockReader() const { m_lock.UnlockReader(); }
  void LockWriter() const { m_lock.LockWriter(); }
  bool TryLockWriter() const { return m_lock.TryLockWriter(); }
  void UnlockWriter() const { m_lock.UnlockWriter(); }

  static void* operator new(std::size_t bytes);
  static void* operator new[](std::size_t bytes);
  static void operator delete(void* block) noexcept;
  static void operator delete[](void* block) noexcept;

 private:
  CReaderWriterLock m_lock;
  mutable volatile LONG m_refCount;
};

}  // namespace zyl
