#include "agent/tele_crypto.h"

#include <string.h>

#include <cstring>
#include <new>

#include "platform/base/errors.h"

namespace zyl::agent {

namespace {

// The wrapper's last status as an HRESULT: NTSTATUS values carry their own
// severity, Win32 codes are wrapped; no failure recorded gives E_FAIL.
HRESULT StatusToHresult(DWORD status) {
  if (status == 0) return E_FAIL;
  return (status & 0x80000000u) != 0 ? static_cast<HRESULT>(status) : HRESULT_FROM_WIN32(status);
}

}  // namespace

CTeleCrypto::CTeleCrypto() = default;
CTeleCrypto::~CTeleCrypto() = default;

ULONG CTeleCrypto::AddRef() { return static_cast<ULONG>(++m_refs); }

ULONG CTeleCrypto::Release() {
  const LONG left = --m_refs;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CTeleCrypto::Init(const BYTE* key_material, DWORD length, int kind, int sub_kind) {
  m_kind = kind;
  m_subKind = sub_kind;
  m_sealKey.reset();
  if (kind != kKindBCrypt) {
    // Kind 1 (the legacy cipher) is not provided; nothing else exists.
    m_bcrypt.reset();
    return E_INVALIDARG;
  }
  if (key_material == nullptr || length == 0) return E_INVALIDARG;
  m_bcrypt.reset(new (std::nothrow) tcp::CBCryptApi(static_cast<DWORD>(sub_kind)));
  if (!m_bcrypt) return E_FAIL;
  const DWORD status = m_bcrypt->GetLastStatus();
  if (status != 0) {
    m_bcrypt.reset();
    return HRESULT_FROM_WIN32(status);
  }
  m_sealKey = m_bcrypt->MakeKey(key_material, length);
  if (!m_sealKey) {
    const HRESULT hr = LastStatus();
    m_bcrypt.reset();
    return hr;
  }
  return S_OK;
}

HRESULT CTeleCrypto::LastStatus() const {
  return StatusToHresult(m_bcrypt ? m_bcrypt->GetLastStatus() : 0);
}

HRESULT CTeleCrypto::Encrypt(BYTE* region, DWORD* length, DWORD room) {
  if (region == nullptr || length == nullptr) return E_POINTER;
  if (m_kind != kKindCryptoApi && m_kind != kKindBCrypt) return E_INVALIDARG;
  if (m_kind != kKindBCrypt || !m_sealKey) return E_NOINTERFACE;
  const DWORD plain_length = *length;
  // CBC with padding adds up to one block; GCM and CBC without padding none.
  const ULONGLONG cipher_length =
      m_subKind == static_cast<int>(tcp::CBCryptApi::kModeCbcPadding)
          ? (static_cast<ULONGLONG>(plain_length) / 16 + 1) * 16
          : plain_length;
  if (plain_length == 0 || kOverhead + cipher_length > room) {
    *length = 0;
    return E_INVALIDARG;
  }
  // Sealed in place: the plaintext moves behind the room of the header.
  std::memmove(region + kOverhead, region, plain_length);
  DWORD sealed_length = 0;
  if (!m_bcrypt->SealWith(*m_sealKey, region + kOverhead, plain_length, region, room,
                          &sealed_length)) {
    explicit_bzero(region, room);
    *length = 0;
    return LastStatus();
  }
  *length = sealed_length;
  return S_OK;
}

HRESULT CTeleCrypto::Decrypt(BYTE* region, DWORD* length) {
  if (region == nullptr || length == nullptr) return E_POINTER;
  if (m_kind != kKindCryptoApi && m_kind != kKindBCrypt) return E_INVALIDARG;
  if (m_kind != kKindBCrypt || !m_sealKey) return E_POINTER;
  DWORD plain_length = 0;
  if (!m_bcrypt->OpenWith(*m_sealKey, region, *length, region, *length, &plain_length)) {
    return LastStatus();
  }
  *length = plain_length;
  return S_OK;
}

HRESULT DeriveTelegramKey(const WCHAR* pass_phrase, int provider_kind, int algorithm,
                          tcp::SecretBytes* key_material) {
  if (pass_phrase == nullptr || key_material == nullptr) return E_INVALIDARG;
  if (provider_kind != CTeleCrypto::kKindBCrypt) return E_INVALIDARG;
  (void)algorithm;  // the derivation is the same for every algorithm of kind 2
  tcp::CBCryptApi api(tcp::CBCryptApi::kModeGcm);
  if (api.GetLastStatus() != 0) return StatusToHresult(api.GetLastStatus());
  if (!tcp::DerivePreSharedKey(api, pass_phrase, key_material)) {
    return StatusToHresult(api.GetLastStatus());
  }
  return S_OK;
}

}  // namespace zyl::agent
