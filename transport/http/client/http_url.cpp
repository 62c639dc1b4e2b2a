/*
 * Splits a server name in two stages: Crack takes the URL apart into a local Cracked, and Parse
 * copies that into the object only once the whole of it has passed, then divides the query into
 * the provider's settings. A rejected text therefore changes no field. Bypassed works later on the
 * stored host and list. TraceText walks the raw text by itself, so a change to the token order in
 * Parse has to be made there too.
 */
#include "transport/http/client/http_url.h"

#include <cctype>
#include <vector>

#include "platform/base/utf.h"

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for UTF-8 bytes, hence
  // the unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only `s` is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != 0; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Limits of the cracked parts, terminator included.
constexpr size_t kHostChars = 256, kUserChars = 128, kPasswordChars = 128, kPathChars = 2048;

struct Cracked {
  DWORD scheme = 0;
  WORD port = 0;
  std::string user, password, host, path, query;
};

bool Crack(const std::string& url, Cracked* out) {
  size_t rest;
  if (StartsWithNoCase(url, "http://")) {
    out->scheme = CHttpUrl::kSchemeHttp;
    out->port = 80;
    rest = 7;
  } else if (StartsWithNoCase(url, "https://")) {
    out->scheme = CHttpUrl::kSchemeHttps;
    out->port = 443;
    rest = 8;
  } else {
    return false;
  }
  size_t authority_end = url.find_first_of("/?#", rest);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(rest, authority_end - rest);
  // The last "@" ends the credentials and the first ":" splits them, so a password may hold both:
  // "u:p:1@2@h" gives user "u", password "p:1@2" and host "h".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = credentials.find(':');
    out->user = credentials.substr(0, colon);
    if (colon != std::string::npos) out->password = credentials.substr(colon + 1);
  }
  size_t port_colon = std::string::npos;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the "]".
  // The host keeps its brackets.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out->host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.find(':');
    out->host = authority.substr(0, port_colon);
  }
  if (port_colon != std::string::npos) {
    const std::string digits = authority.substr(port_colon + 1);
    // Five digits cannot overflow the value (at most 99999); the range check below then rejects 0
    // and anything above 65535. A colon with no digits fails as well.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value == 0 || value > 65535) return false;
    out->port = static_cast<WORD>(value);
  }
  if (out->host.empty()) return false;
  size_t query_start = url.find_first_of("?#", authority_end);
  if (query_start == std::string::npos) query_start = url.size();
  out->path = url.substr(authority_end, query_start - authority_end);
  // Keeps its leading "?" or "#", which Parse strips.
  out->query = url.substr(query_start);
  // The limits count UTF-8 bytes, so a host may have at most 255. The query is not limited here.
  return out->host.size() < kHostChars && out->user.size() < kUserChars &&
         out->password.size() < kPasswordChars && out->path.size() < kPathChars;
}

}  // namespace

bool CHttpUrl::Parse(const std::u16string& text) {
  Cracked c;
  if (!Crack(zyl::platform::Utf16ToUtf8Lossy(text), &c)) return false;
  scheme = c.scheme;
  port = c.port;
  host = c.host;
  user = c.user;
  password = c.password;
  path = c.path;
  // Without a query the defaults stand, among them the "<local>" bypass.
  if (c.query.empty()) return true;
  const std::string query = c.query.substr(1);
  std::vector<std::string> tokens;
  // Single colons stay inside a token: "proxy:8080::::42" gives "proxy:8080", "" and "42", and the
  // empty second token clears the default bypass list. Tokens after the fifth are ignored.
  for (size_t start = 0;;) {
    const size_t sep = query.find("::", start);
    tokens.push_back(query.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  if (tokens.size() > 0) proxy = Lower(tokens[0]);
  if (tokens.size() > 1) proxy_bypass = Lower(tokens[1]);
  if (tokens.size() > 2) {
    DWORD pid = 0;
    for (char ch : tokens[2]) {
      // Digits count up to the first other character: "42x" gives 42, an empty token 0.
      if (ch < '0' || ch > '9') break;
      pid = pid * 10 + static_cast<DWORD>(ch - '0');
    }
    process_id = pid;
  }
  if (tokens.size() > 3) proxy_user = tokens[3];
  if (tokens.size() > 4) proxy_password = tokens[4];
  return true;
}

bool CHttpUrl::Bypassed() const {
  const std::string h = Lower(host);
  std::string entry;
  // The added ";" closes the last entry, so it is tested like the others.
  for (char c : proxy_bypass + ";") {
    if (c == ';' || c == ' ' || c == ',' || c == '\t') {
      if (entry == "<local>" && h.find('.') == std::string::npos && h.find(':') == std::string::npos)
        return true;
      if (!entry.empty() && entry == h) return true;
      // Compares the end of the host with the entry minus its star: "*.example.com" matches
      // "a.example.com" but not "example.com", which is shorter than ".example.com". A lone "*"
      // matches nothing.
      if (entry.size() > 1 && entry[0] == '*' && h.size() >= entry.size() - 1 &&
          h.compare(h.size() - (entry.size() - 1), entry.size() - 1, entry, 1) == 0)
        return true;
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  return false;
}

std::string CHttpUrl::TraceText(const std::u16string& text) {
  std::string url = zyl::platform::Utf16ToUtf8Lossy(text);
  // Authority credentials.
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    const size_t start = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", start);
    if (authority_end == std::string::npos) authority_end = url.size();
    const size_t at = url.rfind('@', authority_end);
    // The lower bound ignores an "@" that stands before the authority.
    if (at != std::string::npos && at >= start) url.erase(start, at + 1 - start);
  }
  // Query tokens 3 and 4 (proxy user and password).
  const size_t q = url.find('?');
  if (q != std::string::npos) {
    size_t pos = q + 1;
    for (int token = 0; token < 3; ++token) {
      const size_t sep = url.find("::", pos);
      if (sep == std::string::npos) return url;
      pos = sep + 2;
    }
    // `pos` is just past the third separator, so stepping back two removes that separator too:
    // "?p::b::7::u::w" becomes "?p::b::7".
    url.erase(pos - 2);
  }
  return url;
}
