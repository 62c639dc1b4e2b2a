// CNegotiateGate: the web host's check of a request's credential: an
// "Authorization: Negotiate <token>" header (RFC 4559) accepted in one step
// by the platform's Negotiate package with the host's inbound credentials
// (Kerberos, the keytab of KRB5_KTNAME). A token that needs more steps is not
// accepted (Kerberos needs one).
//
// Threads: Start and the destructor on the owner's thread; Check on any
// thread after Start.
#pragma once

#include <string>

#include "platform/security/sspi.h"

class CNegotiateGate {
 public:
  CNegotiateGate();
  CNegotiateGate(const CNegotiateGate&) = delete;
  CNegotiateGate& operator=(const CNegotiateGate&) = delete;
  ~CNegotiateGate();

  // Acquires the inbound credentials; false with the reason in *error.
  bool Start(std::string* error);

  struct Outcome {
    bool accepted = false;
    std::string user;         // the client's principal ("user@REALM")
    std::string reply_token;  // base64, for "WWW-Authenticate: Negotiate"; may be empty
  };
  // `authorization`: the request's Authorization header, empty when none.
  Outcome Check(const std::string& authorization) const;

 private:
  CredHandle credentials_;
};
