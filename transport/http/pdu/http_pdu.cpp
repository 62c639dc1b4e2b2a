#include "transport/http/pdu/http_pdu.h"

#include <cstdio>

namespace HttpPdu {

std::string SessionText(const BYTE id[kSessionIdSize]) {
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", LoadU32(id), LoadU32(id + 4), LoadU32(id + 8),
                LoadU32(id + 12));
  return text;
}

bool ParseSessionText(const std::string& text, BYTE id[kSessionIdSize]) {
  if (text.size() != 32) return false;
  for (int word = 0; word < 4; ++word) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
      const char c = text[word * 8 + i];
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return false;
      value = value << 4 | digit;
    }
    StoreU32(id + word * 4, value);
  }
  return true;
}

bool WalkEntries(const BYTE* body, DWORD body_length, DWORD count,
                 const std::function<bool(const BYTE* data, DWORD length)>& entry) {
  uint64_t offset = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (offset + 4 > body_length) return false;
    const DWORD length = LoadU32(body + offset);
    offset += 4;
    if (offset + length > body_length) return false;
    if (!entry(body + offset, length)) return false;
    offset += length;
  }
  return true;
}

}  // namespace HttpPdu
