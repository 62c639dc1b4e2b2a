#include "monitor/plonder/shared_maps.h"

#include "monitor/plonder/monitor_notification.h"

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/base/wide_string.h"

namespace plonder {

namespace {

// How often a lookup looks again for a first ping's result.
constexpr DWORD kFirstResultPollMs = 10;

}  // namespace

SharedMaps& SharedMaps::Get() {
  static SharedMaps maps;
  return maps;
}

SharedMaps::SharedMaps() {
  ping_.createHashTable(kPingMapName, kPingMapCapacity);
  adapters_.createHashTable(vigrem::kAdapterMapName, vigrem::CShmAdapterMap::kCapacity);
  applications_.createHashTable(kApplicationMapName, kApplicationMapCapacity);
}

HRESULT SharedMaps::LookupPing(const WCHAR* dotted) {
  const DWORD asked = GetTickCount();
  for (;;) {
    {
      zyl::CShmTableLock lock(ping_);
      if (!lock.held()) return E_INVALIDARG;
      vigrem::CPingHost* host = ping_.FindValue(dotted);
      if (host == nullptr) return E_INVALIDARG;
      // The monitor stores a new host before its first ping, which runs
      // outside the table's mutex: until that ping's result is stored the
      // entry holds only a placeholder.
      if (host->m_nResultCount != 0 || GetTickCount() - asked > vigrem::FirstPingMs(*host)) {
        host->m_dwSinglePing = host->m_dwSinglePing + 1;
        host->m_dwSinglePingTick = GetTickCount();
        return host->m_hrResult;
      }
    }
    Sleep(kFirstResultPollMs);
  }
}

HRESULT SharedMaps::LookupAdapter(const WCHAR* mac, AdapterCopy* record) {
  std::u16string key(mac);
  CharUpperW(key.data());
  zyl::CShmTableLock lock(adapters_);
  if (!lock.held()) return E_FAIL;
  const vigrem::CAdapter* found = adapters_.FindValue(key.c_str());
  if (found == nullptr) return E_FAIL;
  std::memcpy(record->bytes(), found, sizeof(vigrem::CAdapter));
  TerminateTexts(record->get());
  return S_OK;
}

HRESULT SharedMaps::LookupApplication(const WCHAR* upper_name, DWORD* status) {
  zyl::CShmTableLock lock(applications_);
  if (!lock.held()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  const vigrem::CApplication* found = applications_.FindValue(upper_name);
  if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *status = found->m_dwStatus;
  return S_OK;
}

void SharedMaps::VisitAdaptersByPosition(
    const std::function<void(const vigrem::CAdapter&)>& visit) {
  zyl::CShmTableLock lock(adapters_);
  if (!lock.held()) return;
  const int count = adapters_.GetCount();
  for (int position = 0; position < count; ++position) {
    for (auto* entry = adapters_.GetFirstEntry(); entry != nullptr;
         entry = adapters_.GetNextEntry(entry)) {
      if (entry->value.m_nPosition != position) continue;
      AdapterCopy copy;
      std::memcpy(copy.bytes(), &entry->value, sizeof(vigrem::CAdapter));
      TerminateTexts(copy.get());
      visit(copy.get());
      break;
    }
  }
}

}  // namespace plonder
