// Small pieces of the adapter monitoring: the monitor's event-log source
// "ZylMonitor" (removed adapters and address changes are reported there as
// warnings), one snapshot of the computer's adapter list (GetAdaptersInfo),
// hardware-address texts made from it and compared with other texts, the two
// registry writers of the source's registration, and the reader of one
// property of a management object.
//
// Threads: the event log is used by any thread without a lock (each report
// opens and closes its own source handle); an adapter list belongs to the
// thread that loaded it.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/net/ip_adapters.h"

struct IWbemClassObject;
struct VARIANT;

namespace vigrem {

class CMonitorEventLog {
 public:
  static constexpr DWORD kEventId = 257;
  static constexpr size_t kMaxText = 1023;

  explicit CMonitorEventLog(const WCHAR* source);
  // Writes the source's registration below
  // HKLM\SYSTEM\CurrentControlSet\Services\Eventlog\Application\<source>
  // (results ignored).
  void registerSource(const WCHAR* source);
  // One warning event (category 1, event id 257) with the formatted text,
  // cut to 1023 characters; true when it was written.
  bool reportWarning(const WCHAR* format, ...);

 private:
  WCHAR m_wszSource[260] = {};
  DWORD m_dwEventId = 0;
};

// The monitor's event-log source.
CMonitorEventLog& MonitorEventLog();

// One snapshot of the adapter list, one entry per adapter (see
// dropPortsAndDuplicates).
class CAdapterInfoList {
 public:
  explicit CAdapterInfoList(bool load_now = true);
  ~CAdapterInfoList();
  CAdapterInfoList(const CAdapterInfoList&) = delete;
  CAdapterInfoList& operator=(const CAdapterInfoList&) = delete;

  // S_OK, S_FALSE (no adapter at all), E_OUTOFMEMORY, E_UNEXPECTED or the
  // final status as HRESULT; every failure leaves the list empty.
  HRESULT load();
  DWORD count() const { return m_count; }
  // The n-th entry, null when `index` is not below the count.
  const IP_ADAPTER_INFO* entry(DWORD index) const;

 private:
  void release();
  // Leaves out the ports of bonds, bridges and teams (they carry no IP stack
  // of their own) and every later entry with an address text met before, so
  // that each address text stands for one adapter.
  void dropPortsAndDuplicates();
  DWORD m_count = 0;
  IP_ADAPTER_INFO* m_block = nullptr;
};

// The map key of an entry: its address text with ':' separators,
// "00:00:00:00:00:00" when it has none.
std::u16string AdapterKey(const IP_ADAPTER_INFO* entry);
// The entry's hardware address as "%02X" bytes joined by `separator`;
// 0x8007007A when that does not fit `capacity` characters with its
// terminator.
HRESULT FormatAdapterMac(const IP_ADAPTER_INFO* entry, WCHAR* out, size_t capacity, const WCHAR* separator);
// The same into 512 characters, as a BSTR (null on failure).
BSTR FormatAdapterMacBstr(const IP_ADAPTER_INFO* entry, const WCHAR* separator);
// Equal ignoring case, any non-alphanumeric character of `a` standing for
// ':' in both ("00-1b-..." and "00:1B:..." are the same).
bool IsSameMacText(const WCHAR* a, const WCHAR* b);
// The first entry whose ':'-separated address text is the same as `mac`.
const IP_ADAPTER_INFO* FindAdapterByMac(const CAdapterInfoList& list, const WCHAR* mac);

HRESULT WriteRegistryDword(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD value);
HRESULT WriteRegistryString(HKEY root, const WCHAR* subkey, const WCHAR* name, const WCHAR* text);

// Get(name, 0, value, null, null) on the object.
HRESULT ReadWmiProperty(IWbemClassObject* object, const WCHAR* name, VARIANT* value);

}  // namespace vigrem
