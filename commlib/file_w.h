// CFILEW: a file on a Win32 handle, opened by a wide name, that reports
// failures either by result or by throwing the operation's text.
//
// With exceptions off (the default) a failed operation returns its failure
// result; with exceptions on (setUseExceptions) it throws a `const WCHAR*`
// naming the operation ("CFILEA::Open", "CFILEA::Create", "CFILEA::Close",
// "CFILEA::Read", "CFILEA::Write"). The object owns the handle it holds and
// closes it when it is replaced or destroyed. A copy holds a duplicate of
// the handle: both refer to the same open file (and file position), and each
// closes its own handle once. An object is used by one thread at a time.
#pragma once

#include "platform/base/types.h"

class CFILEW {
 public:
  // Takes over `handle` (null: no file).
  explicit CFILEW(HANDLE handle = nullptr);
  CFILEW(const CFILEW& other);
  CFILEW& operator=(const CFILEW& other);
  virtual ~CFILEW();

  // Opens an existing file for reading (others may read too). The handle
  // held before is closed first.
  BOOL Open(LPCWSTR name);
  // Creates or truncates a file for writing (others may read), marked
  // temporary. The handle held before is closed first.
  BOOL Create(LPCWSTR name);
  BOOL Close();
  // Bytes read, 0 on failure.
  DWORD Read(void* buffer, DWORD count);
  // `count` when every byte was written, else 0.
  DWORD Write(const void* buffer, DWORD count);
  // Moves to `offset` from the start; always TRUE.
  BOOL Seek(DWORD offset);
  // Moves to the end of the file and returns that offset (the file's length,
  // low 32 bits).
  DWORD getPos();
  // The file's length, low 32 bits.
  DWORD getSize();

  // Throws `text` when exceptions are on; otherwise does nothing.
  void throwException(LPCWSTR text);
  void setUseExceptions(bool use_exceptions);

  operator HANDLE() const { return handle_; }

 private:
  void Replace(HANDLE handle);
  // Open and Create: replaces the handle by one CreateFileW opens (others
  // may read); throws `operation` on failure when exceptions are on.
  BOOL OpenHandle(LPCWSTR name, DWORD access, DWORD disposition, DWORD attributes,
                  LPCWSTR operation);

  HANDLE handle_;
  bool use_exceptions_ = false;
};
