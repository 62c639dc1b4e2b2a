/*
 * Formats one connection record as a line of text for the statistics page and maps an encryption
 * mode to the text such a record carries. Both functions keep no state and read only their
 * arguments.
 */
#include "transport/tcp/connection_statistics.h"

#include "platform/base/format.h"
#include "transport/tcp/tcp_package.h"

namespace grendam {

const char16_t* EncryptionText(DWORD mode) {
  switch (mode) {
    case kEncryptionSspi: return u"SSPI with server certificate";
    case kEncryptionPsk: return u"BCrypt with PSK";
    default: return u"No encryption";
  }
}

std::u16string StatisticsLine(const RecordStatistics& r) {
  const std::u16string encryption = r.encryption.empty() ? u"No encryption" : r.encryption;
  // The user part brings its own separators, because the format has nothing between the closing
  // parenthesis and "Encryption".
  const std::u16string user =
      r.user_name.empty() ? u" - " : zyl::platform::FormatW(u" - User: %s ", r.user_name.c_str());
  // %S takes the narrow address text, %s the wide strings. An os_version of 0x000A0000 prints as
  // 10.0.
  return zyl::platform::FormatW(
      u" - Address: %s (%S:%d)%sEncryption: %s - ZYL: %08X - Windows: %d.%d - Packages send: "
      u"%lld (%lld Bytes) %g bytes/s - Packages received: %lld (%lld Bytes) %g bytes/s\r\n",
      r.name.c_str(), r.address_text.c_str(), static_cast<int>(r.port), user.c_str(),
      encryption.c_str(), r.product_version, static_cast<int>(r.os_version >> 16),
      static_cast<int>(r.os_version & 0xFFFF), static_cast<long long>(r.sent.packages),
      static_cast<long long>(r.sent.bytes), r.sent.rate,
      static_cast<long long>(r.received.packages), static_cast<long long>(r.received.bytes),
      r.received.rate);
}

}  // namespace grendam
