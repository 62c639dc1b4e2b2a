/*
 * Turns the registry settings into a working set of codecs, and stores new settings for a later
 * set-up. InitializeSecurity clears the old state, settles the level, then builds cipher, encoders
 * and decoder, or ends in FailClosed with none of them. SaveSecSettings compares a request with
 * the state in use but changes only the registry, so its values take effect when
 * InitializeSecurity runs again. ReadSecSettings reports a mix of both: members for what is in
 * use, the registry for the rest.
 */
#include "agent/agent_security.h"

#include <algorithm>
#include <tuple>

#include "agent/agent_helpers.h"
#include "common/hresult_text.h"
#include "common/security/psk_setting.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/memory.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x80100000u;
constexpr DWORD kEventId = 257;
constexpr DWORD kMaxPort = 65535;

LSTATUS WriteDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

// Counts the values of the access-list key, not its subkeys. A key that is missing or cannot be
// read counts as 0, which makes a nonzero level fail closed.
DWORD LocalAclCount() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLocalAclKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    values = 0;
  }
  RegCloseKey(key);
  return values;
}

// Asks for the size alone, with no buffer, so the key material is not copied into memory for this
// test.
bool PskValueStored() {
  DWORD size = 0;
  return RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, u"PSK", RRF_RT_REG_BINARY,
                      nullptr, nullptr, &size) == ERROR_SUCCESS;
}

// A stored 70000 comes back as 65535; a missing value gives the default port.
DWORD StoredPort() {
  return std::min(ReadMachineDword(kDiscoverySecurityKey, u"PortInbound", kDefaultDiscoveryPort),
                  kMaxPort);
}

// Creates the Security key readable and writable only by the system and
// the local service account, unless it exists.
HRESULT EnsureSecurityKey() {
  // An existing key is left as it is, with the access rights it already has.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, 0,
                    KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return S_OK;
  }
  // The P flag keeps entries of the parent key from being inherited, so the two listed accounts
  // are the whole list. The descriptor is allocated by the conversion and must be freed with
  // LocalFree on success and failure of the create alike.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          u"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;LS)", SDDL_REVISION_1, &descriptor, nullptr)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, 0, nullptr, 0,
                                         KEY_ALL_ACCESS, &attributes, &key, nullptr);
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  RegCloseKey(key);
  return S_OK;
}

}  // namespace

CAgentSecurity::CAgentSecurity() = default;
CAgentSecurity::~CAgentSecurity() { Release(); }

// Level, port and key bytes stay, so HasKeyMaterial can still be true when no codec exists.
void CAgentSecurity::Release() {
  m_decoder.reset();
  m_encoderV2.reset();
  m_encoderV1.reset();
  m_cipher = TeleCryptoRef();
}

// Clearing m_compat as well keeps ReadSecSettings and the comparison in SaveSecSettings in step
// with the missing encoder.
void CAgentSecurity::ReleaseV1() {
  m_encoderV1.reset();
  m_compat = 0;
}

// Returns the cause it was given, so a caller can leave with it in one statement. The text in
// `why` goes to the event log and the trace and must never hold key material.
HRESULT CAgentSecurity::FailClosed(HRESULT hr, const WCHAR* why) {
  Release();
  m_offline = true;
  WCHAR text[600];
  _snwprintf_s(text, 600, _TRUNCATE, u"Ostrig::InitializeSecurity - %ls", why);
  LogAgentEvent(EVENTLOG_ERROR_TYPE, kEventId, text);
  QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::InitializeSecurity - %ls hr:0x%X", why,
                           static_cast<unsigned>(hr));
  return hr;
}

// Everything from an earlier set-up is cleared first, so an early return cannot leave an old codec
// or key in use.
HRESULT CAgentSecurity::InitializeSecurity() {
  m_level = 0;
  m_compat = 0;
  m_offline = false;
  m_key.clear();
  Release();
  m_port = StoredPort();

  const DWORD accounts = LocalAclCount();
  DWORD level = ReadMachineDword(kDiscoverySecurityKey, u"Level", 0);
  // Level 0 is raised to 1 when accounts and a PSK value are both present. With two accounts and a
  // stored PSK, Level 0 runs as 1; with no account it stays 0. The stored Level is not rewritten
  // here.
  if (level == 0 && accounts > 0 && PskValueStored()) {
    level = 1;
    LogAgentEvent(EVENTLOG_INFORMATION_TYPE, kEventId,
                  u"Ostrig::InitializeSecurity - Local ACL entries available, secure communication "
                  u"will restored from previous disabled state.");
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::InitializeSecurity - Local ACL entries available, "
                             u"secure communication will restored from previous disabled state");
  }
  // Clamped before the cast: 0x10000 would otherwise become 0 as a WORD and select the mode in the
  // clear.
  m_level = static_cast<WORD>(std::min<DWORD>(level, 0xFFFF));

  HRESULT hr = S_OK;
  if (m_level != 0) {
    if (accounts == 0) {
      return FailClosed(E_ACCESSDENIED,
                        u"Secure communication configured but no local ACL defined! Discovery "
                        u"stays off the network.");
    }
    m_compat = ReadMachineDword(kDiscoverySecurityKey, u"CompatMode", 0) != 0 ? 1 : 0;
    tcp::SecuritySetting stored;
    tcp::ReadSecuritySetting(&stored);
    m_key = std::move(stored.psk);
    if (m_key.empty()) {
      return FailClosed(E_INVALIDARG,
                        u"Secure communication configured but no usable key material stored! "
                        u"Discovery stays off the network.");
    }
    // Held in a local until Init succeeds, so m_cipher never refers to a cipher that did not
    // start.
    TeleCryptoRef cipher(new CTeleCrypto());
    hr = cipher->Init(m_key.data(), static_cast<DWORD>(m_key.size()), CTeleCrypto::kKindBCrypt,
                      CTeleCrypto::kSubKindGcm);
    if (FAILED(hr)) {
      const std::u16string text = HResultText(hr);
      WCHAR message[512];
      _snwprintf_s(message, 512, _TRUNCATE,
                   u"Failed! hr:0x%X, %ls Discovery stays off the network.",
                   static_cast<unsigned>(hr), text.c_str());
      return FailClosed(hr, message);
    }
    m_cipher = cipher;
    m_encoderV2 = std::make_unique<CTeleBuffer2>(2);
    m_encoderV2->SetCrypto(m_cipher.get());
  }
  // At level 0 this is the only encoder; at a nonzero level it stands beside V2 in compatibility
  // mode alone.
  if (m_level == 0 || m_compat != 0) m_encoderV1 = std::make_unique<CTeleBuffer2>(1);
  // One decoder is built in both modes; at level 0 m_cipher is still empty here.
  m_decoder = std::make_unique<CTeleBuffer2>(0);
  m_decoder->SetCrypto(m_cipher.get());
  m_decoder->SetMaxTelegramAge(
      ReadMachineDword(kDiscoverySecurityKey, u"MaxTelegramAge",
                static_cast<DWORD>(CTeleBuffer2::kDefaultMaxTelegramAge)));
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::InitializeSecurity - hr:0x%x, Secure:%d Compat:%d",
                           static_cast<unsigned>(hr), m_level, m_compat);
  return hr;
}

HRESULT CAgentSecurity::SaveSecSettings(const SecSettingsRequest& request,
                                        DWORD* only_compat_changed) {
  if (only_compat_changed != nullptr) *only_compat_changed = 0;
  // Absent fields fall back to the state in use: a request with only port 9000 at level 1 keeps
  // level 1 and the current compatibility mode.
  const DWORD level = request.level.value_or(m_level);
  const DWORD compat = request.compat_mode.value_or(m_compat);
  const DWORD port = std::min(request.port_inbound.value_or(m_port), kMaxPort);

  bool key_change = false;
  tcp::SecretBytes key;
  HRESULT hr = S_OK;
  // A pass phrase counts only with a nonzero level. At level 0 it is ignored and `key` stays
  // empty, so an empty key is what gets written below.
  if (level != 0 && request.new_psk) {
    hr = DeriveTelegramKey(request.new_psk->c_str(), CTeleCrypto::kKindBCrypt,
                           CTeleCrypto::kSubKindGcm, &key);
    if (FAILED(hr)) {
      QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::SaveSecSettings - FAILED: hr:0x%x, %ls",
                               static_cast<unsigned>(hr), HResultText(hr).c_str());
      return hr;
    }
    key_change = true;
  } else if (level == 0) {
    key_change = true;
  }

  // A phrase that derives the key already in use counts as no change.
  const bool same_key = !key_change || key == m_key;
  // Compatibility is compared as on or off, so a requested 5 equals a current 1. The answer is
  // settled before anything is written and says nothing about whether the writes succeed.
  if (same_key && level == m_level && port == m_port && (compat != 0) != (m_compat != 0) &&
      only_compat_changed != nullptr) {
    *only_compat_changed = compat != 0 ? 2 : 1;
  }

  // The restricted key has to exist before the key material is stored under it.
  hr = EnsureSecurityKey();
  if (SUCCEEDED(hr) && key_change) hr = tcp::WritePreSharedKey(key);
  LSTATUS status = ERROR_SUCCESS;
  if (SUCCEEDED(hr)) {
    // Level goes to two places, the Security key and SecureCommunication in its parent. The first
    // failed write ends the loop, and values written before it stay.
    for (const auto& [key_path, name, value] :
         {std::tuple{kDiscoverySecurityKey, u"Level", level},
          std::tuple{kDiscoveryKey, u"SecureCommunication", level},
          std::tuple{kDiscoverySecurityKey, u"CompatMode", level == 0 ? 0u : compat},
          std::tuple{kDiscoverySecurityKey, u"PortInbound", port}}) {
      status = WriteDword(key_path, name, value);
      if (status != ERROR_SUCCESS) {
        hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
        break;
      }
    }
  }
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::SaveSecSettings - FAILED: hr:0x%x, %ls",
                             static_cast<unsigned>(hr), HResultText(hr).c_str());
  }
  return hr;
}

// Allow and PortInbound are read from the registry on each call, while level, compatibility and
// key presence come from the members. After SaveSecSettings a new port therefore shows at once, a
// new level only after the next set-up. PortOutbound is always 0.
std::u16string CAgentSecurity::ReadSecSettings() const {
  WCHAR text[512];
  _snwprintf_s(text, 512, _TRUNCATE,
               u"<SecSettings><Allow>%d</Allow><Level>%d</Level><CompatMode>%d</CompatMode>"
               u"<PSKAvailable>%d</PSKAvailable><PortInbound>%d</PortInbound>"
               u"<PortOutbound>%d</PortOutbound></SecSettings>",
               LocalAclCount() > 0 ? 1 : 0, m_level, m_compat, HasKeyMaterial() ? 1 : 0,
               static_cast<int>(StoredPort()), 0);
  return text;
}

}  // namespace zyl::agent
