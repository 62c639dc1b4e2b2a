#include "common/mutex.h"

#include "common/handle_util.h"
#include "platform/base/errors.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"

namespace zyl {

using internal::IsValidHandle;

CMutex::CMutex() : m_handle(nullptr) {}

CMutex::CMutex(const CMutex& other) : m_handle(internal::DuplicateOwnHandle(other.m_handle)) {}

CMutex& CMutex::operator=(const CMutex& other) {
  if (this != &other) internal::AssignDuplicate(&m_handle, other.m_handle);
  return *this;
}

CMutex::~CMutex() { Close(); }

bool CMutex::Create(bool initial_owner, LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) {
  Close();
  m_handle = CreateMutexW(attributes, initial_owner ? TRUE : FALSE, name);
  return IsValid();
}

bool CMutex::Open(LPCWSTR name, DWORD desired_access, bool inherit) {
  Close();
  m_handle = OpenMutexW(desired_access, inherit ? TRUE : FALSE, name);
  return IsValid();
}

void CMutex::Close() { internal::CloseOwnHandle(&m_handle); }

bool CMutex::Release() { return IsValid() && ReleaseMutex(m_handle) != FALSE; }

bool CMutex::Wait(DWORD timeout_ms, bool* abandoned) {
  if (abandoned != nullptr) *abandoned = false;
  if (!IsValid()) return false;
  const DWORD result = WaitForSingleObject(m_handle, timeout_ms);
  if (result == WAIT_ABANDONED) {
    if (abandoned != nullptr) *abandoned = true;
    return true;
  }
  return result == WAIT_OBJECT_0;
}

bool CMutex::IsValid() const { return IsValidHandle(m_handle); }

}  // namespace zyl
