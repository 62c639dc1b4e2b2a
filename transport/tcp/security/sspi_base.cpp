#include "transport/tcp/security/sspi_base.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/security/security_trace.h"
#include "platform/base/format.h"
#include "platform/base/format_message.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "transport/tcp/security/sec_buffer_desc.h"

namespace zyl::tcp {

namespace {

std::string Narrow(const WCHAR* text) {
  return text == nullptr ? std::string()
                         : zyl::platform::Utf16ToUtf8Lossy(std::u16string_view(text));
}

// The system's message for a code, without the trailing line break; empty
// when there is none.
std::string SystemText(DWORD code) {
  WCHAR* message = nullptr;
  const DWORD chars = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  std::string text;
  if (chars != 0 && message != nullptr) {
    text = zyl::platform::Utf16ToUtf8Lossy(std::u16string_view(message, chars));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (message != nullptr) LocalFree(message);
  return text;
}

}  // namespace

CSSPIBase::CSSPIBase() : m_collect(new BYTE[kCollectSize]) {
  SecInvalidateHandle(&m_hCred);
  SecInvalidateHandle(&m_hContext);
  std::memset(m_collect.get(), 0x03, kCollectSize);
}

CSSPIBase::~CSSPIBase() {
  if (SecIsValidHandle(&m_hContext)) DeleteSecurityContext(&m_hContext);
  if (SecIsValidHandle(&m_hCred)) FreeCredentialsHandle(&m_hCred);
}

void CSSPIBase::Reset() {
  if (SecIsValidHandle(&m_hContext)) DeleteSecurityContext(&m_hContext);
  if (SecIsValidHandle(&m_hCred)) FreeCredentialsHandle(&m_hCred);
  SecInvalidateHandle(&m_hCred);
  SecInvalidateHandle(&m_hContext);
  m_SSPIState = kNew;
  m_targetName.clear();
  m_secondName.clear();
  m_collectUsed = 0;
  m_sizes = {};
  std::memset(m_collect.get(), 0x03, kCollectSize);
}

void CSSPIBase::SetTargetName(const WCHAR* name) {
  if (name == nullptr) return;
  std::u16string_view view(name);
  m_targetName.assign(view.substr(0, kNameChars - 1));
}

void CSSPIBase::SetSecondName(const char* name) {
  if (name == nullptr) return;
  std::string_view view(name);
  m_secondName = zyl::platform::Utf8ToUtf16Lossy(view.substr(0, kNameChars - 1));
  if (m_secondName.size() > kNameChars - 1) m_secondName.resize(kNameChars - 1);
}

std::string CSSPIBase::StatusText(SECURITY_STATUS status) {
  std::string text = SystemText(static_cast<DWORD>(status));
  if (text.empty())
    text = zyl::platform::FormatA("Unknown error 0x%08X", static_cast<unsigned>(status));
  return text;
}

void CSSPIBase::TraceError(const char* label, SECURITY_STATUS status) {
  if (!SecurityTraceEnabled(kTraceError, 1)) return;
  const std::string text = SystemText(static_cast<DWORD>(status));
  if (text.empty()) return;
  SecurityTrace(kTraceError, 1, "%s: Error 0x%x %s ", label, static_cast<unsigned>(status),
                text.c_str());
}

bool CSSPIBase::IsProviderAvailable(const WCHAR* package_name) {
  PSecPkgInfoW info = nullptr;
  SECURITY_STATUS status = QuerySecurityPackageInfoW(const_cast<LPWSTR>(package_name), &info);
  if (status != SEC_E_OK) {
    TraceError("CSSPIBase::IsProviderAvailable - QuerySecurityPackageInfo failed", status);
    return false;
  }
  FreeContextBuffer(info);
  return true;
}

void CSSPIBase::TraceSecurityPackagesAvailable() {
  if (!SecurityTraceEnabled(kTraceInfo, 1)) return;
  ULONG count = 0;
  PSecPkgInfoW packages = nullptr;
  if (EnumerateSecurityPackagesW(&count, &packages) != SEC_E_OK) return;
  for (ULONG i = 0; i < count; ++i) {
    SecurityTrace(kTraceInfo, 1,
                  "CSSPIBase::TraceSecurityPackagesAvailable - Enum SecurityPackages Name: %s, "
                  "Version: %d, Caps: 0x%08x",
                  Narrow(packages[i].Name).c_str(), packages[i].wVersion,
                  packages[i].fCapabilities);
  }
  FreeContextBuffer(packages);
}

PCCERT_CONTEXT CSSPIBase::FindCertificate(const WCHAR* name, DWORD property_id) {
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) {
    SecurityTrace(kTraceError, 1, "CSSPIBase::FindCertificate - CertOpenSystemStore failed");
    return nullptr;
  }
  const std::u16string_view wanted(name != nullptr ? name : u"");
  PCCERT_CONTEXT found = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    SecurityTrace(kTraceInfo, 1, "CSSPIBase::FindCertificate - Checking certificate: ");
    BYTE value[1024];
    DWORD size = sizeof value;
    if (!CertGetCertificateContextProperty(cert, property_id, value, &size)) {
      SecurityTrace(kTraceInfo, 1, "CSSPIBase::FindCertificate - <no friendly name>");
      continue;
    }
    std::u16string text(reinterpret_cast<const char16_t*>(value), size / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    SecurityTrace(kTraceInfo, 1, "CSSPIBase::FindCertificate - FriendlyName %s",
                  zyl::platform::Utf16ToUtf8Lossy(text).c_str());
    if (text == wanted) {
      found = cert;  // the walk stops: the reference of this step goes to the caller
      break;
    }
  }
  CertCloseStore(store, 0);
  return found;
}

int CSSPIBase::CopyDescToken(CSecBufferDesc& desc, BYTE* out, DWORD capacity, DWORD* out_length) {
  SecBufferDesc* d = desc.get();
  SecurityTrace(kTraceInfo, 1, "CopyDescToken: %d Buffers", static_cast<int>(d->cBuffers));
  for (ULONG i = 0; i < d->cBuffers; ++i) {
    const SecBuffer& b = d->pBuffers[i];
    SecurityTrace(kTraceInfo, 1, "Buffer %02d type=%d, size=%d", static_cast<int>(i),
                  static_cast<int>(b.BufferType), static_cast<int>(b.cbBuffer));
    if (b.BufferType == SECBUFFER_EXTRA) {
      SecurityTrace(kTraceInfo, 1, "CopyDescToken: Unexpectedly encountered SECBUFFER_EXTRA");
      continue;
    }
    if (b.BufferType != SECBUFFER_TOKEN || b.cbBuffer == 0 || b.pvBuffer == nullptr) continue;
    if (b.cbBuffer > capacity - *out_length) return kOutputTooSmall;
    std::memcpy(out + *out_length, b.pvBuffer, b.cbBuffer);
    *out_length += b.cbBuffer;
  }
  return kDone;
}

int CSSPIBase::CopySourceBuffer(const BYTE* in, DWORD in_length) {
  if (in_length > kCollectSize - m_collectUsed) return kInputTooLarge;
  SecurityTrace(kTraceInfo, 1, "CSSPIBase::CopySourceBuffer - ConnectSSL: input token %d bytes",
                static_cast<int>(in_length));
  if (in_length != 0) std::memcpy(m_collect.get() + m_collectUsed, in, in_length);
  m_collectUsed += in_length;
  return kDone;
}

void CSSPIBase::RetainExtraToken(CSecBufferDesc& input, const BYTE* in, DWORD in_length,
                                 const char* label) {
  const SecBuffer& extra = input[1];
  if (extra.BufferType != SECBUFFER_EXTRA || extra.cbBuffer == 0 || extra.cbBuffer > in_length)
    return;
  const DWORD keep = std::min(extra.cbBuffer, kCollectSize);
  std::memmove(m_collect.get(), in + (in_length - extra.cbBuffer), keep);
  m_collectUsed = keep;
  SecurityTrace(kTraceInfo, 1, "%s: Retaining %d token bytes", label, static_cast<int>(keep));
}

void CSSPIBase::CopyExtraData(CSecBufferDesc& desc) {
  SecBufferDesc* d = desc.get();
  if (d->pBuffers[0].BufferType == SECBUFFER_MISSING) {
    SecurityTrace(kTraceInfo, 1, "CopyExtra: Encountered SECBUFFER_MISSING; retaining %d bytes",
                  static_cast<int>(m_collectUsed));
    return;
  }
  m_collectUsed = 0;
  for (ULONG i = 0; i < d->cBuffers; ++i) {
    const SecBuffer& b = d->pBuffers[i];
    if (b.BufferType != SECBUFFER_EXTRA) continue;
    SecurityTrace(kTraceInfo, 1, "sqCopyExtraData: Retaining %d bytes",
                  static_cast<int>(b.cbBuffer));
    if (b.pvBuffer == nullptr || b.cbBuffer > kCollectSize - m_collectUsed) {
      SecurityTrace(kTraceError, 1, "sqCopyExtraDataSSL: Encountered out-of-range extra buffer");
      continue;
    }
    std::memmove(m_collect.get() + m_collectUsed, b.pvBuffer, b.cbBuffer);
    m_collectUsed += b.cbBuffer;
  }
}

}  // namespace zyl::tcp
