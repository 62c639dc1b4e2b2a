#include "diagnosis/base_tele.h"

#include <algorithm>
#include <cstring>

namespace zyl::diag {

CBaseTele CBaseTele::FromTextW(const WCHAR* text, size_t chars) {
  CBaseTele t;
  const size_t max_chars = (kMaxTelegramLength - kTeleOverhead) / 2 - 1;
  if (text == nullptr) chars = 0;
  chars = std::min(chars, max_chars);
  // Never cut between the two halves of a surrogate pair.
  if (chars > 0 && chars == max_chars && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF) {
    --chars;
  }
  t.kind_ = kKindTrace | kUnicodeFlag;
  t.text_ = text;
  t.chars_ = chars;
  t.length_ = static_cast<DWORD>(2 * chars + 74);
  return t;
}

CBaseTele CBaseTele::FromTextA(const char* text, size_t chars) {
  CBaseTele t;
  const size_t max_chars = kMaxTelegramLength - kTeleOverhead - 1;
  if (text == nullptr) chars = 0;
  chars = std::min(chars, max_chars);
  t.kind_ = kKindTrace;
  t.text_ = text;
  t.chars_ = chars;
  t.length_ = static_cast<DWORD>(chars + 73);
  return t;
}

CBaseTele CBaseTele::Empty() { return CBaseTele(); }

void CBaseTele::WriteRecord(BYTE* dest, const SYSTEMTIME& time) const {
  StoreU32(dest, kTeleOffKind, kind_);
  StoreU32(dest, kTeleOffLength, length_);
  std::memcpy(dest + kTeleOffTime, &time, sizeof time);
  StoreU32(dest, kTeleOffModule, module_);
  StoreU32(dest, kTeleOffPid, pid_);
  StoreU32(dest, kTeleOffFirst, first_);
  StoreU32(dest, kTeleOffSecond, second_);
  if (length_ <= kTeleOverhead) return;  // no text, no terminator
  BYTE* text = dest + kTeleOffText;
  if (unicode()) {
    const size_t bytes = chars_ * 2;
    if (bytes != 0) std::memcpy(text, text_, bytes);
    text[bytes] = 0;
    text[bytes + 1] = 0;
  } else {
    if (chars_ != 0) std::memcpy(text, text_, chars_);
    text[chars_] = 0;
  }
}

}  // namespace zyl::diag
