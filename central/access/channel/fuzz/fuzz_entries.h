// Entry functions of the central communication's fuzz targets.
//
// Each takes one arbitrary input, drives the reader under test with it and
// checks the properties that must hold for any input; it returns false when
// one does not. The libFuzzer targets trap on false; the corpus replay test of
// the normal test suite feeds the checked-in seeds through the same functions.
// No shared state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::central::fuzz {

// The input as one received telegram and, when it starts like one, as a
// container: an accepted telegram's data are exactly the bytes behind its
// DataOffset; every telegram found in a container lies inside the input and
// decodes on its own.
bool TelegramInput(const uint8_t* data, size_t size);

// The input as a series of blocks of the local channel, each "u16 length,
// that many bytes of the block image" (the rest of the block zero), fed to one
// reassembler: every delivered message is as long as its prefix and announced
// total, and no block is read outside the mapping.
bool IpcBlockInput(const uint8_t* data, size_t size);

// The input as one received RPC telegram: the first byte picks the mode
// (bits 0-1: 1, 2, 0, 7) and the header flag (bits 2-3: 0 to 3), the rest is
// the telegram. Unpack answers S_OK or E_FAIL; a failure leaves no block and
// length 0; a success delivers the header and exactly the body (mode 1) or
// the declared length, within the maximum message size (mode 2); every
// block goes back to the allocator. The rest packed and unpacked again with
// the same mode and flag comes back byte for byte.
bool RpcTelegramInput(const uint8_t* data, size_t size);

}  // namespace zyl::central::fuzz
