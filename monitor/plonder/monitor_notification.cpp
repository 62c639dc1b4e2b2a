#include "monitor/plonder/monitor_notification.h"

#include <cstring>

namespace plonder {

namespace {

template <size_t N>
void Terminate(WCHAR (&field)[N]) {
  field[N - 1] = 0;
}

// The whole record of a family; 0 for other families.
DWORD RecordSize(uint32_t family) {
  switch (family) {
    case vigrem::kFamilyApplication: return sizeof(vigrem::CApplication);
    case vigrem::kFamilyHost: return sizeof(vigrem::CPingHost);
    case vigrem::kFamilyAdapter: return vigrem::kAdapterSize;
    default: return 0;
  }
}

}  // namespace

void TerminateTexts(vigrem::CPingHost& record) {
  Terminate(record.m_wszIP);
  Terminate(record.m_wszHost);
}

void TerminateTexts(vigrem::CAdapter& record) {
  Terminate(record.m_wszDescription);
  Terminate(record.m_wszMac);
  Terminate(record.m_wszIP);
  Terminate(record.m_wszMask);
  Terminate(record.m_wszPrevIP);
  Terminate(record.m_wszPrevMask);
  Terminate(record.m_wszGateway);
  Terminate(record.m_wszUuid);
  Terminate(record.m_wszType);
}

void TerminateTexts(vigrem::CApplication& record) { Terminate(record.m_wszName); }

MonitorNotification::MonitorNotification() { std::memset(static_cast<void*>(&u_), 0, sizeof(u_)); }

bool MonitorNotification::take(const void* data, DWORD length) {
  size_ = 0;
  if (data == nullptr || length < sizeof(vigrem::MonitorTelegramHeader)) return false;
  std::memcpy(&u_.header, data, sizeof(u_.header));
  const DWORD size = RecordSize(u_.header.m_dwFamily);
  if (size == 0 || length < size || u_.header.m_dwLength > length) return false;
  std::memcpy(static_cast<void*>(&u_), data, size);
  switch (u_.header.m_dwFamily) {
    case vigrem::kFamilyApplication: TerminateTexts(u_.application); break;
    case vigrem::kFamilyHost: TerminateTexts(u_.host); break;
    default: TerminateTexts(*reinterpret_cast<vigrem::CAdapter*>(u_.adapter)); break;
  }
  size_ = size;
  return true;
}

}  // namespace plonder
