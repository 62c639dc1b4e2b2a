// libFuzzer target: the redundancy programs' reader of partner telegram texts.
#include <cstddef>
#include <cstdint>

#include "redundancy/control/telegram/fuzz/telegram_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::redundancy::fuzz::PartnerInfoInput(data, size)) __builtin_trap();
  return 0;
}
