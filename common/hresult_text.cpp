#include "common/hresult_text.h"

#include "platform/base/format.h"
#include "platform/base/format_message.h"

namespace zyl {

std::u16string HResultText(HRESULT hr) {
  WCHAR buffer[1024] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                buffer, 1024, nullptr);
  if (length > 0) {
    std::u16string text(buffer, length);
    if (text.size() >= 2 && text[text.size() - 2] == u'\r' && text.back() == u'\n') {
      text.resize(text.size() - 2);
    }
    return text;
  }
  const std::uint32_t code = static_cast<std::uint32_t>(hr);
  if (code >= 0x80040200u && code <= 0x8004FFFFu && (code & 0xFFFFu) - 0x200u != 0) {
    _snwprintf(buffer, 1023, u"IDispatch error #%d", static_cast<int>((code & 0xFFFFu) - 0x200u));
  } else {
    _snwprintf(buffer, 1023, u"Unknown error 0x%0lX", code);
  }
  return buffer;
}

}  // namespace zyl
