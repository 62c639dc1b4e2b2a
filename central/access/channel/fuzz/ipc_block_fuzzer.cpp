// libFuzzer target: the local channel's block reader.
#include <cstddef>
#include <cstdint>

#include "central/access/channel/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::central::fuzz::IpcBlockInput(data, size)) __builtin_trap();
  return 0;
}
