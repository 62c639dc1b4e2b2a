// Entry functions of the generic proxy and stub reader fuzz targets.
//
// Each takes one arbitrary input, drives a reader of another process's
// bytes with it and checks the properties that must hold for any input;
// false when one does not. The libFuzzer targets trap on false; the corpus
// replay test of the normal suite feeds the checked-in seeds through the
// same functions. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::ferrox::fuzz {

// First byte: the form (even: single-bound, odd: multi-bound); the rest is
// a stream of flattened VARIANTs read until the first refusal. Every value
// read must write again, and what it writes must read back to the same
// bytes.
bool FlattenedVariantInput(const uint8_t* data, size_t size);

// First byte: which method (low bits) and direction (bit 7: a reply into a
// caller's memory, else a request into an executing frame); the rest is the
// telegram. A request that is read must encode again, and that telegram
// must read back and encode to the same bytes.
bool CallTelegramInput(const uint8_t* data, size_t size);

// Whether the telegram of such an input is read (not refused): the seeds
// must exercise the readers, not only their refusals.
bool CallTelegramAccepted(const uint8_t* data, size_t size);

}  // namespace zyl::ferrox::fuzz
