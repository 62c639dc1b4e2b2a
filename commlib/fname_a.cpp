#include "commlib/fname_a.h"

#include <string>

#include "commlib/ansi_text.h"
#include "platform/base/code_page.h"
#include "platform/base/wide_string.h"

namespace {

using zyl::venlow::AnsiToWide;

void CopyName(char* out, LPCSTR text) {
  size_t n = 0;
  if (text)
    for (; n < static_cast<size_t>(kFNameMaxChars) && text[n]; ++n) out[n] = text[n];
  out[n] = 0;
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
  const std::optional<std::u16string> wide = AnsiToWide(m_name);
  if (!wide) return false;
  *out = wide->c_str();
  return true;
}

BOOL CFNameA::Ask(BOOL (CFNameW::*question)() const) const {
  CFNameW w;
  return Wide(&w) && (w.*question)();
}

CFNameA::CStr CFNameA::Part(CFNameW::CStr (CFNameW::*getter)() const) const {
  CFNameW w;
  return Wide(&w) ? Narrow((w.*getter)()) : CStr();
}

BOOL CFNameA::isUNCPath() const { return m_name[0] == '\\' && m_name[1] == '\\'; }

BOOL CFNameA::Exists() const { return Ask(&CFNameW::Exists); }

BOOL CFNameA::isDir() const { return Ask(&CFNameW::isDir); }

BOOL CFNameA::isFile() const { return !isDir(); }

BOOL CFNameA::isReadOnly() const { return Ask(&CFNameW::isReadOnly); }

BOOL CFNameA::isWriteable() const { return !isReadOnly(); }

BOOL CFNameA::isHidden() const { return Ask(&CFNameW::isHidden); }

CFNameA::CStr CFNameA::getDrive() const { return Part(&CFNameW::getDrive); }

CFNameA::CStr CFNameA::getDir() const { return Part(&CFNameW::getDir); }

CFNameA::CStr CFNameA::getTitle() const { return Part(&CFNameW::getTitle); }

CFNameA::CStr CFNameA::getExt() const { return Part(&CFNameW::getExt); }

BOOL CFNameA::Set(BOOL (CFNameW::*setter)(LPCWSTR), LPCSTR text) {
  CFNameW w;
  if (!Wide(&w)) return FALSE;
  const std::optional<std::u16string> part = AnsiToWide(text);
  if (text && !part) return FALSE;
  if (!(w.*setter)(part ? part->c_str() : nullptr)) return FALSE;
  char rebuilt[kFNameMaxChars + 1];
  if (!ToNarrow(w, rebuilt)) return FALSE;
  CopyName(m_name, rebuilt);
  return TRUE;
}

BOOL CFNameA::setDrive(LPCSTR drive) { return Set(&CFNameW::setDrive, drive); }
BOOL CFNameA::setDir(LPCSTR dir) { return Set(&CFNameW::setDir, dir); }
BOOL CFNameA::setTitle(LPCSTR title) { return Set(&CFNameW::setTitle, title); }
BOOL CFNameA::setExt(LPCSTR ext) { return Set(&CFNameW::setExt, ext); }

CFNameA::CStr CFNameA::getHost() const { return Part(&CFNameW::getHost); }

CFNameA::CStr CFNameA::getShare() const { return Part(&CFNameW::getShare); }

CFNameA::CStr CFNameA::getFullName() const { return Part(&CFNameW::getFullName); }

BOOL CFNameA::isLocalFName() const { return Ask(&CFNameW::isLocalFName); }

BOOL CFNameA::isPathShared() const { return Ask(&CFNameW::isPathShared); }

CFNameA::CStr CFNameA::ResolveShare(LPCSTR share, LPCSTR host) {
  const std::optional<std::u16string> wide_share = AnsiToWide(share);
  const std::optional<std::u16string> wide_host = AnsiToWide(host);
  if (!wide_share || !wide_host) return CStr();
  return Narrow(CFNameW::ResolveShare(wide_share->c_str(), wide_host->c_str()));
}
