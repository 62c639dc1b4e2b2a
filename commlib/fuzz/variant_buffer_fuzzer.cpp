// libFuzzer target: the VARIANT buffer reader.
#include <cstddef>
#include <cstdint>

#include "commlib/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::venlow::fuzz::VariantBufferInput(data, size)) __builtin_trap();
  return 0;
}
