// libFuzzer target: the interface stubs' reading of parameters and answers.
#include <cstddef>
#include <cstdint>

#include "transport/rpc/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!rpcpal::fuzz::StubArgumentsInput(data, size)) __builtin_trap();
  return 0;
}
