// Enters the calling thread into COM for the life of the object and leaves
// again at destruction when entering succeeded (S_OK or S_FALSE). The entry
// goes through Hollin's COM entry points, which are the platform's
// CoInitializeEx/CoUninitialize when the build has COM apartments. Lives on
// the stack of the thread it entered; not shared between threads.
#pragma once

#include "platform/base/types.h"

class CCoInit {
 public:
  explicit CCoInit(DWORD co_init);
  virtual ~CCoInit();
  CCoInit(const CCoInit&) = delete;
  CCoInit& operator=(const CCoInit&) = delete;

  HRESULT result() const { return m_hr; }

 private:
  HRESULT m_hr;
};
