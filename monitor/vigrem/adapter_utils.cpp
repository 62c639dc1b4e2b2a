#include "monitor/vigrem/adapter_utils.h"

#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discovery/common/wbem_objects.h"
#include "monitor/plonder/adapter_text.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/memory.h"
#include "platform/base/wide_string.h"
#include "platform/net/net_links.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace vigrem {

CMonitorEventLog::CMonitorEventLog(const WCHAR* source) { registerSource(source); }

void CMonitorEventLog::registerSource(const WCHAR* source) {
  wcsncpy_s(m_wszSource, 260, source, _TRUNCATE);
  // There are no message files on this platform (the event text is the
  // insertion string itself): the message-file paths stay empty.
  const WCHAR* message_file = u"";
  WCHAR key[389];
  _snwprintf_s(key, 389, _TRUNCATE, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\%ls", m_wszSource);
  WriteRegistryString(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", message_file);
  WriteRegistryString(HKEY_LOCAL_MACHINE, key, u"CategoryMessageFile", message_file);
  WriteRegistryDword(HKEY_LOCAL_MACHINE, key, u"TypesSupported", 3);
  WriteRegistryDword(HKEY_LOCAL_MACHINE, key, u"CategoryCount", 1);
  m_dwEventId = kEventId;
}

bool CMonitorEventLog::reportWarning(const WCHAR* format, ...) {
  WCHAR text[kMaxText + 1];
  va_list args;
  va_start(args, format);
  _vsnwprintf_s(text, kMaxText + 1, _TRUNCATE, format, args);
  va_end(args);
  HANDLE source = RegisterEventSourceW(nullptr, m_wszSource);
  if (source == nullptr) return false;
  const WCHAR* strings[1] = {text};
  const BOOL reported =
      ReportEventW(source, EVENTLOG_WARNING_TYPE, 1, m_dwEventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return reported != FALSE;
}

CMonitorEventLog& MonitorEventLog() {
  static CMonitorEventLog log(u"ZylMonitor");
  return log;
}

CAdapterInfoList::CAdapterInfoList(bool load_now) {
  if (load_now) load();
}

CAdapterInfoList::~CAdapterInfoList() { release(); }

void CAdapterInfoList::release() {
  if (m_block != nullptr) LocalFree(m_block);
  m_block = nullptr;
  m_count = 0;
}

HRESULT CAdapterInfoList::load() {
  release();
  ULONG size = 0;
  DWORD status = GetAdaptersInfo(nullptr, &size);
  HRESULT hr;
  if (status == ERROR_BUFFER_OVERFLOW) {
    hr = S_OK;
    do {
      if (m_block != nullptr) LocalFree(m_block);
      m_block = static_cast<IP_ADAPTER_INFO*>(LocalAlloc(LMEM_FIXED, size));
      if (m_block == nullptr) {
        hr = E_OUTOFMEMORY;
        break;
      }
      status = GetAdaptersInfo(m_block, &size);
    } while (status == ERROR_BUFFER_OVERFLOW);
    if (hr == S_OK) hr = HRESULT_FROM_WIN32(status);
    if (hr == S_OK) {
      dropPortsAndDuplicates();
      for (const IP_ADAPTER_INFO* p = m_block; p != nullptr; p = p->Next) ++m_count;
    }
  } else if (status == ERROR_NO_DATA) {
    hr = S_FALSE;
  } else {
    hr = E_UNEXPECTED;
  }
  if (hr != S_OK) release();
  return hr;
}

void CAdapterInfoList::dropPortsAndDuplicates() {
  std::set<DWORD> ports;
  std::vector<zyl::platform::NetAdapter> links;
  if (zyl::platform::ReadNetlinkAdapters(&links) == 0) {
    std::map<int, std::string> kinds;
    for (const zyl::platform::NetAdapter& link : links) kinds[link.index] = link.kind;
    for (const zyl::platform::NetAdapter& link : links) {
      if (link.master == 0) continue;
      const std::string& kind = kinds[link.master];
      if (kind == "bond" || kind == "bridge" || kind == "team") ports.insert(static_cast<DWORD>(link.index));
    }
  }
  std::set<std::u16string> keys;
  IP_ADAPTER_INFO** link = &m_block;
  while (*link != nullptr) {
    std::u16string key = AdapterKey(*link);
    if (ports.count((*link)->Index) != 0 || !keys.insert(key).second)
      *link = (*link)->Next;
    else
      link = &(*link)->Next;
  }
}

std::u16string AdapterKey(const IP_ADAPTER_INFO* entry) {
  WCHAR text[32] = {};
  if (FAILED(FormatAdapterMac(entry, text, 32, u":")) || text[0] == 0) return u"00:00:00:00:00:00";
  return text;
}

const IP_ADAPTER_INFO* CAdapterInfoList::entry(DWORD index) const {
  if (index >= m_count) return nullptr;
  const IP_ADAPTER_INFO* p = m_block;
  for (DWORD i = 0; p != nullptr && i < index; ++i) p = p->Next;
  return p;
}

HRESULT FormatAdapterMac(const IP_ADAPTER_INFO* entry, WCHAR* out, size_t capacity, const WCHAR* separator) {
  if (entry == nullptr || out == nullptr || separator == nullptr) return E_POINTER;
  const size_t n = entry->AddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? entry->AddressLength
                                                                      : MAX_ADAPTER_ADDRESS_LENGTH;
  const size_t s = wcslen(separator);
  // (s + 2) * n - s characters, and the terminator.
  const size_t needed = n == 0 ? 0 : (s + 2) * n - s;
  if (needed >= capacity) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0)
      for (size_t k = 0; k < s; ++k) out[at++] = separator[k];
    static constexpr char kHex[] = "0123456789ABCDEF";
    out[at++] = static_cast<WCHAR>(kHex[entry->Address[i] >> 4]);
    out[at++] = static_cast<WCHAR>(kHex[entry->Address[i] & 0x0F]);
  }
  out[at] = 0;
  return S_OK;
}

BSTR FormatAdapterMacBstr(const IP_ADAPTER_INFO* entry, const WCHAR* separator) {
  WCHAR text[512];
  if (FAILED(FormatAdapterMac(entry, text, 512, separator))) return nullptr;
  return SysAllocString(text);
}

bool IsSameMacText(const WCHAR* a, const WCHAR* b) {
  return a != nullptr && b != nullptr && plonder::CompareMacText(a, b);
}

const IP_ADAPTER_INFO* FindAdapterByMac(const CAdapterInfoList& list, const WCHAR* mac) {
  for (DWORD i = 0; i < list.count(); ++i) {
    const IP_ADAPTER_INFO* entry = list.entry(i);
    WCHAR text[64];
    if (SUCCEEDED(FormatAdapterMac(entry, text, 64, u":")) && IsSameMacText(text, mac)) return entry;
  }
  return nullptr;
}

HRESULT WriteRegistryDword(HKEY root, const WCHAR* subkey, const WCHAR* name, DWORD value) {
  return HRESULT_FROM_WIN32(RegSetKeyValueW(root, subkey, name, REG_DWORD, &value, sizeof(value)));
}

HRESULT WriteRegistryString(HKEY root, const WCHAR* subkey, const WCHAR* name, const WCHAR* text) {
  const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR));
  return HRESULT_FROM_WIN32(RegSetKeyValueW(root, subkey, name, REG_SZ, text, bytes));
}

HRESULT ReadWmiProperty(IWbemClassObject* object, const WCHAR* name, VARIANT* value) {
  if (object == nullptr) return E_POINTER;
  return object->Get(name, 0, value, nullptr, nullptr);
}

}  // namespace vigrem
