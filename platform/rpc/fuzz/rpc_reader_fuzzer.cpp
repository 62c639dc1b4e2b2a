// libFuzzer target: the reader of marshalled parameters.
#include <cstddef>
#include <cstdint>

#include "platform/rpc/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::rpc::fuzz::MarshalReaderInput(data, size)) __builtin_trap();
  return 0;
}
