#include "agent/tele_crypto.h"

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
  if (kind != kKindBCrypt) {
    // Kind 1 (the legacy cipher) is not provided; nothing else exists.
    m_bcrypt.reset();
    return E_INVALIDARG;
  }
  if (key_material == nullptr || length == 0) return E_INVALIDARG;
  m_bcrypt.reset(new (std::nothrow) tcp::CBCryptApi(static_cast<DWORD>(sub_kind)));
  if (!m_bcrypt) return E_FAIL;
  m_key.assign(key_material, key_material + length);
  const DWORD status = m_bcrypt->GetLastStatus();
  if (status != 0) {
    m_bcrypt.reset();
    return HRESULT_FROM_WIN32(status);
  }
  return S_OK;
}

HRESULT CTeleCrypto::LastStatus() const {
  return StatusToHresult(m_bcrypt ? m_bcrypt->GetLastStatus() : 0);
}

HRESULT CTeleCrypto::Encrypt(BYTE* region, DWORD* length, DWORD room) {
  if (region == nullptr || length == nullptr) return E_POINTER;
  if (m_kind != kKindCryptoApi && m_kind != kKindBCrypt) return E_INVALIDARG;
  if (m_kind != kKindBCrypt || !m_bcrypt) return E_NOINTERFACE;
  BYTE* sealed = nullptr;
  DWORD sealed_length = 0;
  if (!m_bcrypt->Seal(region, *length, m_key.data(), static_cast<DWORD>(m_key.size()), &sealed,
                      &sealed_length)) {
    return LastStatus();
  }
  HRESULT hr = S_OK;
  if (sealed_length > room) {
    *length = 0;
    hr = E_INVALIDARG;
  } else {
    std::memcpy(region, sealed, sealed_length);
    *length = sealed_length;
  }
  tcp::CBCryptApi::FreeBuffer(sealed);
  return hr;
}

HRESULT CTeleCrypto::Decrypt(BYTE* region, DWORD* length) {
  if (region == nullptr || length == nullptr) return E_POINTER;
  if (m_kind != kKindCryptoApi && m_kind != kKindBCrypt) return E_INVALIDARG;
  if (m_kind != kKindBCrypt || !m_bcrypt) return E_POINTER;
  BYTE* plain = nullptr;
  DWORD plain_length = 0;
  if (!m_bcrypt->Open(region, *length, m_key.data(), static_cast<DWORD>(m_key.size()), &plain,
                      &plain_length)) {
    return LastStatus();
  }
  HRESULT hr = S_OK;
  if (plain_length > *length) {
    *length = 0;
    hr = E_INVALIDARG;
  } else {
    std::memcpy(region, plain, plain_length);
    *length = plain_length;
  }
  tcp::CBCryptApi::FreeBuffer(plain, plain_length);
  return hr;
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
