// zyl::CCriticalSection: a recursive, process-private lock owned by a thread.
//
// A thin owner of one Win32 critical section record: constructed initialised,
// destroyed deleted. Enter/TryEnter/Leave may be called on a const object
// (locking is not a change of the guarded data). Any thread may enter; only
// the owning thread leaves. Not copyable: the record is the lock itself.
#pragma once

#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

namespace zyl {

class CCriticalSection {
 public:
  CCriticalSection();
  virtual ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() const;
  // True when the calling thread now holds the section (also recursively).
  bool TryEnter() const;
  void Leave() const;

 private:
  mutable CRITICAL_SECTION m_section;
};

}  // namespace zyl
