#include "monitor/vigrem/adapter_status.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "discovery/common/wmi_request.h"
#include "monitor/vigrem/adapter_utils.h"
#include "monitor/vigrem/monitor_trace.h"
#include "monitor/vigrem/monitor_util.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/format_message.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant_change_type.h"
#include "platform/registry/registry_api.h"

namespace vigrem {
namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
constexpr LONG kWmiRows = 128;

std::u16string Wide(const char* text) { return zyl::platform::Utf8ToUtf16Lossy(text); }

bool Begins169(const WCHAR* ip) { return ip[0] == u'1' && ip[1] == u'6' && ip[2] == u'9' && ip[3] == u'.'; }

bool IsConnectedState(int32_t state) { return state == AdapterConnected || state == Warning_Redundancy_Loss_On_Adapter; }

double Seconds(DWORD from, DWORD to) { return static_cast<double>(to - from) / 1000.0; }

void SetAdapterType(CAdapter& record, const IP_ADAPTER_INFO& entry) {
  const WCHAR* text = u"";
  if (entry.Type == MIB_IF_TYPE_ETHERNET) {
    const BYTE* a = entry.Address;
    const bool dest = entry.AddressLength >= 4 && a[0] == 'D' && a[1] == 'E' && a[2] == 'S' && a[3] == 'T';
    bool zero = entry.AddressLength >= 6;
    for (UINT i = 0; zero && i < 6; ++i) zero = a[i] == 0;
    text = dest || zero ? u"DIALUP" : u"LAN";
  } else if (entry.Type == MIB_IF_TYPE_PPP) {
    text = u"RAS";
  } else if (entry.Type == MIB_IF_TYPE_LOOPBACK) {
    text = u"LOOPBACK";
  }
  CopyField(record.m_wszType, 32, text);
}

// The address text of the embedded NdisCurrentAddress object: six bytes as
// "xx:xx:...", or E_INVALIDARG.
HRESULT MacFromWmiAddress(const VARIANT& value, std::u16string* text) {
  if (value.vt != VT_UNKNOWN || value.punkVal == nullptr) return E_INVALIDARG;
  IWbemClassObject* object = nullptr;
  if (FAILED(value.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object))) ||
      object == nullptr)
    return E_INVALIDARG;
  VARIANT address;
  VariantInit(&address);
  HRESULT hr = ReadWmiProperty(object, u"Address", &address);
  object->Release();
  if (FAILED(hr) || (address.vt & VT_ARRAY) == 0 || (address.vt & VT_TYPEMASK) != VT_UI1 ||
      address.parray == nullptr) {
    VariantClear(&address);
    return E_INVALIDARG;
  }
  LONG low = 0, high = -1;
  SafeArrayGetLBound(address.parray, 1, &low);
  SafeArrayGetUBound(address.parray, 1, &high);
  hr = high - low + 1 == 6 ? S_OK : E_INVALIDARG;
  std::u16string mac;
  for (LONG i = low; SUCCEEDED(hr) && i <= high; ++i) {
    BYTE b = 0;
    hr = SafeArrayGetElement(address.parray, &i, &b);
    mac += zyl::platform::FormatW(u"%02X", static_cast<unsigned>(b));
    if (i != high) mac += u':';
  }
  VariantClear(&address);
  if (SUCCEEDED(hr)) *text = mac;
  return hr;
}

// The rows of one query on the network driver classes (namespace "WMI"),
// none when it failed.
class DriverInstances {
 public:
  explicit DriverInstances(const WCHAR* wql) {
    zyl::discovery::CWMIRequest wmi;
    m_queried = SUCCEEDED(wmi.doRequest(m_rows, u"WMI", wql));
  }
  LONG count() const { return m_queried ? m_rows.getCount() : 0; }
  std::u16string name(LONG i) const {
    BSTR text = nullptr;
    zyl::discovery::CWMIRequest::getPropertyString(m_rows, i, u"InstanceName", &text);
    std::u16string name = text != nullptr ? text : u"";
    SysFreeString(text);
    return name;
  }
  // The caller clears the value.
  VARIANT value(LONG i, const WCHAR* property) const {
    VARIANT value;
    VariantInit(&value);
    zyl::discovery::CWMIRequest::getPropertyVariant(m_rows, i, property, &value);
    return value;
  }

 private:
  zyl::discovery::CWMIResult m_rows{kWmiRows};
  bool m_queried = false;
};

}  // namespace

CAdapterStatus::CAdapterStatus() = default;

CAdapterStatus::~CAdapterStatus() { CAdapterNotifier::stop(); }

bool CAdapterStatus::isValidIP(const WCHAR* ip) {
  if (ip == nullptr || ip[0] == 0) return false;
  if (wcschr(ip, u'.') == nullptr) return false;
  if (ip[0] == u'0' && ip[1] == u'.') return false;
  return wcscmp(ip, u"127.0.0.1") != 0;
}

bool CAdapterStatus::isBoundToService(const WCHAR* guid, const WCHAR* service) {
  const std::u16string key = zyl::platform::FormatW(u"SYSTEM\\CurrentControlSet\\Services\\%ls\\Linkage", service);
  DWORD bytes = 0;
  // No binding table on this platform means every service is bound.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Bind", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return true;
  std::vector<WCHAR> list(bytes / sizeof(WCHAR) + 2, 0);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Bind", RRF_RT_REG_MULTI_SZ, nullptr, list.data(), &bytes) !=
      ERROR_SUCCESS)
    return false;  // present but unreadable
  list[list.size() - 2] = list[list.size() - 1] = 0;
  for (const WCHAR* p = list.data(); *p != 0; p += wcslen(p) + 1)
    if (std::u16string_view(p).find(guid) != std::u16string_view::npos) return true;
  return false;
}

HRESULT CAdapterStatus::init() {
  m_map.Clear();
  checkNewAdapter();
  return start();
}

HRESULT CAdapterStatus::cleanUp() {
  CAdapterNotifier::stop();
  // The map stays open while this object lives: pipe threads may still be
  // reading it until the pipe has stopped.
  std::lock_guard<std::mutex> lock(m_lock);
  m_items.clear();
  return 0;
}

HRESULT CAdapterStatus::updateMSNdis_EthernetCurrentAddress() {
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::updateMSNdis_EthernetCurrentAddress() --------------> (ENTER)");
  DriverInstances instances(u"SELECT * FROM MSNdis_EthernetCurrentAddress");
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.clear();
    for (LONG i = 0; i < instances.count(); ++i) {
      std::u16string mac;
      VARIANT address = instances.value(i, u"NdisCurrentAddress");
      MacFromWmiAddress(address, &mac);
      VariantClear(&address);
      const std::u16string name = instances.name(i);
      if (!name.empty()) m_items.emplace(name, InfoItem{mac, true});
    }
  }
  getOverallMediaConnectStatus();
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::updateMSNdis_EthernetCurrentAddress() <-------------- (LEAVE)");
  return S_OK;
}

void CAdapterStatus::getOverallMediaConnectStatus() {
  const DWORD t0 = GetTickCount();
  DriverInstances instances(u"SELECT * FROM MSNDIS_MediaConnectStatus");
  const DWORD t1 = GetTickCount();
  std::lock_guard<std::mutex> lock(m_lock);
  Trace(kTypeInfo, kLevelAdapter,
        u"CAdapterStatus::getOverallMediaConnectStatus() WMIRequest: %.2f s , WaitLock: %.2f s --------------> (ENTER)",
        Seconds(t0, t1), Seconds(t1, GetTickCount()));
  for (LONG i = 0; i < instances.count(); ++i) {
    auto item = m_items.find(instances.name(i));
    if (item == m_items.end()) continue;
    VARIANT status = instances.value(i, u"NdisMediaConnectStatus");
    VARIANT number;
    VariantInit(&number);
    const bool read = SUCCEEDED(VariantChangeType(&number, &status, 0, VT_I4));
    VariantClear(&status);
    item->second.connected = read && number.lVal == 0;
    Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::getOverallMediaConnectStatus()-  %ls, %ls, connected: %d",
          item->first.c_str(), item->second.mac.c_str(), item->second.connected ? 1 : 0);
  }
}

bool CAdapterStatus::recalcMacConnectStatus(CAdapter& record) {
  record.m_nConnected = record.m_nDisconnected = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [name, item] : m_items) {
      if (_wcsicmp(item.mac.c_str(), record.m_wszMac) != 0) continue;
      if (item.connected)
        ++record.m_nConnected;
      else
        ++record.m_nDisconnected;
    }
  }
  record.m_nPrevConnectState = record.m_nConnectState;
  record.m_nConnectState = record.m_nConnected == 0      ? AdapterDisconnected
                           : record.m_nDisconnected == 0 ? AdapterConnected
                                                         : Warning_Redundancy_Loss_On_Adapter;
  if (record.m_nConnected > 0 && (record.m_bIP169 || !record.m_bValidIP)) {
    Trace(kTypeWarning, kLevelAdapter,
          u"Adapter[%ls] connected, but invalid IP(%ls)-> set ConnnectState to Disconnected until valid IP available",
          record.m_wszMac, record.m_wszIP);
    record.m_nConnectState = AdapterDisconnected;
  }
  Trace(kTypeInfo, kLevelAdapter,
        u"CAdapterStatus::recalcMacConnectStatus(%ls [%ls]) Connected(%d) Disconnected(%d) ConnectState(%d)",
        record.m_wszMac, record.m_wszIP, record.m_nConnected, record.m_nDisconnected, record.m_nConnectState);
  return record.m_nPrevConnectState != record.m_nConnectState;
}

HRESULT CAdapterStatus::recalcMacConnectStatus(const WCHAR* mac, CAdapter* out, bool* changed) {
  *changed = false;
  std::u16string key(mac);
  for (WCHAR& c : key) c = towupper(c);
  TableLock lock(m_map);
  CAdapter* record = m_map.FindValue(key.c_str());
  if (record == nullptr) {
    Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::recalcMacConnectStatus-  no adapter found with MAC: %ls", mac);
    return kNotFound;
  }
  *changed = recalcMacConnectStatus(*record);
  if (out != nullptr) std::memcpy(static_cast<void*>(out), record, sizeof(CAdapter));
  return S_OK;
}

void CAdapterStatus::onMacConnectStatusChanged(CAdapter* record) {
  const bool now_connected = IsConnectedState(record->m_nConnectState);
  const bool reconnected = now_connected && record->m_nPrevConnectState == AdapterDisconnected;
  const bool degraded =
      record->m_nPrevConnectState == AdapterConnected && record->m_nConnectState == Warning_Redundancy_Loss_On_Adapter;
  Trace(kTypeInfo, kLevelAdapter,
        u"CAdapterStatus::onMacConnectStatusChanged - Adapter(%ls) %ls%ls IP:%ls, connectState(%d->%d) DHCP(%d)",
        record->m_wszDescription, reconnected ? u"(re)" : u"", now_connected ? u"connected" : u"disconnected",
        record->m_wszIP, record->m_nPrevConnectState, record->m_nConnectState, record->m_bDhcp);
  if (now_connected && !degraded && record->m_bDhcp) execRenewIP(record->m_nIfIndex);
  record->m_dwOpcode = NOTIF_ADAPTER_STATUS;
  fireAdapterInfo(record);
}

HRESULT CAdapterStatus::execRenewIP(int ifIndex) {
  const DWORD start = GetTickCount();
  ULONG size = 0;
  HRESULT hr = S_OK;
  DWORD status = GetInterfaceInfo(nullptr, &size);
  if (status == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<uint8_t> buffer(size);
    auto* info = reinterpret_cast<IP_INTERFACE_INFO*>(buffer.data());
    status = GetInterfaceInfo(info, &size);
    if (status != ERROR_SUCCESS) {
      hr = HRESULT_FROM_WIN32(status);
    } else {
      hr = kNotFound;
      const LONG count = info->NumAdapters;
      const size_t room = (size - offsetof(IP_INTERFACE_INFO, Adapter)) / sizeof(IP_ADAPTER_INDEX_MAP);
      for (LONG i = 0; i >= 0 && i < count && static_cast<size_t>(i) < room; ++i) {
        if (info->Adapter[i].Index != static_cast<ULONG>(ifIndex)) continue;
        hr = HRESULT_FROM_WIN32(IpRenewAddress(&info->Adapter[i]));
        break;
      }
    }
  }
  if (FAILED(hr)) {
    WCHAR text[256] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr), 0,
                   text, 256, nullptr);
    Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::execRenewIP - InterfaceIdx:%d hr: 0x%08X, %ls", ifIndex,
          static_cast<unsigned>(hr), text);
  }
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::execRenewIP() <-------------- (LEAVE) %.2f s",
        Seconds(start, GetTickCount()));
  return hr;
}

bool CAdapterStatus::checkNewAdapter() {
  const DWORD t0 = GetTickCount();
  CAdapterInfoList list(false);
  loadAdapterList(&list);
  const DWORD t1 = GetTickCount();
  std::vector<std::u16string> traces;
  bool added = false;
  {
    TableLock lock(m_map);
    const DWORD t2 = GetTickCount();
    Trace(kTypeInfo, kLevelAdapter,
          u"CAdapterStatus::checkNewAdapter() [TID:%d] AdpaterList: %.2f s , WaitLock: %.2f s (Count SysInfo/AdapterMap: "
          u"%d/%d) --------------> (ENTER)",
          static_cast<int>(GetCurrentThreadId()), Seconds(t0, t1), Seconds(t1, t2), static_cast<int>(list.count()),
          m_map.GetCount());
    bool items_read = false;
    for (DWORD i = 0; i < list.count(); ++i) {
      const IP_ADAPTER_INFO& entry = *list.entry(i);
      const std::u16string mac = AdapterKey(&entry);
      const std::u16string uuid = Wide(entry.AdapterName);
      if (const CAdapter* known = m_map.FindValue(mac.c_str()))
        if (_wcsicmp(known->m_wszUuid, uuid.c_str()) == 0) continue;
      CAdapter record(0, nullptr);
      CopyField(record.m_wszDescription, 128, Wide(entry.Description).c_str());
      CopyField(record.m_wszIP, 64, Wide(entry.IpAddressList.IpAddress.String).c_str());
      CopyField(record.m_wszMask, 64, Wide(entry.IpAddressList.IpMask.String).c_str());
      CopyField(record.m_wszGateway, 64, Wide(entry.GatewayList.IpAddress.String).c_str());
      CopyField(record.m_wszUuid, 128, uuid.c_str());
      CopyField(record.m_wszMac, 64, mac.c_str());
      record.m_nIfIndex = static_cast<int32_t>(entry.Index);
      record.m_nPosition = static_cast<int32_t>(i);
      record.m_bDhcp = entry.DhcpEnabled != 0;
      record.m_bIP169 = Begins169(record.m_wszIP);
      record.m_bApipa = record.m_bDhcp && record.m_bIP169;
      record.m_bValidIP = isValidIP(record.m_wszIP);
      record.m_bServerBinding = isBoundToService(record.m_wszUuid, u"lanmanserver");
      record.m_bWorkstationBinding = isBoundToService(record.m_wszUuid, u"lanmanworkstation");
      SetAdapterType(record, entry);
      if (!items_read) {
        updateMSNdis_EthernetCurrentAddress();
        items_read = true;
      }
      recalcMacConnectStatus(record);
      record.m_bMediaConnected = record.m_nConnected > 0;
      Trace(kTypeInfo, kLevelAdapter, u"New Adapter (%ls %ls/%ls) (%ls) APIPA(%d)", record.m_wszMac, record.m_wszIP,
            record.m_wszMask, record.m_wszDescription, record.m_bApipa);
      // A present key is kept and a full map drops the record: only a
      // stored record counts as added.
      if (m_map.insertByPtr(mac.c_str(), &record) != nullptr) added = true;
      Trace(kTypeInfo, kLevelAdapter, u"%2d. Adapter  Mac(%ls) IP(%ls/%ls)  Type(%ls)  Name(%ls)",
            static_cast<int>(i) + 1, record.m_wszMac, record.m_wszIP, record.m_wszMask, record.m_wszType,
            record.m_wszDescription);
      std::lock_guard<std::mutex> items(m_lock);
      for (const auto& [name, item] : m_items)
        if (_wcsicmp(item.mac.c_str(), record.m_wszMac) == 0)
          Trace(kTypeInfo, kLevelAdapter, u"         EthAdr(%ls)", name.c_str());
    }
  }
  return added;
}

HRESULT CAdapterStatus::loadAdapterList(CAdapterInfoList* list) { return list->load(); }

bool CAdapterStatus::checkRemovedAdapter() {
  CAdapterInfoList list(false);
  const HRESULT loaded = loadAdapterList(&list);
  Deferred deferred;
  bool removed = false;
  {
    TableLock lock(m_map);
    Trace(kTypeInfo, kLevelAdapter,
          u"CAdapterStatus::checkRemovedAdapter() [TID:%d] Count SysInfo/AdapterMap: %d/%d --------------> (ENTER)",
          static_cast<int>(GetCurrentThreadId()), static_cast<int>(list.count()), m_map.GetCount());
    // A list that could not be read says nothing about the adapters.
    if (FAILED(loaded)) {
      Trace(kTypeWarning, kLevelAdapter,
            u"CAdapterStatus::checkRemovedAdapter() adapter list not read, hr(0x%08X): nothing removed",
            static_cast<unsigned>(loaded));
      return false;
    }
    for (auto* entry = m_map.GetFirstEntry(); entry != nullptr;) {
      const CAdapter& record = entry->value;
      const IP_ADAPTER_INFO* found = FindAdapterByMac(list, record.m_wszMac);
      if (found != nullptr && _wcsicmp(Wide(found->AdapterName).c_str(), record.m_wszUuid) == 0) {
        entry = m_map.GetNextEntry(entry);
        continue;
      }
      std::u16string text = zyl::platform::FormatW(u"Adapter has been removed(%ls %ls/%ls) (%ls)", record.m_wszMac,
                                                   record.m_wszIP, record.m_wszMask, record.m_wszDescription);
      Trace(kTypeInfo, kLevelAdapter, u"%ls", text.c_str());
      deferred.warnings.push_back(std::move(text));
      m_map.Remove(entry->key);
      removed = true;
      entry = m_map.GetFirstEntry();
    }
  }
  runDeferred(deferred);
  return removed;
}

bool CAdapterStatus::checkIPChange() {
  const DWORD t0 = GetTickCount();
  CAdapterInfoList list(false);
  const HRESULT loaded = loadAdapterList(&list);
  const DWORD t1 = GetTickCount();
  Deferred deferred;
  bool changed = false;
  {
    TableLock lock(m_map);
    Trace(kTypeInfo, kLevelAdapter,
          u"CAdapterStatus::checkIPChange - AdpaterList: %.2f s , WaitLock: %.2f s --------------> (ENTER)",
          Seconds(t0, t1), Seconds(t1, GetTickCount()));
    if (FAILED(loaded))
      Trace(kTypeWarning, kLevelAdapter, u"CAdapterStatus::checkIPChange() adapter list not read, hr(0x%08X)",
            static_cast<unsigned>(loaded));
    else
      changed = checkIPChangeLocked(list, &deferred);
  }
  runDeferred(deferred);
  return changed;
}

bool CAdapterStatus::checkIPChangeLocked(const CAdapterInfoList& list, Deferred* deferred) {
  bool changed = false;
  for (auto* entry = m_map.GetFirstEntry(); entry != nullptr; entry = m_map.GetNextEntry(entry)) {
    CAdapter& record = entry->value;
    const IP_ADAPTER_INFO* found = FindAdapterByMac(list, record.m_wszMac);
    if (found == nullptr || _wcsicmp(Wide(found->AdapterName).c_str(), record.m_wszUuid) != 0) {
      Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::checkIPChange(). No Info Item for Mac(%ls) adapter.m_wszUuid(%ls)",
            record.m_wszMac, record.m_wszUuid);
      continue;
    }
    const std::u16string ip = Wide(found->IpAddressList.IpAddress.String);
    if (_wcsicmp(ip.c_str(), record.m_wszIP) == 0) continue;
    const bool old_apipa = record.m_bApipa, old_169 = record.m_bIP169, old_valid = record.m_bValidIP;
    CopyField(record.m_wszPrevIP, 64, record.m_wszIP);
    CopyField(record.m_wszPrevMask, 64, record.m_wszMask);
    CopyField(record.m_wszIP, 64, ip.c_str());
    CopyField(record.m_wszMask, 64, Wide(found->IpAddressList.IpMask.String).c_str());
    record.m_bDhcp = found->DhcpEnabled != 0;
    record.m_bIP169 = Begins169(record.m_wszIP);
    if (old_apipa) record.m_bApipa = record.m_bDhcp && record.m_bIP169;
    record.m_bValidIP = isValidIP(record.m_wszIP);
    std::u16string text = zyl::platform::FormatW(u"Adapter:%ls. IP changed from(%ls/%ls) to(%ls/%ls) APIPA(%d->%d)",
                                                 record.m_wszMac, record.m_wszPrevIP, record.m_wszPrevMask,
                                                 record.m_wszIP, record.m_wszMask, old_apipa ? 1 : 0, record.m_bApipa);
    Trace(kTypeInfo, kLevelAdapter, u"%ls", text.c_str());
    deferred->warnings.push_back(std::move(text));
    if (!record.m_bIP169 && record.m_bValidIP && (old_apipa || old_169 || !old_valid)) {
      Trace(kTypeWarning, kLevelAdapter,
            u"CAdapterStatus::checkIPChange()- IP change from invalid to valid -> recalc connect status )");
      if (recalcMacConnectStatus(record)) deferred->status_changed.push_back(record);
    }
    deferred->ip_changed.push_back(record);
    changed = true;
  }
  return changed;
}

void CAdapterStatus::runDeferred(Deferred& deferred) {
  for (const std::u16string& text : deferred.warnings) MonitorEventLog().reportWarning(u"%ls", text.c_str());
  // A status change goes out before the IP change of the same pass.
  for (CAdapter& record : deferred.status_changed) onMacConnectStatusChanged(&record);
  for (CAdapter& record : deferred.ip_changed) fireIPChange(&record);
}

bool CAdapterStatus::hasInvalidIPOnConnectedAdapters() {
  TableLock lock(m_map);
  for (auto* entry = m_map.GetFirstEntry(); entry != nullptr; entry = m_map.GetNextEntry(entry)) {
    const CAdapter& record = entry->value;
    if (record.m_nConnected > 0 && (!record.m_bValidIP || record.m_bIP169)) {
      Trace(kTypeInfo, kLevelAdapter,
            u"CAdapterStatus::hasInvalidIPOnConnectedAdapters() - adapter found '%ls' IP:%ls APIPA(%d)",
            record.m_wszDescription, record.m_wszIP, record.m_bApipa);
      return true;
    }
  }
  return false;
}

bool CAdapterStatus::recheckInvalidIPs() {
  if (!hasInvalidIPOnConnectedAdapters()) return true;
  return !checkIPChange();
}

std::u16string CAdapterStatus::getMacByInstanceName(const WCHAR* instanceName) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto item = m_items.find(instanceName);
  return item == m_items.end() ? std::u16string() : item->second.mac;
}

void CAdapterStatus::onCableEvent(const WCHAR* instanceName) {
  getOverallMediaConnectStatus();
  std::u16string mac = instanceName != nullptr ? getMacByInstanceName(instanceName) : std::u16string();
  if (mac.empty() && instanceName != nullptr && instanceName[0] != 0) {
    // A link that came after the last reading of the driver instances (a
    // port joining a team adds no adapter): read them again.
    updateMSNdis_EthernetCurrentAddress();
    mac = getMacByInstanceName(instanceName);
  }
  if (mac.empty()) {
    Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::onCableEvent(%ls). EthInstance name not found - Should never occur",
          instanceName != nullptr ? instanceName : u"");
    return;
  }
  CAdapter copy;
  bool changed = false;
  if (FAILED(recalcMacConnectStatus(mac.c_str(), &copy, &changed))) return;
  if (changed) {
    onMacConnectStatusChanged(&copy);
    if (!copy.m_bDhcp) checkIPChange();
    return;
  }
  const bool ip_changed = checkIPChange();
  if (copy.m_bDhcp && !ip_changed)
    Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::onCableEvent - Non relevant connect state change (%d -> %d)",
          copy.m_nPrevConnectState, copy.m_nConnectState);
}

void CAdapterStatus::onIPChanged() {
  const bool removed = checkRemovedAdapter();
  const bool added = checkNewAdapter();
  // An addition has read the driver instances again; after a removal their
  // addresses may have moved too (a link that joined a team).
  if (removed && !added) updateMSNdis_EthernetCurrentAddress();
  if (!removed && !added) checkIPChange();
}

HRESULT CAdapterStatus::updateShmAdapterList() {
  onIPChanged();
  return 0;
}

HRESULT CAdapterStatus::getMacStatus(const WCHAR* mac, CAdapter* out) {
  getOverallMediaConnectStatus();
  bool changed = false;
  const HRESULT hr = recalcMacConnectStatus(mac, out, &changed);
  out->m_dwOpcode = OPCODE_REPLY_ADAPTER_STATUS;
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterStatus::getMacStatus() %ls(%ls) IP(%ls) ConnectState(%d)",
        MonitorCodeName(out->m_dwOpcode), out->m_wszMac, out->m_wszIP, out->m_nConnectState);
  return hr;
}

int CAdapterStatus::getAdapterCount() { return m_map.GetCount(); }

HRESULT CAdapterStatus::getNthAdapter(int position, CAdapter* out) {
  TableLock lock(m_map);
  const CAdapter* record = m_map.GetAdapterByIndex(position);
  if (record == nullptr) return kNotFound;
  std::memcpy(static_cast<void*>(out), record, sizeof(CAdapter));
  return S_OK;
}

}  // namespace vigrem
