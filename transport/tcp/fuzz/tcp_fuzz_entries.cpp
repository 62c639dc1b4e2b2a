#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

#include <vector>

#include "platform/base/errors.h"
#include "transport/tcp/fuzz/receive_chain_harness.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/psk_setting.h"
#include "transport/tcp/security/sealed_record.h"
#include "transport/tcp/tcp_package.h"

namespace grendam::fuzz {

namespace {

CReceiveChainHarness& Harness() {
  // Lives as long as the process: its settings thread is ended by nothing
  // else, and every input reuses it.
  static CReceiveChainHarness* harness = new CReceiveChainHarness();
  return *harness;
}

// Keys of a fixed pass phrase, derived once (the derivation is slow).
const std::shared_ptr<const zyl::tcp::PskSessionKeys>& FixedKeys(zyl::tcp::CBCryptApi* api) {
  static const std::shared_ptr<const zyl::tcp::PskSessionKeys> keys = [api] {
    zyl::tcp::SecretBytes psk;
    zyl::tcp::DerivePreSharedKey(*api, u"fuzz pass phrase", &psk);
    HRESULT hr = E_FAIL;
    return zyl::tcp::PskSessionKeys::Derive(*api, psk.data(), static_cast<DWORD>(psk.size()), &hr);
  }();
  return keys;
}

}  // namespace

bool ReceiveStreamInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const size_t cuts_count = data[0] & 0x0F;
  if (size < 1 + 2 * cuts_count) return true;
  std::vector<DWORD> cuts;
  for (size_t i = 0; i < cuts_count; ++i) {
    const DWORD cut = data[1 + 2 * i] | (static_cast<DWORD>(data[2 + 2 * i]) << 8);
    cuts.push_back(cut == 0 ? 65536 : cut);
  }
  const size_t skip = 1 + 2 * cuts_count;
  // A copy of exactly the stream's length, so that a read past it shows.
  const std::vector<BYTE> stream(data + skip, data + size);
  CReceiveChainHarness& harness = Harness();
  const CReceiveChainHarness::Result cut = harness.Run(stream.data(), stream.size(), cuts);
  for (const auto& message : cut.delivered) {
    if (message.size() > harness.Settings().max_message_size) return false;
  }
  const CReceiveChainHarness::Result whole = harness.Run(stream.data(), stream.size(), {});
  return cut == whole;
}

bool SealedPackageInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0xFFFFFFFFu) return true;
  const std::vector<BYTE> input(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    zyl::tcp::SealedRecord record;
    if (!zyl::tcp::SealedRecord::Parse(input.data(), input.size(), &record)) return true;
    return record.length + zyl::tcp::SealedRecord::kPrefixSize == input.size() &&
           (record.length == 0 ||
            (record.data == input.data() + zyl::tcp::SealedRecord::kPrefixSize));
  }
  static zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  zyl::tcp::ConnectionSeal seal(&api, zyl::tcp::ConnectionRole::kListening);
  seal.SetKeys(FixedKeys(&api));
  zyl::tcp::HeapBuffer opened;
  const HRESULT hr = seal.OpenPsk(input.empty() ? data : input.data(),
                                  static_cast<DWORD>(input.size()), &opened);
  if (hr == S_OK) return opened.size() < input.size();
  return hr == SEC_E_MESSAGE_ALTERED || hr == SEC_E_OUT_OF_SEQUENCE || hr == E_INVALIDARG;
}

}  // namespace grendam::fuzz
