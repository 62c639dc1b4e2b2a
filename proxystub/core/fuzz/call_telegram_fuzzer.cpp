// libFuzzer target: the call telegram reader.
#include <cstddef>
#include <cstdint>

#include "proxystub/core/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::ferrox::fuzz::CallTelegramInput(data, size)) __builtin_trap();
  return 0;
}
