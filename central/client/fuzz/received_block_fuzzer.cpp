// libFuzzer target: the parser of the blocks that a provider delivers to the
// central communication client.
#include <cstddef>
#include <cstdint>

#include "central/client/fuzz/client_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::central::client::fuzz::ReceivedBlockInput(data, size)) __builtin_trap();
  return 0;
}
