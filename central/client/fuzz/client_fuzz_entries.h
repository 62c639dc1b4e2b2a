// Entry function of the central communication client's fuzz target: one
// arbitrary input fed to the reader under test, with the properties that
// must hold for any input checked; false when one does not. The libFuzzer
// target traps on false; the corpus replay test of the normal suite feeds the
// checked-in seeds through the same function. No shared state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::central::client::fuzz {

// The input as one block that a provider delivered: the parser answers
// E_FAIL or S_OK; every message taken came from bytes inside the input, holds
// exactly the bytes behind its data offset, and is freed again.
bool ReceivedBlockInput(const uint8_t* data, size_t size);

}  // namespace zyl::central::client::fuzz
