/*
 * Formats one connection's traffic counters as text for the information page.
 */
#include "transport/shm/connection_record.h"

#include "platform/base/format.h"

namespace gorlin {

std::string TrafficRecord::StatusBlock() {
  // Held over the whole formatting, so packages, bytes and rates belong to the same moment even
  // while other threads count.
  std::lock_guard<std::mutex> guard(lock);
  return zyl::platform::FormatA(
      " - Local connection using shared memory \r\n   Packages send: %lld (%lld Bytes) %g "
      "bytes/s\r\n   Packages received: %lld (%lld Bytes) %g bytes/s\r\n",
      static_cast<long long>(sent.packages), static_cast<long long>(sent.bytes), sent.rate,
      static_cast<long long>(received.packages), static_cast<long long>(received.bytes),
      received.rate);
}

}  // namespace gorlin
