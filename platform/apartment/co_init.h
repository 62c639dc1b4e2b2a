// CCoInit: enters the calling thread into a COM apartment for the life of the
// object (CoInitializeEx at construction) and leaves it at destruction only
// when entering succeeded (S_OK or S_FALSE); RPC_E_CHANGED_MODE leaves the
// thread's existing apartment alone. The one such guard of the tree: worker
// threads of the central programs, the access layers, Venlow and Ferrox all
// use it.
//
// Threads: lives on the stack of the thread it entered; never shared.
#pragma once

#include "platform/apartment/com_apartment.h"

class CCoInit {
 public:
  explicit CCoInit(DWORD model = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
  ~CCoInit() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  CCoInit(const CCoInit&) = delete;
  CCoInit& operator=(const CCoInit&) = delete;

  // The result of entering: S_OK, S_FALSE or the failure code.
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};
