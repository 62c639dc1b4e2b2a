// libFuzzer target: a real certificate (TLS) exchange whose listening or
// connecting side receives arbitrary tokens after a valid start.
#include <cstddef>
#include <cstdint>

#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!grendam::fuzz::CertificateExchangeInput(data, size)) __builtin_trap();
  return 0;
}
