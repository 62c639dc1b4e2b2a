// The sealing state of one connection: its role, the counter of the packages
// it sealed and the counter it expects next from its peer, and the
// pre-shared-key session keys it seals with.
//
// Every sealed payload carries a SealedRecord {counter, Adler-32, data}. The
// sender numbers its packages 1, 2, 3, ... and a number is used only when the
// package was sealed, so there are no gaps; the receiver accepts exactly the
// next number of its peer's direction and refuses everything else (a repeated
// or reordered package). Pre-shared-key packages are sealed with AES-GCM
// under the key of the sender's direction, so a package that comes back to
// its sender (reflected) fails authentication, as does any changed byte.
// SSPI packages carry the same record inside the context's encryption.
//
// Never plaintext: a seal without a working GCM cipher or without keys fails
// (E_FAIL) and the caller must not send the package in the clear.
//
// Results of Open: S_OK; SEC_E_MESSAGE_ALTERED when the package cannot be
// opened (changed, reflected, wrong key, bad record); SEC_E_OUT_OF_SEQUENCE
// when it opened but its counter is not the one expected (nothing changes);
// E_INVALIDARG for null arguments. The caller traces the refusal.
//
// Owned by the connection's context. Threads: seals are serialised by an
// internal lock (the send path and the handshake may seal for one connection
// from different threads; the caller queues each sealed package before it
// seals the next so that the wire order is the counter order). Opens come
// from the package dispatch, one package of a connection at a time. Reset
// and SetKeys must not overlap a seal or open.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/security/bcrypt_api.h"
#include "platform/base/types.h"
#include "transport/tcp/security/heap_buffer.h"
#include "transport/tcp/security/psk_cipher.h"
#include "transport/tcp/security/psk_session_keys.h"
#include "transport/tcp/security/sspi_cred_ssp.h"

namespace zyl::tcp {

class ConnectionSeal {
 public:
  // `api` is the engine's cryptography object (may be null: then nothing can
  // be sealed with the pre-shared key); it must outlive this object.
  ConnectionSeal(CBCryptApi* api, ConnectionRole role) : api_(api), role_(role) {}

  // The keys of the pre-shared key that the connection uses (null: none);
  // keys the cipher contexts of both directions.
  void SetKeys(std::shared_ptr<const PskSessionKeys> keys);
  const PskSessionKeys* Keys() const { return keys_.get(); }
  ConnectionRole Role() const { return role_; }

  // Seals `data` (at least 1 byte) with the next send counter: CipherHeader
  // + ciphertext in *sealed.
  HRESULT SealPsk(const BYTE* data, DWORD length, HeapBuffer* sealed);
  // The same straight into out[0 .. room): PskCipher::SealedLength(length)
  // bytes, which `room` must cover (E_INVALIDARG otherwise).
  HRESULT SealPskInto(const BYTE* data, DWORD length, BYTE* out, DWORD room);
  // Opens a package sealed by the peer; *data receives its data.
  HRESULT OpenPsk(const BYTE* sealed, DWORD length, HeapBuffer* data);
  // The same into out[0 .. room) (PskCipher::OpenInto: in place or apart);
  // *data_length receives the data's length. After a failure `out` holds no
  // plaintext.
  HRESULT OpenPskInto(const BYTE* sealed, DWORD length, BYTE* out, DWORD room, DWORD* data_length);
  // The same for a package received in two places (PskCipher::OpenSplit):
  // `head` its first PskCipher::kOverhead bytes, `data` the data's `length`
  // bytes of ciphertext, opened where they stand.
  HRESULT OpenPskSplit(const BYTE* head, BYTE* data, DWORD length);

  // Builds the record with the next send counter in `out` (capacity bytes)
  // and encrypts it there with the established context.
  HRESULT SealSspi(CSSPIBase& security, const BYTE* data, DWORD length, BYTE* out, DWORD capacity,
                   DWORD* out_length);
  // Decrypts one package with the context into `out` and checks the record;
  // on success the data are moved to the front of `out` (*data_length bytes).
  HRESULT OpenSspi(CSSPIBase& security, const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                   DWORD* data_length);
  // The same where the package stands: *data points at its data inside
  // `sealed` (CSSPIBase::DecryptInPlace).
  HRESULT OpenSspiInPlace(CSSPIBase& security, BYTE* sealed, DWORD length, const BYTE** data,
                          DWORD* data_length);

  ULONGLONG LastSent() const { return sent_.load(); }
  ULONGLONG LastAccepted() const { return accepted_.load(); }
  // Both counters back to 0, keys dropped (the connection is released).
  void Reset();

 private:
  // Accepts `counter` when it is the next one expected.
  bool AcceptCounter(ULONGLONG counter);
  // Checks an opened record (checksum, then counter); *data points at its data.
  HRESULT AcceptRecord(const BYTE* bytes, DWORD length, const BYTE** data, DWORD* data_length);

  CBCryptApi* const api_;
  const ConnectionRole role_;
  std::shared_ptr<const PskSessionKeys> keys_;
  PskCipher cipher_;
  std::mutex send_lock_;
  std::atomic<ULONGLONG> sent_{0};
  std::atomic<ULONGLONG> accepted_{0};
};

}  // namespace zyl::tcp
