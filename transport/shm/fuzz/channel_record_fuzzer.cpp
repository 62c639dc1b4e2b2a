// libFuzzer target: the records a peer process writes into the shared-memory
// provider's incoming mapping.
#include <cstddef>
#include <cstdint>

#include "transport/shm/fuzz/channel_record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gorlin::fuzz::ChannelRecordsInput(data, size)) __builtin_trap();
  return 0;
}
