// libFuzzer target: command and reply telegrams of other computers.
#include <cstddef>
#include <cstdint>

#include "agent/fuzz/command_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::agent::fuzz::CommandTelegramInput(data, size)) __builtin_trap();
  return 0;
}
