#include "commlib/rpc_server_a.h"

#include "commlib/ansi_text.h"

bool CRPCServerA::startServer(const char* endpoint, uint32_t protocol_mask) {
  std::optional<std::u16string> wide = zyl::venlow::AnsiToWide(endpoint);
  if (endpoint != nullptr && !wide) return isStarted();
  return CRPCServerW::startServer(wide ? wide->c_str() : nullptr, protocol_mask);
}
