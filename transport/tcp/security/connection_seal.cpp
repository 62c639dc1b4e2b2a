/*
 * Seals and opens the packages of one connection, either with the pre-shared-key cipher or inside
 * an SSPI context, and numbers them in both cases from the same two counters. Sealing takes
 * send_lock_, tries sent_ + 1 and stores that number only on success. Opening decrypts first and
 * then passes the number found inside to AcceptCounter, which alone advances accepted_.
 * Pre-shared-key calls need SetKeys beforehand; SSPI calls need only the context.
 */
#include "transport/tcp/security/connection_seal.h"

#include <string.h>

#include <cstring>

#include "common/security/sealed_record.h"
#include "platform/base/errors.h"

namespace zyl::tcp {

// Replaces the keys but leaves both counters as they are; only Reset sets them back to 0. The
// cipher is reset before the checks, so null keys or a failed random draw cannot leave it working
// with the previous keys.
void ConnectionSeal::SetKeys(std::shared_ptr<const PskSessionKeys> keys) {
  keys_ = std::move(keys);
  cipher_.Reset();
  // A cipher that cannot be keyed leaves the seal unable to seal or open.
  BYTE nonce_base[12];
  if (keys_ != nullptr && api_ != nullptr && api_->GenRandonNumber(nonce_base, sizeof(nonce_base)))
    cipher_.SetKeys(keys_->SealKey(role_), keys_->OpenKey(role_), nonce_base);
}

HRESULT ConnectionSeal::SealPsk(const BYTE* data, DWORD length, HeapBuffer* sealed) {
  if (data == nullptr || length == 0 || sealed == nullptr) return E_INVALIDARG;
  sealed->Reset();
  if (api_ == nullptr || !api_->IsGcm() || !api_->IsReady() || keys_ == nullptr) return E_FAIL;
  // Held from reading the counter until it is stored. Otherwise two threads could both read 4 and
  // both seal a package as number 5.
  std::lock_guard<std::mutex> lock(send_lock_);
  const ULONGLONG counter = sent_.load() + 1;
  if (!cipher_.Seal(counter, data, length, sealed)) return E_FAIL;
  // Stored only after a successful seal: if number 5 fails, sent_ stays 4 and the next package
  // takes 5, so the peer sees no gap.
  sent_.store(counter);
  return S_OK;
}

HRESULT ConnectionSeal::SealPskInto(const BYTE* data, DWORD length, BYTE* out, DWORD room) {
  // The comparison of length with room still refuses a huge length if SealedLength were to wrap
  // round to a small value.
  if (data == nullptr || length == 0 || out == nullptr || room < PskCipher::SealedLength(length) ||
      length > room)
    return E_INVALIDARG;
  if (api_ == nullptr || !api_->IsGcm() || !api_->IsReady() || keys_ == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> lock(send_lock_);
  const ULONGLONG counter = sent_.load() + 1;
  if (!cipher_.SealInto(counter, data, length, out, room)) return E_FAIL;
  sent_.store(counter);
  return S_OK;
}

HRESULT ConnectionSeal::OpenPsk(const BYTE* sealed, DWORD length, HeapBuffer* data) {
  if (sealed == nullptr || data == nullptr) return E_INVALIDARG;
  data->Reset();
  if (api_ == nullptr || !api_->IsGcm() || keys_ == nullptr) return SEC_E_MESSAGE_ALTERED;
  // Opened into a local buffer, so data whose counter is refused never reaches the caller's
  // buffer.
  HeapBuffer opened;
  ULONGLONG counter = 0;
  if (!cipher_.Open(sealed, length, &opened, &counter)) return SEC_E_MESSAGE_ALTERED;
  if (!AcceptCounter(counter)) return SEC_E_OUT_OF_SEQUENCE;
  *data = std::move(opened);
  return S_OK;
}

HRESULT ConnectionSeal::OpenPskInto(const BYTE* sealed, DWORD length, BYTE* out, DWORD room,
                                    DWORD* data_length) {
  if (sealed == nullptr || out == nullptr || data_length == nullptr) return E_INVALIDARG;
  *data_length = 0;
  if (api_ == nullptr || !api_->IsGcm() || keys_ == nullptr) return SEC_E_MESSAGE_ALTERED;
  ULONGLONG counter = 0;
  DWORD opened = 0;
  if (!cipher_.OpenInto(sealed, length, out, room, &opened, &counter)) return SEC_E_MESSAGE_ALTERED;
  if (!AcceptCounter(counter)) {
    // The package is already decrypted into `out` when its counter is refused, so the plaintext is
    // wiped; explicit_bzero is not optimised away as a plain memset may be.
    explicit_bzero(out, opened);
    return SEC_E_OUT_OF_SEQUENCE;
  }
  *data_length = opened;
  return S_OK;
}

HRESULT ConnectionSeal::OpenPskSplit(const BYTE* head, BYTE* data, DWORD length) {
  if (head == nullptr || data == nullptr) return E_INVALIDARG;
  if (api_ == nullptr || !api_->IsGcm() || keys_ == nullptr) return SEC_E_MESSAGE_ALTERED;
  ULONGLONG counter = 0;
  if (!cipher_.OpenSplit(head, data, length, &counter)) return SEC_E_MESSAGE_ALTERED;
  if (!AcceptCounter(counter)) {
    // Decryption replaced the ciphertext where it stood, so after this wipe the package cannot be
    // opened again from the same buffer.
    explicit_bzero(data, length);
    return SEC_E_OUT_OF_SEQUENCE;
  }
  return S_OK;
}

HRESULT ConnectionSeal::SealSspi(CSSPIBase& security, const BYTE* data, DWORD length, BYTE* out,
                                 DWORD capacity, DWORD* out_length) {
  if (data == nullptr || length == 0 || out == nullptr || out_length == nullptr)
    return E_INVALIDARG;
  // Written as a subtraction so that the sum of prefix and length below cannot wrap for a length
  // near the DWORD maximum.
  if (length > CSSPIBase::kOutputCapacity - SealedRecord::kPrefixSize) return E_INVALIDARG;
  DWORD header = 0;
  if (security.StreamHeaderSize(&header) < 0) return E_FAIL;
  const DWORD record_length = SealedRecord::kPrefixSize + length;
  // Added in 64 bits for the same reason. This covers header and record only; EncryptInPlace
  // receives the full capacity as its own limit.
  if (static_cast<ULONGLONG>(header) + record_length > capacity) return E_FAIL;
  std::lock_guard<std::mutex> lock(send_lock_);
  const ULONGLONG counter = sent_.load() + 1;
  // The record is built where the context encrypts it, and its ciphertext
  // replaces it there.
  BYTE* record = out + header;
  SealedRecord::Build(counter, data, length, record);
  DWORD written = 0;
  const int result = security.EncryptInPlace(out, capacity, record_length, &written);
  if (result < 0) {
    // The record may still be plaintext after a failed encryption, so it is cleared before
    // returning; the counter stays unused.
    explicit_bzero(record, record_length);
    return E_FAIL;
  }
  *out_length = written;
  sent_.store(counter);
  return S_OK;
}

HRESULT ConnectionSeal::OpenSspi(CSSPIBase& security, const BYTE* in, DWORD in_length, BYTE* out,
                                 DWORD capacity, DWORD* data_length) {
  if (in == nullptr || out == nullptr || data_length == nullptr) return E_INVALIDARG;
  DWORD opened = 0;
  if (security.Decrypt(in, in_length, out, capacity, &opened) < 0) return SEC_E_MESSAGE_ALTERED;
  const BYTE* data = nullptr;
  const HRESULT hr = AcceptRecord(out, opened, &data, data_length);
  // The data follow the record's prefix in the same buffer, so source and target can overlap,
  // which memmove allows and memcpy does not.
  if (SUCCEEDED(hr)) std::memmove(out, data, *data_length);
  return hr;
}

HRESULT ConnectionSeal::OpenSspiInPlace(CSSPIBase& security, BYTE* sealed, DWORD length,
                                        const BYTE** data, DWORD* data_length) {
  if (sealed == nullptr || data == nullptr || data_length == nullptr) return E_INVALIDARG;
  BYTE* record = nullptr;
  DWORD opened = 0;
  if (security.DecryptInPlace(sealed, length, &record, &opened) < 0) return SEC_E_MESSAGE_ALTERED;
  // Nothing is moved here: *data stays valid only as long as the caller keeps the `sealed` buffer
  // unchanged.
  return AcceptRecord(record, opened, data, data_length);
}

HRESULT ConnectionSeal::AcceptRecord(const BYTE* bytes, DWORD length, const BYTE** data,
                                     DWORD* data_length) {
  SealedRecord record;
  // Parsing precedes the counter check so that a damaged record cannot advance accepted_. The
  // outputs are written only when both pass.
  if (!SealedRecord::Parse(bytes, length, &record)) return SEC_E_MESSAGE_ALTERED;
  if (!AcceptCounter(record.counter)) return SEC_E_OUT_OF_SEQUENCE;
  *data = record.data;
  *data_length = static_cast<DWORD>(record.length);
  return S_OK;
}

// With accepted_ at 7 only 8 passes; a repeated 7 or an early 9 is refused and accepted_ stays 7,
// so 8 can still follow. Load and store are separate steps, which relies on opens of one
// connection not overlapping. Call it only with a counter taken from a package that decrypted
// successfully.
bool ConnectionSeal::AcceptCounter(ULONGLONG counter) {
  ULONGLONG expected = accepted_.load();
  if (counter != expected + 1) return false;
  accepted_.store(counter);
  return true;
}

void ConnectionSeal::Reset() {
  // Keeps out a running seal only, since opens do not take this lock. Afterwards pre-shared-key
  // calls fail on the null keys until SetKeys is called again.
  std::lock_guard<std::mutex> lock(send_lock_);
  sent_.store(0);
  accepted_.store(0);
  keys_.reset();
  cipher_.Reset();
}

}  // namespace zyl::tcp
