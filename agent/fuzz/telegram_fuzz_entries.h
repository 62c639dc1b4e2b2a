// Entry functions of the discovery telegram fuzz targets: one arbitrary
// datagram fed to the decoder, with the properties that must hold for any
// input checked; false when one does not. The libFuzzer targets trap on
// false; the corpus replay test of the normal suite feeds the checked-in
// seeds through the same functions. No shared state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::agent::fuzz {

// The send time that the entries' decoder clock reads (seeds carry it).
inline constexpr long long kFuzzClock = 0x65000000;

// The input as a datagram at a decoder without cipher: an error, or a body
// whose sizes add up to the datagram and which encodes and decodes again
// to the same text.
bool TelegramDecodeInput(const uint8_t* data, size_t size);

// A decoder holding the AES-GCM cipher of a fixed key. Input byte 0 chooses:
// even, the rest is the datagram as received; odd, the rest is a clear
// datagram whose bytes from 23 on are sealed with the key first, so that the
// reader of decrypted headers sees arbitrary bytes. Same properties.
bool TelegramDecodeCipherInput(const uint8_t* data, size_t size);

}  // namespace zyl::agent::fuzz
