/*
 * Ties the life of the pipe connection to the number of registered callbacks and spreads what the
 * pipe delivers over them. Registration and removal run on callers' threads and take m_connectLock
 * before m_lock; the two on... handlers take only m_lock and mark their thread while callbacks
 * run.
 */
#include "central/info/callback_subscriber.h"

#include <algorithm>
#include <cstring>

#include "central/info/ketterly_library.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace zyl::ketterly {

CCallbackSubscriber::CCallbackSubscriber() = default;

// The count is cleared first, so a message or error arriving during the disconnect returns before
// it touches the lock or the list.
CCallbackSubscriber::~CCallbackSubscriber() {
  m_count = 0;
  disconnect();
}

bool CCallbackSubscriber::OnDispatchThread() const {
  return m_dispatchThread.load() == GetCurrentThreadId();
}

// The pointer is kept only on success; from then on unregisterCallback is what deletes it.
HRESULT CCallbackSubscriber::registerCallback(CCallback* callback) {
  if (OnDispatchThread()) return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
  std::lock_guard connection(m_connectLock);
  m_lock.Enter();
  HRESULT hr = S_OK;
  if (m_count == 0) {
    // A pipe left open by a reader that ended (the server went) is renewed.
    if (isConnected()) {
      // The read thread may be waiting for m_lock, so it is released around the disconnect;
      // m_connectLock still keeps other registrations out.
      m_lock.Leave();
      disconnect();
      m_lock.Enter();
    }
    hr = connect(kInfoPipe, kRead, 16384);
    if (FAILED(hr)) {
      m_lock.Leave();
      Sleep(kRetryDelayMs);  // one retry after a pause, as callers of the pipe do
      m_lock.Enter();
      hr = connect(kInfoPipe, kRead, 16384);
    }
  }
  if (SUCCEEDED(hr)) {
    m_callbacks.push_back(callback);
    ++m_count;
    hr = S_OK;
  }
  m_lock.Leave();
  return hr;
}

HRESULT CCallbackSubscriber::unregisterCallback(CCallback* callback) {
  if (OnDispatchThread()) return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
  std::lock_guard connection(m_connectLock);
  m_lock.Enter();
  auto it = std::find(m_callbacks.begin(), m_callbacks.end(), callback);
  if (it == m_callbacks.end()) {
    m_lock.Leave();
    return E_INVALIDARG;
  }
  m_callbacks.erase(it);
  const bool last = --m_count == 0;
  m_lock.Leave();
  delete callback;
  if (last) {
    try {
      disconnect();
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
  return S_OK;
}

void CCallbackSubscriber::onReceiveData(const void* pvData, DWORD nBytes) {
  if (m_count == 0 || nBytes < 8) return;
  DWORD group;
  // The group is the second DWORD, bytes 4 to 7, hence the minimum of 8 bytes.
  std::memcpy(&group, static_cast<const char*>(pvData) + 4, sizeof group);
  m_lock.Enter();
  m_dispatchThread = GetCurrentThreadId();
  for (CCallback* callback : m_callbacks)
    if (callback->m_dwFamily == group) callback->fire(pvData, nBytes);
  m_dispatchThread = 0;
  m_lock.Leave();
}

void CCallbackSubscriber::onPipeError(HRESULT hr) {
  if (m_count == 0) return;
  m_lock.Enter();
  m_dispatchThread = GetCurrentThreadId();
  for (CCallback* callback : m_callbacks) callback->fireError(hr);
  m_dispatchThread = 0;
  m_lock.Leave();
}

}  // namespace zyl::ketterly
