// CFILEA: the ANSI twin of CFILEW. Names are converted from the thread's ANSI
// code page to wide text (a name that cannot be converted fails to open);
// every operation forwards to the CFILEW it holds and behaves the same,
// failures included (the thrown texts are the same wide literals).
// Ownership, copies and threading as for CFILEW.
#pragma once

#include "commlib/file_w.h"
#include "platform/base/types.h"

class CFILEA {
 public:
  explicit CFILEA(HANDLE handle = nullptr);
  CFILEA(const CFILEA& other) = default;
  CFILEA& operator=(const CFILEA& other) = default;
  virtual ~CFILEA();

  BOOL Open(LPCSTR name);
  BOOL Create(LPCSTR name);
  BOOL Close();
  DWORD Read(void* buffer, DWORD count);
  DWORD Write(const void* buffer, DWORD count);
  BOOL Seek(DWORD offset);
  DWORD getPos();
  DWORD getSize();
  // Throws `text` converted to wide text (a `const WCHAR*` that stays valid
  // until the thread's next throwException) when exceptions are on.
  void throwException(LPCSTR text);
  void setUseExceptions(bool use_exceptions);

  operator HANDLE() const { return file_; }

 private:
  CFILEW file_;
};
