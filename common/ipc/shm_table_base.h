// zyl::CShmTableBase: the part of the shared-memory string hash table that
// does not depend on its key and record types: the named mapping with its
// view, the table mutex "<name>-MUTEX", creation, locking and the rebuild of
// a block whose lock holder died.
//
// One object per table and process; it owns its three handles (mutex closed
// first, then the view unmapped, then the mapping closed). Calls on one
// object come from one thread at a time or are bracketed by Lock/Unlock,
// which is the only lock: the named mutex serialises all processes and
// threads. Lock reports a holder that died (the mutex was abandoned) by
// checking and rebuilding the block before the caller sees it: header bounds,
// used flags, keys and count are made consistent, and each record gets the
// derived class's repair (RepairRecords), so a half-written change is never
// trusted.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace zyl {

// CreateFileMappingW or a function with its contract (such as the one that
// falls back to the computer's central shared-memory server).
using MappingCreator = HANDLE (*)(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                  DWORD sizeHigh, DWORD sizeLow, LPCWSTR name);

class CShmTableBase {
 public:
  CShmTableBase();
  virtual ~CShmTableBase();
  CShmTableBase(const CShmTableBase&) = delete;
  CShmTableBase& operator=(const CShmTableBase&) = delete;

  // How long Lock waits: the mutex is held for one short operation and a
  // holder that dies abandons it, so only a wedged or forged mutex (any
  // process of the product group can write its record) takes longer.
  static constexpr DWORD kLockBoundMs = 10000;

  // Waits for the table mutex, at most kLockBoundMs. S_OK, E_HANDLE without
  // a mutex, HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the bound passed, or the
  // HRESULT of the wait's error (traced); nothing of the table may be
  // touched after a failure.
  HRESULT Lock();
  HRESULT Unlock();
  DWORD Close();
  bool HasView() const { return m_pView != nullptr; }
  // Times this object found the mutex abandoned and rebuilt the block.
  unsigned RebuildCount() const { return m_rebuilds; }

 protected:
  // Creates or opens the block (blockSize bytes) and its mutex; a new block
  // is initialised while the mutex is held, so no process ever sees it
  // uninitialised. Returns 0 (created), ERROR_ALREADY_EXISTS (opened) or the
  // Win32 error (traced).
  DWORD CreateBlock(const WCHAR* name, size_t blockSize, MappingCreator creator);
  // Fresh block: header and entries (called with the mutex held).
  virtual void InitBlock() = 0;
  // After an abandoned mutex: makes the block consistent again.
  virtual void RebuildBlock() = 0;

  void* m_pView = nullptr;
  HANDLE m_hMapping = nullptr;
  HANDLE m_hMutex = nullptr;

 private:
  // CreateBlock's part under the mutex; `context` (300 characters) names
  // the failed step.
  DWORD MapBlockLocked(const WCHAR* name, size_t blockSize, MappingCreator creator,
                       LPSECURITY_ATTRIBUTES attributes, bool abandoned, WCHAR* context);

  unsigned m_rebuilds = 0;
};

// Holds a table's mutex for a scope. held() is false when Lock failed
// (result() says why): the caller answers with that error and touches
// nothing of the table.
class CShmTableLock {
 public:
  explicit CShmTableLock(CShmTableBase& table) : m_table(table), m_result(table.Lock()) {}
  ~CShmTableLock() {
    if (held()) m_table.Unlock();
  }
  CShmTableLock(const CShmTableLock&) = delete;
  CShmTableLock& operator=(const CShmTableLock&) = delete;
  bool held() const { return m_result == 0; }  // S_OK
  HRESULT result() const { return m_result; }

 private:
  CShmTableBase& m_table;
  const HRESULT m_result;
};

}  // namespace zyl
