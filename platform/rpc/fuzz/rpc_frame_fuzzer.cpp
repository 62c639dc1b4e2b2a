// libFuzzer target: the frame reader of an RPC connection.
#include <cstddef>
#include <cstdint>

#include "platform/rpc/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::rpc::fuzz::FrameStreamInput(data, size)) __builtin_trap();
  return 0;
}
