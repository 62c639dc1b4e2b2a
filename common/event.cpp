/*
 * Wraps the event calls around one owned handle, with handle_util.h doing the duplicating and
 * closing. Operations on an empty wrapper return false without reaching the kernel.
 */
#include "common/event.h"

#include "common/handle_util.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

namespace zyl {

using internal::IsValidHandle;

CEvent::CEvent() : m_handle(nullptr) {}

// If duplication fails the copy is simply empty, so check IsValid after copying.
CEvent::CEvent(const CEvent& other) : m_handle(internal::DuplicateOwnHandle(other.m_handle)) {}

CEvent& CEvent::operator=(const CEvent& other) {
  if (this != &other) internal::AssignDuplicate(&m_handle, other.m_handle);
  return *this;
}

CEvent::~CEvent() { Close(); }

bool CEvent::Create(bool manual_reset, bool initially_signalled, LPCWSTR name,
                    LPSECURITY_ATTRIBUTES attributes) {
  Close();
  // When a named event already exists, Windows opens it and ignores both the reset mode and the
  // initial state given here.
  m_handle = CreateEventW(attributes, manual_reset ? TRUE : FALSE,
                          initially_signalled ? TRUE : FALSE, name);
  return IsValid();
}

bool CEvent::Open(LPCWSTR name, DWORD desired_access, bool inherit) {
  Close();
  m_handle = OpenEventW(desired_access, inherit ? TRUE : FALSE, name);
  return IsValid();
}

void CEvent::Close() { internal::CloseOwnHandle(&m_handle); }

bool CEvent::Set() { return IsValid() && SetEvent(m_handle) != FALSE; }

bool CEvent::Reset() { return IsValid() && ResetEvent(m_handle) != FALSE; }

bool CEvent::Wait(DWORD timeout_ms) {
  // Timeout and failure both give false. A successful wait on an auto-reset event consumes the
  // signal.
  return IsValid() && WaitForSingleObject(m_handle, timeout_ms) == WAIT_OBJECT_0;
}

bool CEvent::IsValid() const { return IsValidHandle(m_handle); }

}  // namespace zyl
