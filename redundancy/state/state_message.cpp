/*
 * Both parsers check their input before they touch the output, so a caller's earlier value
 * survives a rejected message or record.
 */
#include "redundancy/state/state_message.h"

#include <cstring>

#include "redundancy/state/state_pair.h"

namespace zyl::redundancy {

bool ParseStateMessage(std::u16string_view text, std::u16string_view host, StateMessage* out) {
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
  const std::u16string_view rest = text.substr(1);
  const size_t separator = rest.find(u'\\');
  // Without a separator the count is npos and the name is all of the rest.
  const std::u16string_view name = rest.substr(0, separator);
  if (!SameHostName(name, host)) return false;
  StateMessage parsed;
  const int digit = text[0] - u'0';
  parsed.state = digit >= RSEI_STANDALONE && digit <= RSEI_STANDBY_FAULT_POSTPONED
                     ? digit
                     : RSEI_DISCONNECTED;
  // A trailing separator still counts as a list: "2HOSTA\" gives state 2 with has_list true and an
  // empty list.
  if (separator != std::u16string_view::npos) {
    parsed.has_list = true;
    parsed.application_list = std::u16string(rest.substr(separator + 1));
  }
  *out = std::move(parsed);
  return true;
}

bool ReadVersionRecord(const BYTE* data, size_t length, DWORD* version) {
  if (data == nullptr || length < sizeof(DWORD)) return false;
  std::memcpy(version, data, sizeof(DWORD));
  return true;
}

}  // namespace zyl::redundancy
