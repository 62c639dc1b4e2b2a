// CAdapterInfo: the adapters that the monitor knows, for a settings dialog,
// and the choice of the adapter that carries the discovery.
#include <string>
#include <vector>

#include "common/ipc/pipe.h"
#include "common/registry_util.h"
#include "discovery/common/wmi_request.h"
#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/net/ip_adapters.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::discovery {
namespace {

constexpr DWORD kMonitorExchangeMs = 2000;

std::u16string Upper(std::u16string text) {
  for (WCHAR& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
  return text;
}

bool IsAlnum(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Every character that is neither letter nor digit becomes ":".
std::u16string ColonForm(const WCHAR* mac) {
  std::u16string text = mac ? mac : u"";
  for (WCHAR& c : text)
    if (!IsAlnum(c)) c = u':';
  return text;
}

// The MAC texts ("%02X" pairs joined by ":") of this computer's adapters.
std::vector<std::u16string> LocalMacs() {
  std::vector<std::u16string> macs;
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return macs;
  std::vector<BYTE> buffer(size);
  auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
  if (GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return macs;
  for (; info; info = info->Next) {
    std::u16string mac;
    for (UINT i = 0; i < info->AddressLength && i < MAX_ADAPTER_ADDRESS_LENGTH; ++i) {
      WCHAR pair[4];
      _snwprintf(pair, 4, u"%02X", static_cast<unsigned>(info->Address[i]));
      if (i) mac += u':';
      mac += pair;
    }
    macs.push_back(mac);
  }
  return macs;
}

bool IsLocalMac(const std::vector<std::u16string>& macs, const std::u16string& mac) {
  for (const std::u16string& local : macs)
    if (Upper(local) == Upper(mac)) return true;
  return false;
}


// Whether the WMI MAC equals the record's: upper case, equal length, and
// equal once every position where the record holds neither letter nor digit
// is ":" in both.
bool SameWmiMac(std::u16string record, std::u16string wmi) {
  record = Upper(record);
  wmi = Upper(wmi);
  if (record.size() != wmi.size()) return false;
  for (size_t i = 0; i < record.size(); ++i) {
    if (!IsAlnum(record[i])) {
      record[i] = u':';
      wmi[i] = u':';
    }
  }
  return record == wmi;
}

std::u16string DisplayName(const vigrem::CAdapter& adapter, CWMIResult& wmi) {
  std::u16string name = adapter.m_wszDescription;
  const bool dashed = name.find(u" - ") != std::u16string::npos;
  for (LONG index = 0; index < wmi.getCount(); ++index) {
    Text guid, mac;
    if (CWMIRequest::getPropertyString(wmi, index, u"GUID", guid.out()) != S_OK ||
        guid.str() != adapter.m_wszUuid)
      continue;
    if (CWMIRequest::getPropertyString(wmi, index, u"MACAddress", mac.out()) != S_OK ||
        !SameWmiMac(adapter.m_wszMac, mac.str()))
      continue;
    Text wmi_name, connection;
    if (dashed && CWMIRequest::getPropertyString(wmi, index, u"Name", wmi_name.out()) == S_OK &&
        wmi_name.str().find(u" - ") == std::u16string::npos)
      name = wmi_name.str();
    if (CWMIRequest::getPropertyString(wmi, index, u"NetConnectionID", connection.out()) == S_OK)
      return connection.str() + u" (" + name + u")";
  }
  return name;
}

}  // namespace

struct CAdapterInfo {
  static HRESULT GetAdapterList(BSTR* list);
  static HRESULT SetNetworkAdapter(const WCHAR* mac);
};

HRESULT CAdapterInfo::GetAdapterList(BSTR* list) {
  if (!list) return E_INVALIDARG;
  std::u16string filter = u"BREVANT QN 5252";
  Text value;
  if (SUCCEEDED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"AdapterIgnoreFilter", value.out())))
    filter = value.get() ? value.get() : u"";  // the stored text up to its terminator
  filter = Upper(filter);
  const std::vector<std::u16string> macs = LocalMacs();

  // Ask the monitor to refresh its map; its answer is not needed.
  vigrem::CAdapter request(vigrem::OPCODE_UPDATE_ADAPTER_LIST);
  BYTE answer[4] = {};
  CPipe::callNamedPipe(vigrem::kMonitorPipeName, &request, sizeof request, answer, sizeof answer,
                       kMonitorExchangeMs);

  CWMIResult wmi(128);
  CWMIRequest().doRequest(wmi, u"CIMV2",
                          u"SELECT * FROM Win32_NetworkAdapter WHERE AdapterTypeId=0 and ServiceName!='PSched'");

  std::u16string text = u"<NetworkAdapterList>";
  vigrem::CShmAdapterMap map;
  map.createHashTable(vigrem::kAdapterMapName, vigrem::CShmAdapterMap::kCapacity);
  if (map.HasView() && SUCCEEDED(map.Lock())) {
    for (auto* entry = map.GetFirstEntry(); entry; entry = map.GetNextEntry(entry)) {
      const vigrem::CAdapter& adapter = entry->value;
      if (!IsLocalMac(macs, adapter.m_wszMac))
        Trace(kTypeWarning, 8, u"CAdapterInfo::GetAdapterList - Adapter %ls not found!", adapter.m_wszMac);
      if (!filter.empty() && Upper(adapter.m_wszDescription).find(filter) != std::u16string::npos) continue;
      // Names are written as character data, so that none adds elements.
      text += u"<NetworkAdapter><Name>" + xml::EscapeText(DisplayName(adapter, wmi)) + u"</Name><MAC>" +
              xml::EscapeText(adapter.m_wszMac) + u"</MAC><IP>" + xml::EscapeText(adapter.m_wszIP) +
              u"</IP></NetworkAdapter>";
    }
    map.Unlock();
  }
  text += u"</NetworkAdapterList>";
  map.Close();
  *list = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *list ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAdapterInfo::SetNetworkAdapter(const WCHAR* mac) {
  const std::u16string copy = ColonForm(mac);
  if (copy.empty() || !IsLocalMac(LocalMacs(), copy)) {
    Trace(kTypeWarning, 8, u"CAdapterInfo::SetNetworkAdapter - adapter %ls not in adapter list!", copy.c_str());
    return E_INVALIDARG;
  }
  Text current;
  if (SUCCEEDED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"LocalMAC", current.out())) &&
      isSameMacAddress(current.get(), copy.c_str())) {
    Trace(kTypeWarning, 8, u"CAdapterInfo::SetNetworkAdapter - adapter %ls equal with current adapter", copy.c_str());
    return S_FALSE;
  }
  Text request(formatBSTR(u"<NewSettings><MAC>%ls</MAC><Restart>1</Restart></NewSettings>", copy.c_str()));
  return talkByString(request.get(), nullptr);
}

}  // namespace zyl::discovery

using zyl::discovery::CAdapterInfo;

extern "C" {

HRESULT odi_getNetworkAdapter(WCHAR* buffer, DWORD size) {
  return zyl::CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, zyl::discovery::kDiscoveryKey, u"LocalMAC", buffer, size);
}
HRESULT odi_getNetworkAdapterList(BSTR* list) { return CAdapterInfo::GetAdapterList(list); }
HRESULT odi_setNetworkAdapter(const WCHAR* mac) { return CAdapterInfo::SetNetworkAdapter(mac); }

}  // extern "C"
