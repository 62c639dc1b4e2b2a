#include "commlib/fname_a.h"

#include <string>

#include "platform/base/code_page.h"
#include "platform/base/wide_string.h"

namespace {

void CopyName(char* out, LPCSTR text) {
  size_t n = 0;
  if (text)
    for (; n < static_cast<size_t>(kFNameMaxChars) && text[n]; ++n) out[n] = text[n];
  out[n] = 0;
}

bool ToWide(LPCSTR text, std::u16string* out) {
  if (!text) return false;
  const int n = MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return false;
  out->assign(n, u'\0');
  if (MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, text, -1, out->data(), n) != n)
    return false;
  out->resize(n - 1);
  return true;
}

// Converts a wide answer back; false when it does not fit 260 bytes.
bool ToNarrow(const WCHAR* text, char* out) {
  out[0] = 0;
  const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0 || n > kFNameMaxChars + 1) return false;
  return WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, out, n, nullptr, nullptr) == n;
}

CFNameA::CStr Narrow(const CFNameW::CStr& wide) {
  CFNameA::CStr out;
  ToNarrow(wide, out);
  return out;
}

}  // namespace

CFNameA::CFNameA() { m_name[0] = 0; }

CFNameA::CFNameA(LPCSTR text) { CopyName(m_name, text); }

CFNameA& CFNameA::operator=(LPCSTR text) {
  if (text != m_name) {
    char copy[kFNameMaxChars + 1];
    CopyName(copy, text);
    CopyName(m_name, copy);
  }
  return *this;
}

bool CFNameA::operator==(LPCSTR text) const { return _stricmp(m_name, text ? text : "") == 0; }

bool CFNameA::operator<(const CFNameA& other) const { return _stricmp(m_name, other.m_name) < 0; }

bool CFNameA::operator<(LPCSTR text) const { return _stricmp(m_name, text ? text : "") < 0; }

bool CFNameA::Wide(CFNameW* out) const {
  std::u16string wide;
  if (!ToWide(m_name, &wide)) return false;
  *out = wide.c_str();
  return true;
}

BOOL CFNameA::isUNCPath() const { return m_name[0] == '\\' && m_name[1] == '\\'; }

BOOL CFNameA::Exists() const {
  CFNameW w;
  return Wide(&w) && w.Exists();
}

BOOL CFNameA::isDir() const {
  CFNameW w;
  return Wide(&w) && w.isDir();
}

BOOL CFNameA::isFile() const { return !isDir(); }

BOOL CFNameA::isReadOnly() const {
  CFNameW w;
  return Wide(&w) && w.isReadOnly();
}

BOOL CFNameA::isWriteable() const { return !isReadOnly(); }

BOOL CFNameA::isHidden() const {
  CFNameW w;
  return Wide(&w) && w.isHidden();
}

CFNameA::CStr CFNameA::getDrive() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getDrive()) : CStr();
}

CFNameA::CStr CFNameA::getDir() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getDir()) : CStr();
}

CFNameA::CStr CFNameA::getTitle() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getTitle()) : CStr();
}

CFNameA::CStr CFNameA::getExt() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getExt()) : CStr();
}

BOOL CFNameA::Set(BOOL (CFNameW::*setter)(LPCWSTR), LPCSTR text) {
  CFNameW w;
  std::u16string part;
  if (!Wide(&w)) return FALSE;
  if (text && !ToWide(text, &part)) return FALSE;
  if (!(w.*setter)(text ? part.c_str() : nullptr)) return FALSE;
  char rebuilt[kFNameMaxChars + 1];
  if (!ToNarrow(w, rebuilt)) return FALSE;
  CopyName(m_name, rebuilt);
  return TRUE;
}

BOOL CFNameA::setDrive(LPCSTR drive) { return Set(&CFNameW::setDrive, drive); }
BOOL CFNameA::setDir(LPCSTR dir) { return Set(&CFNameW::setDir, dir); }
BOOL CFNameA::setTitle(LPCSTR title) { return Set(&CFNameW::setTitle, title); }
BOOL CFNameA::setExt(LPCSTR ext) { return Set(&CFNameW::setExt, ext); }

CFNameA::CStr CFNameA::getHost() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getHost()) : CStr();
}

CFNameA::CStr CFNameA::getShare() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getShare()) : CStr();
}

CFNameA::CStr CFNameA::getFullName() const {
  CFNameW w;
  return Wide(&w) ? Narrow(w.getFullName()) : CStr();
}

BOOL CFNameA::isLocalFName() const {
  CFNameW w;
  return Wide(&w) && w.isLocalFName();
}

BOOL CFNameA::isPathShared() const {
  CFNameW w;
  return Wide(&w) && w.isPathShared();
}

CFNameA::CStr CFNameA::ResolveShare(LPCSTR share, LPCSTR host) {
  std::u16string wide_share, wide_host;
  if (!ToWide(share, &wide_share) || !ToWide(host, &wide_host)) return CStr();
  return Narrow(CFNameW::ResolveShare(wide_share.c_str(), wide_host.c_str()));
}
