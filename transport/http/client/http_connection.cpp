/*
 * Settles in the constructor what a session's requests will need, so that later calls mostly read
 * fixed fields. Opening and closing only set two flags under lock_; the wire is used when a
 * request runs its own transfer with the URL, proxy and credentials taken from here. Execute has
 * to succeed first, because a request's attempt checks IsOpen before anything else. Closing drops
 * the connect result and session text but keeps the base path, the remembered scheme and the
 * cached certificate for a reopening.
 */
#include "transport/http/client/http_connection.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/base/utf.h"
#include "platform/security/cert_store.h"
#include "transport/http/client/credential_store.h"
#include "transport/http/client/curl_transfer.h"
#include "transport/http/client/haskel_settings.h"

namespace {

// An IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]", while "proxy:8080" gives
// "proxy".
std::string HostPart(const std::string& host_and_port) {
  if (!host_and_port.empty() && host_and_port[0] == '[') return host_and_port.substr(0, host_and_port.find(']') + 1);
  return host_and_port.substr(0, host_and_port.find(':'));
}

void Wipe(std::string& s) {
  // Writes through a volatile pointer cannot be dropped as dead stores ahead of clear().
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

CHttpConnection::CHttpConnection(const std::u16string& url_text) {
  if (!url_.Parse(url_text)) return;
  if (url_.path.size() > 1) {
    // Cuts the last segment, with or without a trailing slash: "/rpc/app" and "/rpc/app/" both
    // give "/rpc/". A bare "/" leaves the base path empty.
    const std::string head = url_.path.substr(0, url_.path.size() - 1);
    const size_t slash = head.rfind('/');
    if (slash != std::string::npos) base_path_ = head.substr(0, slash + 1);
  }
  if (!haskel::ReadStoredCredentials(haskel::CredentialTarget::kServer, url_.host, &server_user_, &server_password_)) {
    server_user_ = url_.user;
    server_password_ = url_.password;
  }
  // The store is asked for the proxy name without its port. With no proxy in the URL the test
  // stops early and the query's proxy credentials are not taken.
  if (!url_.proxy.empty() && !haskel::ReadStoredCredentials(haskel::CredentialTarget::kProxy, HostPart(url_.proxy),
                                                            &proxy_user_, &proxy_password_)) {
    proxy_user_ = url_.proxy_user;
    proxy_password_ = url_.proxy_password;
  }
  negotiate_hosts_ = haskel::ReadNegotiateHosts();
}

CHttpConnection::~CHttpConnection() {
  CloseConnections();
  Wipe(server_password_);
  Wipe(proxy_password_);
}

bool CHttpConnection::IsOpen() {
  UbxLock hold(lock_);
  return receive_open_ && send_open_;
}

bool CHttpConnection::Execute() {
  if (!IsOpen()) OpenConnections();
  // OpenConnections returns nothing, so the flags are read again; they stay down when the URL did
  // not parse.
  return IsOpen();
}

// These two are a pair: an override that allocates differently must also replace the release.
void CHttpConnection::FreeBuffer(void* block) { std::free(block); }
void* CHttpConnection::AllocBuffer(DWORD size) { return std::malloc(size); }

std::string CHttpConnection::GetBasePath() {
  UbxLock hold(lock_);
  return base_path_;
}

void CHttpConnection::SetBasePath(const std::string& path) {
  UbxLock hold(lock_);
  base_path_ = path;
}

std::string CHttpConnection::RequestUrl(const std::string& path) {
  std::string url = IsSecure() ? "https://" : "http://";
  url += url_.host;
  url += ":" + std::to_string(url_.port);
  std::string object = GetBasePath() + path;
  if (object.empty() || object[0] != '/') object.insert(0, 1, '/');
  return url + object;
}

bool CHttpConnection::NegotiateAllowed() const {
  std::string host = url_.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(negotiate_hosts_.begin(), negotiate_hosts_.end(), host) != negotiate_hosts_.end();
}

bool CHttpConnection::GetClientCertificate(bool search, std::vector<BYTE>* der, std::string* key_path) {
  UbxLock hold(lock_);
  // A search that finds nothing is not remembered, so the next call with `search` walks the store
  // again.
  if (certificate_.empty() && search) {
    if (HCERTSTORE store = CertOpenSystemStoreW(0, u"MY")) {
      // The enumeration frees the context passed back to it, so `continue` leaks nothing; the
      // break below has to free its context itself.
      for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
           c = CertEnumCertificatesInStore(store, c)) {
        WCHAR name[256] = {};
        // The size is in bytes and holds back one character, so the zeroed buffer always ends the
        // name.
        DWORD size = sizeof(name) - sizeof(WCHAR);
        if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, name, &size)) continue;
        if (strcasecmp(zyl::platform::Utf16ToUtf8Lossy(name).c_str(), "Pathlume Client") != 0) continue;
        certificate_.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        if (const char* key = zyl::platform::CertKeyPath(c)) certificate_key_ = key;
        CertFreeCertificateContext(c);
        break;
      }
      CertCloseStore(store, 0);
    }
  }
  *der = certificate_;
  *key_path = certificate_key_;
  return !certificate_.empty();
}

DWORD CHttpConnection::GetConnectResult() {
  UbxLock hold(lock_);
  return connect_result_;
}

std::string CHttpConnection::GetSessionText() {
  UbxLock hold(lock_);
  return session_text_;
}

void CHttpConnection::SetSession(DWORD connect_result, const std::string& session_text) {
  UbxLock hold(lock_);
  connect_result_ = connect_result;
  session_text_ = session_text;
}

void CHttpConnection::OpenConnections() {
  UbxLock hold(lock_);
  if (!Parsed()) {
    error_.Capture(ERROR_WINHTTP_INVALID_URL);
    return;
  }
  receive_open_ = true;
  send_open_ = true;
}

void CHttpConnection::CloseConnections() {
  UbxLock hold(lock_);
  send_open_ = false;
  receive_open_ = false;
  connect_result_ = 0;
  session_text_.clear();
}
