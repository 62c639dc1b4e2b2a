/*
 * Polls a named event, takes matching network links down when it is set and brings them up when it
 * is reset. Taking down runs from ShutdownNetworkThreadProc through ShutdownNetwork and its delay
 * to CollectAddresses, which gathers hardware addresses, and DisableLinks, which acts on the links
 * that carry them. Two registry values hold the links taken down; ReEnableLocked works from these
 * and not from memory, so it can also undo the isolation of an earlier process. m_lock covers the
 * changes to links and registry values, but not the delay before them.
 */
#include "agent/isolation.h"

#include <algorithm>
#include <cstring>

#include "agent/agent_helpers.h"
#include "common/brevant_sec_attributes.h"
#include "common/registry_util.h"
#include "common/sddl_sec_attributes.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/net/net_links.h"
#include "platform/registry/registry_api.h"
#include "platform/base/win_time.h"

namespace zyl::agent {
namespace {

constexpr DWORD kTraceLevel = 0x8000;
constexpr const WCHAR* kDisabledNicsValue = u"DisabledNICs";
constexpr const WCHAR* kDisabledAddressesValue = u"DisabledNICAddresses";
// DisabledNICs is read up to 2048 bytes.
constexpr DWORD kDisabledNicsChars = 1024;
// Only the agent's own user (and the system) may set or reset the event.
constexpr const WCHAR* kIsolationEventSddl = u"(A;;GA;;;SY)";

class NetlinkControl : public ILinkControl {
 public:
  DWORD ReadLinks(std::vector<IsolationLink>* links) override {
    std::vector<platform::NetAdapter> adapters;
    const DWORD error = platform::ReadNetlinkAdapters(&adapters);
    if (error != ERROR_SUCCESS) return error;
    // Cleared only after a successful read, so on an error the caller's vector stays as it was.
    links->clear();
    for (const platform::NetAdapter& adapter : adapters) {
      links->push_back({adapter.index, adapter.name, adapter.address,
                        adapter.type == platform::kLinkTypeLoopback});
    }
    return ERROR_SUCCESS;
  }
  DWORD SetLinkUp(int index, bool up) override { return platform::SetLinkAdminState(index, up); }
};

// The text goes into the registry and ReEnableLocked reads it back with ParseMacSetting, so its
// form must stay one that ParseMacSetting accepts.
std::u16string MacSettingText(const MacAddress& address) {
  return platform::Utf8ToUtf16Lossy(platform::MacText({address.begin(), address.end()}));
}

int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::u16string RegistryText(const WCHAR* key, const WCHAR* value, DWORD chars) {
  std::u16string buffer(chars, u'\0');
  if (FAILED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, key, value, buffer.data(), chars))) return {};
  // The buffer has the full `chars` length; cutting it at the first terminator keeps the padding
  // out of comparisons and of SplitList.
  buffer.resize(std::char_traits<WCHAR>::length(buffer.c_str()));
  return buffer;
}

// Empty items are dropped, so the closing ";" that WriteDisabled adds makes no extra item:
// "eth0;eth1;" gives two, and so does "eth0;;eth1".
std::vector<std::u16string> SplitList(const std::u16string& text) {
  std::vector<std::u16string> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u';', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// The disabled links as the registry remembers them: name and address.
struct DisabledLink {
  std::u16string name;
  std::u16string address;
};

std::vector<DisabledLink> ReadDisabled() {
  const std::vector<std::u16string> names =
      SplitList(RegistryText(kDisabledNicsKey, kDisabledNicsValue, kDisabledNicsChars));
  const std::vector<std::u16string> addresses =
      SplitList(RegistryText(kDisabledNicsKey, kDisabledAddressesValue, kDisabledNicsChars));
  std::vector<DisabledLink> links;
  for (size_t i = 0; i < names.size(); ++i) {
    // Names and addresses are paired by position. A name without an address is kept with an empty
    // one, which ReEnableLocked cannot parse and therefore forgets.
    links.push_back({names[i], i < addresses.size() ? addresses[i] : std::u16string()});
  }
  return links;
}

void WriteDisabled(const std::vector<DisabledLink>& links) {
  // An empty list removes both values, so the next ReadDisabled finds nothing to bring up. Both
  // values are changed together because their positions must match.
  if (links.empty()) {
    CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kDisabledNicsKey, kDisabledNicsValue);
    CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kDisabledNicsKey, kDisabledAddressesValue);
    return;
  }
  std::u16string names, addresses;
  for (const DisabledLink& link : links) {
    names += link.name + u";";
    addresses += link.address + u";";
  }
  CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kDisabledNicsKey, kDisabledNicsValue, names.c_str());
  CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kDisabledNicsKey, kDisabledAddressesValue, addresses.c_str());
}

// Waits `milliseconds`; true when `stop` was signalled meanwhile.
bool StopDuring(HANDLE stop, DWORD milliseconds) {
  // Without a stop handle the full time is slept and nothing can cut it short.
  if (!stop) {
    Sleep(milliseconds);
    return false;
  }
  return WaitForSingleObject(stop, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace

ILinkControl& SystemLinkControl() {
  static NetlinkControl control;
  return control;
}

CNetworkIsolation::CNetworkIsolation(ILinkControl* links) : m_links(links ? links : &SystemLinkControl()) {}

bool CNetworkIsolation::ParseMacSetting(const std::u16string& text, MacAddress* address) {
  // 17 characters are six hex pairs with five separators. What stands at the separator positions
  // is not checked, and text after the 17th character is ignored.
  if (text.size() < 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    // Pair i starts at 3 * i: in "00:1A:..." pair 1 is '1' and 'A' at positions 3 and 4, giving 1
    // << 4 | 10 = 26. A bad pair ends the parse with the earlier bytes already written, so
    // `address` counts only when the result is true.
    const int high = HexValue(text[3 * i]);
    const int low = HexValue(text[3 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*address)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::vector<MacAddress> CNetworkIsolation::ListedAddresses(const BYTE* view, size_t size) {
  std::vector<MacAddress> addresses;
  if (!view || size < 4) return addresses;
  // The count is little-endian: bytes 2, 0, 0, 0 mean two addresses.
  const DWORD count = static_cast<DWORD>(view[0]) | static_cast<DWORD>(view[1]) << 8 |
                      static_cast<DWORD>(view[2]) << 16 | static_cast<DWORD>(view[3]) << 24;
  const DWORD room = static_cast<DWORD>((size - 4) / 6);
  // The count comes from shared memory, so it is held to what the view can contain. For 1000 bytes
  // `room` is 996 / 6 = 166; a count of 300 then gives min(300, 165, 166) = 165 entries.
  const DWORD used = std::min({count, kMaxListed, room});
  for (DWORD i = 0; i < used; ++i) {
    MacAddress address;
    std::memcpy(address.data(), view + 4 + 6 * i, 6);
    addresses.push_back(address);
  }
  return addresses;
}

std::vector<MacAddress> CNetworkIsolation::CollectAddresses(const BYTE* list) {
  std::vector<MacAddress> addresses;
  const struct {
    const WCHAR* key;
    const WCHAR* value;
    const WCHAR* trace;
  } settings[] = {
      {kDiscoveryKey, u"LocalMAC", u"OstrigComp::ShutdownNetwork - Terminalbus, MAC:%ls"},
      {kRedundantLanKey, u"MAC", u"OstrigComp::ShutdownNetwork - Redulan, MAC:%ls"},
  };
  for (const auto& setting : settings) {
    // 21 characters hold the 17 of an address and a terminator.
    const std::u16string text = RegistryText(setting.key, setting.value, 21);
    if (text.empty()) continue;
    QvDTraceHelper::logDebug(kTraceLevel, setting.trace, text.c_str());
    MacAddress address;
    if (ParseMacSetting(text, &address)) {
      addresses.push_back(address);
    } else {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ShutdownNetwork - '%ls' is no MAC address", text.c_str());
    }
  }
  if (list) {
    // `list` must point to kIsolationListBytes readable bytes, as no length comes with it. An
    // address that occurs twice does no harm, because DisableLinks only looks up whether a link's
    // address is present.
    const std::vector<MacAddress> listed = ListedAddresses(list, kIsolationListBytes);
    addresses.insert(addresses.end(), listed.begin(), listed.end());
  }
  return addresses;
}

bool CNetworkIsolation::DisableLinks(const std::vector<MacAddress>& addresses) {
  std::vector<IsolationLink> links;
  const DWORD error = m_links->ReadLinks(&links);
  if (error != ERROR_SUCCESS) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::ShutdownNetwork - links not readable, error %lu",
                             static_cast<unsigned long>(error));
    return false;
  }
  // Starting from the remembered links keeps those that an earlier isolation left down; writing
  // only the new ones would lose them.
  std::vector<DisabledLink> disabled = ReadDisabled();
  bool any = false;
  for (const IsolationLink& link : links) {
    if (IsSystemShuttingDown()) {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ShutdownNetwork - cancel due shutdwon in progress");
      // Leaving the loop, not the method, still lets WriteDisabled record the links already taken
      // down.
      break;
    }
    // The length check also protects the copy below, which writes into an array of exactly six
    // bytes.
    if (link.loopback || link.address.size() != 6) continue;
    MacAddress address;
    std::copy(link.address.begin(), link.address.end(), address.begin());
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) continue;
    const std::u16string name = platform::Utf8ToUtf16Lossy(link.name);
    const std::u16string mac = MacSettingText(address);
    const DWORD result = m_links->SetLinkUp(link.index, false);
    if (result == ERROR_SUCCESS) {
      any = true;
      // A link already remembered by name is not entered twice, for instance when an isolation is
      // repeated before the links were brought up.
      const bool known = std::any_of(disabled.begin(), disabled.end(),
                                     [&](const DisabledLink& entry) { return entry.name == name; });
      if (!known) disabled.push_back({name, mac});
      QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ShutdownNetwork - Disable MAC%ls link:%ls", mac.c_str(),
                               name.c_str());
    } else {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ShutdownNetwork - Disable MAC%ls link:%ls, error %lu",
                                 mac.c_str(), name.c_str(), static_cast<unsigned long>(result));
    }
  }
  WriteDisabled(disabled);
  // One link taken down is enough for true, even if others failed. False also covers the case that
  // no link matched.
  return any;
}

bool CNetworkIsolation::ShutdownNetwork(bool disable, const BYTE* list, HANDLE stop) {
  if (disable) {
    bool cancelled = IsSystemShuttingDown();
    if (!cancelled) {
      // The configured delay has a floor: 500 becomes 2000, and a missing value gives the default
      // of 4000.
      const DWORD delay = std::max(
          CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"NetworkIsolationDelay", kDefaultDelayMs),
          kMinDelayMs);
      QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ShutdownNetwork - Disable network adapters in %d ms...",
                               static_cast<int>(delay));
      // The delay runs before m_lock is taken, so ReEnableNetwork is not held up by it. Shutdown
      // is checked again because it may have begun during the wait.
      cancelled = StopDuring(stop, delay) || IsSystemShuttingDown();
    }
    if (cancelled) {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ShutdownNetwork - Cancel network isolation due OS Shutdown");
      return false;
    }
  } else {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ShutdownNetwork - ReEnable Networkadapters...");
  }

  std::lock_guard<std::mutex> lock(m_lock);
  bool success = false;
  if (disable) {
    // After a successful isolation the flag stays set while the links are down; ReEnableLocked
    // clears it.
    m_inProgress = true;
    const std::vector<MacAddress> addresses = CollectAddresses(list);
    success = DisableLinks(addresses);
    // A failed isolation is tried again at the next poll.
    if (!success) m_inProgress = false;
  } else {
    ReEnableLocked();
    success = true;
  }
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ShutdownNetwork -  bShutDown=%d, Success: %d",
                           disable ? 1 : 0, success ? 1 : 0);
  return success;
}

bool CNetworkIsolation::ReEnableNetwork() {
  std::lock_guard<std::mutex> lock(m_lock);
  ReEnableLocked();
  return true;
}

// The caller must hold m_lock. ShutdownNetwork already has it when it gets here, and as std::mutex
// is not recursive, it could not call ReEnableNetwork instead.
void CNetworkIsolation::ReEnableLocked() {
  const std::vector<DisabledLink> disabled = ReadDisabled();
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ReEnableNetwork - Start, Number NICs to Enable: %d",
                           static_cast<int>(disabled.size()));
  if (disabled.empty()) {
    m_inProgress = false;
    return;
  }
  std::vector<IsolationLink> links;
  const DWORD error = m_links->ReadLinks(&links);
  std::vector<DisabledLink> failed;
  for (const DisabledLink& entry : disabled) {
    // When the links cannot be read, every entry goes to `failed`, so the registry keeps the whole
    // list for a later call.
    if (error != ERROR_SUCCESS) {
      failed.push_back(entry);
      continue;
    }
    const auto link = std::find_if(links.begin(), links.end(), [&](const IsolationLink& candidate) {
      // Names were converted the same way before they were stored, so both sides of the comparison
      // have been through the same lossy step.
      return platform::Utf8ToUtf16Lossy(candidate.name) == entry.name;
    });
    MacAddress expected;
    // The name alone is not enough, since it may belong to another adapter by now; the address
    // must match too. The length test has to come before std::equal, which reads six bytes of the
    // link's address.
    if (link == links.end() || link->loopback || link->address.size() != 6 ||
        !ParseMacSetting(entry.address, &expected) ||
        !std::equal(expected.begin(), expected.end(), link->address.begin())) {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ReEnableNetwork - link %ls (MAC %ls) not found, forgotten",
                                 entry.name.c_str(), entry.address.c_str());
      // Skipping without adding to `failed` is what forgets the entry: WriteDisabled stores
      // `failed` as the new list.
      continue;
    }
    const DWORD result = m_links->SetLinkUp(link->index, true);
    if (result == ERROR_SUCCESS) {
      QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ReEnableNetwork - Enable link:%ls", entry.name.c_str());
    } else {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::ReEnableNetwork - Enable link:%ls, error %lu",
                                 entry.name.c_str(), static_cast<unsigned long>(result));
      failed.push_back(entry);
    }
  }
  WriteDisabled(failed);
  m_inProgress = false;
  if (error != ERROR_SUCCESS) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::ReEnableNetwork - End, links not readable, error %lu",
                             static_cast<unsigned long>(error));
  } else {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ReEnableNetwork - End, %d left",
                             static_cast<int>(failed.size()));
  }
}

DWORD CNetworkIsolation::ShutdownNetworkThreadProc(HANDLE stop) {
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ShutdownNetworkThreadProc - Start");
  HANDLE isolate = nullptr;
  {
    CSDDLSecAttributes attributes(kIsolationEventSddl);
    isolate = CreateEventW(attributes, TRUE, FALSE, kIsolationEventName);
  }
  const DWORD created = GetLastError();
  if (!isolate || created == ERROR_ALREADY_EXISTS) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::ShutdownNetworkThreadProc - create IsolateServerOnFault event: %ls, hr: 0x%X",
                               isolate ? u"already exists" : u"failed",
                               static_cast<unsigned>(HRESULT_FROM_WIN32(created)));
    // An event that existed before may still be set. Resetting it makes the watch start as not
    // asked, so an isolation needs the event to be set after this point.
    if (isolate) ResetEvent(isolate);
  }
  CBrevantSecAttributes attributes;
  HANDLE reboot = CreateEventW(attributes, TRUE, FALSE, kRebootEventName);
  HANDLE list_mutex = CreateMutexW(attributes, FALSE, kIsolationListMutexName);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, kIsolationListBytes,
                                      kIsolationListName);
  const BYTE* view = mapping ? static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kIsolationListBytes))
                             : nullptr;
  bool isolated = false;
  m_inProgress = false;

  // `stop` must stay signalled once set (a manual-reset event): StopDuring waits on it too, and an
  // auto-reset event would be used up there and leave this loop running. A result other than a
  // timeout, a failed wait included, ends the loop.
  while (WaitForSingleObject(stop, kPollMs) == WAIT_TIMEOUT) {
    // Without the event there is nothing to watch, and the thread just waits for `stop`.
    if (!isolate) continue;
    const bool asked = WaitForSingleObject(isolate, 0) == WAIT_OBJECT_0;
    if (asked && !isolated) {
      // The redundancy control fills the list under its mutex: take a copy.
      BYTE copy[kIsolationListBytes] = {};
      // If the mutex is not obtained within 1000 ms, the isolation goes ahead without the list,
      // with the addresses from the registry only. The copy lets the mutex go before the long
      // delay in ShutdownNetwork.
      const bool have_list = view && (!list_mutex || WaitForSingleObject(list_mutex, 1000) == WAIT_OBJECT_0);
      if (have_list) {
        std::memcpy(copy, view, sizeof copy);
        if (list_mutex) ReleaseMutex(list_mutex);
      }
      // `isolated` stays false after a failure or a cancelled delay, so the next poll with the
      // event still set starts again, delay included.
      isolated = ShutdownNetwork(true, have_list ? copy : nullptr, stop);
    } else if (!asked && isolated) {
      // Bringing up returns true even if some links failed, so `isolated` becomes false here. Such
      // links stay in the registry list for the next re-enabling.
      isolated = !ShutdownNetwork(false, nullptr, stop);
    }
  }
  // Ending the watch does not bring links up: those still down remain in the registry list, from
  // which ReEnableNetwork can restore them.
  if (view) UnmapViewOfFile(view);
  for (HANDLE handle : {mapping, list_mutex, reboot, isolate}) {
    if (handle) CloseHandle(handle);
  }
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::ShutdownNetworkThreadProc - End");
  return 0;
}

}  // namespace zyl::agent
