/*
 * Send repeats Attempt until a 200 arrives or its tries run out, and between attempts turns the
 * answer into credentials or a certificate for the next one. Attempt builds the options from the
 * connection and leaves its transfer in transfer_, from which Read then takes the response body.
 * transfer_lock_ covers the pointer and closed_ but not the blocking Start and Read calls, so that
 * Close can reach a running transfer from another thread.
 */
#include "transport/http/client/http_request.h"

#include "platform/base/errors.h"
#include "transport/http/client/diagnosis_hook.h"

CHttpRequest::CHttpRequest(CHttpConnection* connection, const char* verb, std::string path,
                           bool uses_send_connection)
    : connection_(connection), verb_(verb), path_(std::move(path)), uses_send_connection_(uses_send_connection) {}

// Nothing waits in a request that is being destroyed, so its transfer is
// not aborted: an abort wakes the multi handle, which the send connection's
// next transfer shares and would meet as a wake-up for nothing.
CHttpRequest::~CHttpRequest() = default;

void CHttpRequest::Close() {
  std::lock_guard<std::mutex> hold(transfer_lock_);
  // Set under the lock that Attempt takes to install a transfer, so a Close between two attempts
  // stops the next one. Nothing resets it: a closed request cannot send again.
  closed_ = true;
  if (transfer_) transfer_->Abort();
}

bool CHttpRequest::IsOpen() {
  std::lock_guard<std::mutex> hold(transfer_lock_);
  return transfer_ != nullptr && !closed_;
}

void CHttpRequest::EndTransfer() {
  // Declared before the guard and so destroyed after it: the transfer's destructor runs with the
  // lock released.
  std::unique_ptr<CCurlTransfer> ended;
  std::lock_guard<std::mutex> hold(transfer_lock_);
  ended = std::move(transfer_);
}

HttpAttempt CHttpRequest::Attempt(const BYTE* data, DWORD length) {
  HttpAttempt answer;
  if (!connection_->IsOpen()) {
    answer.error = ERROR_WINHTTP_CANNOT_CONNECT;
    return answer;
  }
  CurlRequestOptions options;
  options.url = connection_->RequestUrl(path_);
  options.post = verb_ == "POST";
  options.body = data;
  options.body_length = length;
  if (connection_->HasProxy()) options.proxy = connection_->GetProxy();
  options.server = server_credentials_;
  options.proxy_credentials = proxy_credentials_;
  // No search here: Send has already done it, and an empty cache simply leaves the certificate
  // options empty.
  if (offer_certificate_ || connection_->UsesClientCertificate())
    connection_->GetClientCertificate(false, &options.client_certificate, &options.client_key_path);
  auto transfer = std::make_unique<CCurlTransfer>(uses_send_connection_ ? connection_->SendChannel() : nullptr);
  // Start runs outside the lock through this pointer. It stays valid because only the request's
  // own thread replaces or ends the transfer; Close merely aborts it.
  CCurlTransfer* raw = transfer.get();
  {
    std::lock_guard<std::mutex> hold(transfer_lock_);
    if (closed_) {
      answer.error = ERROR_WINHTTP_OPERATION_CANCELLED;
      return answer;
    }
    transfer_ = std::move(transfer);
  }
  answer.error = raw->Start(options);
  // After an error the status and schemes stay 0, which is why Send derives a 407 from the error
  // code.
  if (answer.error == ERROR_SUCCESS) {
    answer.status = raw->Status();
    answer.status_text = raw->StatusText();
    answer.schemes = raw->ChallengeSchemes();
    answer.first_scheme = raw->FirstChallengeScheme();
  }
  return answer;
}

DWORD CHttpRequest::ServerScheme(const HttpAttempt& answer) const {
  auto allowed = [&](DWORD scheme) {
    switch (scheme) {
      case HASKEL_AUTH_BASIC: return connection_->IsSecure();
      case HASKEL_AUTH_NEGOTIATE: return connection_->NegotiateAllowed();
      case HASKEL_AUTH_DIGEST:
      case HASKEL_AUTH_NTLM: return true;
      default: return false;
    }
  };
  // The server's first choice wins if allowed, otherwise the fixed order below decides. Over http,
  // an offer of Basic first and NTLM second gives NTLM; Basic alone gives 0.
  if ((answer.schemes & answer.first_scheme) != 0 && allowed(answer.first_scheme)) return answer.first_scheme;
  for (DWORD scheme : {HASKEL_AUTH_NEGOTIATE, HASKEL_AUTH_NTLM, HASKEL_AUTH_DIGEST, HASKEL_AUTH_BASIC})
    if ((answer.schemes & scheme) != 0 && allowed(scheme)) return scheme;
  return 0;
}

bool CHttpRequest::Send(const BYTE* data, DWORD length) {
  // A 401 that is answered moves this 1 to 2 and back to 1, so the loop runs again; a second 401
  // adds nothing and ends it at 0. Three resends, one certificate, one server and one proxy answer
  // allow at most seven attempts per Send.
  int tries = 1;
  int resends = 0;
  bool server_tried = false, proxy_tried = false, certificate_tried = false;
  // A scheme that the connection settled on goes along from the start.
  if (connection_->GetServerAuthScheme() == HASKEL_AUTH_BASIC && connection_->IsSecure() &&
      connection_->HasServerCredentials())
    server_credentials_ = {HASKEL_AUTH_BASIC, connection_->ServerUser(), connection_->ServerPassword()};
  if (connection_->UsesClientCertificate()) offer_certificate_ = true;
  for (;;) {
    ++attempts_;
    const HttpAttempt answer = Attempt(data, length);
    bool challenge = false;
    DWORD status = answer.status;
    if (answer.error != ERROR_SUCCESS) {
      status_.CaptureFailure(answer.error);
      error_.Capture(answer.error);
      error_.Report("Sending Request failed");
      // Leaves before any try can be added, so a closed request is not sent again.
      if (answer.error == ERROR_WINHTTP_OPERATION_CANCELLED) return false;
      if (answer.error == ERROR_WINHTTP_RESEND_REQUEST && resends < kMaxResends) {
        ++resends;
        ++tries;
      }
      if (answer.error == ERROR_WINHTTP_PROXY_AUTH_REQUIRED) status = 407;
      if (answer.error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED && !certificate_tried) {
        certificate_tried = true;
        // Kept on the connection, so its other requests offer the cached certificate from their
        // first attempt.
        connection_->SetUsesClientCertificate(true);
        std::vector<BYTE> der;
        std::string key;
        offer_certificate_ = connection_->GetClientCertificate(true, &der, &key);
        // Added even when the search found nothing, so one more attempt follows either way.
        ++tries;
      }
      challenge = status == 407;
    } else {
      status_.CaptureStatus(answer.status, answer.status_text);
      // Only 200 counts as success; another 2xx status is reported and fails. A POST's body is
      // read to its end so that the shared channel can reuse its connection, while a receive
      // request's body is left for Read.
      if (answer.status == 200) {
        if (uses_send_connection_) DrainResponse();
        return true;
      }
      status_.Report("Sending Request failed");
      challenge = answer.status == 401 || answer.status == 407;
    }
    if (challenge && status == 401 && !server_tried) {
      server_tried = true;
      const DWORD scheme = ServerScheme(answer);
      if (scheme == HASKEL_AUTH_NEGOTIATE) {
        connection_->SetServerAuthScheme(scheme);
        // The empty user and password stand for the service's own identity, so this branch needs
        // no stored credentials, unlike the next one.
        server_credentials_ = {scheme, "", ""};
        ++tries;
      } else if (scheme != 0 && connection_->HasServerCredentials()) {
        connection_->SetServerAuthScheme(scheme);
        server_credentials_ = {scheme, connection_->ServerUser(), connection_->ServerPassword()};
        ++tries;
      } else if (answer.schemes != 0) {
        haskel::Trace(haskel::kWarning, 1, "CHttpRequest::Send: no credentials offered for scheme 0x%x",
                      answer.first_scheme);
      }
    }
    if (challenge && status == 407 && !proxy_tried) {
      proxy_tried = true;
      if (connection_->HasProxyCredentials()) {
        // A tunnelling proxy's refusal names no scheme: libcurl picks one.
        const DWORD scheme = answer.error == ERROR_SUCCESS ? answer.first_scheme : 0;
        proxy_credentials_ = {scheme, connection_->ProxyUser(), connection_->ProxyPassword()};
        ++tries;
      }
      // Without stored proxy credentials a prompt would be needed; there is
      // no interactive desktop, so it counts as cancelled.
    }
    if (--tries <= 0) return false;
  }
}

long CHttpRequest::Read(BYTE* buffer, DWORD count) {
  CCurlTransfer* transfer;
  {
    std::lock_guard<std::mutex> hold(transfer_lock_);
    transfer = transfer_.get();
  }
  // There is no transfer before the first attempt or after EndTransfer.
  if (transfer == nullptr) return -1;
  return transfer->Read(buffer, count);
}

void CHttpRequest::DrainResponse() {
  BYTE scratch[16384];
  // A read failure ends the loop just like the end of the body, and Send still reports success.
  while (Read(scratch, sizeof scratch) > 0) {
  }
}
