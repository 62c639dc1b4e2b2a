/*
 * Forwards each call to the owned section. Because it is recursive, every Enter and every
 * successful TryEnter needs its own Leave.
 */
#include "common/critical_section.h"

namespace zyl {

CCriticalSection::CCriticalSection() { InitializeCriticalSection(&m_section); }

CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&m_section); }

void CCriticalSection::Enter() const { EnterCriticalSection(&m_section); }

bool CCriticalSection::TryEnter() const { return TryEnterCriticalSection(&m_section) != FALSE; }

void CCriticalSection::Leave() const { LeaveCriticalSection(&m_section); }

}  // namespace zyl
