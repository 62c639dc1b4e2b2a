// zyl::CSyncMutex: the named mutex "Global\<pipe name>-Mutex" with which the
// processes of a computer serialise request/reply exchanges on one pipe.
//
// One handle, empty until init succeeds, closed by the destructor. lock waits
// without limit (the holder is one exchange that is itself bounded by its
// time-out; a holder that dies abandons the mutex, which counts as acquired).
// No locking of its own: one thread uses an object at a time.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CSyncMutex {
 public:
  CSyncMutex();
  // Calls init(name) at once.
  explicit CSyncMutex(const WCHAR* name);
  ~CSyncMutex();
  CSyncMutex(const CSyncMutex&) = delete;
  CSyncMutex& operator=(const CSyncMutex&) = delete;

  HRESULT init(const WCHAR* name);
  HRESULT lock();
  HRESULT unlock();
  bool isValid() const { return m_hMutex != nullptr; }

 private:
  HANDLE m_hMutex = nullptr;
};

}  // namespace zyl
