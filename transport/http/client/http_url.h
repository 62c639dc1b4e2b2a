// CHttpUrl: the server name of a connect call, a URL whose query carries
// the provider's own settings, split at "::" and taken by position:
//
//   http[s]://[user[:password]@]host[:port]/path?proxy::bypass::pid::proxy user::proxy password
//
// The proxy text and the bypass list are host names and are lower-cased; the
// process id and the proxy credentials keep their case. Missing tokens leave
// a field as it was, an empty token empties it. A text that is not an http or
// https URL leaves the scheme 0 and every field at its initial value.
// A value type; one thread at a time.
#pragma once

#include <string>

#include "platform/base/types.h"

class CHttpUrl {
 public:
  static constexpr DWORD kSchemeHttp = 1;
  static constexpr DWORD kSchemeHttps = 2;

  // Answers whether the text cracked; fields as above.
  bool Parse(const std::u16string& text);

  DWORD scheme = 0;
  WORD port = 80;
  std::string proxy;
  std::string proxy_bypass = "<local>";
  std::string host;
  std::string user;
  std::string password;
  std::string proxy_user;
  std::string proxy_password;
  std::string path;
  DWORD process_id = 0;

  // Whether requests to `host` skip the proxy ("<local>": names without a dot;
  // otherwise an entry equal to the host or "*.suffix" matching it).
  bool Bypassed() const;
  // The server name for traces: user, password and the proxy credentials
  // left out.
  static std::string TraceText(const std::u16string& text);
};
