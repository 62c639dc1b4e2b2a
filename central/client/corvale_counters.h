// The process-wide counters of the central communication client, shown in
// trace lines and in the statistics text: live client and server proxies,
// connects, disconnects and connect errors, and the SendID counter of the
// connect messages. Plain atomics: any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct CorvaleCounters {
  std::atomic<int32_t> client_proxies{0};
  std::atomic<int32_t> server_proxies{0};
  std::atomic<int32_t> connects{0};
  std::atomic<int32_t> disconnects{0};
  std::atomic<int32_t> connect_errors{0};
  std::atomic<uint16_t> connect_send_id{0};

  // The SendID of the next connect message (16 bits, wrapping).
  uint16_t NextConnectSendId() { return static_cast<uint16_t>(connect_send_id.fetch_add(1) + 1); }
};

CorvaleCounters& Corvale_Counters();
