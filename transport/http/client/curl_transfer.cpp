/*
 * Runs one HTTP exchange over libcurl's multi interface on the calling thread. Start sets the
 * options and pumps the transfer until the final response headers are in; Read then pumps until
 * body bytes are buffered or the transfer ends. The callbacks run inside those libcurl calls and
 * fill the status, the challenges and the body buffer that Pump's conditions test. Abort may come
 * from another thread and wakes a waiting Pump. Transfers on the same channel share its multi
 * handle, and with it libcurl's open connections.
 */
#include "transport/http/client/curl_transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/security/cert_store.h"

namespace {

// Above this many unread body bytes the transfer pauses until Read catches up.
constexpr size_t kBodyHighWater = 1u << 20;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes curl_global_init run once, even when several threads arrive
// together.
void EnsureCurl() { static CurlGlobal global; }

long CurlAuth(DWORD scheme) {
  switch (scheme) {
    case HASKEL_AUTH_BASIC: return CURLAUTH_BASIC;
    case HASKEL_AUTH_NTLM: return CURLAUTH_NTLM;
    case HASKEL_AUTH_DIGEST: return CURLAUTH_DIGEST;
    case HASKEL_AUTH_NEGOTIATE: return CURLAUTH_NEGOTIATE;
    // Scheme 0 and unknown values let libcurl choose from what the other side offers.
    default: return static_cast<long>(CURLAUTH_ANY);
  }
}

// Schemes for which libcurl answers the challenge itself inside one transfer.
bool MultiPass(const CurlCredentials& c) {
  return c.scheme == HASKEL_AUTH_NTLM || c.scheme == HASKEL_AUTH_DIGEST || c.scheme == HASKEL_AUTH_NEGOTIATE ||
         (c.scheme == 0 && !c.user.empty());
}

// Compares the first word without regard to case: "Digest realm=..." gives HASKEL_AUTH_DIGEST. An
// unknown scheme gives 0, which adds nothing to the challenge mask.
DWORD SchemeOf(const char* text, size_t length) {
  size_t n = 0;
  while (n < length && !std::isspace(static_cast<unsigned char>(text[n]))) ++n;
  const std::string word(text, n);
  if (strcasecmp(word.c_str(), "Basic") == 0) return HASKEL_AUTH_BASIC;
  if (strcasecmp(word.c_str(), "NTLM") == 0) return HASKEL_AUTH_NTLM;
  if (strcasecmp(word.c_str(), "Digest") == 0) return HASKEL_AUTH_DIGEST;
  if (strcasecmp(word.c_str(), "Negotiate") == 0) return HASKEL_AUTH_NEGOTIATE;
  return 0;
}

// The SSL_CTX slot through which the certificate callback finds the transfer's flag; -1 until
// OnSslContext first reserves it.
int g_transfer_index = -1;

// The server asked for a client certificate and none is configured: noted
// so that the failure reads as 12044; the handshake goes on without one.
int OnClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (auto* flag = static_cast<bool*>(SSL_CTX_get_ex_data(ctx, g_transfer_index))) *flag = true;
  return 0;
}

}  // namespace

CCurlChannel::CCurlChannel() {
  EnsureCurl();
  multi_ = curl_multi_init();
}

CCurlChannel::~CCurlChannel() {
  // The spare easy handle goes before the multi handle, the order libcurl asks for.
  if (spare_ != nullptr) curl_easy_cleanup(spare_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// Hands the spare over to the caller, who then owns it; null when there is none.
CURL* CCurlChannel::TakeEasy() {
  std::lock_guard<std::mutex> hold(spare_lock_);
  CURL* easy = spare_;
  spare_ = nullptr;
  return easy;
}

void CCurlChannel::KeepEasy(CURL* easy) {
  // The reset drops the options, among them the pointers to the finished transfer, its header list
  // and its body, but keeps the handle's caches. It must come before that transfer frees what they
  // point to.
  curl_easy_reset(easy);
  std::lock_guard<std::mutex> hold(spare_lock_);
  // The newest handle becomes the spare; the one it displaces, if there was one, is cleaned up.
  std::swap(spare_, easy);
  if (easy != nullptr) curl_easy_cleanup(easy);
}

// A transfer on a channel borrows its multi handle and returns its easy handle in the destructor,
// so the channel must outlive it. Otherwise Start makes a multi handle that the transfer owns.
CCurlTransfer::CCurlTransfer(CCurlChannel* channel) {
  EnsureCurl();
  if (channel != nullptr && channel->Multi() != nullptr) {
    multi_ = channel->Multi();
    channel_ = channel;
    own_multi_ = false;
  }
}

CCurlTransfer::~CCurlTransfer() {
  std::lock_guard<std::mutex> hold(abort_lock_);
  // An easy handle must leave the multi handle before it is cleaned up or passed on.
  if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
  // A transfer that ended whole leaves its handle to the channel's next one.
  if (easy_ != nullptr && channel_ != nullptr && finished_ && !aborted_) channel_->KeepEasy(easy_);
  else if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr && own_multi_) curl_multi_cleanup(multi_);
  if (header_list_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// a block. Returning anything but the full length would make the transfer fail.
size_t CCurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CCurlTransfer*>(self_ptr);
  const size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response: status line "HTTP/x.y NNN text".
    const size_t sp = line.find(' ');
    self->status_ = 0;
    self->status_text_.clear();
    if (sp != std::string::npos) {
      // "HTTP/1.1 401 Unauthorized" has its first space at 8 and its second at 12, giving 401 and
      // "Unauthorized". Without a second space the text stays empty.
      self->status_ = static_cast<DWORD>(std::strtoul(line.c_str() + sp + 1, nullptr, 10));
      const size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string::npos) self->status_text_ = line.substr(sp2 + 1);
    }
    // One transfer can bring several responses, such as a 401 and then a 200, so challenges and
    // body bytes of the earlier one must not carry over.
    self->challenge_mask_ = self->first_challenge_ = 0;
    self->headers_done_ = false;
    self->body_.clear();
    self->body_offset_ = 0;
    return length;
  }
  if (line.empty()) {
    // An interim 1xx response is followed by the real one, so its blank line does not complete the
    // headers.
    if (self->status_ / 100 == 1) return length;
    // libcurl answers these challenges itself and sends the request again.
    const bool retry = (self->status_ == 401 && MultiPass(self->options_.server)) ||
                       (self->status_ == 407 && MultiPass(self->options_.proxy_credentials));
    // When libcurl is expected to retry, Start keeps pumping. If no further response comes,
    // headers_done_ stays false and Start settles the status itself.
    if (!retry) self->headers_done_ = true;
    return length;
  }
  const char* header = nullptr;
  if (self->status_ == 401) header = "www-authenticate:";
  if (self->status_ == 407) header = "proxy-authenticate:";
  if (header != nullptr && strncasecmp(line.c_str(), header, std::strlen(header)) == 0) {
    size_t at = std::strlen(header);
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const DWORD scheme = SchemeOf(line.c_str() + at, line.size() - at);
    // Several challenge lines add up in the mask, while first_challenge_ keeps the first
    // recognised one: NTLM followed by Negotiate sets both bits and leaves NTLM as the first.
    self->challenge_mask_ |= scheme;
    if (self->first_challenge_ == 0) self->first_challenge_ = scheme;
  }
  return length;
}

size_t CCurlTransfer::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CCurlTransfer*>(self_ptr);
  const size_t length = size * count;
  // Tested before appending, so the buffer can pass the mark by one chunk. Pausing consumes
  // nothing: libcurl delivers the same chunk again after Read resumes the transfer.
  if (self->body_.size() - self->body_offset_ > kBodyHighWater) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Bytes already read are dropped once the whole buffer has been consumed, which avoids moving
  // the remainder on each read.
  if (self->body_offset_ == self->body_.size()) {
    self->body_.clear();
    self->body_offset_ = 0;
  }
  self->body_.append(data, length);
  return length;
}

// libcurl calls this before the handshake of a new TLS connection. If the ROOT store cannot be
// opened, the default roots are used alone.
int CCurlTransfer::OnSslContext(CURL*, void* ssl_ctx_ptr, void* self_ptr) {
  auto* self = static_cast<CCurlTransfer*>(self_ptr);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx_ptr);
  // The instance's trusted roots join the default ones.
  if (HCERTSTORE roots = CertOpenSystemStoreW(0, u"ROOT")) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // CertEnumCertificatesInStore frees the context passed in as the previous one, so the loop
    // must not free it. X509_STORE_add_cert takes its own reference, which lets the certificates
    // outlast the store handle.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(roots, c))
      X509_STORE_add_cert(store, static_cast<X509*>(zyl::platform::CertX509(c)));
    CertCloseStore(roots, 0);
  }
  if (g_transfer_index < 0) g_transfer_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  SSL_CTX_set_ex_data(ctx, g_transfer_index, &self->certificate_requested_);
  SSL_CTX_set_client_cert_cb(ctx, &OnClientCertificateRequest);
  return CURLE_OK;
}

// The order matters: an abort or an unmet certificate request explains the failure better than the
// libcurl code it led to, so both are tested before the switch.
DWORD CCurlTransfer::MapResult(int code) {
  if (aborted_) return ERROR_WINHTTP_OPERATION_CANCELLED;
  if (certificate_requested_ && !has_certificate_) return ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
  long connect_code = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  switch (code) {
    case CURLE_OK: return ERROR_SUCCESS;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return connect_code == 407 ? ERROR_WINHTTP_PROXY_AUTH_REQUIRED : ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_SEND_FAIL_REWIND: return ERROR_WINHTTP_RESEND_REQUEST;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_ABORTED_BY_CALLBACK: return ERROR_WINHTTP_OPERATION_CANCELLED;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

template <typename Ready>
DWORD CCurlTransfer::Pump(Ready ready) {
  // Tested before any network work, so bytes already buffered are returned at once.
  while (!ready()) {
    if (aborted_) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (finished_) break;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      // The message is not matched against easy_, so a shared multi handle must carry one transfer
      // at a time.
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    // Tested again after the callbacks have run; going straight to the poll could wait up to a
    // second for data already here.
    if (ready() || finished_) break;
    // Bounded by the transfer's own time-outs; Abort wakes the poll.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  if (aborted_) return ERROR_WINHTTP_OPERATION_CANCELLED;
  // Comes before the transfer's result, so data received ahead of a failure is delivered first and
  // the error shows on a later call.
  if (ready()) return ERROR_SUCCESS;
  return result_ == CURLE_OK ? ERROR_SUCCESS : MapResult(result_);
}

DWORD CCurlTransfer::Start(const CurlRequestOptions& options) {
  // The copy keeps credentials and strings available to the callbacks for the life of the
  // transfer.
  options_ = options;
  {
    // Abort reads multi_ under the same lock from another thread.
    std::lock_guard<std::mutex> hold(abort_lock_);
    if (channel_ != nullptr) easy_ = channel_->TakeEasy();
    if (easy_ == nullptr) easy_ = curl_easy_init();
    if (multi_ == nullptr) multi_ = curl_multi_init();
  }
  if (easy_ == nullptr || multi_ == nullptr) return last_error_ = ERROR_NOT_ENOUGH_MEMORY;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, options_.url.c_str());
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a multithreaded
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "ZylPALClient");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as the final response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_ms));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Fails a transfer that stays below one byte per second for this long. libcurl takes whole
  // seconds: 30500 ms becomes 30, and 500 ms becomes 1, because 0 would switch the check off.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.io_timeout_ms < 1000 ? 1 : options_.io_timeout_ms / 1000));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CCurlTransfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CCurlTransfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CCurlTransfer::OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  // Only the proxy that the server name names; never the environment's.
  curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy.empty() ? "" : ("http://" + options_.proxy).c_str());
  // Keeps the proxy's reply to CONNECT out of OnHeader, where its 200 would pass for the server's
  // final response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A name with nothing after the colon removes that header. Without "Expect:" libcurl may hold
  // back a larger POST body while it waits for a 100 response.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  if (options_.post) headers = curl_slist_append(headers, "Content-Type:");
  // libcurl does not copy the list, so it is freed in the destructor, after the easy handle has
  // been reset or cleaned up.
  header_list_ = headers;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (options_.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps just the pointer, so the caller's body must stay valid until the transfer
    // ends. The explicit length lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, options_.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options_.body_length));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (options_.server.scheme != 0) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CurlAuth(options_.server.scheme));
    if (options_.server.scheme == HASKEL_AUTH_NEGOTIATE) {
      // The service's own Kerberos identity.
      curl_easy_setopt(e, CURLOPT_USERPWD, ":");
    } else {
      curl_easy_setopt(e, CURLOPT_USERNAME, options_.server.user.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, options_.server.password.c_str());
    }
  }
  if (!options_.proxy.empty() && !options_.proxy_credentials.user.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, CurlAuth(options_.proxy_credentials.scheme));
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, options_.proxy_credentials.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, options_.proxy_credentials.password.c_str());
  }
  if (!options_.client_certificate.empty()) {
    // Tells MapResult that a later TLS failure is not due to a missing certificate.
    has_certificate_ = true;
    curl_blob blob{options_.client_certificate.data(), options_.client_certificate.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "DER");
    curl_easy_setopt(e, CURLOPT_SSLKEY, options_.client_key_path.c_str());
  }
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) return last_error_ = ERROR_WINHTTP_INTERNAL_ERROR;
  // From here on the destructor has to detach the handle.
  added_ = true;
  last_error_ = Pump([this] { return headers_done_; });
  if (last_error_ == ERROR_SUCCESS && !headers_done_) {
    // Ended without a final response of its own (a challenge that libcurl
    // gave up on): the last response stands.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // Code 0 means that no response arrived at all.
    if (code == 0) return last_error_ = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    status_ = static_cast<DWORD>(code);
    headers_done_ = true;
  }
  return last_error_;
}

// Returns the number of bytes copied, 0 at the end of the body and -1 on failure. A zero count
// gives -1 too, since 0 would read as the end.
long CCurlTransfer::Read(BYTE* buffer, DWORD count) {
  if (easy_ == nullptr || count == 0) return -1;
  // Resumes at half the mark, 524288 unread bytes or fewer, so that the transfer does not stop and
  // start on each small read. The flag is cleared first because curl_easy_pause may call OnBody
  // directly, and that may pause again.
  if (paused_ && body_.size() - body_offset_ <= kBodyHighWater / 2) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  const DWORD error = Pump([this] { return body_offset_ < body_.size(); });
  // Tested before the error: buffered bytes are handed out even after an abort, and -1 follows
  // once the buffer is empty.
  if (body_offset_ < body_.size()) {
    size_t n = body_.size() - body_offset_;
    if (n > count) n = count;
    std::memcpy(buffer, body_.data() + body_offset_, n);
    body_offset_ += n;
    return static_cast<long>(n);
  }
  if (error != ERROR_SUCCESS) {
    last_error_ = error;
    return -1;
  }
  return 0;
}

// Reading to the end lets the transfer finish, which the destructor requires before it hands the
// easy handle back to the channel.
void CCurlTransfer::Drain() {
  BYTE scratch[16384];
  while (Read(scratch, sizeof scratch) > 0) {
  }
}

void CCurlTransfer::Abort() {
  // Set before the wake-up; otherwise Pump could wake, see no abort and go back to waiting. The
  // flag is never cleared, so an Abort before Start makes Start report cancellation.
  aborted_ = true;
  std::lock_guard<std::mutex> hold(abort_lock_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}
