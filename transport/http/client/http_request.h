// CHttpRequest: one request of a session (the receive GET or a POST of a
// PDU) on one of its connection's two logical connections, sent by Send
// with the answers to challenges the server or the proxy makes:
//
//  - 401: once per send, with the server credentials, in the first scheme
//    the server offers that may carry them: Basic only over https, Negotiate
//    (the service's own Kerberos identity) only to hosts configured in
//    NegotiateHosts; a scheme chosen once is remembered by the connection.
//  - 407 (or a tunnelling proxy's refusal, 12185): once per send, with the
//    proxy credentials. There is no interactive prompt on this platform: a
//    prompt counts as cancelled. Nothing is offered to a proxy by default.
//  - 12032 (resend): at most kMaxResends times per send.
//  - 12044 (client certificate wanted): once per send, with the certificate
//    found in the store.
// Every failed attempt costs one try and every answered challenge adds one,
// so a send always ends. The response stays open after Send for Read.
//
// Threads: a request belongs to one thread; Close may come from any thread
// and makes a blocked Send or Read return.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "transport/http/client/curl_transfer.h"
#include "transport/http/client/error_record.h"
#include "transport/http/client/http_connection.h"

// What one attempt came back with.
struct HttpAttempt {
  DWORD error = 0;         // Win32 error of a request that got no answer
  DWORD status = 0;        // HTTP status otherwise
  std::string status_text;
  DWORD schemes = 0;       // challenge schemes of a 401 or 407
  DWORD first_scheme = 0;
};

class CHttpRequest : public CPALOperation {
 public:
  static constexpr int kMaxResends = 3;

  CHttpRequest(CHttpConnection* connection, const char* verb, std::string path, bool uses_send_connection);
  ~CHttpRequest() override;

  bool Send(const BYTE* data, DWORD length);
  virtual bool Execute() = 0;
  // Any thread: ends the transfer; a blocked Send or Read returns.
  void Close();
  bool IsOpen();
  // Body bytes of the response: > 0 read, 0 end, -1 failure.
  long Read(BYTE* buffer, DWORD count);
  void DrainResponse();

  const CHttpStatus& Status() const { return status_; }
  int Attempts() const { return attempts_; }
  const std::string& Path() const { return path_; }

 protected:
  // One request on the wire with the credentials chosen so far.
  virtual HttpAttempt Attempt(const BYTE* data, DWORD length);
  // Drops the transfer (its connection and handle stay with the channel for
  // the next request).
  void EndTransfer();

  CHttpConnection* connection_;

 private:
  // Chooses the server scheme for a 401 among those offered; 0 for none.
  DWORD ServerScheme(const HttpAttempt& answer) const;

  CHttpStatus status_;
  std::string verb_;
  std::string path_;
  bool uses_send_connection_;
  CurlCredentials server_credentials_;
  CurlCredentials proxy_credentials_;
  bool offer_certificate_ = false;
  int attempts_ = 0;
  std::mutex transfer_lock_;
  std::unique_ptr<CCurlTransfer> transfer_;
  bool closed_ = false;
};
