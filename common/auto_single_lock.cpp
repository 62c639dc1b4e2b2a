/*
 * Pairs one Enter with one Leave across a scope.
 */
#include "common/auto_single_lock.h"

namespace zyl {

CAutoSingleLock::CAutoSingleLock(const CCriticalSection* section) : m_section(section) {
  if (m_section != nullptr) m_section->Enter();
}

CAutoSingleLock::~CAutoSingleLock() {
  // The section must outlive this object.
  if (m_section != nullptr) m_section->Leave();
  m_section = nullptr;
}

}  // namespace zyl
