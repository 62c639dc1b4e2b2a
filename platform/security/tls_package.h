// The TLS package behind the SSPI functions: credentials (an OpenSSL SSL_CTX
// per credentials handle) and contexts (an SSL object over two memory BIOs)
// that turn handshake tokens and TLS records into the SSPI buffer semantics.
// Used only by sspi.cpp; the SSPI header documents the behaviour.
//
// Once a TLS 1.3 handshake with an AES-GCM suite is done, the context seals
// and opens the records itself (RecordDirection, keyed from the traffic
// secrets the session reported), in the caller's buffers and with a lock per
// direction; other sessions keep passing their records through the SSL
// object. Records that carry no data open to no data: a session ticket
// (ignored), a key update of the peer (its direction takes the next key; a
// request to update in turn is not answered, as before), a close_notify
// (SEC_I_CONTEXT_EXPIRED); other alerts and messages end the context.
#pragma once

#include <memory>

#include "platform/security/sspi.h"

namespace zyl::platform::tls {

struct Credentials;
struct Context;

SECURITY_STATUS AcquireCredentials(ULONG use, void* auth_data, std::shared_ptr<Credentials>* out);

// One handshake step. `context` is null on the first step of a client or
// server; a new context is returned then.
SECURITY_STATUS HandshakeStep(const std::shared_ptr<Credentials>& credentials, Context* context,
                              const char16_t* target, bool server, ULONG request,
                              PSecBufferDesc input, PSecBufferDesc output, Context** created,
                              ULONG* attributes);
void DeleteContext(Context* context);
SECURITY_STATUS Encrypt(Context* context, PSecBufferDesc message);
SECURITY_STATUS Decrypt(Context* context, PSecBufferDesc message);
SECURITY_STATUS QueryAttribute(Context* context, ULONG attribute, void* buffer);

}  // namespace zyl::platform::tls
