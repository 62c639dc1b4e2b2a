// CHttpConnection: the server name of a connect call turned into what the
// requests of one session need: the parsed URL, the base path in front of
// every request path, the proxy, the credentials for server and proxy, and
// the state of the session (connect result and session text). The two
// logical connections (one for the receive requests, one for the POSTs) are
// opened by Execute and closed by CloseConnections; a request made while
// they are closed fails.
//
// Credentials: the server's come from the instance's protected store for the
// host, else from the URL; the proxy's from the store for the proxy host, else
// from the query. They are offered only as the request's challenge handling
// decides (http_request.h) and are never traced.
//
// CPALConnection derives from it and supplies the buffers of the PAL caller.
// Lock: one recursive lock over the open state, the connect result and the
// session text; the other fields are fixed after construction or written by
// the one thread that sends.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "common/base/ubx_critical_section.h"
#include "transport/http/client/curl_transfer.h"
#include "transport/http/client/error_record.h"
#include "transport/http/client/http_url.h"
#include "transport/http/client/pal_object.h"

class CPALOperation : public CPALObject {
 public:
  CASError GetError() const { return error_; }

 protected:
  CASError error_;
};

class CHttpConnection : public CPALOperation {
 public:
  explicit CHttpConnection(const std::u16string& url_text);
  ~CHttpConnection() override;

  virtual void Close() = 0;
  bool IsOpen();
  bool Execute();
  virtual void FreeBuffer(void* block);
  virtual void* AllocBuffer(DWORD size);

  bool Parsed() const { return url_.scheme != 0; }
  bool IsSecure() const { return url_.scheme == CHttpUrl::kSchemeHttps; }
  bool HasProxy() const { return !url_.proxy.empty() && !url_.Bypassed(); }
  const CHttpUrl& Url() const { return url_; }
  const std::string& GetHost() const { return url_.host; }
  const std::string& GetProxy() const { return url_.proxy; }
  std::string GetBasePath();
  void SetBasePath(const std::string& path);
  // The absolute URL of a request path.
  std::string RequestUrl(const std::string& path);

  bool HasServerCredentials() const { return !server_user_.empty() && !server_password_.empty(); }
  const std::string& ServerUser() const { return server_user_; }
  const std::string& ServerPassword() const { return server_password_; }
  bool HasProxyCredentials() const { return !proxy_user_.empty() && !proxy_password_.empty(); }
  const std::string& ProxyUser() const { return proxy_user_; }
  const std::string& ProxyPassword() const { return proxy_password_; }
  // Whether the service's own Kerberos identity may go to this server.
  bool NegotiateAllowed() const;

  DWORD GetServerAuthScheme() const { return server_auth_scheme_; }
  void SetServerAuthScheme(DWORD scheme) { server_auth_scheme_ = scheme; }
  bool UsesClientCertificate() const { return uses_client_certificate_; }
  void SetUsesClientCertificate(bool uses) { uses_client_certificate_ = uses; }
  // (The receive threads and the sending thread meet here: the scheme and
  // the flag are atomic, the certificate and the base path are locked.)
  // The cached certificate (DER) and key path; with `search` a missing one is
  // looked up: the first certificate of the "MY" store whose friendly name is
  // "Pathlume Client" (any case).
  bool GetClientCertificate(bool search, std::vector<BYTE>* der, std::string* key_path);

  DWORD GetConnectResult();
  std::string GetSessionText();
  void SetSession(DWORD connect_result, const std::string& session_text);

  void OpenConnections();
  void CloseConnections();
  // The POSTs' shared channel (keep-alive); used only by the sending thread.
  CCurlChannel* SendChannel() { return &send_channel_; }

 protected:
  CUbxCriticalSection lock_;

 private:
  CHttpUrl url_;
  std::string base_path_;
  std::string server_user_, server_password_;
  std::string proxy_user_, proxy_password_;
  std::vector<std::string> negotiate_hosts_;
  bool receive_open_ = false;
  bool send_open_ = false;
  DWORD connect_result_ = 0;
  std::string session_text_;
  std::atomic<DWORD> server_auth_scheme_{0};
  std::atomic<bool> uses_client_certificate_{false};
  std::vector<BYTE> certificate_;
  std::string certificate_key_;
  CCurlChannel send_channel_;
};
