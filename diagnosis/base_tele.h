// CBaseTele: one telegram as a process builds it before it is copied into the
// ring of the diagnosis memory. It lives on the sender's stack for one send;
// the text stays owned by the caller and need not be terminated at `chars`
// (page chunks point into the middle of a text): the record gets its own
// terminator. Texts that would make the record longer than
// kMaxTelegramLength are cut. Plain value type; any thread.
#pragma once

#include "diagnosis/diagnosis_memory.h"
#include "platform/base/types.h"

namespace zyl::diag {

class CBaseTele {
 public:
  // Kind 1 with a UTF-16 text: length 2 x chars + 74.
  static CBaseTele FromTextW(const WCHAR* text, size_t chars);
  // Kind 1 with an ANSI (UTF-8) text: length chars + 73.
  static CBaseTele FromTextA(const char* text, size_t chars);
  // Kind 1 without text: length 72.
  static CBaseTele Empty();

  // Sets the kind number and keeps the UTF-16 flag.
  void SetKind(DWORD kind) { kind_ = (kind_ & kUnicodeFlag) | (kind & ~kUnicodeFlag); }
  void SetModule(DWORD hash) { module_ = hash; }
  void SetProcess(DWORD pid) { pid_ = pid; }
  void SetValues(DWORD first, DWORD second) {
    first_ = first;
    second_ = second;
  }

  DWORD kind() const { return kind_; }
  bool unicode() const { return (kind_ & kUnicodeFlag) != 0; }
  DWORD length() const { return length_; }
  DWORD module() const { return module_; }
  DWORD pid() const { return pid_; }
  DWORD first() const { return first_; }
  DWORD second() const { return second_; }
  const void* text() const { return text_; }
  // Characters of text carried (without the terminator the record adds).
  size_t chars() const { return chars_; }

  // Writes the record (length() bytes, reserved fields left alone) at `dest`.
  void WriteRecord(BYTE* dest, const SYSTEMTIME& time) const;

 private:
  DWORD kind_ = kKindTrace;
  DWORD length_ = kTeleOverhead;
  DWORD module_ = 0;
  DWORD pid_ = 0;
  DWORD first_ = 0;
  DWORD second_ = 0;
  const void* text_ = nullptr;
  size_t chars_ = 0;
};

}  // namespace zyl::diag
