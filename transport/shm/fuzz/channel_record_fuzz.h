// Entry function of the shared-memory provider's fuzz target: the records
// that the peer process writes into the slots of the incoming ring, handled one after
// the other by a connected channel's receiver. false when a property does
// not hold. The libFuzzer target traps on false; the corpus replay test of
// the normal suite feeds the checked-in seeds through the same function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gorlin::fuzz {

// The input is a sequence of records, each a 16-bit little-endian length and
// that many bytes (cut to a slot's size), written into an otherwise
// zeroed slot before it is handled. Handshake records (types 1 and 2),
// which open the named process, are skipped. Every message delivered is
// neither empty nor longer than the largest message, a whole message holds
// exactly its announced length, and nothing is read outside the slot.
bool ChannelRecordsInput(const uint8_t* data, size_t size);

}  // namespace gorlin::fuzz
