/*
 * Turns raw fuzz bytes into runs of the receive chain, the sealed package code and the certificate
 * exchange. Each entry returns false only when a checked property does not hold; input too short
 * to use counts as passed. Engines and derived keys are made once per process, while every input
 * gets fresh connections, seals or contexts.
 */
#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

#include <algorithm>
#include <vector>

#include "common/security/sealed_record.h"
#include "platform/base/errors.h"
#include "transport/tcp/fuzz/certificate_exchange.h"
#include "transport/tcp/fuzz/receive_chain_harness.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/tcp_package.h"

namespace grendam::fuzz {

namespace {

using Side = CReceiveChainHarness::Side;

// One engine per side for the process: their settings threads are ended by
// nothing else, and every input reuses them.
CReceiveChainHarness& Harness(Side side) {
  // The first call builds all three engines, whichever side it asks for, and they are never
  // deleted.
  static CReceiveChainHarness* plain = new CReceiveChainHarness(Side::kPlain);
  static CReceiveChainHarness* listening = new CReceiveChainHarness(Side::kKeyListening);
  static CReceiveChainHarness* connecting = new CReceiveChainHarness(Side::kKeyConnecting);
  return side == Side::kPlain ? *plain : side == Side::kKeyListening ? *listening : *connecting;
}

// Keys of a fixed pass phrase, derived once (the derivation is slow).
const std::shared_ptr<const zyl::tcp::PskSessionKeys>& FixedKeys(zyl::tcp::CBCryptApi* api) {
  // Only the first caller's api is used for the derivation; later calls get the stored result,
  // even if it is null.
  static const std::shared_ptr<const zyl::tcp::PskSessionKeys> keys =
      CReceiveChainHarness::FixedKeys(*api);
  return keys;
}

// Cuts and stream as ReceiveStreamInput describes; cut-invariance checked.
bool StreamInput(Side side, const uint8_t* data, size_t size) {
  CReceiveChainHarness::Input input;
  if (!CReceiveChainHarness::SplitInput(data, size, &input)) return true;
  // A copy of exactly the stream's length, so that a read past it shows.
  const std::vector<BYTE> stream(input.stream, input.stream + input.size);
  const std::vector<DWORD>& cuts = input.cuts;
  CReceiveChainHarness& harness = Harness(side);
  const CReceiveChainHarness::Result cut = harness.Run(stream.data(), stream.size(), cuts);
  for (const auto& message : cut.delivered) {
    if (message.size() > harness.Settings().max_message_size) return false;
  }
  // Without cuts each receive takes as much as it has room for. The same bytes must deliver the
  // same messages and the same disconnect state.
  const CReceiveChainHarness::Result whole = harness.Run(stream.data(), stream.size(), {});
  return cut == whole;
}

}  // namespace

bool ReceiveStreamInput(const uint8_t* data, size_t size) {
  return StreamInput(Side::kPlain, data, size);
}

bool SecuredStreamInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // The side byte is removed before the cuts are read: 00 01 05 00 41 42 means listening side, one
  // cut of 5 bytes, stream 41 42.
  return StreamInput((data[0] & 1) == 0 ? Side::kKeyListening : Side::kKeyConnecting, data + 1,
                     size - 1);
}

bool SealedPackageInput(const uint8_t* data, size_t size) {
  // The upper bound keeps the cast to DWORD below exact.
  if (size == 0 || size > 0xFFFFFFFFu) return true;
  const std::vector<BYTE> input(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    zyl::tcp::SealedRecord record;
    // A refused record is fine. An accepted one must span the whole input: kPrefixSize + 5 bytes
    // must give length 5, with data right behind the prefix.
    if (!zyl::tcp::SealedRecord::Parse(input.data(), input.size(), &record)) return true;
    return record.length + zyl::tcp::SealedRecord::kPrefixSize == input.size() &&
           (record.length == 0 ||
            (record.data == input.data() + zyl::tcp::SealedRecord::kPrefixSize));
  }
  static zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  // A new seal per input, so no state of an earlier one carries over.
  zyl::tcp::ConnectionSeal seal(&api, zyl::tcp::ConnectionRole::kListening);
  seal.SetKeys(FixedKeys(&api));
  zyl::tcp::HeapBuffer opened;
  // data() of an empty vector may be null, so a valid address is passed with length 0.
  const HRESULT hr = seal.OpenPsk(input.empty() ? data : input.data(),
                                  static_cast<DWORD>(input.size()), &opened);
  // Sealing adds bytes, so the opened content must be strictly shorter.
  if (hr == S_OK) return opened.size() < input.size();
  return hr == SEC_E_MESSAGE_ALTERED || hr == SEC_E_OUT_OF_SEQUENCE || hr == E_INVALIDARG;
}

bool CertificateExchangeInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const bool listening = (data[0] & 1) == 0;
  // A first byte of 0x05 selects the connecting side and two genuine messages.
  const size_t genuine = (data[0] >> 1) & 3;
  std::vector<std::vector<BYTE>> tokens;
  // Each token has a two-byte little-endian length, clamped to what is left; a single last byte is
  // a token itself. 03 00 AA BB CC 09 gives AA BB CC and 09. A zero length gives an empty token
  // but still advances by two, so the loop ends.
  for (size_t at = 1; at < size;) {
    size_t length = size - at;
    if (length >= 2) {
      length = std::min<size_t>(data[at] | (static_cast<size_t>(data[at + 1]) << 8), length - 2);
      at += 2;
    }
    tokens.emplace_back(data + at, data + at + length);
    at += length;
  }
  return ExchangeWithReplacedInput(listening, genuine, tokens);
}

}  // namespace grendam::fuzz
