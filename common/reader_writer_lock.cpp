#include "common/reader_writer_lock.h"

#include <algorithm>

#include "common/auto_single_lock.h"
#include "common/handle_util.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"

namespace zyl {

CReaderWriterLock::CReaderWriterLock()
    : m_noReaders(CreateEventW(nullptr, TRUE, TRUE, nullptr)), m_readers(new std::vector<DWORD>()) {
  m_readers->reserve(8);
}

CReaderWriterLock::~CReaderWriterLock() {
  if (internal::IsValidHandle(m_noReaders)) CloseHandle(m_noReaders);
  m_noReaders = nullptr;
  delete m_readers;
  m_readers = nullptr;
}

HRESULT CReaderWriterLock::Initialize(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  return name != nullptr ? E_NOTIMPL : S_OK;
}

void CReaderWriterLock::Uninitialize() {}

void CReaderWriterLock::AddReaderLeavingWriter() const {
  struct LeaveWriter {
    const CCriticalSection& lock;
    ~LeaveWriter() { lock.Leave(); }
  } leave_writer{m_writerLock};
  CAutoSingleLock guard(&m_readerGuard);
  m_readers->push_back(GetCurrentThreadId());
  if (m_readers->size() == 1) ResetEvent(m_noReaders);
}

void CReaderWriterLock::LockReader() const {
  m_writerLock.Enter();
  AddReaderLeavingWriter();
}

bool CReaderWriterLock::TryLockReader() const {
  if (!m_writerLock.TryEnter()) return false;
  AddReaderLeavingWriter();
  return true;
}

void CReaderWriterLock::UnlockReader() const {
  const DWORD self = GetCurrentThreadId();
  m_readerGuard.Enter();
  auto it = std::find(m_readers->begin(), m_readers->end(), self);
  if (it != m_readers->end()) {
    m_readers->erase(it);
    if (m_readers->empty()) SetEvent(m_noReaders);
  }
  m_readerGuard.Leave();
}

void CReaderWriterLock::LockWriter() const {
  m_writerLock.Enter();
  // No time-out: the readers leave without touching the writer lock, so the
  // wait ends once every reader lock taken before ours is given back.
  WaitForSingleObject(m_noReaders, INFINITE);
  // The writer lock is held exactly once more than before the call.
  m_writerLock.Enter();
  m_writerLock.Leave();
}

bool CReaderWriterLock::TryLockWriter() const {
  if (!m_writerLock.TryEnter()) return false;
  if (WaitForSingleObject(m_noReaders, 0) != WAIT_OBJECT_0) {
    m_writerLock.Leave();
    return false;
  }
  return true;
}

void CReaderWriterLock::UnlockWriter() const { m_writerLock.Leave(); }

bool CReaderWriterLock::IsValid() const { return internal::IsValidHandle(m_noReaders); }

}  // namespace zyl
