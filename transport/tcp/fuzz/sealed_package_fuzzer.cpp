// libFuzzer target: the opener of the peer's sealed packages and the reader
// of the record inside them.
#include <cstddef>
#include <cstdint>

#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!grendam::fuzz::SealedPackageInput(data, size)) __builtin_trap();
  return 0;
}
