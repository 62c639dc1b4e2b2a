/*
 * Moves tokens and names from the security packages into callers' buffers, and answers small
 * questions about descriptors, trust and addresses. ClearToken and PutToken reach the caller's
 * memory through FindBuffer, so a descriptor without a TOKEN buffer is handled in one place.
 * Allocated results are set in the output only once malloc has succeeded, so a failure leaves no
 * dangling pointer.
 */
#include "platform/security/sspi_util.h"

#include <arpa/inet.h>

#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/utf.h"

namespace zyl::platform::sspi {

PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type) {
  if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i) {
    // A buffer typed SECBUFFER_TOKEN | SECBUFFER_READONLY still matches SECBUFFER_TOKEN.
    if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

void ClearToken(PSecBufferDesc output, bool allocate) {
  PSecBuffer buffer = allocate ? FindBuffer(output, SECBUFFER_TOKEN) : nullptr;
  if (buffer == nullptr) return;
  buffer->cbBuffer = 0;
  buffer->pvBuffer = nullptr;
}

SECURITY_STATUS PutToken(PSecBufferDesc output, bool allocate, const void* data, size_t size) {
  PSecBuffer buffer = FindBuffer(output, SECBUFFER_TOKEN);
  if (buffer == nullptr) return size == 0 ? SEC_E_OK : SEC_E_INVALID_TOKEN;
  if (allocate) {
    buffer->pvBuffer = nullptr;
    buffer->cbBuffer = 0;
    if (size == 0) return SEC_E_OK;
    void* p = std::malloc(size);
    if (p == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(p, data, size);
    buffer->pvBuffer = p;
    buffer->cbBuffer = static_cast<ULONG>(size);
    return SEC_E_OK;
  }
  // With room for 10 bytes and a token of 12, nothing is copied and the length becomes 0, so no
  // partial token can be sent.
  if (buffer->cbBuffer < size || (buffer->pvBuffer == nullptr && size != 0)) {
    buffer->cbBuffer = 0;
    return SEC_E_BUFFER_TOO_SMALL;
  }
  if (size != 0) std::memcpy(buffer->pvBuffer, data, size);
  buffer->cbBuffer = static_cast<ULONG>(size);
  return SEC_E_OK;
}

SECURITY_STATUS PutName(const std::string& name, void* buffer) {
  std::u16string wide = Utf8ToUtf16Lossy(name);
  auto* out = static_cast<WCHAR*>(std::malloc((wide.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  // The terminator is copied too: "bob" takes 4 units.
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  static_cast<SecPkgContext_NamesW*>(buffer)->sUserName = out;
  return SEC_E_OK;
}

void AddTrustedRoots(X509_STORE* trust, HCERTSTORE roots) {
  HCERTSTORE store =
      roots ? roots : CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  if (store == nullptr) return;
  // Each call frees the context passed in, so the finished loop owns none; the X509 store keeps
  // its own reference.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c))
    X509_STORE_add_cert(trust, static_cast<X509*>(CertX509(c)));
  ERR_clear_error();  // a certificate the store holds already is not an error here
  if (roots == nullptr) CertCloseStore(store, 0);
}

// A bracketed "[::1]" is not a literal address here.
bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace zyl::platform::sspi
