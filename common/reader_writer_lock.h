// zyl::CReaderWriterLock: an in-process reader/writer lock that prefers
// writers and lets both readers and the writer nest.
//
// Built from two critical sections and a manual-reset "no readers" event:
//  - the writer lock (a critical section) is held by a writer for as long as
//    it writes, and every reader passes through it on the way in, so once a
//    writer holds it (even while it waits for the readers to drain) no new
//    reader gets in;
//  - the reader-list guard protects the list of reader thread ids (one entry
//    per reader lock held, so a thread's reader locks nest);
//  - the no-readers event is signalled exactly while the list is empty.
// Lock order: writer lock, then reader-list guard; UnlockReader takes the
// guard alone, so a reader can always leave while a writer waits.
//
// Callers' rules (not detected): a reader does not ask for the writer lock;
// a reader does not take a further reader lock while a writer may be waiting;
// only the thread that took a lock gives it back. Every operation may be
// called on a const object. Not copyable.
#pragma once

#include <vector>

#include "common/critical_section.h"
#include "platform/base/types.h"

namespace zyl {

class CReaderWriterLock {
 public:
  CReaderWriterLock();
  virtual ~CReaderWriterLock();
  CReaderWriterLock(const CReaderWriterLock&) = delete;
  CReaderWriterLock& operator=(const CReaderWriterLock&) = delete;

  // A named, cross-process lock is not offered: a non-null name gives
  // E_NOTIMPL. The lock is usable whether or not this is called.
  HRESULT Initialize(LPCWSTR name = nullptr, LPSECURITY_ATTRIBUTES attributes = nullptr);
  void Uninitialize();

  void LockReader() const;
  // Takes a reader lock only when the writer lock is free at once.
  bool TryLockReader() const;
  // Gives back one reader lock of the calling thread; nothing when it holds none.
  void UnlockReader() const;

  // Blocks until no reader holds a lock; no time-out (a writer waits for
  // readers that the callers' rules guarantee to leave).
  void LockWriter() const;
  bool TryLockWriter() const;
  void UnlockWriter() const;

  void Lock() const { LockWriter(); }
  bool TryLock() const { return TryLockWriter(); }
  void Unlock() const { UnlockWriter(); }

  // True when the no-readers event exists; the lock must not be used otherwise.
  virtual bool IsValid() const;

 private:
  // Appends the calling thread to the reader list, then leaves the writer
  // lock the caller entered (also when the list cannot grow).
  void AddReaderLeavingWriter() const;

  CCriticalSection m_readerGuard;
  CCriticalSection m_writerLock;
  HANDLE m_noReaders;
  mutable std::vector<DWORD>* m_readers;
};

}  // namespace zyl
