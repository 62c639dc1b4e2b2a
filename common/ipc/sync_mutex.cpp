/*
 * Wraps one named kernel mutex: init creates or opens it, lock and unlock pair around an exchange,
 * and failures come back as HRESULTs, E_HANDLE while no handle is held.
 */
#include "common/ipc/sync_mutex.h"

#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/hresult_text.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"

namespace zyl {

namespace {
constexpr DWORD kPipeTraceLevel = 0x80020000;
}

CSyncMutex::CSyncMutex() = default;

// The HRESULT is dropped here; isValid tells whether init succeeded.
CSyncMutex::CSyncMutex(const WCHAR* name) { init(name); }

CSyncMutex::~CSyncMutex() {
  if (m_hMutex) CloseHandle(m_hMutex);
}

HRESULT CSyncMutex::init(const WCHAR* name) {
  if (!name) return E_INVALIDARG;
  // The old handle goes first, so a failed second init leaves the object empty.
  if (m_hMutex) {
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
  CBrevantSecAttributes attributes;
  WCHAR mutexName[300];
  _snwprintf(mutexName, 299, u"Global\\%s-Mutex", name);
  // A cut-off result has no terminator; with 13 fixed characters, that starts at names over 286.
  mutexName[299] = 0;
  // An already existing mutex also yields a handle, hence S_OK; FALSE leaves it unowned until
  // lock.
  m_hMutex = CreateMutexW(attributes, FALSE, mutexName);
  if (m_hMutex) return S_OK;
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  QvDTraceHelper::logError(kPipeTraceLevel, u"CSyncMutex::init - '%ls' failed: hr:0x%X, %ls",
                           mutexName, hr, HResultText(hr).c_str());
  return hr;
}

HRESULT CSyncMutex::lock() {
  if (!m_hMutex) return E_HANDLE;
  // No limit: see the header.
  DWORD r = WaitForSingleObject(m_hMutex, INFINITE);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return S_OK;
  return HRESULT_FROM_WIN32(GetLastError());
}

HRESULT CSyncMutex::unlock() {
  if (!m_hMutex) return E_HANDLE;
  return ReleaseMutex(m_hMutex) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

}  // namespace zyl
