// CCoInit: joins the calling thread to a COM apartment for the lifetime of
// the object (CoInitializeEx at construction, CoUninitialize at destruction
// when the initialisation succeeded). Lives on the stack of the thread it
// initialises; not shared between threads.
#pragma once

#include "platform/base/types.h"

class CCoInit {
 public:
  explicit CCoInit(DWORD flags);
  virtual ~CCoInit();
  CCoInit(const CCoInit&) = delete;
  CCoInit& operator=(const CCoInit&) = delete;

  HRESULT GetResult() const { return hr_; }

 private:
  HRESULT hr_;
};
