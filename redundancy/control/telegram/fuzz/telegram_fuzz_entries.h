// Entry functions of the redundancy telegram fuzz targets: one arbitrary
// input fed to a reader, with the properties that must hold for any input
// checked; false when one does not. The libFuzzer targets trap on false; the
// corpus replay test of the normal suite feeds the checked-in seeds through
// the same functions. No shared state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::redundancy::fuzz {

// The input as UTF-16 little-endian partner telegram text: an invalid
// telegram offers no payload; a valid one has a known type, a sender without
// separators, states within 0..9 and finite values, and a state telegram
// writes back to a text that parses to the same fields.
bool PartnerInfoInput(const uint8_t* data, size_t size);

// The input as one received block: the decoder answers S_OK, 1 or an error;
// on S_OK the header's sizes add up to the block, and the text encodes and
// decodes again to itself in both forms.
bool TelegramCodecInput(const uint8_t* data, size_t size);

}  // namespace zyl::redundancy::fuzz
