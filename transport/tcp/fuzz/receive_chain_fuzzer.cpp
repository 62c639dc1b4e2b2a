// libFuzzer target: a peer's byte stream through a listener's receive chain
// (package reader, reassembly of chunked messages, direct receive), cut
// into receives as the input says.
#include <cstddef>
#include <cstdint>

#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!grendam::fuzz::ReceiveStreamInput(data, size)) __builtin_trap();
  return 0;
}
