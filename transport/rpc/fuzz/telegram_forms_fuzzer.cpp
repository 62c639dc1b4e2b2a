// libFuzzer target: the conversion between a telegram and the older form.
#include <cstddef>
#include <cstdint>

#include "transport/rpc/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!rpcpal::fuzz::TelegramFormsInput(data, size)) __builtin_trap();
  return 0;
}
