// libFuzzer target: one message of any bytes as the monitor pipe's reader
// receives it. A taken message must be exactly the record of its family with
// every text terminated; every byte of the copy is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "monitor/plonder/monitor_notification.h"

namespace {

volatile uint8_t g_sink;

template <size_t N>
void CheckText(const WCHAR (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  if (n == N) std::abort();  // not terminated inside its field
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plonder::MonitorNotification copy;
  if (!copy.take(data, static_cast<DWORD>(size))) return 0;
  const auto* bytes = static_cast<const uint8_t*>(copy.data());
  uint8_t sum = 0;
  for (DWORD i = 0; i < copy.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  g_sink = sum;
  switch (copy.family()) {
    case vigrem::kFamilyApplication:
      if (copy.size() != sizeof(vigrem::CApplication)) std::abort();
      CheckText(static_cast<const vigrem::CApplication*>(copy.data())->m_wszName);
      break;
    case vigrem::kFamilyHost: {
      if (copy.size() != sizeof(vigrem::CPingHost)) std::abort();
      const auto* host = static_cast<const vigrem::CPingHost*>(copy.data());
      CheckText(host->m_wszIP);
      CheckText(host->m_wszHost);
      break;
    }
    case vigrem::kFamilyAdapter: {
      if (copy.size() != vigrem::kAdapterSize) std::abort();
      const auto* adapter = static_cast<const vigrem::CAdapter*>(copy.data());
      CheckText(adapter->m_wszDescription);
      CheckText(adapter->m_wszMac);
      CheckText(adapter->m_wszIP);
      CheckText(adapter->m_wszGateway);
      CheckText(adapter->m_wszType);
      break;
    }
    default:
      std::abort();
  }
  return 0;
}
