#include "platform/security/negotiate_package.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/utf.h"
#include "platform/security/sspi_util.h"

namespace zyl::platform::negotiate {

using sspi::ClearToken;
using sspi::FindBuffer;

namespace {
gss_OID_desc g_spnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_set_desc g_spnego_set = {1, &g_spnego};
}  // namespace

struct Credentials {
  ULONG use = 0;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  ~Credentials() {
    OM_uint32 minor = 0;
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

struct Context {
  std::shared_ptr<Credentials> credentials;
  std::mutex lock;
  bool server = false;
  bool established = false;
  bool failed = false;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
  std::string peer;  // the authenticated client principal (server side)
  ~Context() {
    OM_uint32 minor = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
  }
};

namespace {

bool ImportName(const std::string& text, gss_OID type, gss_name_t* name) {
  OM_uint32 minor = 0;
  gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
  return gss_import_name(&minor, &buffer, type, name) == GSS_S_COMPLETE;
}

// "SERVICE/host" names a host-based service (service@host for GSS-API);
// "SERVICE/host@REALM" and plain names are Kerberos principal names.
bool ImportTarget(const char16_t* target, gss_name_t* name) {
  std::string text = Utf16ToUtf8Lossy(target);
  size_t slash = text.find('/');
  if (slash != std::string::npos && text.find('@') == std::string::npos) {
    std::string host = text.substr(slash + 1);
    size_t more = host.find_first_of("/:");
    if (more != std::string::npos) host = host.substr(0, more);
    return ImportName(text.substr(0, slash) + "@" + host, GSS_C_NT_HOSTBASED_SERVICE, name);
  }
  return ImportName(text, GSS_KRB5_NT_PRINCIPAL_NAME, name);
}

OM_uint32 GssFlags(bool server, ULONG request) {
  OM_uint32 flags = 0;
  if (request & ISC_REQ_DELEGATE) flags |= GSS_C_DELEG_FLAG;
  if (request & ISC_REQ_MUTUAL_AUTH) flags |= GSS_C_MUTUAL_FLAG;
  if (request & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
  if (request & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
  if (request & ISC_REQ_CONFIDENTIALITY) flags |= GSS_C_CONF_FLAG;
  if (request & (server ? ASC_REQ_INTEGRITY : ISC_REQ_INTEGRITY)) flags |= GSS_C_INTEG_FLAG;
  return flags;
}

ULONG ReturnedAttributes(bool server, ULONG request, OM_uint32 flags) {
  ULONG out = 0;
  if (flags & GSS_C_DELEG_FLAG) out |= ISC_RET_DELEGATE;
  if (flags & GSS_C_MUTUAL_FLAG) out |= ISC_RET_MUTUAL_AUTH;
  if (flags & GSS_C_REPLAY_FLAG) out |= ISC_RET_REPLAY_DETECT;
  if (flags & GSS_C_SEQUENCE_FLAG) out |= ISC_RET_SEQUENCE_DETECT;
  if (flags & GSS_C_CONF_FLAG) out |= ISC_RET_CONFIDENTIALITY;
  if (flags & GSS_C_INTEG_FLAG) out |= server ? ASC_RET_INTEGRITY : ISC_RET_INTEGRITY;
  if (request & ISC_REQ_ALLOCATE_MEMORY) out |= ISC_RET_ALLOCATED_MEMORY;
  return out;
}

SECURITY_STATUS MapFailure(OM_uint32 major, OM_uint32 minor, bool server) {
  OM_uint32 routine = GSS_ROUTINE_ERROR(major);
  if (routine == GSS_S_NO_CRED) return SEC_E_NO_CREDENTIALS;
  if (routine == GSS_S_BAD_NAME || routine == GSS_S_BAD_NAMETYPE) return SEC_E_TARGET_UNKNOWN;
  if (routine == GSS_S_DEFECTIVE_TOKEN || routine == GSS_S_BAD_MECH) return SEC_E_INVALID_TOKEN;
  if (routine == GSS_S_CREDENTIALS_EXPIRED) return SEC_E_CONTEXT_EXPIRED;
  auto code = static_cast<krb5_error_code>(minor);
  if (!server && code == KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN) return SEC_E_TARGET_UNKNOWN;
  if (code == KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN) return SEC_E_LOGON_DENIED;
  if (code == KRB5_FCC_NOFILE || code == KRB5_CC_NOTFOUND) return SEC_E_NO_CREDENTIALS;
  return server ? SEC_E_LOGON_DENIED : SEC_E_INTERNAL_ERROR;
}

// SPNEGO reports a failed first step of a client without the Kerberos reason;
// one direct Kerberos attempt on a throwaway context recovers it.
OM_uint32 KerberosReason(gss_name_t target) {
  OM_uint32 minor = 0, ignored = 0;
  gss_ctx_id_t probe = GSS_C_NO_CONTEXT;
  gss_buffer_desc out{0, nullptr};
  gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &probe, target, gss_mech_krb5, 0, GSS_C_INDEFINITE,
                       GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
  if (out.value != nullptr) gss_release_buffer(&ignored, &out);
  if (probe != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &probe, GSS_C_NO_BUFFER);
  return minor;
}

std::string DisplayName(gss_name_t name) {
  OM_uint32 minor = 0;
  gss_buffer_desc text{0, nullptr};
  if (gss_display_name(&minor, name, &text, nullptr) != GSS_S_COMPLETE) return std::string();
  std::string out(static_cast<char*>(text.value), text.length);
  gss_release_buffer(&minor, &text);
  return out;
}

}  // namespace

SECURITY_STATUS AcquireCredentials(const char16_t* principal, ULONG use, std::shared_ptr<Credentials>* out) {
  if (use != SECPKG_CRED_INBOUND && use != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  gss_name_t name = GSS_C_NO_NAME;
  if (principal != nullptr && principal[0] != 0 &&
      !ImportName(Utf16ToUtf8Lossy(principal), GSS_KRB5_NT_PRINCIPAL_NAME, &name))
    return SEC_E_UNKNOWN_CREDENTIALS;
  auto credentials = std::make_shared<Credentials>();
  credentials->use = use;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_acquire_cred(&minor, name, GSS_C_INDEFINITE, &g_spnego_set,
                                     use == SECPKG_CRED_INBOUND ? GSS_C_ACCEPT : GSS_C_INITIATE,
                                     &credentials->cred, nullptr, nullptr);
  if (name != GSS_C_NO_NAME) gss_release_name(&minor, &name);
  if (GSS_ERROR(major)) return SEC_E_NO_CREDENTIALS;
  *out = std::move(credentials);
  return SEC_E_OK;
}

SECURITY_STATUS HandshakeStep(const std::shared_ptr<Credentials>& credentials, Context* context,
                              const char16_t* target, bool server, ULONG request, PSecBufferDesc input,
                              PSecBufferDesc output, Context** created, ULONG* attributes) {
  bool allocate = (request & (server ? ASC_REQ_ALLOCATE_MEMORY : ISC_REQ_ALLOCATE_MEMORY)) != 0;
  ClearToken(output, allocate);
  std::unique_ptr<Context> fresh;
  if (context == nullptr) {
    if (credentials == nullptr) return SEC_E_INVALID_HANDLE;
    if (credentials->use != (server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND)) return SEC_E_NO_CREDENTIALS;
    fresh = std::make_unique<Context>();
    fresh->credentials = credentials;
    fresh->server = server;
    if (!server && (target == nullptr || !ImportTarget(target, &fresh->target))) return SEC_E_TARGET_UNKNOWN;
    context = fresh.get();
  }
  if (context->server != server) return SEC_E_INVALID_HANDLE;
  if (context->failed) return SEC_E_CONTEXT_EXPIRED;
  if (context->established) return SEC_E_OUT_OF_SEQUENCE;
  std::lock_guard<std::mutex> guard(context->lock);

  PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
  gss_buffer_desc in{0, nullptr};
  if (token != nullptr && token->pvBuffer != nullptr) in = {token->cbBuffer, token->pvBuffer};
  if ((server || fresh == nullptr) && in.length == 0) return SEC_E_INVALID_TOKEN;

  OM_uint32 minor = 0, flags = 0, major;
  gss_buffer_desc out{0, nullptr};
  if (server) {
    gss_name_t source = GSS_C_NO_NAME;
    major = gss_accept_sec_context(&minor, &context->ctx, context->credentials->cred, &in,
                                   GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &out, &flags, nullptr, nullptr);
    if (major == GSS_S_COMPLETE && source != GSS_C_NO_NAME) context->peer = DisplayName(source);
    OM_uint32 ignored = 0;
    if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
  } else {
    major = gss_init_sec_context(&minor, context->credentials->cred, &context->ctx, context->target, &g_spnego,
                                 GssFlags(false, request), GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                 in.length ? &in : GSS_C_NO_BUFFER, nullptr, &out, &flags, nullptr);
  }
  SECURITY_STATUS status;
  if (GSS_ERROR(major)) {
    context->failed = true;
    if (!server && fresh != nullptr && GSS_ROUTINE_ERROR(major) == GSS_S_FAILURE)
      minor = KerberosReason(context->target);
    status = MapFailure(major, minor, server);
  } else {
    status = (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    SECURITY_STATUS put = sspi::PutToken(output, allocate, out.value, out.length);
    if (put != SEC_E_OK) {
      context->failed = true;
      status = put;
    } else if (status == SEC_E_OK) {
      context->established = true;
    }
  }
  OM_uint32 ignored = 0;
  if (out.value != nullptr) gss_release_buffer(&ignored, &out);
  if (attributes && !GSS_ERROR(major)) *attributes = ReturnedAttributes(server, request, flags);
  // A first step that failed leaves no context behind.
  if (fresh && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) *created = fresh.release();
  return status;
}

void DeleteContext(Context* context) { delete context; }

SECURITY_STATUS QueryAttribute(Context* context, ULONG attribute, void* buffer) {
  if (buffer == nullptr) return SEC_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(context->lock);
  if (!context->established) return SEC_E_UNSUPPORTED_FUNCTION;
  if (attribute == SECPKG_ATTR_SIZES) {
    // The signature size is that of a MIC over an empty message.
    OM_uint32 minor = 0, ignored = 0;
    gss_buffer_desc empty{0, nullptr}, mic{0, nullptr};
    if (GSS_ERROR(gss_get_mic(&minor, context->ctx, GSS_C_QOP_DEFAULT, &empty, &mic))) return SEC_E_INTERNAL_ERROR;
    ULONG signature = static_cast<ULONG>(mic.length);
    gss_release_buffer(&ignored, &mic);
    *static_cast<SecPkgContext_Sizes*>(buffer) = {48000, signature, 1, signature};
    return SEC_E_OK;
  }
  if (attribute != SECPKG_ATTR_NAMES) return SEC_E_UNSUPPORTED_FUNCTION;
  std::string name = context->peer;
  if (!context->server) {
    OM_uint32 minor = 0;
    gss_name_t self = GSS_C_NO_NAME;
    if (gss_inquire_context(&minor, context->ctx, &self, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
        GSS_S_COMPLETE) {
      name = DisplayName(self);
      gss_release_name(&minor, &self);
    }
  }
  return sspi::PutName(name, buffer);
}

namespace {

// The DATA buffers of a message, concatenated.
bool MessageData(PSecBufferDesc message, std::string* data) {
  if (message == nullptr || message->pBuffers == nullptr) return false;
  for (ULONG i = 0; i < message->cBuffers; ++i) {
    const SecBuffer& b = message->pBuffers[i];
    if ((b.BufferType & ~SECBUFFER_ATTRMASK) != SECBUFFER_DATA || b.cbBuffer == 0) continue;
    if (b.pvBuffer == nullptr) return false;
    data->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
  }
  return true;
}

}  // namespace

SECURITY_STATUS MakeSignature(Context* context, PSecBufferDesc message) {
  std::string data;
  PSecBuffer token = FindBuffer(message, SECBUFFER_TOKEN);
  if (token == nullptr || !MessageData(message, &data)) return SEC_E_INVALID_TOKEN;
  std::lock_guard<std::mutex> guard(context->lock);
  if (!context->established) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0, ignored = 0;
  gss_buffer_desc in{data.size(), data.data()}, mic{0, nullptr};
  if (GSS_ERROR(gss_get_mic(&minor, context->ctx, GSS_C_QOP_DEFAULT, &in, &mic))) return SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS status = SEC_E_OK;
  if (token->pvBuffer == nullptr || token->cbBuffer < mic.length) {
    status = SEC_E_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(token->pvBuffer, mic.value, mic.length);
    token->cbBuffer = static_cast<ULONG>(mic.length);
  }
  gss_release_buffer(&ignored, &mic);
  return status;
}

SECURITY_STATUS VerifySignature(Context* context, PSecBufferDesc message) {
  std::string data;
  PSecBuffer token = FindBuffer(message, SECBUFFER_TOKEN);
  if (token == nullptr || token->pvBuffer == nullptr || !MessageData(message, &data)) return SEC_E_INVALID_TOKEN;
  std::lock_guard<std::mutex> guard(context->lock);
  if (!context->established) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0;
  gss_buffer_desc in{data.size(), data.data()}, mic{token->cbBuffer, token->pvBuffer};
  OM_uint32 major = gss_verify_mic(&minor, context->ctx, &in, &mic, nullptr);
  if (major == GSS_S_COMPLETE) return SEC_E_OK;
  OM_uint32 routine = GSS_ROUTINE_ERROR(major);
  if (routine == GSS_S_BAD_SIG) return SEC_E_MESSAGE_ALTERED;
  if (routine == GSS_S_DEFECTIVE_TOKEN) return SEC_E_INVALID_TOKEN;
  if (major & (GSS_S_DUPLICATE_TOKEN | GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN | GSS_S_GAP_TOKEN))
    return SEC_E_OUT_OF_SEQUENCE;
  return SEC_E_MESSAGE_ALTERED;
}

std::string ClientName(Context* context) {
  std::lock_guard<std::mutex> guard(context->lock);
  return context->server && context->established ? context->peer : std::string();
}

}  // namespace zyl::platform::negotiate
