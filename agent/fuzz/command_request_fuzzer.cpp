// libFuzzer target: the agent's request entry, as each kind of caller.
#include <cstddef>
#include <cstdint>

#include "agent/fuzz/command_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::agent::fuzz::CommandRequestInput(data, size)) __builtin_trap();
  return 0;
}
