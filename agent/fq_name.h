// CFQName: the parts of a fully qualified object name
// "computer:type:name:unicity". The text is split at its first three
// colons; what follows the third colon (the unicity part) is not kept apart.
// A part exists only when the colon that ends it exists: "PC:T:N" has a
// computer and a type but no name. Plain value, no locking.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::agent {

class CFQName {
 public:
  CFQName() = default;
  explicit CFQName(const WCHAR* text) { parse(text); }

  // A null text leaves every part absent.
  void parse(const WCHAR* text);

  // Null when absent.
  const WCHAR* computer() const { return Part(0); }
  const WCHAR* type() const { return Part(1); }
  const WCHAR* name() const { return Part(2); }

 private:
  const WCHAR* Part(int index) const {
    return index < m_parts ? m_text.c_str() + m_start[index] : nullptr;
  }

  // The text with its first three colons replaced by terminators.
  std::u16string m_text;
  size_t m_start[3] = {0, 0, 0};
  int m_parts = 0;
};

}  // namespace zyl::agent
