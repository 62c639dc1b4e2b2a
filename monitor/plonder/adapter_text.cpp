/*
 * Normalises, compares and names adapter values for the ping library, working on plain ASCII rules
 * without any locale.
 */
#include "monitor/plonder/adapter_text.h"

#include "platform/registry/registry_api.h"

namespace plonder {
namespace {

// Accented and other non-ASCII letters fall outside these ranges, so CompareMacText takes them for
// separators.
bool IsLetterOrDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

std::u16string ReadLocalMac() {
  WCHAR buffer[32] = {};
  // Counted in bytes, not characters: 32 units of 2 bytes make 64, which holds 31 characters and
  // the terminator.
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery", u"LocalMAC",
                   RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return {};
  // Bounds the string built next, which reads up to the first zero.
  buffer[31] = 0;
  std::u16string mac(buffer);
  for (char16_t& c : mac)
    if (c == u'-') c = u':';
  return mac;
}

bool CompareMacText(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool separator_a = !IsLetterOrDigit(a[i]);
    const bool separator_b = !IsLetterOrDigit(b[i]);
    if (separator_a) {
      // A separator of `a` makes the position a separator in both.
      continue;
    }
    if (separator_b || Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

const WCHAR* AdapterStatusText(DWORD status) {
  static const WCHAR* const kTexts[] = {u"UnknownAdapter",
                                        u"AdapterConnected",
                                        u"AdapterDisconnected",
                                        u"InitialStatus_Connected",
                                        u"InitialStatus_Disconnected",
                                        u"InitialStatus_Unknown",
                                        u"Warning_Redundancy_Loss_On_Adapter"};
  // The state is the index into the table, so the order of the texts matters: 6 gives the last
  // one, 7 already the empty text.
  return status < sizeof kTexts / sizeof kTexts[0] ? kTexts[status] : u"";
}

}  // namespace plonder
