// Text conversions of the library's tests (ASCII texts only).
#pragma once

#include <string>

namespace quarrin::test {

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}
inline std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

}  // namespace quarrin::test
