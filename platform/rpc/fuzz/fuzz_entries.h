// Entry functions of the RPC runtime's reader fuzz targets.
//
// Each takes one arbitrary input, drives a reader of the runtime with it and
// checks the properties that must hold for any input; it returns false when
// one does not. The libFuzzer targets trap on false; the corpus replay test of
// the normal test suite feeds the checked-in seed inputs through the same
// functions. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::rpc::fuzz {

// The input as the byte stream of a connection: frames are received until
// the first refusal or the end. Every frame received must write again to
// exactly the bytes it was read from (the two flag bytes of its header read
// back as 0), and the reader must stop at the first frame that breaks a rule.
bool FrameStreamInput(const uint8_t* data, size_t size);

// The input as a marshalled buffer, read by a program that the input itself
// drives: each step takes one byte that names the next read (integers, a
// view, a wide string with a limit). Every successful read must consume
// exactly the bytes it reports and write again to them; after the first
// failed read every later read fails and nothing more is consumed.
bool MarshalReaderInput(const uint8_t* data, size_t size);

}  // namespace zyl::rpc::fuzz
