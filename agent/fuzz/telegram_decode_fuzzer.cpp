// libFuzzer target: the agent's telegram decoder without cipher.
#include <cstddef>
#include <cstdint>

#include "agent/fuzz/telegram_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::agent::fuzz::TelegramDecodeInput(data, size)) __builtin_trap();
  return 0;
}
