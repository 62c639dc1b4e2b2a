#include "common/ipc/shm_table_base.h"

#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/hresult_text.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"

namespace zyl {

namespace {
constexpr DWORD kTableTraceLevel = 0x80100000;
}

CShmTableBase::CShmTableBase() = default;

CShmTableBase::~CShmTableBase() { Close(); }

DWORD CShmTableBase::MapBlockLocked(const WCHAR* name, size_t blockSize, MappingCreator creator,
                                    LPSECURITY_ATTRIBUTES attributes, bool abandoned,
                                    WCHAR* context) {
  m_hMapping = creator(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0,
                       static_cast<DWORD>(blockSize), name);
  DWORD code = GetLastError();
  if (!m_hMapping) {
    _snwprintf(context, 299, u"Zyl_CreateFileMapping");
    return code;
  }
  m_pView = MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, blockSize);
  if (!m_pView) {
    code = GetLastError();
    _snwprintf(context, 299, u"MapViewOfFile");
    CloseHandle(m_hMapping);
    m_hMapping = nullptr;
    return code;
  }
  if (code != ERROR_ALREADY_EXISTS) {
    InitBlock();
    return 0;
  }
  if (abandoned) {
    RebuildBlock();
    ++m_rebuilds;
  }
  return ERROR_ALREADY_EXISTS;
}

DWORD CShmTableBase::CreateBlock(const WCHAR* name, size_t blockSize, MappingCreator creator) {
  if (!creator) creator = CreateFileMappingW;
  DWORD code = 0;
  WCHAR context[300] = u"";
  CBrevantSecAttributes attributes;
  std::u16string mutexName(name ? name : u"");
  if (mutexName.size() > 249) mutexName.resize(249);
  mutexName += u"-MUTEX";
  m_hMutex = CreateMutexW(attributes, FALSE, mutexName.c_str());
  if (!m_hMutex) {
    code = GetLastError();
    _snwprintf(context, 299, u"CreateMutex '%s'", mutexName.c_str());
  } else {
    DWORD r = WaitForSingleObject(m_hMutex, kLockBoundMs);  // see Lock
    const bool abandoned = r == WAIT_ABANDONED;
    if (r != WAIT_OBJECT_0 && !abandoned) {
      // A block is never created or rebuilt without the mutex.
      code = r == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
      _snwprintf(context, 299, u"WaitForSingleObject '%s'", mutexName.c_str());
    } else {
      code = MapBlockLocked(name, blockSize, creator, attributes, abandoned, context);
      ReleaseMutex(m_hMutex);
    }
  }
  if (code != 0 && code != ERROR_ALREADY_EXISTS) {
    HRESULT hr = HRESULT_FROM_WIN32(code);
    QvDTraceHelper::logError(kTableTraceLevel,
                             u"CShmStrHash::createHashTable - %ls failed: hr:0x%X, %ls", context,
                             hr, HResultText(hr).c_str());
  }
  return code;
}

HRESULT CShmTableBase::Lock() {
  if (!m_hMutex) return E_HANDLE;
  DWORD r = WaitForSingleObject(m_hMutex, kLockBoundMs);
  if (r == WAIT_OBJECT_0) return S_OK;
  if (r == WAIT_ABANDONED) {
    // The last holder died inside an operation: rebuild before anyone reads.
    if (m_pView) RebuildBlock();
    ++m_rebuilds;
    QvDTraceHelper::logWarning(kTableTraceLevel,
                               u"CShmStrHash::Lock - the previous holder of the table died; "
                               u"table rebuilt");
    return S_OK;
  }
  const HRESULT hr = r == WAIT_TIMEOUT ? HRESULT_FROM_WIN32(ERROR_TIMEOUT)
                                       : HRESULT_FROM_WIN32(GetLastError());
  QvDTraceHelper::logError(kTableTraceLevel,
                           u"CShmStrHash::Lock - table mutex not taken: hr:0x%X, %ls", hr,
                           HResultText(hr).c_str());
  return hr;
}

HRESULT CShmTableBase::Unlock() {
  if (!m_hMutex) return E_HANDLE;
  return ReleaseMutex(m_hMutex) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

DWORD CShmTableBase::Close() {
  if (m_hMutex) {
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
  if (m_pView) {
    UnmapViewOfFile(m_pView);
    m_pView = nullptr;
  }
  if (m_hMapping) {
    CloseHandle(m_hMapping);
    m_hMapping = nullptr;
  }
  return 0;
}

}  // namespace zyl
