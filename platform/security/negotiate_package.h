// The "Negotiate" package behind the SSPI functions: SPNEGO over GSS-API
// (MIT Kerberos). Credentials come from the environment of the instance: a
// client uses the ticket cache (KRB5CCNAME), a server the keytab (KRB5_KTNAME);
// the realm and KDCs from the Kerberos configuration (KRB5_CONFIG). Used only
// by sspi.cpp; sspi.h documents the behaviour.
#pragma once

#include <memory>
#include <string>

#include "platform/security/sspi.h"

namespace zyl::platform::negotiate {

struct Credentials;
struct Context;

SECURITY_STATUS AcquireCredentials(const char16_t* principal, ULONG use,
                                   std::shared_ptr<Credentials>* out);
SECURITY_STATUS HandshakeStep(const std::shared_ptr<Credentials>& credentials, Context* context,
                              const char16_t* target, bool server, ULONG request,
                              PSecBufferDesc input, PSecBufferDesc output, Context** created,
                              ULONG* attributes);
void DeleteContext(Context* context);
SECURITY_STATUS QueryAttribute(Context* context, ULONG attribute, void* buffer);
// MIC over the DATA buffers, written to / checked against the TOKEN buffer.
SECURITY_STATUS MakeSignature(Context* context, PSecBufferDesc message);
SECURITY_STATUS VerifySignature(Context* context, PSecBufferDesc message);
// The authenticated client principal of an established server context, or
// empty when there is none.
std::string ClientName(Context* context);

}  // namespace zyl::platform::negotiate
