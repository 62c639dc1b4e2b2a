#include "transport/http/bridge/bridge_info.h"

#include <cstdio>
#include <cstring>

namespace nesbrin {

std::u16string FormatBridgeInfo(const InfoSessions& sessions, const std::vector<std::string>& clients) {
  std::string text = "ZylWebBridge\r\nPAL Connections:\r\n";
  for (const auto& [id, handle] : sessions) {
    uint32_t first = 0;
    std::memcpy(&first, id.data(), sizeof first);
    char line[96];
    std::snprintf(line, sizeof line, " SessionId: %08x************************ -> ServerHandle %d\r\n",
                  static_cast<unsigned>(first), static_cast<int>(handle));
    text += line;
  }
  text += "HttpBridgeServer:\r\n";
  for (const std::string& client : clients) text += client + "\r\n";
  // Client names are host names or addresses: bytes beyond ASCII are shown
  // as they are, one code unit each.
  std::u16string wide;
  wide.reserve(text.size());
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

}  // namespace nesbrin
