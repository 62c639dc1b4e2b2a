// zyl::CEvent: owner of one event handle (manual or auto reset, named or not).
//
// Empty after construction and after Close; holds one handle after a
// successful Create or Open. Create and Open close a held handle first, so
// the wrapper may be re-created in place. A copy owns a duplicate of the
// handle (same kernel object), so each closes its own exactly once.
// No locking: one thread changes a wrapper at a time; waiting on and
// signalling a shared, unchanged wrapper from several threads is safe.
// Failures return false and leave the Windows error in GetLastError.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CEvent {
 public:
  CEvent();
  CEvent(const CEvent& other);
  CEvent& operator=(const CEvent& other);
  virtual ~CEvent();

  bool Create(bool manual_reset, bool initially_signalled, LPCWSTR name = nullptr,
              LPSECURITY_ATTRIBUTES attributes = nullptr);
  bool Open(LPCWSTR name, DWORD desired_access, bool inherit = false);
  void Close();

  bool Set();
  bool Reset();
  // True only when the event was signalled within `timeout_ms`.
  bool Wait(DWORD timeout_ms);

  bool IsValid() const;
  operator HANDLE() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace zyl
