// Conversion of the ANSI twins' text arguments to UTF-16 with the thread's
// ANSI code page (internal).
#pragma once

#include <optional>
#include <string>

#include "platform/base/code_page.h"

namespace zyl::venlow {

// Null stays null (nothing); ill-formed text gives nothing as well, so that
// a twin never passes a silently altered name on.
inline std::optional<std::u16string> AnsiToWide(const char* text) {
  if (text == nullptr) return std::nullopt;
  int n = MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::u16string wide(static_cast<size_t>(n), u'\0');
  if (MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, text, -1, wide.data(), n) != n)
    return std::nullopt;
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

}  // namespace zyl::venlow
