#include "common/semaphore.h"

#include "common/handle_util.h"
#include "platform/base/errors.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/wait.h"

namespace zyl {

using internal::IsValidHandle;

CSemaphore::CSemaphore() : m_handle(nullptr) {}

CSemaphore::CSemaphore(const CSemaphore& other)
    : m_handle(internal::DuplicateOwnHandle(other.m_handle)) {}

CSemaphore& CSemaphore::operator=(const CSemaphore& other) {
  if (this != &other) internal::AssignDuplicate(&m_handle, other.m_handle);
  return *this;
}

CSemaphore::~CSemaphore() { Close(); }

bool CSemaphore::Create(LONG initial_count, LONG maximum_count, LPCWSTR name,
                        LPSECURITY_ATTRIBUTES attributes) {
  Close();
  m_handle = CreateSemaphoreW(attributes, initial_count, maximum_count, name);
  return IsValid();
}

bool CSemaphore::Open(LPCWSTR name, DWORD desired_access, bool inherit) {
  Close();
  m_handle = OpenSemaphoreW(desired_access, inherit ? TRUE : FALSE, name);
  return IsValid();
}

void CSemaphore::Close() { internal::CloseOwnHandle(&m_handle); }

bool CSemaphore::Release(LONG release_count, LONG* previous_count) {
  return IsValid() && ReleaseSemaphore(m_handle, release_count, previous_count) != FALSE;
}

bool CSemaphore::Wait(DWORD timeout_ms) {
  return IsValid() && WaitForSingleObject(m_handle, timeout_ms) == WAIT_OBJECT_0;
}

bool CSemaphore::IsValid() const { return IsValidHandle(m_handle); }

}  // namespace zyl
