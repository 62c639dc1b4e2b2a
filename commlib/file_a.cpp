#include "commlib/file_a.h"

#include <string>

#include "commlib/ansi_text.h"

using zyl::venlow::AnsiToWide;

CFILEA::CFILEA(HANDLE handle) : file_(handle) {}

CFILEA::~CFILEA() = default;

BOOL CFILEA::Open(LPCSTR name) {
  const std::optional<std::u16string> wide = AnsiToWide(name);
  return file_.Open(wide ? wide->c_str() : nullptr);
}

BOOL CFILEA::Create(LPCSTR name) {
  const std::optional<std::u16string> wide = AnsiToWide(name);
  return file_.Create(wide ? wide->c_str() : nullptr);
}

BOOL CFILEA::Close() { return file_.Close(); }

DWORD CFILEA::Read(void* buffer, DWORD count) { return file_.Read(buffer, count); }

DWORD CFILEA::Write(const void* buffer, DWORD count) { return file_.Write(buffer, count); }

BOOL CFILEA::Seek(DWORD offset) { return file_.Seek(offset); }

DWORD CFILEA::getPos() { return file_.getPos(); }

DWORD CFILEA::getSize() { return file_.getSize(); }

void CFILEA::throwException(LPCSTR text) {
  thread_local std::u16string thrown;
  thrown = AnsiToWide(text).value_or(std::u16string());
  file_.throwException(thrown.c_str());
}

void CFILEA::setUseExceptions(bool use_exceptions) { file_.setUseExceptions(use_exceptions); }
