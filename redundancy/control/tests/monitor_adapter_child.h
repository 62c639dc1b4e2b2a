// The monitor of a test computer as the ping library reads it: the child
// "tandrel_monitor_adapter" sets the product's adapter ("LocalMAC") to the
// computer's eth0 and holds that adapter, connected, in the monitor's
// adapter map. With it the gateway ping of a redundancy control on that
// computer answers reachable, so the terminal bus counts in the control's
// value and so do its multi-clients. Start it on the computer before the
// control and wait for its "ready". Include in one source file of a test
// binary (it defines the child).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "monitor/vigrem/adapter_record.h"
#include "platform/base/utf.h"
#include "platform/net/net_links.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"

// No args. Says "ready" (or "failed"); holds the map until its input
// closes.
ZYL_CHILD(tandrel_monitor_adapter) {
  std::vector<zyl::platform::NetAdapter> adapters;
  zyl::platform::ReadNetlinkAdapters(&adapters);
  std::u16string mac;
  for (const auto& adapter : adapters)
    if (adapter.name == "eth0")
      mac = zyl::platform::Utf8ToUtf16Lossy(zyl::platform::MacText(adapter.address, ':'));
  if (mac.empty() ||
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery",
                      u"LocalMAC", REG_SZ, mac.c_str(),
                      static_cast<DWORD>((mac.size() + 1) * sizeof(WCHAR))) != ERROR_SUCCESS) {
    zyl::test::ChildSay("failed");
    return 2;
  }
  vigrem::CShmAdapterMap map;
  vigrem::CAdapter adapter(0, mac.c_str());
  adapter.m_nConnectState = vigrem::AdapterConnected;
  if (map.Lock() != S_OK) return 3;
  const bool inserted = map.insertByPtr(mac.c_str(), &adapter) != nullptr;
  map.Unlock();
  zyl::test::ChildSay(inserted ? "ready" : "failed");
  while (zyl::test::ChildHear(std::chrono::seconds(600))) {
  }
  return inserted ? 0 : 4;
}
