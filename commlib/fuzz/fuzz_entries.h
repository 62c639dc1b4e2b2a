// Entry functions of the reader fuzz targets.
//
// Each takes one arbitrary input, drives the reader under test with it and
// checks the properties that must hold for any input; it returns false when
// one does not. The libFuzzer targets trap on false; the corpus replay test of
// the normal test suite feeds the checked-in seed inputs through the same
// functions. While an input runs they lower the process-wide reader limits
// (so that one input cannot take seconds) and restore them afterwards, so
// they are called from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::venlow::fuzz {

// First byte: the form (even: one-dimensional, odd: n-dimensional); the rest
// is a stream of VARIANTs read until the first refusal. Every value read
// must write again, and what it writes must read back to the same bytes.
bool VariantBufferInput(const uint8_t* data, size_t size);

// The whole input as a compressed block, then as bare splay code; then the
// input packed with the method its first byte names must restore unchanged.
bool CompressedBufferInput(const uint8_t* data, size_t size);

}  // namespace zyl::venlow::fuzz
