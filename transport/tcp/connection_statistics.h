// Texts of the statistics page that the listener and the client give to the
// module's diagnosis object: the encryption text of a connection record and
// the line of one record.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "transport/common/traffic_counter.h"

namespace grendam {

// The record's encryption text for a connection's encryption mode, set when
// its security handshake completes.
const char16_t* EncryptionText(DWORD mode);

struct RecordStatistics {
  const std::u16string& name;  // peer or server computer name
  const std::string& address_text;
  DWORD port;
  const std::u16string& user_name;  // the line names the user only when set
  const std::u16string& encryption;  // empty: "No encryption"
  DWORD product_version;
  DWORD os_version;  // major << 16 | minor
  const TrafficCounter& sent;
  const TrafficCounter& received;
};

// " - Address: ... bytes/s\r\n", one line of the page per connection record.
std::u16string StatisticsLine(const RecordStatistics& record);

}  // namespace grendam
