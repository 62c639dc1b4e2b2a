// Helpers shared by the security packages behind sspi.cpp and the
// certificate chain checks: finding a buffer of a descriptor, handing an
// output token to the caller, giving out a name attribute, loading the
// trusted roots, telling addresses from host names. Used only inside this
// folder.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "platform/security/cert_store.h"
#include "platform/security/sspi.h"

namespace zyl::platform::sspi {

// The first buffer of `desc` of `type` (attribute bits ignored), or null.
PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type);

// Before a step that allocates its output token: empties the TOKEN buffer of
// `output`. A caller's own TOKEN buffer keeps its pointer and size, the room
// PutToken may fill.
void ClearToken(PSecBufferDesc output, bool allocate);

// Hands a token to the caller: allocated for it (freed with
// FreeContextBuffer) or copied into its TOKEN buffer. A caller without a
// TOKEN buffer may receive only an empty token.
SECURITY_STATUS PutToken(PSecBufferDesc output, bool allocate, const void* data, size_t size);

// Fills a SecPkgContext_NamesW with `name` (UTF-8), freed with FreeContextBuffer.
SECURITY_STATUS PutName(const std::string& name, void* buffer);

// Trusts every certificate of `roots`, or of the instance's "ROOT" store
// when `roots` is null.
void AddTrustedRoots(X509_STORE* trust, HCERTSTORE roots);

// True for a literal IPv4 or IPv6 address (then a certificate's address, not
// its DNS names, must match).
bool IsIpAddress(const std::string& host);

}  // namespace zyl::platform::sspi
