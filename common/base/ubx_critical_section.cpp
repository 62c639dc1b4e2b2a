/*
 * Implements the recursive lock by passing each call to one platform critical section and keeping
 * an optional owner count beside it. Lock and Unlock pair the section with that count.
 */
#include "common/base/ubx_critical_section.h"

#include "platform/thread/interlocked.h"

CUbxCriticalSection::CUbxCriticalSection(bool lock_now, bool reference_counted)
    : locked_at_construction_(lock_now),
      reference_counted_(reference_counted),
      references_(reference_counted ? 1 : 0) {
  InitializeCriticalSection(&section_);
  if (lock_now) EnterCriticalSection(&section_);
}

CUbxCriticalSection::~CUbxCriticalSection() {
  if (locked_at_construction_) LeaveCriticalSection(&section_);
  DeleteCriticalSection(&section_);
}

DWORD CUbxCriticalSection::AddRef() {
  if (!reference_counted_) return 0xFFFFFFFFu;
  return static_cast<DWORD>(InterlockedIncrement(&references_));
}

DWORD CUbxCriticalSection::Release() {
  if (!reference_counted_) return 0xFFFFFFFFu;
  const LONG left = InterlockedDecrement(&references_);
  if (left == 0) {
    delete this;
    return 0;
  }
  return static_cast<DWORD>(left);
}

bool CUbxCriticalSection::Lock() {
  // The reference comes before the wait, so a thread blocked here already keeps a counted object
  // alive.
  AddRef();
  EnterCriticalSection(&section_);
  return true;
}

bool CUbxCriticalSection::Unlock() {
  // Leave first: Release may delete the object together with its section.
  LeaveCriticalSection(&section_);
  Release();
  return true;
}
