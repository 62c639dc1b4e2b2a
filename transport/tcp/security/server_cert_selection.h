// Choosing the certificate that the listening side presents in the
// certificate handshake (CSSPICredSSP::AddServerCertInfo): the first
// certificate of the local computer's personal store ("MY") whose subject
// contains the computer's fully qualified DNS name, whose issuer is in the
// same store, and whose enhanced-key-usage extension lists server
// authentication. A matching certificate whose issuer is not in the store
// (self-signed included) ends the search without a certificate.
//
// The helpers below describe a candidate for the trace. Plain functions, any
// thread; certificates stay the caller's.
#pragma once

#include <string>

#include "platform/security/cert_store.h"

namespace zyl::tcp {

// Appends "CertChain\n", the subject and issuer of `cert` ("Server ..." or
// "Client ..." lines) and one "CA subject/issuer" pair per issuer found in
// the certificate's own store, ending with the error line of the first
// lookup that fails. True when at least one issuer was found.
bool TraceCertChain(PCCERT_CONTEXT cert, bool client, std::u16string* text);
// The simple display name of the subject; empty on failure.
std::u16string GetCertSubjectString(PCCERT_CONTEXT cert);

}  // namespace zyl::tcp
