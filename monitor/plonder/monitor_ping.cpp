#include "monitor/plonder/monitor_ping.h"

#include "monitor/plonder/monitor_pipe_client.h"
#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/shared_maps.h"
#include "platform/base/errors.h"

namespace plonder {

namespace {

// Hands the host to the monitor: the result of the send. A host that has
// no name is handed over under its dotted address, so that it is pinged
// all the same.
HRESULT SendPingHost(DWORD address, const std::u16string& dotted, const WCHAR* name) {
  WCHAR found[256] = {};
  if (name == nullptr) {
    name = SUCCEEDED(CNameResolver::resolveIPToName(address, found, 256, false)) ? found
                                                                                 : dotted.c_str();
  }
  vigrem::CPingHost telegram;
  InitPingHost(&telegram, name, vigrem::OPCODE_PING_HOST, address);
  return QvServiceComm::send2Service(&telegram);
}

}  // namespace

HRESULT MonitorPing(SharedMaps& maps, CPingCache& echoes, DWORD address, const std::u16string& dotted,
                    const WCHAR* name, DWORD pause_ms) {
  const HRESULT known = maps.LookupPing(dotted.c_str());
  if (known == E_FAIL) return echoes.Echoes(address, 0, kConfirmEchoMs, 1);
  if (FAILED(known)) return SendPingHost(address, dotted, name);
  if (SUCCEEDED(echoes.Echoes(address, 0, kConfirmEchoMs, 1))) return S_OK;
  return echoes.Echoes(address, pause_ms);
}

HRESULT MonitorCachedPing(SharedMaps& maps, DWORD address, const std::u16string& dotted, const WCHAR* name) {
  const HRESULT known = maps.LookupPing(dotted.c_str());
  if (known != E_INVALIDARG) return known;
  return SendPingHost(address, dotted, name);
}

}  // namespace plonder
