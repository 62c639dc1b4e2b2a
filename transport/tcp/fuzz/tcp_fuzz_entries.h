// Entry functions of the TCP provider's fuzz targets: one arbitrary input fed
// to a reader of another computer's bytes, with the properties that must
// hold for any input checked; false when one does not. The libFuzzer targets
// trap on false; the corpus replay test of the normal suite feeds the
// checked-in seeds through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grendam::fuzz {

// The input as a byte stream that a peer sent to a listener, received in
// cuts: byte 0 holds the number of cuts n (low four bits), the next 2n
// bytes the cut sizes (little-endian, 0 meaning 65536), the rest the
// stream. The package reader, the reassembly of chunked messages and the
// direct receive into message storage run on it; what they deliver, and
// whether they cut the peer off, must not depend on the cuts: the same
// stream received as one read after another of whatever fits gives the
// same. Every delivered message is at most the maximum message size.
bool ReceiveStreamInput(const uint8_t* data, size_t size);

// The same for a secured connection that holds the pre-shared key (of a
// fixed pass phrase): byte 0 even plays the listening side, odd the
// connecting side; the rest is as above. The handshake packages of both
// secured modes (certificate tokens, the switch to the key and its answer)
// and the sealed packages after them run through the same chain with the
// same properties.
bool SecuredStreamInput(const uint8_t* data, size_t size);

// The input as a sealed package of the peer (byte 0 even: opened with the
// pre-shared key's listener seal; the result is S_OK, or a refusal, and
// opened data are shorter than the package) or as the record inside a
// package after its authentication (byte 0 odd: the record reader accepts
// only a record whose checksum matches, and its data lie inside it).
bool SealedPackageInput(const uint8_t* data, size_t size);

// A real certificate (TLS) exchange with one side's input replaced after a
// valid start (certificate_exchange.h): byte 0 bit 0 clear tests the
// listening side, set the connecting side; bits 1-2 give how many genuine
// messages that side receives first (0: the replaced input starts with its
// first message; past the handshake the tokens are application records).
// The rest are the replacing tokens, each a 2-byte little-endian length and
// its bytes (a length past the end takes what is left). Every step of the
// side under test gives a documented result and output within its buffer.
bool CertificateExchangeInput(const uint8_t* data, size_t size);

}  // namespace grendam::fuzz
