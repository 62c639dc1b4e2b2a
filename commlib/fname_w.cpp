/*
 * Holds a file name in a fixed buffer and answers questions about it by passing that buffer to the
 * path, find-file and network functions. The getters pick one of the four parts Split yields; the
 * setters replace one part and join the four again. Host and share are cut straight from the
 * buffer at its backslashes. No file state is cached, so two questions in a row can see different
 * states of the disk.
 */
#include "commlib/fname_w.h"

#include <string>
#include <vector>

#include "commlib/network_names.h"
#include "platform/base/format.h"
#include "platform/base/path_parts.h"
#include "platform/base/wide_string.h"
#include "platform/files/file_api.h"
#include "platform/files/find_file.h"
#include "platform/files/path_info.h"

namespace {

using zyl::venlow::ShareInfo;

// Copies at most 260 characters of `text` into `out` (261 characters).
void CopyName(WCHAR* out, LPCWSTR text) {
  size_t n = 0;
  if (text)
    for (; n < static_cast<size_t>(kFNameMaxChars) && text[n]; ++n) out[n] = text[n];
  out[n] = 0;
}

void CopyPart(CFNameW::CStr* out, const WCHAR* begin, size_t length) {
  if (length > static_cast<size_t>(kFNameMaxChars)) length = kFNameMaxChars;
  for (size_t i = 0; i < length; ++i) out->m_text[i] = begin[i];
  out->m_text[length] = 0;
}

// Splits `name` into drive, directory, title and extension (in that order).
bool Split(LPCWSTR name, CFNameW::CStr (&parts)[4]) {
  // The order of these four buffers must match the enum Part, because GetPart and SetPart index
  // the array with it.
  return _wsplitpath_s(name, parts[0], kFNameMaxChars + 1, parts[1], kFNameMaxChars + 1, parts[2],
                       kFNameMaxChars + 1, parts[3], kFNameMaxChars + 1) == 0;
}

// The first directory entry FindFirstFileW finds for `name`.
bool FindFirst(LPCWSTR name, WIN32_FIND_DATAW* data) {
  HANDLE search = FindFirstFileW(name, data);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

}  // namespace

CFNameW::CFNameW() { m_name[0] = 0; }

CFNameW::CFNameW(LPCWSTR text) { CopyName(m_name, text); }

CFNameW& CFNameW::operator=(LPCWSTR text) {
  // The text may point into m_name itself, so it is copied out completely before the buffer is
  // overwritten.
  if (text != m_name) {
    WCHAR copy[kFNameMaxChars + 1];
    CopyName(copy, text);
    CopyName(m_name, copy);
  }
  return *this;
}

// A null text compares like an empty one, so an empty name equals null.
bool CFNameW::operator==(LPCWSTR text) const { return _wcsicmp(m_name, text ? text : u"") == 0; }

bool CFNameW::operator<(const CFNameW& other) const { return _wcsicmp(m_name, other.m_name) < 0; }

bool CFNameW::operator<(LPCWSTR text) const { return _wcsicmp(m_name, text ? text : u"") < 0; }

BOOL CFNameW::isUNCPath() const { return m_name[0] == u'\\' && m_name[1] == u'\\'; }

// 0 stands for no entry found. A missing name is thus no directory, not read-only and not hidden,
// while isFile and isWriteable, which negate these tests, answer TRUE for it.
DWORD CFNameW::Attributes() const {
  WIN32_FIND_DATAW data;
  return FindFirst(m_name, &data) ? data.dwFileAttributes : 0;
}

BOOL CFNameW::Exists() const {
  WIN32_FIND_DATAW data;
  return FindFirst(m_name, &data);
}

BOOL CFNameW::isDir() const { return (Attributes() & FILE_ATTRIBUTE_DIRECTORY) != 0; }

BOOL CFNameW::isFile() const { return !isDir(); }

BOOL CFNameW::isReadOnly() const { return (Attributes() & FILE_ATTRIBUTE_READONLY) != 0; }

BOOL CFNameW::isWriteable() const { return !isReadOnly(); }

BOOL CFNameW::isHidden() const { return (Attributes() & FILE_ATTRIBUTE_HIDDEN) != 0; }

CFNameW::CStr CFNameW::GetPart(Part part) const {
  CStr parts[4];
  if (!Split(m_name, parts)) return CStr();
  return parts[part];
}

CFNameW::CStr CFNameW::getDrive() const { return GetPart(kDrive); }
CFNameW::CStr CFNameW::getDir() const { return GetPart(kDir); }
CFNameW::CStr CFNameW::getTitle() const { return GetPart(kTitle); }
CFNameW::CStr CFNameW::getExt() const { return GetPart(kExt); }

BOOL CFNameW::SetPart(Part part, LPCWSTR text) {
  CStr parts[4];
  if (!Split(m_name, parts)) return FALSE;
  // Tested before the copy because CopyName would silently cut the text. A null text passes and
  // empties the part.
  if (text && wcsnlen(text, kFNameMaxChars + 1) > static_cast<size_t>(kFNameMaxChars)) return FALSE;
  CopyName(parts[part], text);
  // Built in a local buffer so that a failure leaves m_name as it was. _wmakepath_s supplies a
  // missing dot: "C:\a\b.txt" with the extension "log" becomes "C:\a\b.log".
  WCHAR rebuilt[kFNameMaxChars + 1];
  if (_wmakepath_s(rebuilt, kFNameMaxChars + 1, parts[kDrive], parts[kDir], parts[kTitle],
                   parts[kExt]) != 0)
    return FALSE;
  CopyName(m_name, rebuilt);
  return TRUE;
}

BOOL CFNameW::setDrive(LPCWSTR drive) { return SetPart(kDrive, drive); }
BOOL CFNameW::setDir(LPCWSTR dir) { return SetPart(kDir, dir); }
BOOL CFNameW::setTitle(LPCWSTR title) { return SetPart(kTitle, title); }
BOOL CFNameW::setExt(LPCWSTR ext) { return SetPart(kExt, ext); }

CFNameW::CStr CFNameW::getHost() const {
  CStr host;
  if (!isUNCPath()) return host;
  // In "\\srv\data\a.txt" the scan starts at the "s" and stops at the next backslash, giving 3
  // characters; "\\srv" has no such backslash, so its host stays empty.
  const WCHAR* begin = m_name + 2;
  const WCHAR* end = wcschr(begin, u'\\');
  if (end) CopyPart(&host, begin, end - begin);
  return host;
}

CFNameW::CStr CFNameW::getShare() const {
  CStr share;
  if (!isUNCPath()) return share;
  const WCHAR* host_end = wcschr(m_name + 2, u'\\');
  if (!host_end) return share;
  const WCHAR* begin = host_end + 1;
  const WCHAR* end = wcschr(begin, u'\\');
  if (end) CopyPart(&share, begin, end - begin);
  return share;
}

CFNameW::CStr CFNameW::getFullName() const {
  CStr full;
  const DWORD n = GetFullPathNameW(m_name, kFNameMaxChars + 1, full, nullptr);
  // When the buffer is too small the call returns the size it needs, which is above 260, and the
  // part is emptied.
  if (n == 0 || n > static_cast<DWORD>(kFNameMaxChars)) full.m_text[0] = 0;
  return full;
}

BOOL CFNameW::isLocalFName() const {
  if (isUNCPath()) {
    const std::u16string self = zyl::venlow::ComputerName();
    // An unknown computer name must not match: "\\srv" has an empty host, and two empty texts
    // would compare equal.
    return !self.empty() && _wcsicmp(getHost(), self.c_str()) == 0;
  }
  // No drive of this system is a network drive, so every other name is local.
  return !zyl::venlow::IsNetworkDrive(getDrive());
}

BOOL CFNameW::isPathShared() const {
  if (isUNCPath() || zyl::venlow::IsNetworkDrive(getDrive())) return TRUE;
  std::vector<ShareInfo> shares;
  BOOL shared = FALSE;
  if (!zyl::venlow::EnumerateShares(&shares)) {
    zyl::venlow::DebugOutput(u"error .........error ...........error");
  } else {
    for (const ShareInfo& s : shares) {
      if (!s.name.empty() && s.name.back() == u'$') continue;
      // The whole name must equal the share's folder apart from case: with "C:\Data" shared,
      // "c:\data" matches but "C:\Data\sub" does not.
      if (_wcsicmp(s.path.c_str(), m_name) == 0) {
        shared = TRUE;
        break;
      }
    }
  }
  if (!shared) {
    WCHAR line[1024];
    _snwprintf(line, 1024, u"Path(%s) isn't shared\n", m_name);
    line[1023] = 0;
    zyl::venlow::DebugOutput(line);
  }
  return shared;
}

CFNameW::CStr CFNameW::ResolveShare(LPCWSTR share, LPCWSTR host) {
  CStr folder;
  const std::u16string path = zyl::venlow::ShareFolder(share, host);
  // CopyPart would cut a longer path, and the cut text could name another folder, so the result
  // stays empty instead.
  if (path.size() <= static_cast<size_t>(kFNameMaxChars))
    CopyPart(&folder, path.c_str(), path.size());
  return folder;
}
