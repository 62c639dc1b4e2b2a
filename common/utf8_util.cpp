#include "common/utf8_util.h"

#include <cstring>

#include "platform/base/code_page.h"
#include "platform/base/errors.h"

namespace zyl {
namespace {

constexpr std::size_t kMaxLength = 2147483646;  // texts must be shorter

// Length of `text`, or kMaxLength when it is that long or longer.
template <typename Char>
std::size_t MeasureBounded(const Char* text) {
  std::size_t length = 0;
  while (length < kMaxLength && text[length] != 0) ++length;
  return length;
}

HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

std::u16string CUTF8Util::ConvertUTF8ToUTF16(const char* text) {
  if (text == nullptr || text[0] == 0) return {};
  const std::size_t length = MeasureBounded(text);
  if (length >= kMaxLength) throw CHResultException(E_INVALIDARG);
  const int source_chars = static_cast<int>(length + 1);
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, source_chars, nullptr, 0);
  if (needed <= 0) throw CHResultException(LastErrorResult());
  std::u16string result(static_cast<std::size_t>(needed), u'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, source_chars, result.data(),
                          needed) <= 0) {
    throw CHResultException(LastErrorResult());
  }
  result.resize(std::char_traits<char16_t>::length(result.c_str()));
  return result;
}

std::string CUTF8Util::ConvertUTF16ToUTF8(const WCHAR* text) {
  std::string result;
  const HRESULT hr = ConvertUTF16ToUTF8(text, result);
  if (FAILED(hr)) throw CHResultException(hr);
  return result;
}

HRESULT CUTF8Util::ConvertUTF16ToUTF8(const WCHAR* text, std::string& out) {
  out.clear();
  if (text == nullptr || text[0] == 0) return S_OK;
  const std::size_t length = MeasureBounded(text);
  if (length >= kMaxLength) return E_INVALIDARG;
  const int source_chars = static_cast<int>(length + 1);
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text, source_chars, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return LastErrorResult();
  std::string converted(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, source_chars, converted.data(), needed, nullptr,
                          nullptr) <= 0) {
    return LastErrorResult();
  }
  converted.resize(std::strlen(converted.c_str()));
  out = std::move(converted);
  return S_OK;
}

}  // namespace zyl
