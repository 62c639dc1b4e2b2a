// CFNameA: the ANSI twin of CFNameW: a file name of at most 260 narrow
// characters (bytes) that behaves the same. Comparisons use _stricmp; every
// other question converts the name to wide text (the thread's ANSI code
// page), asks a CFNameW and converts the answer back, so both classes split,
// rebuild and judge names alike. A name that is not valid text of the code
// page has no parts and names no file. An object is used by one thread at a
// time.
#pragma once

#include "commlib/fname_w.h"
#include "platform/base/types.h"

class CFNameA {
 public:
  using CStr = CFNameText<char>;

  CFNameA();
  CFNameA(LPCSTR text);  // NOLINT: a name converts from text
  CFNameA(const CFNameA& other) = default;
  CFNameA& operator=(const CFNameA& other) = default;
  CFNameA& operator=(LPCSTR text);

  bool operator==(LPCSTR text) const;
  bool operator<(const CFNameA& other) const;
  bool operator<(LPCSTR text) const;
  operator LPCSTR() const { return m_name; }

  BOOL isUNCPath() const;
  BOOL Exists() const;
  BOOL isDir() const;
  BOOL isFile() const;
  BOOL isReadOnly() const;
  BOOL isWriteable() const;
  BOOL isHidden() const;
  BOOL isDotDir() const { return FALSE; }
  BOOL isExec() const { return FALSE; }
  int hasSubItems() const { return 0; }

  CStr getDrive() const;
  CStr getDir() const;
  CStr getTitle() const;
  CStr getExt() const;
  BOOL setDrive(LPCSTR drive);
  BOOL setDir(LPCSTR dir);
  BOOL setTitle(LPCSTR title);
  BOOL setExt(LPCSTR ext);

  CStr getHost() const;
  CStr getShare() const;
  CStr getFullName() const;

  BOOL isLocalFName() const;
  BOOL isPathShared() const;
  static CStr ResolveShare(LPCSTR share, LPCSTR host);

 private:
  // The name as a CFNameW; false when it is not valid text.
  bool Wide(CFNameW* out) const;
  // A question or a part of the name, asked of its CFNameW.
  BOOL Ask(BOOL (CFNameW::*question)() const) const;
  CStr Part(CFNameW::CStr (CFNameW::*getter)() const) const;
  BOOL Set(BOOL (CFNameW::*setter)(LPCWSTR), LPCSTR text);

  char m_name[kFNameMaxChars + 1];
};
