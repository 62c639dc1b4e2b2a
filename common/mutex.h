// zyl::CMutex: owner of one mutex handle (named or not).
//
// Empty after construction and after Close; holds one handle after a
// successful Create or Open. Create and Open close a held handle first, so
// no earlier handle is leaked. A copy owns a duplicate of the handle.
// Wait reports a mutex abandoned by a thread or process that died while
// owning it as acquired (the caller owns it then, exactly as after a normal
// wait); the optional out-flag tells that the guarded data may be
// inconsistent. No locking of its own: one thread changes a wrapper at a time.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CMutex {
 public:
  CMutex();
  CMutex(const CMutex& other);
  CMutex& operator=(const CMutex& other);
  virtual ~CMutex();

  bool Create(bool initial_owner, LPCWSTR name = nullptr,
              LPSECURITY_ATTRIBUTES attributes = nullptr);
  bool Open(LPCWSTR name, DWORD desired_access, bool inherit = false);
  void Close();

  bool Release();
  // True when the calling thread owns the mutex afterwards: WAIT_OBJECT_0 or
  // WAIT_ABANDONED. *abandoned (if given) is set for the latter.
  bool Wait(DWORD timeout_ms, bool* abandoned = nullptr);

  bool IsValid() const;
  operator HANDLE() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace zyl
