// Crc32Msb: the CRC-32 that protects the header of an HTTP PDU. Polynomial
// 0x04C11DB7, initial value 0, bits taken most significant first, neither
// input nor output reflected, no final XOR ("123456789" gives 0x89A1897F).
// Because there is no final XOR and the sender stores the value big-endian
// behind the bytes it covers, the CRC over a stamped header including its
// stored value is 0. Table driven; pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32Msb(const void* bytes, size_t count);
