#include "common/registry_watch.h"

#include "common/diagnosis_link.h"
#include "common/hresult_text.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread_pool_wait.h"

namespace zyl {

using internal::kLevelRegistryWatch;

CRegistryWatch::CRegistryWatch(HKEY root, LPCWSTR path, void* user_data, Callback callback)
    : m_key(nullptr),
      m_displayName{},
      m_changeEvent(nullptr),
      m_waitHandle(nullptr),
      m_stopped(false),
      m_userData(user_data),
      m_callback(callback) {
  // A path too long for the display name is cut; the name serves traces only.
  _snwprintf(m_displayName, 511, u"%s\\%s", CRegistryUtil::HKEYToString(root),
             path != nullptr ? path : u"");
  m_displayName[511] = 0;
  const LSTATUS status = RegOpenKeyExW(root, path, 0, KEY_NOTIFY, &m_key);
  if (status != ERROR_SUCCESS) {
    m_key = nullptr;
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    internal::Trace(internal::kTypeWarning, kLevelRegistryWatch,
                    u"CRegistryWatch::C'tor - RegOpenKey '%ls' Failed, hr=0x%08X, %ls",
                    m_displayName, hr, HResultText(hr).c_str());
  }
}

CRegistryWatch::~CRegistryWatch() {
  Stop();
  if (m_key != nullptr) RegCloseKey(m_key);
  m_key = nullptr;
}

bool CRegistryWatch::Start() {
  if (m_key == nullptr || m_changeEvent != nullptr || m_callback == nullptr) return false;
  m_changeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_changeEvent == nullptr) return false;

  LSTATUS status =
      RegNotifyChangeKeyValue(m_key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, m_changeEvent, TRUE);
  if (status == ERROR_SUCCESS && WaitForSingleObject(m_changeEvent, 0) == WAIT_OBJECT_0) {
    // A signal left from before consumes itself here and gives no callback.
    status = RegNotifyChangeKeyValue(m_key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, m_changeEvent, TRUE);
  }
  if (status != ERROR_SUCCESS) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    internal::Trace(internal::kTypeError, kLevelRegistryWatch,
                    u"CRegistryWatch::Start - RegNotifyChangeKeyValue '%ls' Failed, hr=0x%08X, %ls",
                    m_displayName, hr, HResultText(hr).c_str());
    CloseHandle(m_changeEvent);
    m_changeEvent = nullptr;
    return false;
  }
  // The stopped flag is cleared before the wait can fire, so a change that
  // arrives at once is not mistaken for one after Stop.
  m_stopped.store(false);
  if (!RegisterWaitForSingleObject(&m_waitHandle, m_changeEvent, &CRegistryWatch::WaitCallback,
                                   this, INFINITE, WT_EXECUTEONLYONCE)) {
    m_stopped.store(true);
    m_waitHandle = nullptr;
    internal::Trace(internal::kTypeError, kLevelRegistryWatch,
                    u"CRegistryWatch::Start - RegisterWaitForSingleObject '%ls' Failed",
                    m_displayName);
    CloseHandle(m_changeEvent);
    m_changeEvent = nullptr;
    return false;
  }
  return true;
}

void CRegistryWatch::Stop() {
  m_stopped.store(true);
  if (m_waitHandle != nullptr) {
    UnregisterWaitEx(m_waitHandle, INVALID_HANDLE_VALUE);
    m_waitHandle = nullptr;
  }
  if (m_changeEvent != nullptr) {
    CloseHandle(m_changeEvent);
    m_changeEvent = nullptr;
  }
}

bool CRegistryWatch::ReStart() {
  Stop();
  return Start();
}

void CRegistryWatch::WaitCallback(void* context, BOOLEAN timed_out) {
  if (context == nullptr) return;
  auto* watch = static_cast<CRegistryWatch*>(context);
  internal::Trace(internal::kTypeInfo, kLevelRegistryWatch,
                  u"CRegistryWatch::WaitCallback - %ls '%ls'",
                  timed_out ? u"timed out for" : u"change notify for", watch->m_displayName);
  if (!watch->m_stopped.load()) watch->m_callback(watch->m_userData);
}

}  // namespace zyl
