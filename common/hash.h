// Hash_CalculateHashValue: the hash of keys of hashed containers.
//
// A 32-bit number hashes to itself; a wide string to the sum (mod 2^32) of
// all its 16-bit code units, embedded zero units included. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace zyl {

std::uint32_t Hash_CalculateHashValue(std::uint32_t value);
std::uint32_t Hash_CalculateHashValue(const std::u16string& value);

}  // namespace zyl
