// The status document that the diagnosis viewer shows: every client request
// and every host connection with their states, as UTF-16 XML text. Texts
// that come from clients or hosts (application and host names) are escaped
// (EscapeXml of the diagnosis object), so that no name can change the
// document's structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyl::redundancy {

struct StatusRequestRow {
  uint32_t id = 0;
  uint32_t thread_id = 0;
  uint32_t process_id = 0;
  std::u16string application;  // empty: "(any)"
  std::u16string pc1, pc2;     // empty: "-"
  int32_t state1 = 0, state2 = 0;  // reported values
};

struct StatusConnectionRow {
  uint32_t id = 0;
  std::u16string host;
  int32_t state = -1;  // RSEI
  uint32_t requests = 0;
};

// "RSE_MASTER (2)" …, "unk State" for other values.
const char* ReportedStateName(int32_t state);
// "MASTER" …, "?" for other values.
const char* ConnectionStateName(int32_t state);
std::u16string BuildStatusDocument(const std::vector<StatusRequestRow>& requests,
                                   const std::vector<StatusConnectionRow>& connections);

}  // namespace zyl::redundancy
