/*
 * Turns the public SSPI calls into calls on one of two packages, TLS or Negotiate, and keeps the
 * tables that say which handles are live. Acquiring credentials or taking the first handshake step
 * stores an entry under the object's address and hands the caller that address plus a tag. Later
 * calls look the handle up, copy the entry out under a shared lock and call the package with the
 * lock released. A caller acquires credentials, repeats handshake steps until the package is done,
 * uses the context, then deletes it. Memory returned by the package queries comes from malloc, so
 * that FreeContextBuffer can release it.
 */
#include "platform/security/sspi.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/base/utf.h"
#include "platform/security/impersonation.h"
#include "platform/security/tls_package.h"
#include "platform/security/negotiate_package.h"

namespace zyl::platform {
namespace {

// The tags go into dwUpper and differ per kind, so a credentials handle passed where a context is
// expected fails before its table is searched. An invalidated handle has all bits set in dwUpper
// and matches neither tag.
constexpr ULONG_PTR kCredentialsTag = 0x7A637264;  // "zcrd"
constexpr ULONG_PTR kContextTag = 0x7A637478;      // "zctx"

// Exactly one of the members is set.
struct CredentialsEntry {
  // Shared ownership lets a lookup hand out a copy that stays usable even if the handle is freed
  // on another thread in the meantime.
  std::shared_ptr<tls::Credentials> tls;
  std::shared_ptr<negotiate::Credentials> negotiate;
};
// Exactly one pointer is set in a registered entry, and it selects the package. These are plain
// pointers: copying an entry does not keep the context alive, so a context must not be deleted
// while another call is still using it.
struct ContextEntry {
  tls::Context* tls = nullptr;
  negotiate::Context* negotiate = nullptr;
};

// Live handles: a handle is its object's address plus a tag, checked here
// before the object is touched. Every message operation looks its context
// up, so lookups share the lock.
std::shared_mutex g_lock;
// The map is created on first use and never destroyed, so entries still present at process exit
// are not torn down. The caller must hold g_lock for every access, exclusively when inserting or
// erasing.
std::unordered_map<ULONG_PTR, CredentialsEntry>& Credentials() {
  static auto* map = new std::unordered_map<ULONG_PTR, CredentialsEntry>();
  return *map;
}
std::unordered_map<ULONG_PTR, ContextEntry>& Contexts() {
  static auto* map = new std::unordered_map<ULONG_PTR, ContextEntry>();
  return *map;
}

// Copies the entry while the lock is held, because a reference into the map could dangle once
// another thread erases the entry. On false, *entry is left untouched.
bool FindCredentials(PCredHandle handle, CredentialsEntry* entry) {
  if (handle == nullptr || handle->dwUpper != kCredentialsTag) return false;
  std::shared_lock<std::shared_mutex> lock(g_lock);
  auto it = Credentials().find(handle->dwLower);
  if (it == Credentials().end()) return false;
  *entry = it->second;
  return true;
}

// False covers a null handle, a wrong tag and a context already deleted; callers report all three
// as SEC_E_INVALID_HANDLE.
bool FindContextEntry(PCtxtHandle handle, ContextEntry* entry) {
  if (handle == nullptr || handle->dwUpper != kContextTag) return false;
  std::shared_lock<std::shared_mutex> lock(g_lock);
  auto it = Contexts().find(handle->dwLower);
  if (it == Contexts().end()) return false;
  *entry = it->second;
  return true;
}

void RegisterContext(const ContextEntry& entry, PCtxtHandle handle) {
  std::lock_guard<std::shared_mutex> lock(g_lock);
  // The address of whichever object is set becomes the key. Two live objects cannot share an
  // address, so keys of both packages can live in one map.
  auto key = entry.tls ? reinterpret_cast<ULONG_PTR>(entry.tls) : reinterpret_cast<ULONG_PTR>(entry.negotiate);
  Contexts()[key] = entry;
  handle->dwLower = key;
  handle->dwUpper = kContextTag;
}

enum class Package { kTls, kNegotiate, kUnknown };

// Compares without regard to ASCII case: "Schannel" becomes "SCHANNEL" (c is 99, 99 - 32 = 67 is
// C) and selects TLS. Other characters stay as they are, and the name must match as a whole.
Package PackageOf(const char16_t* name) {
  if (name == nullptr) return Package::kUnknown;
  std::u16string n(name);
  for (auto& c : n)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  if (n == u"CREDSSP" || n == u"SCHANNEL") return Package::kTls;
  if (n == u"NEGOTIATE" || n == u"KERBEROS") return Package::kNegotiate;
  return Package::kUnknown;
}

// Reports the largest time value, meaning no expiry; the expiry pointer is optional.
void SetNoExpiry(PTimeStamp expiry) {
  if (expiry != nullptr) expiry->QuadPart = std::numeric_limits<LONGLONG>::max();
}

// Bytes of a package record's name and comment strings, terminators included.
size_t PackageTextSize(const char16_t* name, const char16_t* comment) {
  // The 2 counts both terminators. For Negotiate the name has 9 characters and the comment 30, so
  // (9 + 30 + 2) * 2 = 82 bytes.
  return (std::char_traits<char16_t>::length(name) + std::char_traits<char16_t>::length(comment) + 2) *
         sizeof(WCHAR);
}

// Fills one record; its name and comment strings go to *text, which moves on.
PSecPkgInfoW MakePackageInfo(PSecPkgInfoW block, const char16_t* name, const char16_t* comment,
                             WCHAR** text) {
  // The lengths include the terminator, so each memcpy also ends its string. They must add up to
  // what PackageTextSize counted, or the copies would run past the block.
  size_t name_len = std::char_traits<char16_t>::length(name) + 1;
  size_t comment_len = std::char_traits<char16_t>::length(comment) + 1;
  // Both packages report the same flags and token limit; only the name and comment differ between
  // records.
  block->fCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION |
                         SECPKG_FLAG_MULTI_REQUIRED | SECPKG_FLAG_EXTENDED_ERROR |
                         SECPKG_FLAG_IMPERSONATION | SECPKG_FLAG_ACCEPT_WIN32_NAME | SECPKG_FLAG_STREAM;
  block->wVersion = 1;
  block->wRPCID = 0xFFFF;
  block->cbMaxToken = 24576;
  // Name and Comment point into the caller's block, so they live exactly as long as it does and
  // must not be freed separately.
  block->Name = *text;
  std::memcpy(*text, name, name_len * sizeof(WCHAR));
  *text += name_len;
  block->Comment = *text;
  std::memcpy(*text, comment, comment_len * sizeof(WCHAR));
  *text += comment_len;
  return block;
}

// QueryContextAttributesW passes these names back through PackageOf, so each one must remain a
// name that PackageOf recognises.
constexpr const char16_t* kTlsName = u"CredSSP";
constexpr const char16_t* kTlsComment = u"TLS 1.2/1.3 with certificates of the instance store";
constexpr const char16_t* kNegotiateName = u"Negotiate";
constexpr const char16_t* kNegotiateComment = u"SPNEGO over Kerberos (GSS-API)";

// Principal the current thread impersonates, empty when there is none. Being per thread, it is not
// seen by other threads, including those started during impersonation.
thread_local std::string t_impersonated;

}  // namespace

std::string ImpersonatedClientPrincipal() { return t_impersonated; }

}  // namespace zyl::platform

using namespace zyl::platform;

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR pszPrincipal, LPWSTR pszPackage,
                                          ULONG fCredentialUse, void* /*pvLogonId*/,
                                          void* pAuthData, SEC_GET_KEY_FN /*pGetKeyFn*/,
                                          void* /*pvGetKeyArgument*/, PCredHandle phCredential,
                                          PTimeStamp ptsExpiry) {
  if (phCredential == nullptr) return SEC_E_INVALID_PARAMETER;
  // Invalidating first means every failure below leaves the caller with a handle that
  // SecIsValidHandle rejects.
  SecInvalidateHandle(phCredential);
  CredentialsEntry entry;
  SECURITY_STATUS status = SEC_E_SECPKG_NOT_FOUND;
  ULONG_PTR key = 0;
  // Only the Negotiate package receives the principal, and only TLS receives the authentication
  // data. An unknown or null name keeps the SEC_E_SECPKG_NOT_FOUND set above.
  switch (PackageOf(pszPackage)) {
    case Package::kTls:
      status = tls::AcquireCredentials(fCredentialUse, pAuthData, &entry.tls);
      key = reinterpret_cast<ULONG_PTR>(entry.tls.get());
      break;
    case Package::kNegotiate:
      status = negotiate::AcquireCredentials(pszPrincipal, fCredentialUse, &entry.negotiate);
      key = reinterpret_cast<ULONG_PTR>(entry.negotiate.get());
      break;
    default:
      break;
  }
  // Must come before the registration: after a failure the entry may hold no object, and its key
  // would then be 0.
  if (status != SEC_E_OK) return status;
  {
    std::lock_guard<std::shared_mutex> lock(g_lock);
    // The key was taken from the pointer earlier, since the entry is moved from here.
    Credentials()[key] = std::move(entry);
  }
  phCredential->dwLower = key;
  phCredential->dwUpper = kCredentialsTag;
  SetNoExpiry(ptsExpiry);
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleA(LPSTR pszPrincipal, LPSTR pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential,
                                          PTimeStamp ptsExpiry) {
  // The converted strings are locals because the wide function gets pointers into them; they live
  // until it returns. A null argument stays null instead of becoming an empty string.
  std::u16string package = pszPackage ? Utf8ToUtf16Lossy(pszPackage) : std::u16string();
  std::u16string principal = pszPrincipal ? Utf8ToUtf16Lossy(pszPrincipal) : std::u16string();
  return AcquireCredentialsHandleW(pszPrincipal ? principal.data() : nullptr,
                                   pszPackage ? package.data() : nullptr, fCredentialUse, pvLogonId,
                                   pAuthData, pGetKeyFn, pvGetKeyArgument, phCredential, ptsExpiry);
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential) {
  if (phCredential == nullptr || phCredential->dwUpper != kCredentialsTag) return SEC_E_INVALID_HANDLE;
  CredentialsEntry released;  // freed outside the lock
  {
    std::lock_guard<std::shared_mutex> lock(g_lock);
    auto it = Credentials().find(phCredential->dwLower);
    if (it == Credentials().end()) return SEC_E_INVALID_HANDLE;
    // Moving the pointer out under the lock makes the handle dead at once, while the last
    // reference, if this is it, is dropped when the function returns. A second free of the same
    // handle finds no entry and gives SEC_E_INVALID_HANDLE.
    released = std::move(it->second);
    Credentials().erase(it);
  }
  return SEC_E_OK;
}

// Common handshake step of client and server. A null phContext means the first step, which needs
// credentials and a place for the new handle; with a context, phCredential is not looked at and
// the package gets null credentials.
static SECURITY_STATUS Step(PCredHandle phCredential, PCtxtHandle phContext, const WCHAR* target,
                            bool server, ULONG request, PSecBufferDesc input, PCtxtHandle phNewContext,
                            PSecBufferDesc output, ULONG* attributes, PTimeStamp expiry) {
  ContextEntry context;
  CredentialsEntry credentials;
  bool existing = phContext != nullptr;
  if (existing) {
    if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  } else {
    if (!FindCredentials(phCredential, &credentials)) return SEC_E_INVALID_HANDLE;
    if (phNewContext == nullptr) return SEC_E_INVALID_PARAMETER;
  }
  ContextEntry created;
  SECURITY_STATUS status = SEC_E_INVALID_HANDLE;
  // One of the two local entries is still empty here and the other names a single package, so just
  // one of these branches runs.
  if (context.tls != nullptr || credentials.tls != nullptr) {
    status = tls::HandshakeStep(credentials.tls, context.tls, target, server, request, input, output,
                                &created.tls, attributes);
  }
  if (context.negotiate != nullptr || credentials.negotiate != nullptr) {
    status = negotiate::HandshakeStep(credentials.negotiate, context.negotiate, target, server, request,
                                      input, output, &created.negotiate, attributes);
  }
  // Registration depends on the package having created a context, not on the status: a first step
  // normally ends with SEC_I_CONTINUE_NEEDED, and the caller needs the handle to go on.
  if (created.tls != nullptr || created.negotiate != nullptr) RegisterContext(created, phNewContext);
  // On later steps a separate phNewContext receives a copy of the same handle. Both then name one
  // context, so deleting through either ends both.
  if (existing && phNewContext != nullptr && phNewContext != phContext) *phNewContext = *phContext;
  SetNoExpiry(expiry);
  return status;
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext,
                                           const WCHAR* pszTargetName, ULONG fContextReq,
                                           ULONG /*Reserved1*/, ULONG /*TargetDataRep*/,
                                           PSecBufferDesc pInput, ULONG /*Reserved2*/,
                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                           ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  return Step(phCredential, phContext, pszTargetName, false, fContextReq, pInput, phNewContext, pOutput,
              pfContextAttr, ptsExpiry);
}

SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                           const char* pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                           ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                           ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  // A null target must reach the package as null, because it has a meaning of its own: for TLS it
  // skips the name check.
  std::u16string target = pszTargetName ? Utf8ToUtf16Lossy(pszTargetName) : std::u16string();
  return InitializeSecurityContextW(phCredential, phContext, pszTargetName ? target.c_str() : nullptr,
                                    fContextReq, Reserved1, TargetDataRep, pInput, Reserved2, phNewContext,
                                    pOutput, pfContextAttr, ptsExpiry);
}

SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                      ULONG fContextReq, ULONG /*TargetDataRep*/, PCtxtHandle phNewContext,
                                      PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  // The server side has no target name, so null is passed with the server flag set.
  return Step(phCredential, phContext, nullptr, true, fContextReq, pInput, phNewContext, pOutput,
              pfContextAttr, ptsExpiry);
}

SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc /*pToken*/) {
  // Neither package asks for completion; nothing is left to do.
  ContextEntry entry;
  return FindContextEntry(phContext, &entry) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext) {
  if (phContext == nullptr || phContext->dwUpper != kContextTag) return SEC_E_INVALID_HANDLE;
  ContextEntry context;
  {
    // The entry is erased before the object is destroyed. In the opposite order a new context
    // could be allocated at the freed address and registered under the same key, and the erase
    // would then remove the new one. It also lets only one of two concurrent deletes find the
    // entry.
    std::lock_guard<std::shared_mutex> lock(g_lock);
    auto it = Contexts().find(phContext->dwLower);
    if (it == Contexts().end()) return SEC_E_INVALID_HANDLE;
    context = it->second;
    Contexts().erase(it);
  }
  if (context.tls != nullptr) tls::DeleteContext(context.tls);
  if (context.negotiate != nullptr) negotiate::DeleteContext(context.negotiate);
  return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  // Answered here for both packages, without asking the package. The caller gets a block of its
  // own and frees it with one FreeContextBuffer call.
  if (ulAttribute == SECPKG_ATTR_PACKAGE_INFO) {
    if (pBuffer == nullptr) return SEC_E_INVALID_PARAMETER;
    PSecPkgInfoW info = nullptr;
    SECURITY_STATUS status =
        QuerySecurityPackageInfoW(const_cast<LPWSTR>(context.tls ? kTlsName : kNegotiateName), &info);
    if (status == SEC_E_OK) static_cast<SecPkgContext_PackageInfoW*>(pBuffer)->PackageInfo = info;
    return status;
  }
  if (context.negotiate != nullptr) return negotiate::QueryAttribute(context.negotiate, ulAttribute, pBuffer);
  // With no Negotiate pointer the TLS pointer is set, since a registered entry has one of them.
  return tls::QueryAttribute(context.tls, ulAttribute, pBuffer);
}

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer) {
  // The narrow twin differs only in its string attributes (UTF-8 here).
  if (ulAttribute == SECPKG_ATTR_PACKAGE_INFO) return SEC_E_UNSUPPORTED_FUNCTION;
  // The remaining attributes hold no strings that differ by width, so the wide function fills the
  // caller's buffer directly.
  if (ulAttribute != SECPKG_ATTR_NAMES) return QueryContextAttributesW(phContext, ulAttribute, pBuffer);
  if (pBuffer == nullptr) return SEC_E_INVALID_PARAMETER;
  SecPkgContext_NamesW wide{};
  SECURITY_STATUS status = QueryContextAttributesW(phContext, SECPKG_ATTR_NAMES, &wide);
  if (status != SEC_E_OK) return status;
  // The name is converted before the wide buffer is freed, and that buffer is released even if the
  // allocation below fails.
  std::string narrow = Utf16ToUtf8Lossy(wide.sUserName);
  FreeContextBuffer(wide.sUserName);
  // Allocated with malloc because the caller releases it through FreeContextBuffer; the extra byte
  // holds the terminator.
  auto* out = static_cast<char*>(std::malloc(narrow.size() + 1));
  if (out == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  static_cast<SecPkgContext_NamesA*>(pBuffer)->sUserName = out;
  return SEC_E_OK;
}

SECURITY_STATUS MakeSignature(PCtxtHandle phContext, ULONG /*fQOP*/, PSecBufferDesc pMessage,
                              ULONG /*MessageSeqNo*/) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  if (context.negotiate != nullptr) return negotiate::MakeSignature(context.negotiate, pMessage);
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS VerifySignature(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG /*MessageSeqNo*/,
                                ULONG* pfQOP) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  // The quality of protection is reported as 0 whatever the outcome, so only the returned status
  // tells whether the signature holds.
  if (pfQOP != nullptr) *pfQOP = 0;
  if (context.negotiate != nullptr) return negotiate::VerifySignature(context.negotiate, pMessage);
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS ImpersonateSecurityContext(PCtxtHandle phContext) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  // The name stays empty for a TLS context and for a Negotiate context without an authenticated
  // client; both end in SEC_E_NO_IMPERSONATION and leave the thread's current identity unchanged.
  std::string client;
  if (context.negotiate != nullptr) client = negotiate::ClientName(context.negotiate);
  if (client.empty()) return SEC_E_NO_IMPERSONATION;
  // Replaces any earlier name. Calls do not nest: one revert clears the identity and does not
  // bring back the previous one.
  t_impersonated = client;
  return SEC_E_OK;
}

// The handle only has to name a live context. Revert before deleting the context, since a deleted
// handle is refused and the thread would keep the name.
SECURITY_STATUS RevertSecurityContext(PCtxtHandle phContext) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  t_impersonated.clear();
  return SEC_E_OK;
}

SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG /*fQOP*/, PSecBufferDesc pMessage,
                               ULONG /*MessageSeqNo*/) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  // Message encryption exists only for TLS contexts; a Negotiate context is refused before the
  // buffers are looked at.
  if (context.tls == nullptr) return SEC_E_UNSUPPORTED_FUNCTION;
  return tls::Encrypt(context.tls, pMessage);
}

SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG /*MessageSeqNo*/,
                               ULONG* pfQOP) {
  ContextEntry context;
  if (!FindContextEntry(phContext, &context)) return SEC_E_INVALID_HANDLE;
  if (context.tls == nullptr) return SEC_E_UNSUPPORTED_FUNCTION;
  if (pfQOP != nullptr) *pfQOP = 0;
  return tls::Decrypt(context.tls, pMessage);
}

SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  // Frees whole blocks as handed out by this interface; null is accepted and does nothing.
  std::free(pvContextBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS QuerySecurityPackageInfoW(LPWSTR pszPackageName, PSecPkgInfoW* ppPackageInfo) {
  if (ppPackageInfo == nullptr) return SEC_E_INVALID_PARAMETER;
  *ppPackageInfo = nullptr;
  // Runs after the output was set to null, so an unknown name or a failed allocation leaves the
  // caller with null.
  Package package = PackageOf(pszPackageName);
  if (package == Package::kUnknown) return SEC_E_SECPKG_NOT_FOUND;
  const char16_t* name = package == Package::kTls ? kTlsName : kNegotiateName;
  const char16_t* comment = package == Package::kTls ? kTlsComment : kNegotiateComment;
  // One allocation: the record followed by its strings.
  size_t size = sizeof(SecPkgInfoW) + PackageTextSize(name, comment);
  auto* block = static_cast<PSecPkgInfoW>(std::malloc(size));
  if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  // The text starts right behind the record. A 16-bit character needs no stricter alignment than
  // the record, so no padding is required.
  auto* text = reinterpret_cast<WCHAR*>(block + 1);
  *ppPackageInfo = MakePackageInfo(block, name, comment, &text);
  return SEC_E_OK;
}

SECURITY_STATUS EnumerateSecurityPackagesW(ULONG* pcPackages, PSecPkgInfoW* ppPackageInfo) {
  if (pcPackages == nullptr || ppPackageInfo == nullptr) return SEC_E_INVALID_PARAMETER;
  // One block holding every package record and then their strings.
  const char16_t* names[2] = {kTlsName, kNegotiateName};
  const char16_t* comments[2] = {kTlsComment, kNegotiateComment};
  const ULONG count = 2;
  size_t size = count * sizeof(SecPkgInfoW);
  // Sizes are summed first because all strings share the block; the loop below must visit the same
  // names and comments to fill it exactly.
  for (ULONG i = 0; i < count; ++i) size += PackageTextSize(names[i], comments[i]);
  auto* block = static_cast<PSecPkgInfoW>(std::malloc(size));
  if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  // Text begins after both records; starting at block + 1 would overwrite the second one. Each
  // MakePackageInfo call advances text, so the second package's strings follow those of the first.
  auto* text = reinterpret_cast<WCHAR*>(block + count);
  for (ULONG i = 0; i < count; ++i) MakePackageInfo(block + i, names[i], comments[i], &text);
  *pcPackages = count;
  *ppPackageInfo = block;
  return SEC_E_OK;
}
