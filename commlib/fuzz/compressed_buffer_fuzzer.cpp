// libFuzzer target: the compressed-buffer decompressor and the bare splay decoder.
#include <cstddef>
#include <cstdint>

#include "commlib/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::venlow::fuzz::CompressedBufferInput(data, size)) __builtin_trap();
  return 0;
}
