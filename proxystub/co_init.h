// CCoInit: enters a COM apartment for the life of the object (the worker
// threads and pool jobs of the generic proxy and stub) and leaves it only
// when entering succeeded.
//
// Threads: the object lives on the stack of the thread it initialised.
#pragma once

#include "platform/apartment/com_apartment.h"

namespace zyl::ferrox {

class CCoInit {
 public:
  explicit CCoInit(DWORD model = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
  ~CCoInit() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  CCoInit(const CCoInit&) = delete;
  CCoInit& operator=(const CCoInit&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace zyl::ferrox
