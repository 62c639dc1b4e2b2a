#include "commlib/rpc_client_a.h"

#include "commlib/ansi_text.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

int CRPCClientA::Connect(const char* service, const char* server, const char* client_name) {
  std::optional<std::u16string> wide_service = zyl::venlow::AnsiToWide(service);
  std::optional<std::u16string> wide_server = zyl::venlow::AnsiToWide(server);
  std::optional<std::u16string> wide_client = zyl::venlow::AnsiToWide(client_name);
  if ((service != nullptr && !wide_service) || (server != nullptr && !wide_server) ||
      (client_name != nullptr && !wide_client)) {
    if (!isConnected() && m_useException) throw 10;
    return isConnected() ? 1 : 0;
  }
  return CRPCClientW::Connect(wide_service ? wide_service->c_str() : nullptr,
                              wide_server ? wide_server->c_str() : nullptr,
                              wide_client ? wide_client->c_str() : nullptr);
}

HRESULT CRPCClientA::SendCommand(const char* server, const char* service, const WCHAR* text,
                                 BSTR* reply) {
  std::optional<std::u16string> wide_server = zyl::venlow::AnsiToWide(server);
  std::optional<std::u16string> wide_service = zyl::venlow::AnsiToWide(service);
  if ((server != nullptr && !wide_server) || (service != nullptr && !wide_service)) return E_FAIL;
  return CRPCClientW::SendCommand(wide_server ? wide_server->c_str() : nullptr,
                                  wide_service ? wide_service->c_str() : nullptr, text, reply);
}

bool CRPCClientA::PingServer(const char* computer, DWORD timeout_ms) {
  std::optional<std::u16string> wide = zyl::venlow::AnsiToWide(computer);
  if (computer != nullptr && !wide) {
    LoadLib();
    return timeout_ms == 0;
  }
  return CRPCClientW::PingServer(wide ? wide->c_str() : nullptr, timeout_ms);
}
