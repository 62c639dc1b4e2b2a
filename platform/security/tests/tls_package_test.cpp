/*
 * Drives the CredSSP package through the SSPI calls and checks it as TLS client and server, in one
 * process, across two processes and against OpenSSL itself. Credentials and Context own the
 * handles; Handshake carries tokens between two contexts, and Seal and Open then turn text into
 * records and back. Credentials must be acquired before a context takes its first step, and
 * messages need a finished handshake. Records of one direction have to be opened in the order they
 * were sealed, because TLS numbers them implicitly. The fixture writes a fresh authority and a
 * node1 server certificate for each test.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/cert_store.h"
#include "platform/security/schannel_cred.h"
#include "platform/security/sspi.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using zyl::test::LeafOptions;
using zyl::test::TestPki;

// Step clears the ALLOCATE_MEMORY flag from this set and from the server's when the caller brings
// its own token buffer.
constexpr ULONG kClientRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
constexpr ULONG kServerRequest = ASC_REQ_DELEGATE | ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT |
                                 ASC_REQ_CONFIDENTIALITY | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

// Credentials of one side, released at the end of the test.
class Credentials {
 public:
  // Server: the certificate of the MY store whose subject contains `subject`.
  static Credentials Server(const char16_t* subject, DWORD protocols = 0) {
    Credentials c;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
    // The match is by substring, so u"node1" finds node1.example.test. If nothing matches, the
    // record below carries no certificate, and ServerCredentialsNeedCertificateAndKey expects
    // SEC_E_NO_CREDENTIALS for that.
    PCCERT_CONTEXT cert =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR, subject, nullptr);
    SCHANNEL_CRED record{};
    record.dwVersion = SCHANNEL_CRED_VERSION;
    record.cCreds = cert ? 1 : 0;
    record.paCred = cert ? &cert : nullptr;
    record.grbitEnabledProtocols = protocols;
    c.status = AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"CredSSP"), SECPKG_CRED_INBOUND, nullptr,
                                         &record, nullptr, nullptr, &c.handle, nullptr);
    // The certificate and the store are released while the credentials live on, so the handle has
    // to work without them.
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return c;
  }
  static Credentials Client(DWORD protocols = 0) {
    Credentials c;
    SCHANNEL_CRED record{};
    record.dwVersion = SCHANNEL_CRED_VERSION;
    // Although manual validation is requested here, ClientRefusesServersItCannotTrust expects the
    // handshake itself to report certificate errors.
    record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    record.grbitEnabledProtocols = protocols;
    c.status = AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"CredSSP"), SECPKG_CRED_OUTBOUND, nullptr,
                                         &record, nullptr, nullptr, &c.handle, nullptr);
    return c;
  }
  Credentials() { SecInvalidateHandle(&handle); }
  // The source gives up its handle, so FreeCredentialsHandle runs once for each acquired handle
  // however often the object is moved.
  Credentials(Credentials&& o) noexcept : handle(o.handle), status(o.status) { SecInvalidateHandle(&o.handle); }
  ~Credentials() {
    if (SecIsValidHandle(&handle)) FreeCredentialsHandle(&handle);
  }
  CredHandle handle;
  SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
};

// One side's security context, usable as client or server. The handle stays invalid until a step
// creates the context; Step uses that to recognise the first call, and the destructor to know
// whether there is anything to delete.
class Context {
 public:
  Context() { SecInvalidateHandle(&handle); }
  ~Context() {
    if (SecIsValidHandle(&handle)) DeleteSecurityContext(&handle);
  }
  // One handshake step; the output token goes to `out`.
  SECURITY_STATUS Step(bool server, Credentials& creds, const Bytes& in, Bytes* out,
                       const char16_t* target = u"HOST/node1.example.test") {
    // The second, empty buffer is the place where the package can report input bytes beyond the
    // token as SECBUFFER_EXTRA.
    SecBuffer in_buffers[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, const_cast<unsigned char*>(in.data())},
                               {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
    // With own_token_buffer at 0 this is empty, the output pointer starts as null and the package
    // allocates the token. Otherwise the token lands in this local buffer.
    Bytes room(own_token_buffer);
    SecBuffer out_buffer{static_cast<ULONG>(room.size()), SECBUFFER_TOKEN, room.empty() ? nullptr : room.data()};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
    ULONG attributes = 0;
    bool first = !SecIsValidHandle(&handle);
    SECURITY_STATUS status;
    if (server) {
      ULONG request = room.empty() ? kServerRequest : kServerRequest & ~ASC_REQ_ALLOCATE_MEMORY;
      status = AcceptSecurityContext(&creds.handle, first ? nullptr : &handle, &in_desc, request,
                                     SECURITY_NATIVE_DREP, &handle, &out_desc, &attributes, nullptr);
    } else {
      ULONG request = room.empty() ? kClientRequest : kClientRequest & ~ISC_REQ_ALLOCATE_MEMORY;
      // The client's first call has no context and no input, since it opens the conversation.
      // Later calls pass the same handle as both the existing and the resulting context.
      status = InitializeSecurityContextW(&creds.handle, first ? nullptr : &handle, target, request, 0,
                                          SECURITY_NATIVE_DREP, first ? nullptr : &in_desc, 0, &handle, &out_desc,
                                          &attributes, nullptr);
    }
    // The token is copied before the package's buffer is released below. If the package produced
    // nothing, a null pointer with length 0 leaves `out` empty.
    out->assign(static_cast<unsigned char*>(out_buffer.pvBuffer),
                static_cast<unsigned char*>(out_buffer.pvBuffer) + out_buffer.cbBuffer);
    // Just a buffer the package allocated goes back to it; `room` frees itself.
    if (out_buffer.pvBuffer && room.empty()) FreeContextBuffer(out_buffer.pvBuffer);
    extra = in_buffers[1].BufferType == SECBUFFER_EXTRA ? in_buffers[1].cbBuffer : 0;
    return status;
  }
  CtxtHandle handle;
  ULONG extra = 0;
  // Non-zero: output tokens go into a buffer of this size that the caller
  // owns, instead of one the package allocates.
  size_t own_token_buffer = 0;
};

struct HandshakeResult {
  // Both start as an error, so a side that never got its turn cannot pass for a success.
  SECURITY_STATUS client = SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS server = SEC_E_INTERNAL_ERROR;
};

// Passes tokens between the two contexts until both are done or one fails.
HandshakeResult Handshake(Context& client, Credentials& client_creds, Context& server, Credentials& server_creds,
                          const char16_t* target = u"HOST/node1.example.test") {
  HandshakeResult r;
  Bytes to_server, to_client;
  // In TLS the client speaks first, hence the empty input.
  r.client = client.Step(false, client_creds, {}, &to_server, target);
  // Ten rounds are a ceiling against an endless exchange; a handshake normally ends when one side
  // has nothing more to send.
  for (int round = 0; round < 10 && !to_server.empty(); ++round) {
    r.server = server.Step(true, server_creds, to_server, &to_client);
    to_server.clear();
    if (r.server != SEC_E_OK && r.server != SEC_I_CONTINUE_NEEDED) break;
    // An empty reply means the server has nothing left to say. In TLS 1.3 this happens after it
    // has taken the client's last message.
    if (to_client.empty()) break;
    r.client = client.Step(false, client_creds, to_client, &to_server, target);
    to_client.clear();
    // When the client refuses, the exchange stops before its last token is delivered, so r.server
    // keeps the status of the server's previous step. Tests of refusals should look at r.client.
    if (r.client != SEC_E_OK && r.client != SEC_I_CONTINUE_NEEDED) break;
  }
  return r;
}

// Encrypts in place in one contiguous message laid out as header, text and trailer, using the
// sizes the context reports. The text must not exceed cbMaximumMessage, which is 16384 bytes.
Bytes Seal(Context& c, const std::string& text) {
  SecPkgContext_StreamSizes sizes{};
  EXPECT_EQ(QueryContextAttributesW(&c.handle, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
  Bytes message(sizes.cbHeader + text.size() + sizes.cbTrailer);
  std::memcpy(message.data() + sizes.cbHeader, text.data(), text.size());
  SecBuffer b[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, message.data()},
                    {static_cast<ULONG>(text.size()), SECBUFFER_DATA, message.data() + sizes.cbHeader},
                    {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, message.data() + sizes.cbHeader + text.size()},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  EXPECT_EQ(EncryptMessage(&c.handle, 0, &desc, 0), SEC_E_OK);
  // After the call the cbBuffer fields hold the lengths really used, and their sum is the length
  // of the record.
  message.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
  return message;
}

struct Opened {
  SECURITY_STATUS status;
  std::string text;
  ULONG missing = 0;
  ULONG extra = 0;
};

// Takes the message by value because DecryptMessage works in place. The caller's bytes stay
// encrypted and can be opened again, which the tests for partial input and for the closed context
// rely on.
Opened Open(Context& c, Bytes message) {
  SecBuffer b[4] = {{static_cast<ULONG>(message.size()), SECBUFFER_DATA, message.data()},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  Opened o{DecryptMessage(&c.handle, &desc, 0, nullptr), ""};
  for (const auto& buffer : b) {
    // The input buffer itself starts out as SECBUFFER_DATA, so without the status check a failed
    // call could return ciphertext as text.
    if (buffer.BufferType == SECBUFFER_DATA && o.status == SEC_E_OK)
      o.text.append(static_cast<char*>(buffer.pvBuffer), buffer.cbBuffer);
    if (buffer.BufferType == SECBUFFER_MISSING) o.missing = buffer.cbBuffer;
    if (buffer.BufferType == SECBUFFER_EXTRA) o.extra = buffer.cbBuffer;
  }
  return o;
}

class TlsTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    pki_ = std::make_unique<TestPki>("Plant Root CA");
    pki_->WriteCa("ROOT", "plant_ca");
    // The copy in ROOT is what makes the client trust node1. The one in MY has no key there, and
    // its subject, "Plant Root CA", does not match the subjects the tests search for.
    pki_->WriteCa("MY", "plant_ca");
    LeafOptions node;
    node.common_name = "node1.example.test";
    node.dns_names = {"node1.example.test"};
    pki_->Issue("MY", "node1", node);
  }
  std::unique_ptr<TestPki> pki_;
};

TEST_F(TlsTest, HandshakeByTokensThenMessagesBothWays) {
  // A value of 0 leaves the protocol to the package, which must then settle on TLS 1.3. Limiting
  // just the server to TLS 1.2 must bring the client down to it as well.
  for (DWORD protocols : {0u, static_cast<DWORD>(SP_PROT_TLS1_2)}) {
    SCOPED_TRACE(protocols);
    Credentials server_creds = Credentials::Server(u"node1.example.test", protocols);
    Credentials client_creds = Credentials::Client();
    ASSERT_EQ(server_creds.status, SEC_E_OK);
    ASSERT_EQ(client_creds.status, SEC_E_OK);
    Context client, server;
    HandshakeResult r = Handshake(client, client_creds, server, server_creds);
    ASSERT_EQ(r.client, SEC_E_OK);
    ASSERT_EQ(r.server, SEC_E_OK);

    SecPkgContext_ConnectionInfo info{};
    ASSERT_EQ(QueryContextAttributesW(&client.handle, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
    EXPECT_EQ(info.dwProtocol, protocols ? SP_PROT_TLS1_2_CLIENT : SP_PROT_TLS1_3_CLIENT);
    SecPkgContext_StreamSizes sizes{};
    ASSERT_EQ(QueryContextAttributesW(&server.handle, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
    // 16384 bytes is the largest plaintext a TLS record may carry.
    EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
    EXPECT_EQ(sizes.cBuffers, 4u);

    PCCERT_CONTEXT remote = nullptr;
    ASSERT_EQ(QueryContextAttributesW(&client.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote), SEC_E_OK);
    WCHAR name[64];
    CertGetNameStringW(remote, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    EXPECT_EQ(std::u16string(name), u"node1.example.test");
    // The query hands out a certificate context that the caller must free; the name was copied
    // into a local array before that.
    CertFreeCertificateContext(remote);

    SecBuffer sig[2] = {};
    SecBufferDesc sig_desc{SECBUFFER_VERSION, 2, sig};
    // A TLS context offers neither separate message signatures nor a client identity to
    // impersonate, and both calls must say so instead of pretending to succeed.
    EXPECT_EQ(MakeSignature(&client.handle, 0, &sig_desc, 0), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(ImpersonateSecurityContext(&server.handle), SEC_E_NO_IMPERSONATION);

    Bytes sealed = Seal(client, "hello server");
    // 12 is the length of "hello server": the record is exactly header, text and trailer.
    EXPECT_EQ(sealed.size(), sizes.cbHeader + 12 + sizes.cbTrailer);
    EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("hello"), std::string::npos);
    Opened o = Open(server, sealed);
    EXPECT_EQ(o.status, SEC_E_OK);
    EXPECT_EQ(o.text, "hello server");
    // The opposite direction, with a record filled to the limit.
    o = Open(client, Seal(server, std::string(16384, 'x')));
    EXPECT_EQ(o.status, SEC_E_OK);
    EXPECT_EQ(o.text, std::string(16384, 'x'));
  }
}

TEST_F(TlsTest, PartialInputIsIncompleteAndFollowingRecordIsExtra) {
  Credentials server_creds = Credentials::Server(u"node1");
  Credentials client_creds = Credentials::Client();
  Context client, server;
  HandshakeResult r = Handshake(client, client_creds, server, server_creds);
  ASSERT_EQ(r.server, SEC_E_OK);
  Bytes sealed = Seal(client, "first message");
  for (size_t cut : {size_t{0}, size_t{3}, size_t{5}, sealed.size() - 1}) {
    SCOPED_TRACE(cut);
    Opened o = Open(server, Bytes(sealed.begin(), sealed.begin() + cut));
    EXPECT_EQ(o.status, SEC_E_INCOMPLETE_MESSAGE);
    // A record starts with a 5-byte header that holds its length. With 3 bytes present just the
    // rest of the header is known to be missing, 5 - 3 = 2; from 5 bytes on the length can be read
    // and the whole remainder is reported.
    EXPECT_EQ(o.missing, cut < 5 ? 5 - cut : sealed.size() - cut);
  }
  // The whole record opens afterwards: an incomplete call consumed nothing.
  Bytes two = sealed;
  Bytes second = Seal(client, "second");
  two.insert(two.end(), second.begin(), second.end());
  Opened o = Open(server, two);
  EXPECT_EQ(o.status, SEC_E_OK);
  EXPECT_EQ(o.text, "first message");
  // Just the first record is consumed, and the second is reported by its length. Open worked on a
  // copy, so the untouched second record can be passed in next.
  EXPECT_EQ(o.extra, second.size());
  o = Open(server, second);
  EXPECT_EQ(o.text, "second");
}

// Without ISC/ASC_REQ_ALLOCATE_MEMORY the tokens go into the callers' own
// buffers; one that is too small is refused.
TEST_F(TlsTest, HandshakeIntoCallersOwnTokenBuffers) {
  Credentials server_creds = Credentials::Server(u"node1");
  Credentials client_creds = Credentials::Client();
  Context client, server;
  // Large enough for either side's handshake messages, certificate included.
  client.own_token_buffer = server.own_token_buffer = 32768;
  HandshakeResult r = Handshake(client, client_creds, server, server_creds);
  ASSERT_EQ(r.client, SEC_E_OK);
  ASSERT_EQ(r.server, SEC_E_OK);
  Opened o = Open(server, Seal(client, "own buffers"));
  EXPECT_EQ(o.status, SEC_E_OK);
  EXPECT_EQ(o.text, "own buffers");

  Context cramped;
  // Eight bytes cannot hold a client's opening message. The token must also come back empty, which
  // means the package has to set the buffer's length to 0 when it refuses.
  cramped.own_token_buffer = 8;
  Bytes token;
  EXPECT_EQ(cramped.Step(false, client_creds, {}, &token), SEC_E_BUFFER_TOO_SMALL);
  EXPECT_TRUE(token.empty());
}

// One context encrypts on one thread while it decrypts on another.
TEST_F(TlsTest, EncryptAndDecryptOverlapOnOneContext) {
  Credentials server_creds = Credentials::Server(u"node1");
  Credentials client_creds = Credentials::Client();
  Context client, server;
  ASSERT_EQ(Handshake(client, client_creds, server, server_creds).server, SEC_E_OK);
  constexpr int kMessages = 200;
  // to_server has its full size before the threads start and to_client is filled before them, so
  // the threads touch different vectors and share just the client context, which is the thing
  // under test.
  std::vector<Bytes> to_client, to_server(kMessages);
  for (int i = 0; i < kMessages; ++i) to_client.push_back(Seal(server, "down " + std::to_string(i)));
  std::vector<std::string> received(kMessages);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) to_server[i] = Seal(client, "up " + std::to_string(i));
  });
  std::thread receiver([&] {
    for (int i = 0; i < kMessages; ++i) received[i] = Open(client, to_client[i]).text;
  });
  sender.join();
  receiver.join();
  for (int i = 0; i < kMessages; ++i) {
    // Checked after both threads have ended. The server opens its records in sending order, as
    // their implicit sequence numbers demand.
    EXPECT_EQ(received[i], "down " + std::to_string(i));
    EXPECT_EQ(Open(server, to_server[i]).text, "up " + std::to_string(i));
  }
}

// A record is written into the caller's header, data and trailer buffers
// wherever they lie: apart from each other it is the same record, which the
// peer opens; a trailer buffer too small for the record is refused. Both
// protocol versions (their headers and trailers differ in size).
TEST_F(TlsTest, RecordsGoIntoHeaderDataAndTrailerBuffersApart) {
  for (DWORD protocols : {0u, static_cast<DWORD>(SP_PROT_TLS1_2)}) {
    SCOPED_TRACE(protocols);
    Credentials server_creds = Credentials::Server(u"node1.example.test", protocols);
    Credentials client_creds = Credentials::Client();
    Context client, server;
    ASSERT_EQ(Handshake(client, client_creds, server, server_creds).server, SEC_E_OK);
    SecPkgContext_StreamSizes sizes{};
    ASSERT_EQ(QueryContextAttributesW(&client.handle, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
    struct Case {
      size_t length;
      int trailer_room;  // beyond the trailer's size
      SECURITY_STATUS expected;
    };
    // Seven spare bytes must not be counted as part of the record, and one byte short must be
    // refused. The same two contexts serve all cases of a protocol, so record numbers run on from
    // case to case.
    const Case cases[] = {{1, 0, SEC_E_OK}, {5000, 0, SEC_E_OK}, {16384, 0, SEC_E_OK},
                          {100, 7, SEC_E_OK}, {100, -1, SEC_E_BUFFER_TOO_SMALL}};  // last: the refusal ends the session's order
    for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      std::string text(c.length, '\0');
      for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
      // Three bytes more than the header needs, with a filler value, show that the record begins
      // at the front of the buffer and that the reported length is corrected.
      Bytes header(sizes.cbHeader + 3, 0xCC), data(text.begin(), text.end());
      Bytes trailer(static_cast<size_t>(static_cast<int>(sizes.cbTrailer) + c.trailer_room), 0xCC);
      SecBuffer b[4] = {{static_cast<ULONG>(header.size()), SECBUFFER_STREAM_HEADER, header.data()},
                        {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                        {static_cast<ULONG>(trailer.size()), SECBUFFER_STREAM_TRAILER, trailer.data()},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      ASSERT_EQ(EncryptMessage(&client.handle, 0, &desc, 0), c.expected);
      if (c.expected != SEC_E_OK) continue;
      EXPECT_EQ(b[0].cbBuffer, sizes.cbHeader);
      EXPECT_EQ(b[1].cbBuffer, c.length);
      EXPECT_EQ(b[2].cbBuffer, sizes.cbTrailer);
      // Puts the record together from the reported lengths, leaving the filler out. The peer can
      // open it just if the three parts join up exactly.
      Bytes record(header.begin(), header.begin() + b[0].cbBuffer);
      record.insert(record.end(), data.begin(), data.end());
      record.insert(record.end(), trailer.begin(), trailer.begin() + b[2].cbBuffer);
      const Opened o = Open(server, record);
      EXPECT_EQ(o.status, SEC_E_OK);
      EXPECT_EQ(o.text, text);
    }
  }
}

TEST_F(TlsTest, AlteredRecordIsRefused) {
  Credentials server_creds = Credentials::Server(u"node1");
  Credentials client_creds = Credentials::Client();
  Context client, server;
  ASSERT_EQ(Handshake(client, client_creds, server, server_creds).server, SEC_E_OK);
  Bytes sealed = Seal(client, "pay 100");
  // The record is 5 + 7 + 17 = 29 bytes long, so this is index 9, the fifth encrypted byte of the
  // text: it stands for the "1" of "pay 100". One flipped bit there must fail authentication.
  sealed[sealed.size() - 20] ^= 0x01;
  EXPECT_EQ(Open(server, sealed).status, SEC_E_MESSAGE_ALTERED);
  // After a failed record the context is finished: even an intact record that follows is refused,
  // with another status.
  EXPECT_EQ(Open(server, Seal(client, "again")).status, SEC_E_CONTEXT_EXPIRED);
  // Read as a header, these bytes give no TLS record type and a length of 0x4141 = 16705, more
  // than the 40 bytes present. The answer must still be an invalid token and not an incomplete
  // message.
  Bytes garbage(40, 0x41);
  Context fresh_client, fresh_server;
  ASSERT_EQ(Handshake(fresh_client, client_creds, fresh_server, server_creds).server, SEC_E_OK);
  EXPECT_EQ(Open(fresh_server, garbage).status, SEC_E_INVALID_TOKEN);
}

TEST_F(TlsTest, ClientRefusesServersItCannotTrust) {
  // Each extra certificate differs from a good one in a single respect: its signer, its validity,
  // its usage or its authority. That ties each expected status to one cause.
  LeafOptions self_signed;
  self_signed.common_name = "self.example.test";
  self_signed.dns_names = {"self.example.test"};
  self_signed.self_signed = true;
  pki_->Issue("MY", "self", self_signed);
  LeafOptions expired;
  expired.common_name = "old.example.test";
  expired.dns_names = {"old.example.test"};
  // Valid from two hours ago until one hour ago.
  expired.valid_from_seconds = -7200;
  expired.valid_to_seconds = -3600;
  pki_->Issue("MY", "old", expired);
  LeafOptions client_only;
  client_only.common_name = "client.example.test";
  client_only.dns_names = {"client.example.test"};
  client_only.usages = {"clientAuth"};
  pki_->Issue("MY", "clientonly", client_only);
  // This authority signs a leaf in MY, but its own certificate is not written to ROOT, so the
  // client has no path to a trusted root.
  TestPki foreign("Foreign CA");
  LeafOptions foreign_leaf;
  foreign_leaf.common_name = "foreign.example.test";
  foreign_leaf.dns_names = {"foreign.example.test"};
  foreign.Issue("MY", "foreign", foreign_leaf);

  // server_subject selects the server's certificate, and target is the name the client insists on.
  // The HOST/ prefix is optional and case does not matter. The address fails because node1's
  // certificate lists a DNS name and no IP address.
  struct {
    const char* name;
    const char16_t* server_subject;
    const char16_t* target;
    SECURITY_STATUS expected;
  } cases[] = {
      {"trusted_and_named", u"node1", u"HOST/node1.example.test", SEC_E_OK},
      {"plain_host_target", u"node1", u"NODE1.example.test", SEC_E_OK},
      {"wrong_host_name", u"node1", u"HOST/node2.example.test", SEC_E_WRONG_PRINCIPAL},
      {"address_is_not_the_name", u"node1", u"HOST/127.0.0.1", SEC_E_WRONG_PRINCIPAL},
      {"self_signed", u"self.example", u"HOST/self.example.test", SEC_E_UNTRUSTED_ROOT},
      {"unknown_authority", u"foreign", u"HOST/foreign.example.test", SEC_E_UNTRUSTED_ROOT},
      {"expired", u"old.example", u"HOST/old.example.test", SEC_E_CERT_EXPIRED},
      {"not_for_servers", u"client.example", u"HOST/client.example.test", SEC_E_CERT_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials server_creds = Credentials::Server(c.server_subject);
    ASSERT_EQ(server_creds.status, SEC_E_OK);
    Credentials client_creds = Credentials::Client();
    Context client, server;
    HandshakeResult r = Handshake(client, client_creds, server, server_creds, c.target);
    // Just the client's status is compared, since it is the side that judges the certificate.
    EXPECT_EQ(r.client, c.expected);
  }
}

TEST_F(TlsTest, ServerCredentialsNeedCertificateAndKey) {
  LeafOptions keyless;
  keyless.common_name = "keyless.example.test";
  // The certificate is found in the store but no key file lies beside it, which must count as no
  // credentials, the same as finding no certificate.
  keyless.write_key = false;
  pki_->Issue("MY", "keyless", keyless);
  EXPECT_EQ(Credentials::Server(u"keyless").status, SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(Credentials::Server(u"no such subject").status, SEC_E_NO_CREDENTIALS);
  CredHandle h;
  EXPECT_EQ(AcquireCredentialsHandleA(nullptr, const_cast<LPSTR>("NoSuchPackage"), SECPKG_CRED_OUTBOUND, nullptr,
                                      nullptr, nullptr, nullptr, &h, nullptr),
            SEC_E_SECPKG_NOT_FOUND);
  PSecPkgInfoW info = nullptr;
  ASSERT_EQ(QuerySecurityPackageInfoW(const_cast<LPWSTR>(u"CredSSP"), &info), SEC_E_OK);
  EXPECT_EQ(std::u16string(info->Name), u"CredSSP");
  EXPECT_TRUE(info->fCapabilities & SECPKG_FLAG_STREAM);
  FreeContextBuffer(info);
}

TEST_F(TlsTest, HandlesAndOrderAreChecked) {
  Credentials server_creds = Credentials::Server(u"node1");
  Credentials client_creds = Credentials::Client();
  Context client, server;
  Bytes token, reply;
  // One step creates the client's context but leaves the handshake open, the state the next checks
  // need.
  ASSERT_EQ(client.Step(false, client_creds, {}, &token), SEC_I_CONTINUE_NEEDED);
  // Messages before the handshake is complete, and bogus handles.
  SecBuffer b[4] = {};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  // A context that exists but has not finished its handshake is answered like an unknown handle.
  EXPECT_EQ(EncryptMessage(&client.handle, 0, &desc, 0), SEC_E_INVALID_HANDLE);
  CtxtHandle bogus{12345, 678};
  EXPECT_EQ(DecryptMessage(&bogus, &desc, 0, nullptr), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(DeleteSecurityContext(&bogus), SEC_E_INVALID_HANDLE);
  CredHandle bogus_creds{1, 2};
  EXPECT_EQ(FreeCredentialsHandle(&bogus_creds), SEC_E_INVALID_HANDLE);
  // A client token cut in the middle of its record is incomplete; the server
  // context then takes the whole token.
  Bytes cut(token.begin(), token.begin() + token.size() / 2);
  // The caller has to present the whole token again and not just the second half, so the package
  // must not keep the part it has seen.
  EXPECT_EQ(server.Step(true, server_creds, cut, &reply), SEC_E_INCOMPLETE_MESSAGE);
  EXPECT_EQ(server.Step(true, server_creds, token, &reply), SEC_I_CONTINUE_NEEDED);
  EXPECT_FALSE(reply.empty());
  // Garbage in place of a token is refused.
  Context other;
  // 0x17 + 0x40 is 0x57, which is not a TLS record type, so the first byte is enough to refuse the
  // input.
  EXPECT_EQ(other.Step(true, server_creds, Bytes(64, 0x17 + 0x40), &reply), SEC_E_INVALID_TOKEN);
  // Inbound credentials cannot start a client context.
  Context wrong;
  // The direction given when credentials are acquired is binding, even though these have a usable
  // certificate and key.
  EXPECT_EQ(wrong.Step(false, server_creds, {}, &reply), SEC_E_NO_CREDENTIALS);
}

// A TLS peer made with OpenSSL's own API over memory BIOs: it writes and
// reads records with the library's record layer, which the records of a
// context must match byte for byte in both directions.
class StandardPeer {
 public:
  // Accepts nothing below TLS 1.3. As a server it loads the node1 files the fixture wrote into MY,
  // so it has to be created after SetUp; as a client it needs no files, because OpenSSL's default
  // verify mode for clients lets the handshake go on.
  explicit StandardPeer(bool server) {
    ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (server) {
      const std::string base = zyl::test::StoreDir("MY") + "/node1";
      SSL_CTX_use_certificate_file(ctx_, (base + ".pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, (base + ".key").c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs here, so the destructor frees just the SSL
    // object and its context.
    SSL_set_bio(ssl_, in_, out_);
    if (server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~StandardPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // Takes the other side's bytes, runs the handshake on, returns its output.
  Bytes Step(const Bytes& in) {
    if (!in.empty()) BIO_write(in_, in.data(), static_cast<int>(in.size()));
    // With more input needed, SSL_do_handshake does not return 1 yet may already have written
    // output, so the output is drained either way.
    if (SSL_do_handshake(ssl_) == 1) done = true;
    return Drain();
  }
  Bytes Write(const std::string& text) {
    EXPECT_EQ(SSL_write(ssl_, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    return Drain();
  }
  // Feeds in the records and reads until OpenSSL has no more data, so several records come back as
  // one text.
  std::string Read(const Bytes& records) {
    BIO_write(in_, records.data(), static_cast<int>(records.size()));
    std::string text;
    char chunk[16384];
    int n;
    while ((n = SSL_read(ssl_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
  }
  Bytes KeyUpdate() {
    // Without a request for an answer, just this peer's sending key changes. The context must
    // switch its receiving key and may keep its own sending key.
    EXPECT_EQ(SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    SSL_do_handshake(ssl_);  // sends the pending update
    return Drain();
  }
  Bytes Close() {
    // The first call writes the close_notify and does not wait for the other side's.
    SSL_shutdown(ssl_);
    return Drain();
  }
  // Later records are padded to a multiple of `block` bytes.
  void Pad(size_t block) { ASSERT_EQ(SSL_set_block_padding(ssl_, block), 1); }
  bool done = false;

 private:
  // Takes everything OpenSSL has written so far, so the result may hold several records or none.
  Bytes Drain() {
    Bytes bytes(static_cast<size_t>(BIO_ctrl_pending(out_)));
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Splits concatenated records.
std::vector<Bytes> Records(const Bytes& bytes) {
  std::vector<Bytes> records;
  for (size_t at = 0; at + 5 <= bytes.size();) {
    // Bytes 3 and 4 of the header hold the payload length, high byte first: 0x01 0x0A is 266, and
    // with the 5 header bytes the record takes 271. A record cut short at the end is returned as
    // far as it goes; fewer than 5 leftover bytes are dropped.
    const size_t length = 5 + (static_cast<size_t>(bytes[at + 3]) << 8 | bytes[at + 4]);
    records.emplace_back(bytes.begin() + at, bytes.begin() + at + std::min(length, bytes.size() - at));
    at += length;
  }
  return records;
}

// Records both ways between a context and a peer on OpenSSL's own record
// layer, with the context as server and as client (whose standard server
// sends session tickets after the handshake); padded records of the peer,
// its key update, then its close_notify.
TEST_F(TlsTest, RecordsInteroperateWithAStandardPeer) {
  for (bool context_is_server : {true, false}) {
    SCOPED_TRACE(context_is_server ? "context serves" : "context connects");
    Credentials creds = context_is_server ? Credentials::Server(u"node1") : Credentials::Client();
    ASSERT_EQ(creds.status, SEC_E_OK);
    Context context;
    // The peer takes the opposite role to the context.
    StandardPeer peer(!context_is_server);
    Bytes to_context, to_peer;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    if (context_is_server)
      to_context = peer.Step({});
    else
      status = context.Step(false, creds, {}, &to_peer);
    // Each pass gives both sides a turn and empties the buffers just delivered. When the context
    // connects, it finishes first; the peer then finishes in the same pass, and its tickets stay
    // behind in to_context for the loop further down.
    for (int round = 0; round < 10; ++round) {
      if (status == SEC_I_CONTINUE_NEEDED && !to_context.empty()) {
        status = context.Step(context_is_server, creds, to_context, &to_peer);
        to_context.clear();
      }
      if (!to_peer.empty()) {
        to_context = peer.Step(to_peer);
        to_peer.clear();
      }
      if ((status == SEC_E_OK && peer.done) || (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED))
        break;
    }
    ASSERT_EQ(status, SEC_E_OK);
    ASSERT_TRUE(peer.done);
    SecPkgContext_ConnectionInfo info{};
    ASSERT_EQ(QueryContextAttributesW(&context.handle, SECPKG_ATTR_CONNECTION_INFO, &info), SEC_E_OK);
    // The mask keeps just the TLS 1.3 bits, so equality shows that no other protocol is reported,
    // whichever side the context plays.
    EXPECT_EQ(info.dwProtocol & (SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT), info.dwProtocol);
    Opened o{SEC_E_INTERNAL_ERROR, ""};
    // What the standard server sent after its handshake (its tickets)
    // opens to no data.
    for (const Bytes& record : Records(to_context)) {
      o = Open(context, record);
      EXPECT_EQ(o.status, SEC_E_OK);
      EXPECT_EQ(o.text, "");
    }
    for (size_t size : {size_t{1}, size_t{100}, size_t{9452}, size_t{16384}}) {
      SCOPED_TRACE(size);
      std::string text(size, '\0');
      // The bytes depend on position and on size, so shifted data or data left from another round
      // would not compare equal.
      for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + size);
      const Bytes sealed = Seal(context, text);
      // The overhead in TLS 1.3 is 5 header bytes, 1 byte for the content type and a 16-byte tag,
      // so 100 bytes of text become 122.
      EXPECT_EQ(sealed.size(), size + 22);
      EXPECT_EQ(peer.Read(sealed), text);
      const Bytes written = peer.Write(text);
      ASSERT_EQ(Records(written).size(), 1u);
      o = Open(context, written);
      EXPECT_EQ(o.status, SEC_E_OK);
      EXPECT_EQ(o.text, text);
    }
    // A peer that pads its records.
    peer.Pad(512);
    const Bytes padded = peer.Write("padded");
    // Padding fills the encrypted content, type byte included, to a multiple of 512; the 5-byte
    // header and the 16-byte tag come on top. The 6 letters here therefore make a record of 512 +
    // 21 = 533 bytes.
    EXPECT_EQ(padded.size() % 512, 5u + 16u);
    o = Open(context, padded);
    EXPECT_EQ(o.status, SEC_E_OK);
    EXPECT_EQ(o.text, "padded");
    const Bytes update = peer.KeyUpdate();
    ASSERT_EQ(Records(update).size(), 1u);
    // The update carries no data but must be opened before the next record, which is already
    // encrypted under the new key.
    o = Open(context, update);
    EXPECT_EQ(o.status, SEC_E_OK);
    EXPECT_EQ(o.text, "");
    o = Open(context, peer.Write("after the update"));
    EXPECT_EQ(o.status, SEC_E_OK);
    EXPECT_EQ(o.text, "after the update");
    // The update changed one direction, so what the context sends is still read with the key from
    // the handshake.
    EXPECT_EQ(peer.Read(Seal(context, "still the first key")), "still the first key");
    o = Open(context, peer.Close());
    // An orderly close is reported with the informational SEC_I status. Any record after it gets
    // the SEC_E error, whatever it contains.
    EXPECT_EQ(o.status, SEC_I_CONTEXT_EXPIRED);
    EXPECT_EQ(Open(context, update).status, SEC_E_CONTEXT_EXPIRED);
  }
}

// The server side of a handshake in another process: tokens travel as hex
// lines over the child's standard input and output.
std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time, so "a1b2" gives 0xa1 and 0xb2; a single digit left at the end is
  // ignored. A pair that does not start with a hex digit makes std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Serves until a line is neither "token " nor "data ", then exits with 0. The other exit codes
// tell the failures apart: 2 for credentials, 3 for no line within ten seconds, 4 for a failed
// handshake step.
ZYL_CHILD(tls_server) {
  Credentials creds = Credentials::Server(u"node1");
  if (creds.status != SEC_E_OK) return 2;
  Context server;
  for (;;) {
    auto line = zyl::test::ChildHear(10s);
    if (!line) return 3;
    if (line->rfind("token ", 0) == 0) {
      Bytes reply;
      SECURITY_STATUS s = server.Step(true, creds, FromHex(line->substr(6)), &reply);
      // The answer is the status in decimal, a space and the token in hex; a finished step without
      // a token gives "0 ". It goes out before the failure check, so the parent still learns the
      // status.
      zyl::test::ChildSay(std::to_string(s) + " " + ToHex(reply));
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) return 4;
    } else if (line->rfind("data ", 0) == 0) {
      Opened o = Open(server, FromHex(line->substr(5)));
      // The status of Open is not sent separately: a record that failed to open yields a bare
      // "echo:", which the parent's comparison catches.
      zyl::test::ChildSay(ToHex(Seal(server, "echo:" + o.text)));
    } else {
      return 0;
    }
  }
}

TEST_F(TlsTest, HandshakeWithServerInAnotherProcess) {
  auto child = zyl::test::ChildProcess::Start("tls_server");
  Credentials client_creds = Credentials::Client();
  Context client;
  Bytes token;
  SECURITY_STATUS client_status = client.Step(false, client_creds, {}, &token);
  SECURITY_STATUS server_status = SEC_I_CONTINUE_NEEDED;
  for (int round = 0; round < 10 && !token.empty(); ++round) {
    ASSERT_TRUE(child.WriteLine("token " + ToHex(token)));
    auto line = child.ReadLine(10s);
    ASSERT_TRUE(line.has_value());
    size_t space = line->find(' ');
    server_status = std::stoi(line->substr(0, space));
    Bytes reply = FromHex(line->substr(space + 1));
    token.clear();
    // Without a token from the server there is nothing to pass on, so the client keeps the status
    // of its last step.
    if (reply.empty()) break;
    client_status = client.Step(false, client_creds, reply, &token);
  }
  ASSERT_EQ(client_status, SEC_E_OK);
  ASSERT_EQ(server_status, SEC_E_OK);
  ASSERT_TRUE(child.WriteLine("data " + ToHex(Seal(client, "ping"))));
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  Opened o = Open(client, FromHex(*line));
  EXPECT_EQ(o.status, SEC_E_OK);
  EXPECT_EQ(o.text, "echo:ping");
  // Matches neither prefix, so the child leaves its loop and ends with 0, the code checked next.
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(10s), 0);
}

}  // namespace
