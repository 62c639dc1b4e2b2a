// libFuzzer target: the telegram decoder and the container reader.
#include <cstddef>
#include <cstdint>

#include "central/access/channel/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::central::fuzz::TelegramInput(data, size)) __builtin_trap();
  return 0;
}
