// CCurlTransfer: one HTTP request and its response over libcurl, read the
// way the provider's logic reads it: Start sends the request and returns once
// the final response's status line and headers are in (or the request
// failed); Read then pulls the body in pieces, blocking until bytes arrive,
// the body ends or the transfer fails. libcurl runs inside the calling
// thread (a multi handle pumped by Start and Read), so a transfer is used by
// one thread at a time; Abort may come from any thread and makes a blocked
// Start or Read return at once with ERROR_WINHTTP_OPERATION_CANCELLED.
//
// Failures are answered with the Win32 codes the provider branches on:
// 12002 time-out, 12007 name not resolved, 12029 cannot connect, 12030
// connection lost, 12032 resend, 12044 the server asks for a client
// certificate, 12175 secure-channel failure, 12185 proxy authentication
// refused by a tunnelling proxy, 12152 a malformed response.
//
// Credentials: a server scheme goes only to the server (CURLOPT_USERNAME),
// a proxy scheme only to the proxy; nothing is offered by default. The
// response body is held in a bounded buffer (the transfer pauses above it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"

using CURL = void;
using CURLM = void;

#define ERROR_WINHTTP_TIMEOUT 12002u
#define ERROR_WINHTTP_INTERNAL_ERROR 12004u
#define ERROR_WINHTTP_INVALID_URL 12005u
#define ERROR_WINHTTP_NAME_NOT_RESOLVED 12007u
#define ERROR_WINHTTP_OPERATION_CANCELLED 12017u
#define ERROR_WINHTTP_CANNOT_CONNECT 12029u
#define ERROR_WINHTTP_CONNECTION_ERROR 12030u
#define ERROR_WINHTTP_RESEND_REQUEST 12032u
#define ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED 12044u
#define ERROR_WINHTTP_INVALID_SERVER_RESPONSE 12152u
#define ERROR_WINHTTP_SECURE_FAILURE 12175u
#define ERROR_WINHTTP_PROXY_AUTH_REQUIRED 12185u

// Authentication schemes (bit values as the provider names them).
#define HASKEL_AUTH_BASIC 0x1u
#define HASKEL_AUTH_NTLM 0x2u
#define HASKEL_AUTH_DIGEST 0x8u
#define HASKEL_AUTH_NEGOTIATE 0x10u

struct CurlCredentials {
  DWORD scheme = 0;  // one HASKEL_AUTH_ value; 0: none
  std::string user;
  std::string password;
};

struct CurlRequestOptions {
  std::string url;          // absolute URL of the request
  bool post = false;        // POST with `body`, else GET without body
  const BYTE* body = nullptr;
  DWORD body_length = 0;
  std::string proxy;        // "host:port"; empty: no proxy
  CurlCredentials server;
  CurlCredentials proxy_credentials;
  // Client certificate (DER) and the path of its private key (PEM); empty:
  // none is offered.
  std::vector<BYTE> client_certificate;
  std::string client_key_path;
  DWORD connect_timeout_ms = 60000;
  DWORD io_timeout_ms = 60000;  // no byte moved for this long: 12002
};

// A multi handle that successive transfers of one thread share, so that they
// reuse its connections (keep-alive) and its name cache, and the easy handle
// of the last transfer that ended whole, reset, for the next one. Used by
// one transfer at a time.
class CCurlChannel {
 public:
  CCurlChannel();
  ~CCurlChannel();
  CCurlChannel(const CCurlChannel&) = delete;
  CCurlChannel& operator=(const CCurlChannel&) = delete;
  CURLM* Multi() const { return multi_; }
  // The kept easy handle (null when there is none); the caller owns it.
  CURL* TakeEasy();
  // Keeps `easy` (out of the multi handle) for the next transfer.
  void KeepEasy(CURL* easy);

 private:
  CURLM* multi_;
  std::mutex spare_lock_;
  CURL* spare_ = nullptr;
};

class CCurlTransfer {
 public:
  // With a channel the transfer runs on the channel's multi handle.
  explicit CCurlTransfer(CCurlChannel* channel = nullptr);
  ~CCurlTransfer();
  CCurlTransfer(const CCurlTransfer&) = delete;
  CCurlTransfer& operator=(const CCurlTransfer&) = delete;

  // ERROR_SUCCESS once a final response's headers are in, else the failure.
  DWORD Start(const CurlRequestOptions& options);
  DWORD Status() const { return status_; }
  const std::string& StatusText() const { return status_text_; }
  // The schemes of the final response's challenges (WWW-Authenticate for 401,
  // Proxy-Authenticate for 407) as a mask and the first one offered.
  DWORD ChallengeSchemes() const { return challenge_mask_; }
  DWORD FirstChallengeScheme() const { return first_challenge_; }
  // Bytes read (> 0), 0 at the end of the body, -1 on failure (LastError()).
  long Read(BYTE* buffer, DWORD count);
  // Reads and drops the rest of the body.
  void Drain();
  DWORD LastError() const { return last_error_; }
  // Any thread: ends the transfer; blocked calls return.
  void Abort();

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnSslContext(CURL* curl, void* ssl_ctx, void* self);
  // Runs libcurl until `ready` holds, the transfer ends or fails.
  template <typename Ready>
  DWORD Pump(Ready ready);
  DWORD MapResult(int code);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  CCurlChannel* channel_ = nullptr;
  bool own_multi_ = true;
  void* header_list_ = nullptr;
  std::mutex abort_lock_;  // guards multi_ against Abort while it is torn down
  std::atomic<bool> aborted_{false};
  bool added_ = false;
  bool finished_ = false;
  int result_ = 0;
  bool headers_done_ = false;
  bool expect_auth_retry_ = false;
  bool certificate_requested_ = false;
  bool has_certificate_ = false;
  CurlRequestOptions options_;
  DWORD status_ = 0;
  std::string status_text_;
  DWORD challenge_mask_ = 0;
  DWORD first_challenge_ = 0;
  std::string body_;
  size_t body_offset_ = 0;
  bool paused_ = false;
  DWORD last_error_ = 0;
};
