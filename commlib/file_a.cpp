#include "commlib/file_a.h"

#include <string>

#include "platform/base/code_page.h"

namespace {

// Converts an ANSI name; false when it is not valid text of the code page.
bool Widen(LPCSTR text, std::u16string* out) {
  if (!text) return false;
  const int n = MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return false;
  out->assign(n, u'\0');
  if (MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, text, -1, out->data(), n) != n)
    return false;
  out->resize(n - 1);
  return true;
}

}  // namespace

CFILEA::CFILEA(HANDLE handle) : file_(handle) {}

CFILEA::~CFILEA() = default;

BOOL CFILEA::Open(LPCSTR name) {
  std::u16string wide;
  return file_.Open(Widen(name, &wide) ? wide.c_str() : nullptr);
}

BOOL CFILEA::Create(LPCSTR name) {
  std::u16string wide;
  return file_.Create(Widen(name, &wide) ? wide.c_str() : nullptr);
}

BOOL CFILEA::Close() { return file_.Close(); }

DWORD CFILEA::Read(void* buffer, DWORD count) { return file_.Read(buffer, count); }

DWORD CFILEA::Write(const void* buffer, DWORD count) { return file_.Write(buffer, count); }

BOOL CFILEA::Seek(DWORD offset) { return file_.Seek(offset); }

DWORD CFILEA::getPos() { return file_.getPos(); }

DWORD CFILEA::getSize() { return file_.getSize(); }

void CFILEA::throwException(LPCSTR text) {
  thread_local std::u16string thrown;
  if (!Widen(text, &thrown)) thrown.clear();
  file_.throwException(thrown.c_str());
}

void CFILEA::setUseExceptions(bool use_exceptions) { file_.setUseExceptions(use_exceptions); }
