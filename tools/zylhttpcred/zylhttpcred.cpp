// zylhttpcred: keeps the credentials that the HTTP client provider offers to
// web servers and proxies (the machine's protected credential store), for
// administrators and setup scripts.
//
//   zylhttpcred set server|proxy <host> <user>   (the password is read from
//                                                  stdin: one line, not echoed
//                                                  on a terminal)
//   zylhttpcred list
//   zylhttpcred remove server|proxy <host>
//
// <host> is a host name or a bracketed IPv6 address, without port: an entry
// serves every port of the host. The password never appears on the command
// line (where other users of the computer could read it), on the screen or
// in any output; `list` shows target, host and user only.
//
// The exit code is 0 on success, else the Win32 error code (cut to 8 bits by
// the system); the error is also printed to stderr as its number.
#include <cstdio>
#include <string>

#include "platform/base/errors.h"
#include "tools/common/secret_line.h"
#include "transport/http/client/credential_store.h"

namespace {

using haskel::CredentialTarget;

constexpr size_t kMostHostChars = 255;
constexpr size_t kMostUserChars = 256;
constexpr size_t kMostPasswordChars = 1024;

int Usage() {
  std::fprintf(stderr,
               "usage: zylhttpcred set server|proxy <host> <user>   (password on stdin)\n"
               "       zylhttpcred list\n"
               "       zylhttpcred remove server|proxy <host>\n");
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "zylhttpcred: %s\n", why.c_str());
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int Fail(const char* what, DWORD error) {
  std::fprintf(stderr, "zylhttpcred: %s failed: error %u\n", what, static_cast<unsigned>(error));
  return error == 0 ? 1 : static_cast<int>(error);
}

bool ParseTarget(const std::string& text, CredentialTarget* target) {
  if (text == "server") {
    *target = CredentialTarget::kServer;
  } else if (text == "proxy") {
    *target = CredentialTarget::kProxy;
  } else {
    return false;
  }
  return true;
}

// A host name ([A-Za-z0-9._-]) or a bracketed IPv6 address, as the provider
// takes it from a URL; a port or anything else is refused with the reason.
bool CheckHost(const std::string& host, std::string* why) {
  if (host.empty() || host.size() > kMostHostChars) {
    *why = "the host must have 1 to 255 characters";
    return false;
  }
  if (host.front() == '[') {
    bool ok = host.size() > 2 && host.back() == ']';
    for (size_t i = 1; ok && i + 1 < host.size(); ++i) {
      const char c = host[i];
      ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    }
    if (!ok) *why = "\"" + host + "\" is not a bracketed IPv6 address (give the host without port)";
    return ok;
  }
  for (char c : host) {
    if (c == ':') {
      *why = "give the host without port: an entry serves every port of the host";
      return false;
    }
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_')) {
      *why = "\"" + host + "\" is not a host name";
      return false;
    }
  }
  return true;
}

void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

int Set(int argc, char** argv) {
  CredentialTarget target;
  if (argc != 5 || !ParseTarget(argv[2], &target)) return Usage();
  const std::string host = argv[3];
  const std::string user = argv[4];
  std::string why;
  if (!CheckHost(host, &why)) return Refuse(why);
  if (user.empty() || user.size() > kMostUserChars) return Refuse("the user must have 1 to 256 characters");
  std::string password;
  if (!zyl::tools::ReadSecretLine("Password for " + user + " at " + host + ": ", &password))
    return Refuse("no password on stdin");
  if (password.empty() || password.size() > kMostPasswordChars || password.find('\0') != std::string::npos) {
    Wipe(password);
    return Refuse("the password must have 1 to 1024 characters");
  }
  const DWORD status = haskel::WriteStoredCredentials(target, host, user, password);
  Wipe(password);
  if (status != ERROR_SUCCESS) return Fail("writing the entry", status);
  std::printf("%s %s: stored for user %s\n", argv[2], host.c_str(), user.c_str());
  return 0;
}

int List(int argc) {
  if (argc != 2) return Usage();
  for (const auto& entry : haskel::ListStoredCredentials()) {
    if (!entry.known) {
      std::printf("(foreign entry \"%s\")\n", entry.name.c_str());
      continue;
    }
    const char* target = entry.target == CredentialTarget::kServer ? "server" : "proxy";
    if (entry.readable) {
      std::printf("%s %s user %s\n", target, entry.host.c_str(), entry.user.c_str());
    } else {
      std::printf("%s %s (cannot be unsealed on this computer)\n", target, entry.host.c_str());
    }
  }
  return 0;
}

int Remove(int argc, char** argv) {
  CredentialTarget target;
  if (argc != 4 || !ParseTarget(argv[2], &target)) return Usage();
  const std::string host = argv[3];
  std::string why;
  if (!CheckHost(host, &why)) return Refuse(why);
  const DWORD status = haskel::DeleteStoredCredentials(target, host);
  if (status == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "zylhttpcred: no %s entry for %s\n", argv[2], host.c_str());
    return static_cast<int>(status);
  }
  if (status != ERROR_SUCCESS) return Fail("removing the entry", status);
  std::printf("%s %s: removed\n", argv[2], host.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "set") return Set(argc, argv);
  if (command == "list") return List(argc);
  if (command == "remove") return Remove(argc, argv);
  return Usage();
}
