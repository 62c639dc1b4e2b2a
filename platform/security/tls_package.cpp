/*
 * Provides TLS 1.2 and 1.3 behind SSPI-style calls on top of OpenSSL. Credentials hold a
 * configured SSL_CTX; HandshakeStep makes a Context from them and moves tokens through its two
 * memory channels until the session is established. From then on records take one of two paths:
 * the SSL object under `lock`, or, for TLS 1.3 with AES-GCM, a pair of RecordDirection objects
 * keyed from the captured traffic secrets, each under its own lock. Encrypt and Decrypt work in
 * the caller's buffers and handle one record per call. A fatal error while opening a record or in
 * the handshake sets `closed`, which ends the context for good.
 */
#include "platform/security/tls_package.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/security/cert_store.h"
#include "platform/security/schannel_cred.h"
#include "platform/security/tls_channel.h"
#include "platform/security/tls_record.h"
#include "platform/security/sspi_util.h"

namespace zyl::platform::tls {

using sspi::ClearToken;
using sspi::FindBuffer;

namespace {
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxPlaintext = 16384;
// TLS 1.2 lets a protected record grow by 2048 bytes and TLS 1.3 by only 256; the larger allowance
// is used because lengths are checked before the version is known.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
// Applies to TLS 1.2 only: SSL_CTX_set_cipher_list leaves the TLS 1.3 suites at the library's
// defaults. All entries are ECDHE with AES-GCM, which the explicit nonce in StreamSizes and the
// fixed key exchange in QueryAttribute build on.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
}  // namespace

// Filled in by AcquireCredentials and only read afterwards, so several contexts can share one
// through shared_ptr. The destructor also serves failed acquisitions, where ctx may still be null;
// SSL_CTX_free accepts that.
struct Credentials {
  ULONG use = 0;
  DWORD flags = 0;
  SSL_CTX* ctx = nullptr;
  ~Credentials() { SSL_CTX_free(ctx); }
};

// State of one connection. The handshake and the SSL object's records run under `lock`; when
// own_records is set, encryption takes seal_lock and decryption open_lock instead. Its address is
// stored in the SSL object for KeepTrafficSecret, so a Context must not move.
struct Context {
  std::shared_ptr<Credentials> credentials;
  std::mutex lock;  // guards the SSL object: encryption and decryption may overlap
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records from the peer
  BIO* out = nullptr;  // records for the peer
  bool server = false;
  // Set as the last step of a successful handshake. Encrypt and Decrypt test it before they read
  // own_records, which is not atomic and is not written again after this flag is set.
  std::atomic<bool> established{false};
  // Atomic because with own_records the two directions hold different locks, yet a fatal error or
  // close_notify found while opening must also stop sealing.
  std::atomic<bool> closed{false};  // close_notify seen or a fatal error happened
  // The application traffic secrets of a TLS 1.3 handshake, as the session
  // derives them; wiped once the record directions are keyed from them.
  unsigned char client_secret[RecordDirection::kMaxSecret] = {};
  size_t client_secret_length = 0;
  unsigned char server_secret[RecordDirection::kMaxSecret] = {};
  size_t server_secret_length = 0;
  // Set (before `established`) when the records are protected here rather
  // than by the SSL object, each direction under its own lock, so that an
  // encryption and a decryption do not wait for each other.
  bool own_records = false;
  std::mutex seal_lock;
  RecordDirection seal;
  std::mutex open_lock;
  RecordDirection open;
  ~Context() {
    // Covers contexts dropped before the handshake ended; TakeOverRecords has wiped the secrets in
    // the others.
    OPENSSL_cleanse(client_secret, sizeof(client_secret));
    OPENSSL_cleanse(server_secret, sizeof(server_secret));
    SSL_free(ssl);  // frees both BIOs
  }
};

namespace {

// Empties a channel in one read, since the pending count covers all it holds. An empty channel is
// not read at all, because that read would set its retry flag and return -1.
std::vector<unsigned char> Drain(BIO* bio) {
  std::vector<unsigned char> bytes(static_cast<size_t>(BIO_ctrl_pending(bio)));
  if (!bytes.empty()) BIO_read(bio, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// Loads the certificate and private key of a store context into an SSL_CTX,
// with the issuers found in the same store as its chain.
SECURITY_STATUS UseCertificate(SSL_CTX* ctx, PCCERT_CONTEXT cert) {
  auto* x509 = static_cast<X509*>(CertX509(cert));
  const char* key_path = CertKeyPath(cert);
  if (x509 == nullptr || key_path[0] == '\0') return SEC_E_NO_CREDENTIALS;
  FILE* f = std::fopen(key_path, "r");
  if (f == nullptr) return SEC_E_NO_CREDENTIALS;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  bool ok = key != nullptr && SSL_CTX_use_certificate(ctx, x509) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // The SSL_CTX holds its own reference to the key, so this one is dropped on success and failure
  // alike; a null key is accepted.
  EVP_PKEY_free(key);
  if (!ok) {
    // OpenSSL's error queue belongs to the thread. An entry left here could make SSL_get_error
    // misjudge a later call on some other session.
    ERR_clear_error();
    return SEC_E_NO_CREDENTIALS;
  }
  // Takes a reference of its own, so the loop can release `current` on each round without touching
  // the caller's certificate.
  PCCERT_CONTEXT current = CertDuplicateCertificateContext(cert);
  // Climbs from the certificate to its issuer, then to that one's issuer, and stops when none is
  // found. The limit of 8 ends the walk when certificates name each other as issuers in a circle.
  for (int depth = 0; depth < 8 && current != nullptr && current->hCertStore != nullptr; ++depth) {
    DWORD flags = 0;
    PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(current->hCertStore, current, nullptr, &flags);
    CertFreeCertificateContext(current);
    current = issuer;
    // The add1 form takes its own reference to the X509, so the issuer's context can be released
    // on the next round or after the loop.
    if (issuer != nullptr) SSL_CTX_add1_chain_cert(ctx, static_cast<X509*>(CertX509(issuer)));
  }
  CertFreeCertificateContext(current);
  return SEC_E_OK;
}

// Folds OpenSSL's verification results into the few codes SSPI callers tell apart: wrong name,
// outside the validity period, no path to a known root. Results not listed, such as an unsuitable
// purpose, become SEC_E_CERT_UNKNOWN.
SECURITY_STATUS MapVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return SEC_E_WRONG_PRINCIPAL;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return SEC_E_CERT_EXPIRED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return SEC_E_UNTRUSTED_ROOT;
    default:
      return SEC_E_CERT_UNKNOWN;
  }
}

// The host part of a target name: "HOST/node.example" and "node.example"
// both give "node.example"; a port or a further path part is cut off.
std::string HostOfTarget(const char16_t* target) {
  std::string name = Utf16ToUtf8Lossy(target);
  size_t slash = name.find('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  slash = name.find('/');
  if (slash != std::string::npos) name = name.substr(0, slash);
  // A single colon is taken as the start of a port, two or more as a bare IPv6 address:
  // "HOST/node.example:443" gives "node.example", while "fe80::1" stays whole. A name that starts
  // with a bracket is left as it stands.
  if (!name.empty() && name.front() != '[') {
    size_t colon = name.find(':');
    if (colon != std::string::npos && name.find(':', colon + 1) == std::string::npos)
      name = name.substr(0, colon);
  }
  return name;
}

// Request bits are handed back unchanged as the attributes granted, which works because the REQ
// and RET flags kept here have equal values. A requested bit outside the mask, for example
// ISC_REQ_MUTUAL_AUTH, is not reported.
ULONG ReturnedAttributes(bool server, ULONG request) {
  if (server) {
    ULONG kept = request & (ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_CONFIDENTIALITY |
                            ASC_REQ_STREAM | ASC_REQ_EXTENDED_ERROR | ASC_REQ_CONNECTION | ASC_REQ_INTEGRITY);
    if (request & ASC_REQ_ALLOCATE_MEMORY) kept |= ASC_RET_ALLOCATED_MEMORY;
    return kept;
  }
  ULONG kept = request & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                          ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR | ISC_REQ_CONNECTION | ISC_REQ_INTEGRITY);
  if (request & ISC_REQ_ALLOCATE_MEMORY) kept |= ISC_RET_ALLOCATED_MEMORY;
  return kept;
}

// Length of the whole records at the start of `data`; INVALID_TOKEN for bytes
// that are not TLS records.
SECURITY_STATUS WholeRecords(const unsigned char* data, size_t size, size_t* whole, size_t* missing) {
  // `pos` stays at or below `size`, so the subtraction cannot wrap. For input that holds a record
  // of 5 + 40 bytes and then 60 bytes of one whose header says 100, the result is whole = 45 and
  // missing = 45 + 5 + 100 - 105 = 45.
  size_t pos = 0;
  *missing = 0;
  while (size - pos >= kRecordHeader) {
    unsigned char type = data[pos];
    // The record types run from 20 (change cipher spec) to 24 (heartbeat), and the major version
    // byte is 3 in all TLS versions. Other bytes are refused at once instead of waiting for a
    // length that means nothing.
    if (type < 20 || type > 24 || data[pos + 1] != 3) return SEC_E_INVALID_TOKEN;
    size_t length = static_cast<size_t>(data[pos + 3]) << 8 | data[pos + 4];
    if (length > kMaxCiphertext) return SEC_E_INVALID_TOKEN;
    if (pos + kRecordHeader + length > size) {
      *missing = pos + kRecordHeader + length - size;
      break;
    }
    pos += kRecordHeader + length;
  }
  // Too few bytes remain for a header, so only the rest of the header can be asked for: 3 bytes
  // left over give 2 missing. The record's own length becomes known on the next call.
  if (*missing == 0 && pos < size) *missing = kRecordHeader - (size - pos);
  *whole = pos;
  return SEC_E_OK;
}

// Ends the context and picks the code to return. The error is read before the queue is cleared. On
// a client a certificate failure takes precedence, as the SSL error would say only that
// verification failed; a server here requests no certificate, so its verify result is not
// consulted.
SECURITY_STATUS FailedHandshake(Context* context) {
  long verify = SSL_get_verify_result(context->ssl);
  unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  context->closed = true;
  if (!context->server && verify != X509_V_OK) return MapVerifyResult(verify);
  if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
      (ERR_GET_REASON(error) == SSL_R_NO_SHARED_CIPHER ||
       ERR_GET_REASON(error) == SSL_R_UNSUPPORTED_PROTOCOL ||
       ERR_GET_REASON(error) == SSL_R_NO_PROTOCOLS_AVAILABLE))
    return SEC_E_ALGORITHM_MISMATCH;
  return SEC_E_ILLEGAL_MESSAGE;
}

// Bytes a record adds before and after its data: 5 and 17 for TLS 1.3, 13 and 16 for TLS 1.2 with
// GCM. Encrypt, Decrypt and the size queries all rely on the same figures. The version and cipher
// must be negotiated by then.
void StreamSizes(Context* context, ULONG* header, ULONG* trailer) {
  if (SSL_version(context->ssl) >= TLS1_3_VERSION) {
    *header = kRecordHeader;
    *trailer = 17;  // inner content type and a 16-byte tag
    return;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(context->ssl);
  bool chacha = cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
  *header = chacha ? kRecordHeader : kRecordHeader + 8;  // GCM sends an explicit nonce
  *trailer = 16;
}

// The context of an SSL object, for the session's callbacks.
int ContextIndex() {
  // One index serves the whole process; the static initialiser runs once even when threads meet
  // here.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The session reports each secret it derives as a key-log line
// "<LABEL> <client random> <secret>" (hexadecimal); the application traffic
// secrets of TLS 1.3 are kept for the record directions.
void KeepTrafficSecret(const SSL* ssl, const char* line) {
  // The callback is set on the shared SSL_CTX, so the connection it concerns is found through the
  // SSL object. HandshakeStep stores that pointer before the handshake starts.
  auto* context = static_cast<Context*>(SSL_get_ex_data(ssl, ContextIndex()));
  if (context == nullptr || line == nullptr) return;
  static constexpr char kClient[] = "CLIENT_TRAFFIC_SECRET_0 ";
  static constexpr char kServer[] = "SERVER_TRAFFIC_SECRET_0 ";
  unsigned char* secret = nullptr;
  size_t* length = nullptr;
  if (std::strncmp(line, kClient, sizeof(kClient) - 1) == 0) {
    secret = context->client_secret;
    length = &context->client_secret_length;
  } else if (std::strncmp(line, kServer, sizeof(kServer) - 1) == 0) {
    secret = context->server_secret;
    length = &context->server_secret_length;
  } else {
    return;
  }
  // Both labels have the same length, so one offset serves either line; the next space then ends
  // the client random.
  const char* hex = std::strchr(line + sizeof(kClient) - 1, ' ');
  *length = 0;
  if (hex == nullptr) return;
  ++hex;
  size_t n = 0;
  // Takes two digits per byte, so "a3" becomes 10 << 4 | 3 = 163. The bound on n keeps a long line
  // within the secret's array.
  while (hex[0] != '\0' && hex[1] != '\0' && n < RecordDirection::kMaxSecret) {
    const int high = HexDigit(hex[0]), low = HexDigit(hex[1]);
    if (high < 0 || low < 0) break;
    secret[n++] = static_cast<unsigned char>(high << 4 | low);
    hex += 2;
  }
  // The length is set only if the whole text was used up. An odd number of digits, a stray
  // character or a secret longer than kMaxSecret leaves it at 0.
  if (hex[0] == '\0') *length = n;
}

// After the handshake: keys both record directions from the traffic secrets
// when the session speaks TLS 1.3 with AES-GCM and has sent no record of its
// own under them (`sent_records`); otherwise the SSL object keeps carrying
// the records.
void TakeOverRecords(Context* context, bool sent_records) {
  const SSL_CIPHER* suite = SSL_get_current_cipher(context->ssl);
  const int nid = suite != nullptr ? SSL_CIPHER_get_cipher_nid(suite) : NID_undef;
  const EVP_CIPHER* cipher = nid == NID_aes_256_gcm   ? EVP_aes_256_gcm()
                             : nid == NID_aes_128_gcm ? EVP_aes_128_gcm()
                                                      : nullptr;
  const EVP_MD* md = suite != nullptr ? SSL_CIPHER_get_handshake_digest(suite) : nullptr;
  // AES-GCM must not use a nonce twice under one key, and the nonce follows from the record's
  // number. Had the session already sent records under this key, a direction keyed afresh could
  // repeat theirs.
  if (!sent_records && SSL_version(context->ssl) == TLS1_3_VERSION && cipher != nullptr) {
    const bool server = context->server;
    // Each side seals with the secret named after itself and opens with the other's: a server
    // seals with server_secret and opens with client_secret.
    const unsigned char* own = server ? context->server_secret : context->client_secret;
    const size_t own_length = server ? context->server_secret_length : context->client_secret_length;
    const unsigned char* peer = server ? context->client_secret : context->server_secret;
    const size_t peer_length =
        server ? context->client_secret_length : context->server_secret_length;
    // Both directions must be keyed, or neither is used. If one fails, own_records stays false and
    // the SSL object, whose state is untouched, goes on with the records.
    context->own_records = context->seal.Key(true, cipher, md, own, own_length) &&
                           context->open.Key(false, cipher, md, peer, peer_length);
  }
  // Wiped whichever path was chosen, since nothing reads these copies after this point.
  OPENSSL_cleanse(context->client_secret, sizeof(context->client_secret));
  OPENSSL_cleanse(context->server_secret, sizeof(context->server_secret));
  context->client_secret_length = context->server_secret_length = 0;
}

}  // namespace

SECURITY_STATUS AcquireCredentials(ULONG use, void* auth_data, std::shared_ptr<Credentials>* out) {
  if (use != SECPKG_CRED_INBOUND && use != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  auto* record = static_cast<SCHANNEL_CRED*>(auth_data);
  // Null auth_data is allowed and means the defaults for a client. The version is tested first
  // because it says whether the other fields can be read as this structure.
  if (record != nullptr &&
      (record->dwVersion != SCHANNEL_CRED_VERSION || (record->cCreds != 0 && record->paCred == nullptr)))
    return SEC_E_INVALID_PARAMETER;
  bool server = use == SECPKG_CRED_INBOUND;
  // A server cannot start without a certificate, while a client may go without one.
  if (server && (record == nullptr || record->cCreds == 0)) return SEC_E_NO_CREDENTIALS;

  auto credentials = std::make_shared<Credentials>();
  credentials->use = use;
  credentials->flags = record ? record->dwFlags : 0;
  credentials->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (credentials->ctx == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  SSL_CTX* ctx = credentials->ctx;
  int min_version = TLS1_2_VERSION, max_version = TLS1_3_VERSION;
  DWORD protocols = record ? record->grbitEnabledProtocols : 0;
  // Zero means no preference and leaves 1.2 to 1.3. With only the 1.3 bits set, both limits become
  // TLS 1.3; a request for older protocols alone is refused.
  if (protocols != 0) {
    bool v12 = protocols & SP_PROT_TLS1_2, v13 = protocols & SP_PROT_TLS1_3;
    if (!v12 && !v13) return SEC_E_ALGORITHM_MISMATCH;
    min_version = v12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    max_version = v13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  }
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A TLS 1.3 server would otherwise send session tickets right after the handshake, under the
  // application keys. HandshakeStep would then see a reply in its last step, and TakeOverRecords
  // would leave the records to the SSL object.
  SSL_CTX_set_num_tickets(ctx, 0);
  // The only source of the traffic secrets; without it the record directions have nothing to be
  // keyed from.
  SSL_CTX_set_keylog_callback(ctx, KeepTrafficSecret);

  if (record != nullptr && record->cCreds != 0) {
    // Only the first certificate of the record is used. On failure the shared_ptr frees the
    // half-configured SSL_CTX, and *out is left unset.
    SECURITY_STATUS status = UseCertificate(ctx, record->paCred[0]);
    if (status != SEC_E_OK) return status;
  }
  if (!server) {
    sspi::AddTrustedRoots(SSL_CTX_get_cert_store(ctx), record ? record->hRootStore : nullptr);
    // With no callback given, a server chain that does not verify makes the handshake itself fail,
    // and FailedHandshake reads the reason from the verify result.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  }
  *out = std::move(credentials);
  return SEC_E_OK;
}

SECURITY_STATUS HandshakeStep(const std::shared_ptr<Credentials>& credentials, Context* context,
                              const char16_t* target, bool server, ULONG request,
                              PSecBufferDesc input, PSecBufferDesc output, Context** created,
                              ULONG* attributes) {
  bool allocate = (request & (server ? ASC_REQ_ALLOCATE_MEMORY : ISC_REQ_ALLOCATE_MEMORY)) != 0;
  ClearToken(output, allocate);
  // Owns a new context until it is handed over through *created. Returns before that destroy it,
  // so the caller gets no handle from a first step that fails in the handshake or on invalid
  // input.
  std::unique_ptr<Context> fresh;
  if (context == nullptr) {
    if (credentials == nullptr) return SEC_E_INVALID_HANDLE;
    if (credentials->use != (server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND)) return SEC_E_NO_CREDENTIALS;
    fresh = std::make_unique<Context>();
    fresh->credentials = credentials;
    fresh->server = server;
    fresh->ssl = SSL_new(credentials->ctx);
    fresh->in = NewChannel();
    fresh->out = NewChannel();
    if (fresh->ssl == nullptr || fresh->in == nullptr || fresh->out == nullptr) {
      // The SSL object does not own the channels until SSL_set_bio, so ~Context would not free
      // them here. BIO_free accepts null for one that was not made.
      BIO_free(fresh->in);
      BIO_free(fresh->out);
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    SSL_set_bio(fresh->ssl, fresh->in, fresh->out);
    // Needed before the handshake, as the key-log callback finds the context through this entry.
    SSL_set_ex_data(fresh->ssl, ContextIndex(), fresh.get());
    if (server) {
      SSL_set_accept_state(fresh->ssl);
    } else {
      SSL_set_connect_state(fresh->ssl);
      if (target != nullptr) {
        std::string host = HostOfTarget(target);
        if (host.empty()) return SEC_E_TARGET_UNKNOWN;
        // An address is compared with the certificate's IP entries, a name with its DNS names.
        // Only a name goes into the server name extension, which does not permit addresses.
        if (sspi::IsIpAddress(host)) {
          if (!(credentials->flags & SCH_CRED_NO_SERVERNAME_CHECK))
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(fresh->ssl), host.c_str());
        } else {
          // Sent even if the name check is switched off, since the server may choose its
          // certificate by it.
          SSL_set_tlsext_host_name(fresh->ssl, host.c_str());
          if (!(credentials->flags & SCH_CRED_NO_SERVERNAME_CHECK)) {
            // Accepts "*.example" in a certificate but not a wildcard within a label, such as
            // "n*.example".
            SSL_set_hostflags(fresh->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(fresh->ssl, host.c_str());
          }
        }
      }
    }
    context = fresh.get();
  }
  if (context->server != server) return SEC_E_INVALID_HANDLE;
  if (context->closed) return SEC_E_CONTEXT_EXPIRED;
  if (context->established) return SEC_E_OUT_OF_SEQUENCE;

  // Declared after `fresh`, so it unlocks first: on an early return the mutex is released before
  // the new context that contains it is destroyed.
  std::lock_guard<std::mutex> guard(context->lock);
  PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
  const auto* bytes = token ? static_cast<const unsigned char*>(token->pvBuffer) : nullptr;
  size_t size = token && bytes ? token->cbBuffer : 0;
  bool first_client_step = !server && fresh != nullptr;
  // Only a client's first step can run without input, as it opens the exchange with its hello. In
  // later steps, and for a server, there is nothing to do yet.
  if (!first_client_step && size == 0) return SEC_E_INCOMPLETE_MESSAGE;
  size_t whole = 0, missing = 0;
  if (size != 0) {
    SECURITY_STATUS status = WholeRecords(bytes, size, &whole, &missing);
    if (status != SEC_E_OK) return status;
    // Not one complete record: nothing goes into the channel, and the caller must pass the same
    // bytes again with more behind them. The second buffer, if it is EMPTY, tells how many are
    // missing at least.
    if (whole == 0) {
      if (input != nullptr && input->cBuffers > 1 && &input->pBuffers[1] != token &&
          input->pBuffers[1].BufferType == SECBUFFER_EMPTY) {
        input->pBuffers[1].BufferType = SECBUFFER_MISSING;
        input->pBuffers[1].cbBuffer = static_cast<ULONG>(missing);
      }
      // The new context is handed over although the step did not advance, so the caller can
      // continue with it.
      if (fresh) *created = fresh.release();
      return SEC_E_INCOMPLETE_MESSAGE;
    }
    // A cut record at the end is held back. It is reported as EXTRA below and comes again with the
    // next input; if it were stored here, its start would reach the session twice.
    BIO_write(context->in, bytes, static_cast<int>(whole));
  }
  int result = SSL_do_handshake(context->ssl);
  // Collected before the result is judged, because a step that completes the handshake may still
  // have a token to send, such as a client's Finished. Only the output channel is read, so the
  // retry flag on `in` that SSL_get_error looks at is kept.
  std::vector<unsigned char> reply = Drain(context->out);
  SECURITY_STATUS status;
  if (result == 1) {
    // A server's last step sends nothing; what it would send now went under
    // the application keys already.
    TakeOverRecords(context, server && !reply.empty());
    // Comes after TakeOverRecords, so a thread that sees the flag also sees own_records and the
    // keyed directions.
    context->established = true;
    status = SEC_E_OK;
  } else if (SSL_get_error(context->ssl, result) == SSL_ERROR_WANT_READ) {
    status = SEC_I_CONTINUE_NEEDED;
  } else {
    return FailedHandshake(context);
  }
  // Bytes the handshake did not use: whole records past its end and a cut
  // record at the end of the input. The caller passes them on again.
  size_t unused = (size - whole) + static_cast<size_t>(BIO_ctrl_pending(context->in));
  // These records are reported as EXTRA and will come back through Decrypt, so the channel's copy
  // has to go. They were counted on the line before, which must stay first.
  if (context->established) (void)Drain(context->in);
  if (unused != 0 && input != nullptr && input->cBuffers > 1 && &input->pBuffers[1] != token) {
    input->pBuffers[1].BufferType = SECBUFFER_EXTRA;
    input->pBuffers[1].cbBuffer = static_cast<ULONG>(unused);
    input->pBuffers[1].pvBuffer = const_cast<unsigned char*>(bytes) + size - unused;
  }
  SECURITY_STATUS put = sspi::PutToken(output, allocate, reply.data(), reply.size());
  // The session has moved on and its reply is lost, so this step cannot be repeated. The context
  // is closed but still handed over, for the caller to delete.
  if (put != SEC_E_OK) {
    context->closed = true;
    if (fresh) *created = fresh.release();
    return put;
  }
  if (attributes) *attributes = ReturnedAttributes(server, request);
  if (fresh) *created = fresh.release();
  return status;
}

void DeleteContext(Context* context) { delete context; }

namespace {

// Encrypt with the record directions: the data are encrypted where they
// stand, header and trailer written into their buffers.
SECURITY_STATUS SealRecord(Context* context, PSecBuffer header, PSecBuffer data,
                           PSecBuffer trailer) {
  std::lock_guard<std::mutex> guard(context->seal_lock);
  // Tested under the lock, so a call that waited for it notices a context closed in the meantime.
  if (context->closed) return SEC_E_CONTEXT_EXPIRED;
  if (header->cbBuffer < RecordDirection::kHeader || header->pvBuffer == nullptr ||
      trailer->pvBuffer == nullptr)
    return SEC_E_BUFFER_TOO_SMALL;
  // Empty data produce no record at all, and both sizes become 0. The trailer's size is tested
  // only afterwards, so a short trailer does not fail an empty message.
  if (data->cbBuffer == 0) {
    header->cbBuffer = 0;
    trailer->cbBuffer = 0;
    return SEC_E_OK;
  }
  if (trailer->cbBuffer < RecordDirection::kTrailer) return SEC_E_BUFFER_TOO_SMALL;
  constexpr unsigned char kApplicationData = 23;
  if (!context->seal.Seal(kApplicationData, static_cast<unsigned char*>(header->pvBuffer),
                          static_cast<unsigned char*>(data->pvBuffer), data->cbBuffer,
                          static_cast<unsigned char*>(trailer->pvBuffer)))
    return SEC_E_ENCRYPT_FAILURE;
  // The sizes now tell what was written; the caller's buffers may have been larger.
  header->cbBuffer = RecordDirection::kHeader;
  trailer->cbBuffer = RecordDirection::kTrailer;
  return SEC_E_OK;
}

// A protected record that carries no application data: a close_notify ends
// the context (SEC_I_CONTEXT_EXPIRED), a key update re-keys the peer's
// direction and a session ticket is not used (both SEC_E_OK, no data); any
// other alert or message is fatal.
SECURITY_STATUS OtherRecord(Context* context, unsigned char type, const unsigned char* plain,
                            size_t length) {
  constexpr unsigned char kAlert = 21, kHandshake = 22;
  constexpr unsigned char kNewSessionTicket = 4, kKeyUpdate = 24;
  if (type == kAlert) {
    // An alert of whatever kind ends the context. An alert has two bytes, level and description,
    // and description 0 is close_notify; the length is tested before the second byte is read.
    context->closed = true;
    return length == 2 && plain[1] == 0 ? SEC_I_CONTEXT_EXPIRED : SEC_E_ILLEGAL_MESSAGE;
  }
  // Whole messages only: one cut across records is not taken.
  size_t at = 0;
  bool taken = type == kHandshake && length != 0;
  while (taken && at != length) {
    // A handshake message starts with its type and a 3-byte length. The bytes 24, 0, 0, 1, 0 give
    // body = 1 and move `at` to 5, so plain[at - 1] is the last byte, 0. With fewer than 4 bytes
    // left, the length is not read.
    const size_t body = length - at < 4 ? 0
                                         : static_cast<size_t>(plain[at + 1]) << 16 |
                                               static_cast<size_t>(plain[at + 2]) << 8 |
                                               plain[at + 3];
    if (length - at < 4 || body > length - at - 4) {
      taken = false;
      break;
    }
    const unsigned char message = plain[at];
    at += 4 + body;
    // Only servers send tickets, so a client skips them, several in one record if need be, and a
    // server treats one as fatal.
    if (message == kNewSessionTicket && !context->server) continue;
    // A key update ends its record. A request to update in turn is not
    // answered: the own direction keeps its key, as it would when the
    // answer is lost.
    if (message == kKeyUpdate && body == 1 && plain[at - 1] <= 1 && at == length) {
      // The caller holds open_lock, so no record can be opened while the key changes. The peer's
      // next record is already protected with the new key; if this step fails nothing more can be
      // read and the context is closed.
      if (context->open.NextKey()) return SEC_E_OK;
      context->closed = true;
      return SEC_E_INTERNAL_ERROR;
    }
    taken = false;
  }
  if (taken) return SEC_E_OK;
  context->closed = true;
  return SEC_E_ILLEGAL_MESSAGE;
}

// The buffers of an opened record: its header, its data and its trailer in
// place, then what follows the record as EXTRA.
void FillOpened(PSecBuffer* slots, unsigned char* bytes, size_t size, size_t record,
                size_t header_size, size_t plain_size) {
  *slots[0] = {static_cast<ULONG>(header_size), SECBUFFER_STREAM_HEADER, bytes};
  *slots[1] = {static_cast<ULONG>(plain_size), SECBUFFER_DATA, bytes + header_size};
  *slots[2] = {static_cast<ULONG>(record - header_size - plain_size), SECBUFFER_STREAM_TRAILER,
               bytes + header_size + plain_size};
  // For a TLS 1.3 record of 122 bytes with 100 of plaintext, in 150 bytes of input, header, data
  // and trailer take 5, 100 and 17 bytes and the extra 28 start at offset 122. Padding counts
  // towards the trailer, and a record without data puts its whole body there. header_size +
  // plain_size must not exceed `record`, or the trailer size wraps.
  if (size > record) {
    *slots[3] = {static_cast<ULONG>(size - record), SECBUFFER_EXTRA, bytes + record};
  } else {
    *slots[3] = {0, SECBUFFER_EMPTY, nullptr};
  }
}

// Decrypt with the record directions: the one record at bytes[0 ..
// record) opens where it stands.
SECURITY_STATUS OpenRecord(Context* context, unsigned char* bytes, size_t record,
                           size_t* plain_size) {
  constexpr unsigned char kApplicationData = 23;
  // TLS 1.3 labels each protected record as application data and hides the real type inside, so
  // another outer type cannot be valid after the handshake.
  if (bytes[0] != kApplicationData) {
    context->closed = true;
    return SEC_E_ILLEGAL_MESSAGE;
  }
  unsigned char* body = bytes + RecordDirection::kHeader;
  size_t length = 0;
  unsigned char type = 0;
  // Decrypts in place and yields the inner type and the length of the plaintext.
  switch (context->open.Open(bytes, body, record - RecordDirection::kHeader, &length, &type)) {
    case RecordDirection::Opened::kOk:
      break;
    case RecordDirection::Opened::kAltered:
      context->closed = true;
      return SEC_E_MESSAGE_ALTERED;
    case RecordDirection::Opened::kNoContentType:
      context->closed = true;
      return SEC_E_ILLEGAL_MESSAGE;
  }
  // The length needs its own test: WholeRecords allows a body of up to 18432 bytes, so the
  // plaintext could exceed 16384.
  if (type == kApplicationData && length <= kMaxPlaintext) {
    *plain_size = length;
    return SEC_E_OK;
  }
  SECURITY_STATUS status = SEC_E_ILLEGAL_MESSAGE;  // data beyond a record's limit
  if (type == kApplicationData)
    context->closed = true;
  else
    status = OtherRecord(context, type, body, length);
  // What was decrypted here is not application data the caller may have, yet it stands in the
  // caller's buffer, so it is wiped.
  OPENSSL_cleanse(body, length);
  *plain_size = 0;
  return status;
}

}  // namespace

SECURITY_STATUS Encrypt(Context* context, PSecBufferDesc message) {
  if (!context->established) return SEC_E_INVALID_HANDLE;
  PSecBuffer header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  PSecBuffer data = FindBuffer(message, SECBUFFER_DATA);
  PSecBuffer trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  if (header == nullptr || data == nullptr || trailer == nullptr) return SEC_E_INVALID_TOKEN;
  // More than 16384 bytes would need a second record, and the three buffers describe only one.
  if (data->cbBuffer > kMaxPlaintext) return SEC_E_INVALID_PARAMETER;
  if (data->cbBuffer != 0 && data->pvBuffer == nullptr) return SEC_E_INVALID_PARAMETER;
  // Branches off before `lock` is taken, so sealing does not wait for a decryption or a query.
  if (context->own_records) return SealRecord(context, header, data, trailer);
  std::lock_guard<std::mutex> guard(context->lock);
  if (context->closed) return SEC_E_CONTEXT_EXPIRED;
  ULONG header_size = 0, trailer_size = 0;
  StreamSizes(context, &header_size, &trailer_size);
  if (header->cbBuffer < header_size || header->pvBuffer == nullptr || trailer->pvBuffer == nullptr)
    return SEC_E_BUFFER_TOO_SMALL;
  if (data->cbBuffer == 0) {
    header->cbBuffer = 0;
    trailer->cbBuffer = 0;
    return SEC_E_OK;
  }
  (void)Drain(context->out);
  // The session writes the record straight into the caller's three buffers:
  // it has taken the data's plaintext into its own record buffer by then.
  const SinkPart parts[] = {{static_cast<unsigned char*>(header->pvBuffer), header_size},
                            {static_cast<unsigned char*>(data->pvBuffer), data->cbBuffer},
                            {static_cast<unsigned char*>(trailer->pvBuffer), trailer->cbBuffer}};
  // The first part is limited to header_size, not to the header buffer's full size, so the
  // encrypted bytes start exactly at the data buffer. For 100 bytes under TLS 1.2 with GCM, the
  // 129 bytes written are split into 13, 100 and 16.
  Sink(context->out, parts, std::size(parts));
  int written = SSL_write(context->ssl, data->pvBuffer, static_cast<int>(data->cbBuffer));
  bool overflow = false;
  const size_t record = Unsink(context->out, &overflow);
  // Unsink has run by now, so the channel keeps no use of the caller's buffers on this return or
  // the later ones.
  if (written != static_cast<int>(data->cbBuffer)) {
    ERR_clear_error();
    return SEC_E_ENCRYPT_FAILURE;
  }
  if (record < header_size + data->cbBuffer) return SEC_E_INTERNAL_ERROR;
  if (overflow) return SEC_E_BUFFER_TOO_SMALL;
  // Does not wrap, as a shorter record was turned away above.
  const size_t tail = record - header_size - data->cbBuffer;
  header->cbBuffer = header_size;
  trailer->cbBuffer = static_cast<ULONG>(tail);
  return SEC_E_OK;
}

SECURITY_STATUS Decrypt(Context* context, PSecBufferDesc message) {
  if (!context->established) return SEC_E_INVALID_HANDLE;
  if (message == nullptr || message->pBuffers == nullptr) return SEC_E_INVALID_TOKEN;
  // The DATA buffer and the EMPTY buffers after it receive header, data,
  // trailer and extra, as the stream functions define.
  // The first four are used.
  PSecBuffer slots[4];
  size_t found = 0;
  for (ULONG i = 0; i < message->cBuffers && found < 4; ++i) {
    PSecBuffer b = &message->pBuffers[i];
    // Buffers are taken in order: the first DATA, then the next three EMPTY ones. Others in
    // between are skipped, and an EMPTY buffer before the DATA does not count.
    if (found == 0 ? b->BufferType == SECBUFFER_DATA : b->BufferType == SECBUFFER_EMPTY)
      slots[found++] = b;
  }
  if (found < 4) return SEC_E_INVALID_TOKEN;
  auto* bytes = static_cast<unsigned char*>(slots[0]->pvBuffer);
  size_t size = bytes ? slots[0]->cbBuffer : 0;
  // own_records no longer changes once `established` is set, so concurrent calls choose the same
  // mutex.
  std::lock_guard<std::mutex> guard(context->own_records ? context->open_lock : context->lock);
  if (context->closed) return SEC_E_CONTEXT_EXPIRED;
  size_t whole = 0, missing = 0;
  // Handled here because WholeRecords reports nothing missing for empty input; this way 0 bytes
  // ask for 5.
  if (size < kRecordHeader) {
    missing = kRecordHeader - size;
  } else {
    SECURITY_STATUS status = WholeRecords(bytes, size, &whole, &missing);
    if (status != SEC_E_OK) return status;
  }
  if (whole == 0) {
    // The DATA buffer is left as it was, so the caller can append what arrives and call again.
    slots[1]->BufferType = SECBUFFER_MISSING;
    slots[1]->cbBuffer = static_cast<ULONG>(missing);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // `whole` may span several records, but only the first is opened and the rest goes back as
  // EXTRA. Length bytes 1 and 32 give 5 + 256 + 32 = 293.
  size_t record = kRecordHeader + (static_cast<size_t>(bytes[3]) << 8 | bytes[4]);
  if (context->own_records) {
    size_t plain_size = 0;
    const SECURITY_STATUS status = OpenRecord(context, bytes, record, &plain_size);
    // FAILED is false for SEC_I_CONTEXT_EXPIRED, so a close_notify still fills the buffers and the
    // caller finds the extra bytes after it.
    if (FAILED(status)) return status;
    FillOpened(slots, bytes, size, record, kRecordHeader, plain_size);
    return status;
  }
  // Only this one record is lent, so SSL_read cannot run on into the next and report data from
  // two.
  Lend(context->in, bytes, record);
  ULONG header_size = 0, trailer_size = 0;
  StreamSizes(context, &header_size, &trailer_size);
  // A record can be shorter than the nominal header, say 5 + 2 bytes under TLS 1.2 where the
  // header is 13. The size passed to SSL_read would then wrap.
  if (header_size >= record) header_size = 0;
  // The session reads the record from where it stands into its own record
  // buffer before it decrypts anything, so its plaintext is read straight
  // into the record's place behind the header: a record's plaintext is
  // shorter than its body, and the library writes only what it has
  // authenticated.
  int n = SSL_read(context->ssl, bytes + header_size, static_cast<int>(record - header_size));
  // Ends the loan at once, before the caller gets its buffer back; a pointer left in the channel
  // would outlive this call.
  Reclaim(context->in);
  (void)Drain(context->out);  // alerts or key updates are not sent from here
  size_t plain_size = 0;
  SECURITY_STATUS status = SEC_E_OK;
  if (n > 0) {
    plain_size = static_cast<size_t>(n);
  } else {
    // Asked before the error queue is cleared, because SSL_get_error reads it. WANT_READ is no
    // failure here: the record held no application data, as a ticket does, and the result is
    // SEC_E_OK with empty data.
    int error = SSL_get_error(context->ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      context->closed = true;
      status = SEC_I_CONTEXT_EXPIRED;
    } else if (error != SSL_ERROR_WANT_READ) {
      unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
      ERR_clear_error();
      // Other errors are fatal. A failed authentication tag is reported as an altered message, the
      // rest as an illegal one.
      context->closed = true;
      return reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ? SEC_E_MESSAGE_ALTERED
                                                                 : SEC_E_ILLEGAL_MESSAGE;
    }
  }
  (void)Drain(context->in);
  FillOpened(slots, bytes, size, record, header_size, plain_size);
  return status;
}

SECURITY_STATUS QueryAttribute(Context* context, ULONG attribute, void* buffer) {
  if (buffer == nullptr) return SEC_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(context->lock);
  // Before this point version and cipher may not be settled, so StreamSizes would have nothing
  // firm to go by.
  if (!context->established) return SEC_E_UNSUPPORTED_FUNCTION;
  ULONG header = 0, trailer = 0;
  StreamSizes(context, &header, &trailer);
  switch (attribute) {
    // The 4 is the number of buffers Decrypt needs; 16384 is the limit Encrypt enforces.
    case SECPKG_ATTR_STREAM_SIZES: {
      auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
      *sizes = {header, trailer, static_cast<ULONG>(kMaxPlaintext), 4, 16};
      return SEC_E_OK;
    }
    // The largest token is one full record, 5 + 18432 = 18437 bytes. The last field adds header
    // and trailer: 22 for TLS 1.3, 29 for TLS 1.2 with GCM.
    case SECPKG_ATTR_SIZES: {
      auto* sizes = static_cast<SecPkgContext_Sizes*>(buffer);
      *sizes = {static_cast<ULONG>(kRecordHeader + kMaxCiphertext), 0, 16, header + trailer};
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      X509* peer = SSL_get1_peer_certificate(context->ssl);
      if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the encoding, which is freed below once the
      // certificate context is made. That context then belongs to the caller.
      int n = i2d_X509(peer, &der);
      X509_free(peer);
      PCCERT_CONTEXT cert = n > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(n)) : nullptr;
      OPENSSL_free(der);
      if (cert == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
      *static_cast<PCCERT_CONTEXT*>(buffer) = cert;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_NAMES: {
      X509* peer = SSL_get1_peer_certificate(context->ssl);
      std::string name;
      if (peer != nullptr) {
        // With a null buffer the function allocates the text itself, hence the OPENSSL_free. If
        // the peer sent no certificate, the name stays empty and is still returned.
        char* text = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
        if (text != nullptr) name = text;
        OPENSSL_free(text);
        X509_free(peer);
      }
      return sspi::PutName(name, buffer);
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
      auto* info = static_cast<SecPkgContext_ConnectionInfo*>(buffer);
      *info = {};
      bool v13 = SSL_version(context->ssl) >= TLS1_3_VERSION;
      info->dwProtocol = v13 ? (context->server ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_3_CLIENT)
                             : (context->server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT);
      const SSL_CIPHER* cipher = SSL_get_current_cipher(context->ssl);
      if (cipher != nullptr) {
        int bits = SSL_CIPHER_get_bits(cipher, nullptr);
        int nid = SSL_CIPHER_get_cipher_nid(cipher);
        // Ciphers other than the two AES-GCM ones, such as ChaCha20 under TLS 1.3, give algorithm
        // 0 but still report their strength.
        info->aiCipher = nid == NID_aes_128_gcm ? CALG_AES_128 : nid == NID_aes_256_gcm ? CALG_AES_256 : 0;
        info->dwCipherStrength = static_cast<DWORD>(bits);
        // GCM suites have no separate MAC, so the hash reported is the one the handshake uses;
        // SHA-384 gives 48 * 8 = 384 bits.
        const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
        int md_nid = md ? EVP_MD_get_type(md) : 0;
        info->aiHash = md_nid == NID_sha384 ? CALG_SHA_384 : md_nid == NID_sha256 ? CALG_SHA_256 : 0;
        info->dwHashStrength = md ? static_cast<DWORD>(EVP_MD_get_size(md) * 8) : 0;
        info->aiExch = CALG_ECDH_EPHEM;
      }
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

}  // namespace zyl::platform::tls
