// A real certificate (TLS) exchange between the two sides of a connection's
// security context (CSSPICredSSP): the listening side with the computer's
// server certificate, the connecting side checking it. The fuzz target runs
// it with one side's input replaced by given tokens after a valid start;
// the corpus test records a whole genuine exchange for its seeds.
//
// Both need the certificates in the instance's stores and the computer's
// name: PrepareCertificates puts them there once per instance root (the
// plant authority, trusted, and the server certificate of
// node1.example.test). Threads: one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/types.h"

namespace grendam::fuzz {

// The host name the connecting side names and the listening computer has.
inline constexpr const char16_t* kExchangeTarget = u"HOST/node1.example.test";

bool PrepareCertificates();

// What each side received in one genuine exchange, in order: the handshake
// tokens, then one application record of its peer.
struct RecordedExchange {
  std::vector<std::vector<BYTE>> to_listening;
  std::vector<std::vector<BYTE>> to_connecting;
  bool established = false;  // both sides finished their handshake
};
bool RecordCertificateExchange(RecordedExchange* record);

// The side under test, fed the genuine exchange up to its `genuine`-th
// received message and then each of `tokens` in turn: handshake steps while
// its handshake runs, decryptions once it is established. False when a step
// broke a property: a result outside the documented set or output beyond
// the buffer; also when the genuine part of the exchange did not run.
bool ExchangeWithReplacedInput(bool listening, size_t genuine,
                               const std::vector<std::vector<BYTE>>& tokens);

}  // namespace grendam::fuzz
