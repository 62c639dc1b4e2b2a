// libFuzzer target: the HTTP PDU reader.
#include <cstddef>
#include <cstdint>

#include "transport/http/pdu/fuzz/pdu_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!zyl::http::fuzz::PduReaderInput(data, size)) __builtin_trap();
  return 0;
}
