/*
 * Feeds one datagram to a decoder and checks the outcome: a refusal must leave no text, and an
 * accepted text must survive being encoded and decoded again. Both entries copy the input into a
 * buffer of their own and hand it to Decode, which passes accepted datagrams on to CheckDecoded.
 * The entry with a cipher can seal the input first, using one cipher that is made at its first
 * call and kept.
 */
#include "agent/fuzz/telegram_fuzz_entries.h"

#include <cstring>
#include <string>
#include <vector>

#include "agent/tele_buffer2.h"
#include "agent/tele_crypto.h"
#include "platform/base/errors.h"

namespace zyl::agent::fuzz {

namespace {

LONGLONG FuzzClock() { return kFuzzClock; }

TeleCryptoRef FuzzCipher() {
  TeleCryptoRef cipher(new CTeleCrypto());
  std::vector<BYTE> key(128);
  // The key bytes follow from the index alone (1, 8, 15 and so on; index 37 gives 260, cut to 4),
  // so each run uses the same key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i * 7 + 1);
  if (FAILED(cipher->Init(key.data(), static_cast<DWORD>(key.size()), 2, 2))) return {};
  return cipher;
}

// What a successful decode must satisfy, and the text must travel again.
bool CheckDecoded(CTeleBuffer2& decoder, const WCHAR* text, size_t datagram_length,
                  CTeleCrypto* cipher) {
  const DWORD header = decoder.HeaderLength();
  if (header != 32 && header != 100) return false;
  if (decoder.UncompressedSize() > (decoder.Version() == 1 ? CTeleBuffer2::kV1BodyRoom
                                                           : CTeleBuffer2::kMaxBodyBytes)) {
    return false;
  }
  // An unencrypted body must fill the rest of the datagram: with a header of 32, a datagram of 50
  // bytes must state a compressed size of 18. Encrypted ones are exempt from this sum.
  if (decoder.EncryptionKind() == 0 &&
      header + static_cast<size_t>(decoder.CompressedSize()) != datagram_length) {
    return false;
  }
  std::u16string body(text);
  // The size is in bytes and has room for the terminator: "ab" needs at least (2 + 1) * 2 = 6.
  // More is allowed, since the copy above ends at the first null character.
  if ((body.size() + 1) * 2 > decoder.UncompressedSize()) return false;

  CTeleBuffer2 encoder(decoder.Version());
  encoder.SetClock(&FuzzClock);
  if (decoder.Version() == 2) encoder.SetCrypto(cipher);
  DWORD length = 0;
  const int compression = decoder.Version() == 1 ? 2 : decoder.Compression();
  const HRESULT hr = encoder.Encode(body.c_str(), u"*", &length, decoder.Counter(), compression);
  // The splay coder refuses bodies that it would enlarge.
  if (hr == E_FAIL && compression == 2) return true;
  if (FAILED(hr)) return false;
  std::vector<BYTE> again(encoder.Data(), encoder.Data() + length);
  CTeleBuffer2 second(0);
  second.SetClock(&FuzzClock);
  second.SetCrypto(cipher);
  const WCHAR* text_again = nullptr;
  if (second.Decode(again.data(), length, &text_again) != S_OK) return false;
  return body == text_again;
}

bool Decode(BYTE* bytes, size_t size, CTeleCrypto* cipher) {
  CTeleBuffer2 decoder(0);
  decoder.SetClock(&FuzzClock);
  decoder.SetCrypto(cipher);
  const WCHAR* text = nullptr;
  const HRESULT hr = decoder.Decode(bytes, static_cast<DWORD>(size), &text);
  if (FAILED(hr)) return text == nullptr;
  if (hr != S_OK || text == nullptr) return false;
  // With a cipher at hand, a version 2 datagram that came unencrypted must have been refused.
  if (cipher != nullptr && decoder.Version() == 2 && decoder.EncryptionKind() == 0) return false;
  return CheckDecoded(decoder, text, size, cipher);
}

}  // namespace

bool TelegramDecodeInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> bytes(data, data + size);
  return Decode(bytes.data(), bytes.size(), nullptr);
}

bool TelegramDecodeCipherInput(const uint8_t* data, size_t size) {
  static TeleCryptoRef cipher = FuzzCipher();
  // Empty input passes. A cipher that could not be made fails every non-empty input, so the target
  // cannot run on without checking anything.
  if (!cipher || size == 0) return size == 0;
  std::vector<BYTE> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0 && bytes.size() > CTeleBuffer2::kClearPrefix) {
    DWORD region = static_cast<DWORD>(bytes.size() - CTeleBuffer2::kClearPrefix);
    // Sealing happens in place and needs extra room, so the buffer grows first. `region` goes in
    // as the clear length and comes back as the sealed one, to which the buffer is then cut.
    bytes.resize(bytes.size() + CTeleCrypto::kOverhead);
    if (cipher->Encrypt(bytes.data() + CTeleBuffer2::kClearPrefix, &region,
                        static_cast<DWORD>(bytes.size() - CTeleBuffer2::kClearPrefix)) != S_OK) {
      return false;
    }
    bytes.resize(CTeleBuffer2::kClearPrefix + region);
  }
  return Decode(bytes.data(), bytes.size(), cipher.get());
}

}  // namespace zyl::agent::fuzz
