#include "monitor/vigrem/adapter_record.h"

#include <unistd.h>

#include <cstring>

#include "platform/base/wide_string.h"

namespace vigrem {

void CopyField(WCHAR* field, size_t chars, const WCHAR* text) {
  size_t n = 0;
  for (; text != nullptr && n + 1 < chars && text[n] != 0; ++n) field[n] = text[n];
  field[n] = 0;
}

CAdapter::CAdapter(uint32_t opcode, const WCHAR* mac) {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  m_dwOpcode = opcode;
  m_dwFamily = kFamilyAdapter;
  m_dwLength = kAdapterSize;
  m_dwProcessId = static_cast<uint32_t>(getpid());
  m_nIfIndex = -1;
  m_nPosition = -1;
  if (mac != nullptr && wcslen(mac) < 64) CopyField(m_wszMac, 64, mac);
  m_bServerBinding = 1;
  m_bWorkstationBinding = 1;
  m_nPrevConnectState = kStateNotCalculated;
  m_nConnectState = kStateNotCalculated;
}

CShmAdapterMap::CShmAdapterMap() { createHashTable(kAdapterMapName, kCapacity); }

CAdapter* CShmAdapterMap::GetAdapterByIndex(int position) const {
  for (Entry* entry = GetFirstEntry(); entry != nullptr; entry = GetNextEntry(entry))
    if (entry->value.m_nPosition == position) return &entry->value;
  return nullptr;
}

}  // namespace vigrem
