// CFNameW: a file name of at most 260 wide characters, with its parts
// (drive, directory, title, extension; host and share of a UNC name) and
// questions about the file it names.
//
// The object is the name itself: a 261-character buffer. Texts longer than
// 260 characters are cut to 260; a setter whose rebuilt name would not fit
// leaves the name unchanged and returns FALSE. The attributes of a name are
// those of the first directory entry FindFirstFileW finds for it (0 when it
// finds none). Queries answer FALSE or an empty part when a system call
// fails; nothing here throws. "Local" and "shared" are judged against this
// computer's name and share table (see network_names.h). An object is used
// by one thread at a time.
#pragma once

#include "platform/base/types.h"

inline constexpr int kFNameMaxChars = 260;

// A part of a name: up to 260 characters, empty after construction
// (CFNameW::CStr and CFNameA::CStr).
template <typename Char>
class CFNameText {
 public:
  CFNameText() { m_text[0] = 0; }
  operator const Char*() const { return m_text; }
  operator Char*() { return m_text; }
  Char m_text[kFNameMaxChars + 1];
};

class CFNameW {
 public:
  using CStr = CFNameText<WCHAR>;

  CFNameW();
  CFNameW(LPCWSTR text);  // NOLINT: a name converts from text
  CFNameW(const CFNameW& other) = default;
  CFNameW& operator=(const CFNameW& other) = default;
  CFNameW& operator=(LPCWSTR text);

  // Case-insensitive comparisons.
  bool operator==(LPCWSTR text) const;
  bool operator<(const CFNameW& other) const;
  bool operator<(LPCWSTR text) const;
  operator LPCWSTR() const { return m_name; }

  BOOL isUNCPath() const;
  BOOL Exists() const;
  BOOL isDir() const;
  // Not a directory: also TRUE for a name that does not exist.
  BOOL isFile() const;
  BOOL isReadOnly() const;
  BOOL isWriteable() const;
  BOOL isHidden() const;
  BOOL isDotDir() const { return FALSE; }
  BOOL isExec() const { return FALSE; }
  int hasSubItems() const { return 0; }

  // The parts as _wsplitpath_s splits the name: drive ("C:"), directory
  // (with its trailing backslash), title (without extension), extension
  // (with its dot).
  CStr getDrive() const;
  CStr getDir() const;
  CStr getTitle() const;
  CStr getExt() const;
  // Replace one part and rebuild the name with _wmakepath_s.
  BOOL setDrive(LPCWSTR drive);
  BOOL setDir(LPCWSTR dir);
  BOOL setTitle(LPCWSTR title);
  BOOL setExt(LPCWSTR ext);

  // UNC names only: the host ("\\HOST\...") and the share ("\\HOST\SHARE\...");
  // empty when not followed by a further backslash.
  CStr getHost() const;
  CStr getShare() const;
  // The absolute path; empty when it cannot be formed in 260 characters.
  CStr getFullName() const;

  // The name denotes this computer: a UNC name whose host is this computer,
  // or any other name (drives of this system are local).
  BOOL isLocalFName() const;
  // A UNC name, or the folder of one of this computer's shares whose name
  // does not end in "$". When FALSE, "Path(<name>) isn't shared" goes to the
  // debugger output.
  BOOL isPathShared() const;
  // The local folder of `share` on `host` (this computer's shares only).
  static CStr ResolveShare(LPCWSTR share, LPCWSTR host);

 private:
  enum Part { kDrive, kDir, kTitle, kExt };
  DWORD Attributes() const;
  CStr GetPart(Part part) const;
  BOOL SetPart(Part part, LPCWSTR text);

  WCHAR m_name[kFNameMaxChars + 1];
};
