// The protected store of the credentials that the provider offers to web
// servers and proxies: REG_BINARY values under
// HKLM "SOFTWARE\Wow6432Node\Halvorn\ZYL\Haskel\Credentials", named
// "server:<host>" or "proxy:<host>" (host lower-case, without port), each a
// CryptProtectData blob (machine scope, the provider's entropy) of
// "<user>\0<password>" in UTF-8. A server URL then needs no password in the
// clear; a value present for a host takes precedence over credentials
// written into the URL. Never traced. Any thread. Administrators keep the
// store with the zylhttpcred tool.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace haskel {

enum class CredentialTarget { kServer, kProxy };

// False when no readable entry exists for the host.
bool ReadStoredCredentials(CredentialTarget target, const std::string& host, std::string* user,
                           std::string* password);
// Seals and writes an entry (setup and tests); ERROR_SUCCESS or the failure.
DWORD WriteStoredCredentials(CredentialTarget target, const std::string& host, const std::string& user,
                             const std::string& password);

// One entry of the store as the setup tool lists it: never the password.
struct StoredCredentialEntry {
  std::string name;  // the value name as stored
  bool known = false;  // named "server:<host>" or "proxy:<host>"
  CredentialTarget target = CredentialTarget::kServer;
  std::string host;
  bool readable = false;  // unsealed here; `user` is then set
  std::string user;
};

// Every entry of the store, in the order of the key (empty without one).
std::vector<StoredCredentialEntry> ListStoredCredentials();
// Removes the entry for the host: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when
// there is none, or the failure.
DWORD DeleteStoredCredentials(CredentialTarget target, const std::string& host);

}  // namespace haskel
