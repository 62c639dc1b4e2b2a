/*
 * Settles the agent's network adapter by matching stored registry settings against the monitor's
 * shared adapter map. initIP copies the matching map record into m_current and, if that record has
 * a valid IP, refreshes the settings and returns S_OK; when nothing usable is stored it starts a
 * choice through chooseAdapter. A choice hands back no address: it stores settings or shows the
 * dialog, and a later initIP call picks up the outcome. The identification checks read m_current,
 * so they describe the adapter of the last successful TakeAdapter. m_lock comes before the map
 * lock wherever both are held.
 */
#include "agent/adapter_choice.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "agent/agent_helpers.h"
#include "common/trace_helper.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/net/ip_adapters.h"
#include "platform/net/network_identification.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace zyl::agent {

namespace {

constexpr DWORD kLevelChoice = 0x80000010u;
constexpr DWORD kLevelFirst = 0x80000020u;
constexpr DWORD kLevelIdentification = 0x80400000u;
constexpr DWORD kEventId = 258;
constexpr size_t kMacChars = 17;

std::u16string ReadString(const WCHAR* name) {
  WCHAR buffer[256] = {};
  // The last element is held back from the size, so it stays zero and ends the text. A value that
  // does not fit makes the call fail and reads as empty.
  DWORD size = sizeof buffer - sizeof(WCHAR);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, name, RRF_RT_REG_SZ, nullptr, buffer,
                   &size) != ERROR_SUCCESS) {
    return {};
  }
  return buffer;
}

// A missing value or one of another type reads as 0, so a caller cannot tell it from a stored 0.
// For AutoConfig that means off.
DWORD ReadDword(const WCHAR* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

// The byte count includes the terminator: a text of 17 characters is stored as 36 bytes. An empty
// text still writes a value of 2 bytes, so clearing a setting leaves it present but empty.
void WriteString(const WCHAR* key, const WCHAR* name, const WCHAR* text) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text,
                  static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
}

// Whether the key exists and holds at least one value.
bool HasValues(const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD values = 0;
  const bool ok = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  // A key that holds nothing but subkeys reports zero values and gives false.
  return ok && values > 0;
}

// One of the two bindings is enough. The count and chooseFirstAdapter share this test, so a
// positive count means the first choice finds an adapter unless the map changes in between.
bool IsTerminalBus(const vigrem::CAdapter& adapter) {
  return adapter.m_bServerBinding != 0 || adapter.m_bWorkstationBinding != 0;
}

const WCHAR* ClassName(unsigned network_class) {
  switch (network_class) {
    case platform::kNetworkIdentifying:
      return u"NLM_NETWORK_IDENTIFYING";
    case platform::kNetworkIdentified:
      return u"NLM_NETWORK_IDENTIFIED";
    default:
      return u"NLM_NETWORK_UNIDENTIFIED";
  }
}

}  // namespace

CIP::CIP() {
  // Read once here; keys that appear later have no effect on this object.
  m_bSettingsDlgAllowed = HasValues(kServicesDiscoveryKey) && HasValues(kBrevantShellKey);
}

CIP::~CIP() = default;

int CIP::getCountTerminalBusAdapter() {
  CShmTableLock lock(m_map);
  // A map that cannot be locked gives 0 just like an empty one, and initIP fails on both.
  if (!lock.held()) return 0;
  const int entries = m_map.GetCount();
  if (entries == 0) {
    QvDTraceHelper::logError(kLevelChoice,
                             u"CIP::getCountTerminalBusAdapter - getAdapterNum()==0 !");
    return 0;
  }
  int count = 0;
  for (int position = 0; position < entries; ++position) {
    const vigrem::CAdapter* adapter = m_map.GetAdapterByIndex(position);
    if (adapter != nullptr && IsTerminalBus(*adapter)) ++count;
  }
  return count;
}

// The match runs with both locks held, so it must not call anything that takes m_lock again:
// std::mutex is not recursive. Without a match m_current keeps its earlier record.
template <class Match>
bool CIP::TakeAdapter(Match match) {
  std::lock_guard<std::mutex> guard(m_lock);
  CShmTableLock lock(m_map);
  if (!lock.held()) return false;
  for (auto* entry = m_map.GetFirstEntry(); entry != nullptr; entry = m_map.GetNextEntry(entry)) {
    if (match(entry->value)) {
      // Copies the whole record, so the current adapter can be read later without holding the map
      // lock.
      std::memcpy(static_cast<void*>(&m_current), &entry->value, sizeof m_current);
      return true;
    }
  }
  return false;
}

// The address goes out under three names, two of them in the discovery key and one in the NetQv
// settings. Four empty texts clear the selection, and an empty LocalMAC makes the next initIP
// start a choice.
void CIP::StoreAdapter(const WCHAR* mac, const WCHAR* ip, const WCHAR* mask, const WCHAR* type) {
  WriteString(kDiscoveryKey, u"LocalMAC", mac);
  WriteString(kDiscoveryKey, u"LocalIP", ip);
  WriteString(kDiscoveryKey, u"LocalMask", mask);
  WriteString(kDiscoveryKey, u"AdapterType", type);
  WriteString(kDiscoveryKey, u"IP", ip);
  WriteString(kNetQvSettingsKey, u"sUseIP", ip);
}

HRESULT CIP::initIP(std::u16string* address) {
  // Calls that fail early count too, so the event log limits below are measured from the object's
  // first attempt.
  const int call = ++m_initCalls;
  const int adapters = getCountTerminalBusAdapter();
  if (adapters <= 0) return E_FAIL;
  const std::u16string type = ReadString(u"AdapterType");
  const std::u16string local_ip = ReadString(u"LocalIP");
  const std::u16string local_mask = ReadString(u"LocalMask");
  const std::u16string local_mac = ReadString(u"LocalMAC");

  // These types are looked up by address and not by MAC, which is why they are handled before the
  // MAC length check. The empty test keeps a blank setting from matching a record with a blank
  // address. Nothing is written back on this path.
  if (type == u"RAS" || type == u"DIALUP") {
    const bool found = TakeAdapter([&](const vigrem::CAdapter& a) {
      return !local_ip.empty() && lstrcmpiW(a.m_wszIP, local_ip.c_str()) == 0;
    });
    if (!found) return E_FAIL;
    if (address != nullptr) *address = local_ip;
    return S_OK;
  }
  // Six groups of two digits and five separators make 17 characters. The call fails even if
  // chooseAdapter stores an adapter at once, because m_current is not filled until the next call.
  if (local_mac.size() != kMacChars) {
    chooseAdapter(kReasonNotConfigured, adapters);
    return E_FAIL;
  }
  // AutoConfig is set when chooseFirstAdapter picked the adapter. That pick stands while there is
  // one candidate; with two or more, and the dialog allowed, the user is asked instead.
  if (ReadDword(u"AutoConfig") != 0 && adapters > 1 && m_bSettingsDlgAllowed) {
    QvDTraceHelper::logDebug(kLevelChoice,
                             u"CIP::initIP - AutoConfig enabled and %d adapters present -> Choose "
                             u"Adapter",
                             adapters);
    chooseAdapter(kReasonAutoConfigSeveral, adapters);
    return E_FAIL;
  }
  const std::u16string key = UpperAscii(local_mac);
  if (!TakeAdapter(
          [&](const vigrem::CAdapter& a) { return lstrcmpiW(a.m_wszMac, key.c_str()) == 0; })) {
    QvDTraceHelper::logWarning(kLevelChoice, u"The Adapter(%ls) is no longer available!",
                               local_mac.c_str());
    // The trace warns whenever this path is reached, but the event log gets an entry only during
    // the first two calls.
    if (call <= 2) {
      const std::u16string text = u"The Adapter(" + local_mac + u") is no longer available!";
      LogAgentEvent(EVENTLOG_WARNING_TYPE, kEventId, text.c_str());
    }
    // Clearing has to come before the choice. chooseFirstAdapter writes the same values, so the
    // reverse order would wipe its result.
    StoreAdapter(u"", u"", u"", u"");
    chooseAdapter(kReasonAdapterGone, adapters);
    return E_FAIL;
  }
  // Works on a private copy, so m_lock is not held during the registry writes and the
  // LocalComputerChanged hook.
  vigrem::CAdapter current;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    std::memcpy(static_cast<void*>(&current), &m_current, sizeof current);
  }
  if (current.m_bValidIP) {
    // Compares with the address read on entry, since StoreAdapter below overwrites the setting. An
    // empty stored address means a first selection and is not reported as a change.
    if (!local_ip.empty() && lstrcmpiW(current.m_wszIP, local_ip.c_str()) != 0) {
      QvDTraceHelper::logWarning(kLevelChoice,
                                 u"CIP::initIP - IP has been changed from (%ls) to (%ls)",
                                 local_ip.c_str(), current.m_wszIP);
      if (call == 1) {
        const std::u16string text = u"CIP::initIP - IP has been changed from (" + local_ip +
                                    u") to (" + current.m_wszIP + u")";
        LogAgentEvent(EVENTLOG_WARNING_TYPE, kEventId, text.c_str());
      }
    }
    StoreAdapter(current.m_wszMac, current.m_wszIP, current.m_wszMask, current.m_wszType);
    LocalComputerChanged();
    // The adapter is settled: an answer of the dialog (if one was asked)
    // has been stored, so a later reason may ask again.
    m_bDlgAlreadyDisplayed = false;
    if (address != nullptr) *address = current.m_wszIP;
    return S_OK;
  }
  // The adapter exists but has no valid IP. Its data is stored only if address or mask differ, so
  // repeated checks do not rewrite the same values. The MAC is kept, so the next call finds the
  // same adapter again.
  if (lstrcmpiW(current.m_wszIP, local_ip.c_str()) != 0 ||
      lstrcmpiW(current.m_wszMask, local_mask.c_str()) != 0) {
    QvDTraceHelper::logWarning(kLevelChoice, u"CIP::initIP - Adapter(%ls) has invalid IP(%ls)!",
                               current.m_wszMac, current.m_wszIP);
    StoreAdapter(current.m_wszMac, current.m_wszIP, current.m_wszMask, u"");
  }
  return E_FAIL;
}

HRESULT CIP::chooseAdapter(int reason, int adapters) {
  QvDTraceHelper::logDebug(kLevelChoice,
                           u" CIP::chooseAdapter - Reason: %d, number of adapters: %d, "
                           u"m_bSettingsDlgAllowed=%d, m_bDlgAlreadyDisplayed=%d",
                           reason, adapters, m_bSettingsDlgAllowed ? 1 : 0,
                           m_bDlgAlreadyDisplayed ? 1 : 0);
  HRESULT hr;
  // Two adapters with the dialog allowed lead to the dialog, one adapter to the automatic choice.
  // A confirm request goes to the dialog whatever the count, which is why its caller can pass 0.
  if (reason == kReasonConfirm || (adapters > 1 && m_bSettingsDlgAllowed)) {
    if (m_bDlgAlreadyDisplayed) return E_FAIL;
    hr = showDialogBox();
  } else {
    hr = chooseFirstAdapter();
  }
  if (FAILED(hr) && !m_bDlgAlreadyDisplayed) {
    QvDTraceHelper::logWarning(kLevelChoice, u" CIP::chooseAdapter - FAILED, hr=0x%X",
                               static_cast<unsigned>(hr));
  }
  return hr;
}

HRESULT CIP::chooseFirstAdapter() {
  vigrem::CAdapter first;
  {
    CShmTableLock lock(m_map);
    if (!lock.held()) return lock.result();
    const int entries = m_map.GetCount();
    const vigrem::CAdapter* found = nullptr;
    for (int position = 0; position < entries && found == nullptr; ++position) {
      const vigrem::CAdapter* adapter = m_map.GetAdapterByIndex(position);
      if (adapter != nullptr && IsTerminalBus(*adapter)) found = adapter;
    }
    if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // The record belongs to the map, so it is copied before the lock ends; the registry writes
    // follow without the lock.
    std::memcpy(static_cast<void*>(&first), found, sizeof first);
  }
  QvDTraceHelper::logDebug(kLevelFirst,
                           u"CIP::chooseFirstAdapter - AutoConfig(1), set new ZYL Adapter %ls %ls",
                           first.m_wszDescription, first.m_wszMac);
  StoreAdapter(first.m_wszMac, first.m_wszIP, first.m_wszMask, first.m_wszType);
  // Marks the choice as automatic, which lets initIP ask the user once several adapters are
  // present.
  const DWORD one = 1;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"AutoConfig", REG_DWORD, &one, sizeof one);
  return S_OK;
}

HRESULT CIP::CreateAdapterDialog(IAdapterDialog** dialog) {
  return CoCreateInstance(CLSID_AdapterDialog, nullptr, CLSCTX_LOCAL_SERVER, IID_IAdapterDialog,
                          reinterpret_cast<void**>(dialog));
}

HRESULT CIP::showDialogBox() {
  IAdapterDialog* dialog = nullptr;
  HRESULT hr = CreateAdapterDialog(&dialog);
  if (FAILED(hr) || dialog == nullptr) {
    // Success without an object is turned into a failure, so that callers testing FAILED notice
    // it.
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    QvDTraceHelper::logError(kLevelChoice,
                             u"CIP::showDialogBox - CoCreateInstance(CLSID_AdapterDialog) Failed!. "
                             u"hr(0x%x)",
                             static_cast<unsigned>(hr));
    return hr;
  }
  QvDTraceHelper::logDebug(kLevelChoice,
                           u"CIP::showDialogBox - pAdapterDialog->showAdapterDialog() ");
  hr = dialog->showAdapterDialog();
  dialog->Release();
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kLevelChoice,
                             u"CIP::showDialogBox - pAdapterDialog->showAdapterDialog() Failed! "
                             u"hr(0x%x)",
                             static_cast<unsigned>(hr));
    return hr;
  }
  // Set only after the dialog was shown; a failed attempt leaves the flag clear and the next
  // choice tries again.
  m_bDlgAlreadyDisplayed = true;
  return S_OK;
}

HRESULT CIP::GetNetworkClassOfCurAdapter(unsigned* network_class) {
  int index;
  int connect_state;
  {
    // Both fields are taken under one lock so that they come from the same record; the link query
    // then runs without it.
    std::lock_guard<std::mutex> guard(m_lock);
    index = m_current.m_nIfIndex;
    connect_state = m_current.m_nConnectState;
  }
  if (connect_state <= 0) return S_FALSE;
  return platform::ReadNetworkClassOfLink(index, network_class);
}

HRESULT CIP::isNetworkIdentificationFinished() {
  unsigned network_class = platform::kNetworkUnidentified;
  const HRESULT hr = GetNetworkClassOfCurAdapter(&network_class);
  // S_FALSE for an unconnected adapter also lands here and restarts the count, not just real
  // failures.
  if (hr != S_OK) {
    m_nStableChecks = 0;
    QvDTraceHelper::logWarning(kLevelIdentification,
                               u"CIP::isNetworkIdentificationFinished - "
                               u"GetNetworkClassOfAdapterID FAILED hr:0x%X",
                               static_cast<unsigned>(hr));
    return S_FALSE;
  }
  if (network_class == platform::kNetworkIdentifying) {
    m_nStableChecks = 0;
    QvDTraceHelper::logWarning(kLevelIdentification,
                               u"CIP::isNetworkIdentificationFinished - NetworkClassOfAdapterID "
                               u"still 'NLM_NETWORK_IDENTIFYING' => wait and retry");
    return S_FALSE;
  }
  // The settled checks need not see the same class. Identifying, identified, unidentified,
  // identified moves the counter through 0, 1, 2, 3, and the fourth call returns S_OK. The counter
  // is not cleared on success, so later calls succeed at once while the class stays settled.
  if (++m_nStableChecks < 3) {
    QvDTraceHelper::logDebug(kLevelIdentification,
                             u"CIP::isNetworkIdentificationFinished - NetworkClassOfAdapterID "
                             u"'%ls' ==> wait for stable condition %d/3",
                             ClassName(network_class), m_nStableChecks);
    return S_FALSE;
  }
  QvDTraceHelper::logDebug(kLevelIdentification,
                           u"CIP::isNetworkIdentificationFinished - NetworkClassOfAdapterID '%ls' "
                           u"==> identification finished",
                           ClassName(network_class));
  return S_OK;
}

HRESULT AdapterOperStatus(const std::u16string& guid, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 0;
  ULONG error = GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size);
  if (error != ERROR_BUFFER_OVERFLOW) return HRESULT_FROM_WIN32(error);
  // ULONGLONG elements give the list 8-byte alignment, and the extra one covers the division's
  // remainder: 100 bytes need 12 + 1 elements, which is 104 bytes.
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  error = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr; adapter = adapter->Next) {
    if (adapter->IfType == MIB_IF_TYPE_LOOPBACK || adapter->AdapterName == nullptr) continue;
    // The adapter name is narrow text, so it is widened character by character before the
    // comparison with the UTF-16 id.
    const std::string name = adapter->AdapterName;
    if (UpperAscii(std::u16string(name.begin(), name.end())) == UpperAscii(guid)) {
      *status = static_cast<DWORD>(adapter->OperStatus);
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

}  // namespace zyl::agent
