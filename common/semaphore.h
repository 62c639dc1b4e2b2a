// zyl::CSemaphore: owner of one semaphore handle (named or not).
//
// Empty after construction and after Close; holds one handle after a
// successful Create or Open. Create and Open close a held handle first. A copy
// owns a duplicate of the handle. No locking of its own.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CSemaphore {
 public:
  CSemaphore();
  CSemaphore(const CSemaphore& other);
  CSemaphore& operator=(const CSemaphore& other);
  virtual ~CSemaphore();

  bool Create(LONG initial_count, LONG maximum_count, LPCWSTR name = nullptr,
              LPSECURITY_ATTRIBUTES attributes = nullptr);
  bool Open(LPCWSTR name, DWORD desired_access, bool inherit = false);
  void Close();

  // False (count unchanged) when the count would pass the maximum.
  bool Release(LONG release_count = 1, LONG* previous_count = nullptr);
  bool Wait(DWORD timeout_ms);

  bool IsValid() const;
  operator HANDLE() const { return m_handle; }

 private:
  HANDLE m_handle;
};

}  // namespace zyl
