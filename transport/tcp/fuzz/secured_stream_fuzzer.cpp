// libFuzzer target: a secured connection's stream (handshake packages of
// both secured modes, then sealed packages) through the receive chain of
// the listening or the connecting side, cut into receives as the input says.
#include <cstddef>
#include <cstdint>

#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!grendam::fuzz::SecuredStreamInput(data, size)) __builtin_trap();
  return 0;
}
