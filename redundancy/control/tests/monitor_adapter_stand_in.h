// The monitor of a test computer as the ping library reads it, stood in
// for by its adapter map: the product's terminal-bus adapter (the
// discovery's "LocalMAC") is the computer's eth0, connected. With it the
// gateway ping of a redundancy control on that computer answers reachable,
// so the terminal bus counts in the control's value and so do its
// multi-clients.
#pragma once

#include <string>
#include <vector>

#include "monitor/vigrem/adapter_record.h"
#include "platform/base/utf.h"
#include "platform/net/net_links.h"
#include "platform/registry/registry_api.h"

namespace zyl::redundancy::test {

// Writes "LocalMAC" as eth0's address and, with `listed`, holds the adapter
// connected in `map` (the record lives as long as the map). Without
// `listed` the monitor has no record of the adapter and the gateway check
// fails. Empty, or what failed.
inline std::string StandInConnectedAdapter(vigrem::CShmAdapterMap* map, bool listed) {
  std::vector<zyl::platform::NetAdapter> adapters;
  zyl::platform::ReadNetlinkAdapters(&adapters);
  std::u16string mac;
  for (const auto& adapter : adapters)
    if (adapter.name == "eth0")
      mac = zyl::platform::Utf8ToUtf16Lossy(zyl::platform::MacText(adapter.address, ':'));
  if (mac.empty()) return "eth0";
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery",
                      u"LocalMAC", REG_SZ, mac.c_str(),
                      static_cast<DWORD>((mac.size() + 1) * sizeof(WCHAR))) != ERROR_SUCCESS)
    return "LocalMAC";
  if (!listed) return "";
  vigrem::CAdapter adapter(0, mac.c_str());
  adapter.m_nConnectState = vigrem::AdapterConnected;
  if (map->Lock() != S_OK) return "adapter map";
  const bool inserted = map->insertByPtr(mac.c_str(), &adapter) != nullptr;
  map->Unlock();
  return inserted ? "" : "adapter map entry";
}

}  // namespace zyl::redundancy::test
