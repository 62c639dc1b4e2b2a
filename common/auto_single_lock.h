// zyl::CAutoSingleLock: holds a zyl::CCriticalSection for the lifetime of a
// scope.
//
// Built on a null pointer it does nothing. Used on the thread that built it;
// not copyable (a copy would leave the section twice).
#pragma once

#include "common/critical_section.h"

namespace zyl {

class CAutoSingleLock {
 public:
  explicit CAutoSingleLock(const CCriticalSection* section);
  virtual ~CAutoSingleLock();
  CAutoSingleLock(const CAutoSingleLock&) = delete;
  CAutoSingleLock& operator=(const CAutoSingleLock&) = delete;

 private:
  const CCriticalSection* m_section;
};

}  // namespace zyl
