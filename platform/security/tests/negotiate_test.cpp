// Negotiate handshakes against a throwaway Kerberos KDC that the test suite
// starts in a temporary directory on 127.0.0.1 with a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/security/impersonation.h"
#include "platform/security/sspi.h"
#include "platform/security/tests/test_kdc.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

class NegotiateTest : public zyl::test::KdcSuiteTest<NegotiateTest> {
 protected:
  // Runs once for the whole suite, so the tests share one KDC and its principals.
  static void SetUpTestSuite() { StartKdc("HOST/node1.test.zyl", {"alice", "bob"}); }
  void SetUp() override {
    KdcSuiteTest::SetUp();
    // The base set-up may skip the test, and then the KDC is left alone. Otherwise each test
    // starts with alice's tickets, whichever cache the one before it chose.
    if (!IsSkipped()) kdc_->UseCache("alice.ccache");
  }
};

// One end of a handshake, client or server. It owns its credentials and context and releases them
// when it goes out of scope.
struct Side {
  Side() {
    // Marking both handles invalid lets the destructor release only what was really obtained, and
    // lets Step recognize its first call.
    SecInvalidateHandle(&creds);
    SecInvalidateHandle(&ctx);
  }
  ~Side() {
    // The context goes before the credentials it was made from.
    if (SecIsValidHandle(&ctx)) DeleteSecurityContext(&ctx);
    if (SecIsValidHandle(&creds)) FreeCredentialsHandle(&creds);
  }
  SECURITY_STATUS Acquire(ULONG use) {
    return AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"Negotiate"), use, nullptr, nullptr, nullptr,
                                     nullptr, &creds, nullptr);
  }
  // Feeds one token in and takes the answer out. The same `ctx` is input and output; on the first
  // call it is passed as null, and the client passes no input token either because the server has
  // not spoken yet. `target` is used by the client only.
  SECURITY_STATUS Step(bool server, const Bytes& in, Bytes* out, const char16_t* target) {
    SecBuffer in_buffer{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, const_cast<unsigned char*>(in.data())};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in_buffer};
    // Starts empty because the allocate flag makes the package supply the memory.
    SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
    ULONG attributes = 0;
    bool first = !SecIsValidHandle(&ctx);
    SECURITY_STATUS s =
        server ? AcceptSecurityContext(&creds, first ? nullptr : &ctx, &in_desc, ASC_REQ_ALLOCATE_MEMORY,
                                       SECURITY_NATIVE_DREP, &ctx, &out_desc, &attributes, nullptr)
               : InitializeSecurityContextW(&creds, first ? nullptr : &ctx, target,
                                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY, 0,
                                            SECURITY_NATIVE_DREP, first ? nullptr : &in_desc, 0, &ctx, &out_desc,
                                            &attributes, nullptr);
    auto* p = static_cast<unsigned char*>(out_buffer.pvBuffer);
    // With no token the pointer is null and the length 0, which leaves `out` empty. The bytes are
    // copied before the package's memory is freed.
    out->assign(p, p + out_buffer.cbBuffer);
    if (p) FreeContextBuffer(p);
    return s;
  }
  CredHandle creds;
  CtxtHandle ctx;
};

// Both results start as errors, so a side that never ran cannot pass for a success.
struct Outcome {
  SECURITY_STATUS client = SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS server = SEC_E_INTERNAL_ERROR;
};

// Carries tokens back and forth until one side has nothing more to send or the server fails. Each
// side keeps the status of its last step, so after a server failure the client's may still say
// that it waits for more.
Outcome Handshake(Side& client, Side& server, const char16_t* target) {
  Outcome o;
  Bytes to_server, to_client;
  o.client = client.Step(false, {}, &to_server, target);
  // The limit of six rounds ends a handshake that would never settle, so the test fails instead of
  // hanging.
  for (int round = 0; round < 6 && !to_server.empty(); ++round) {
    o.server = server.Step(true, to_server, &to_client, nullptr);
    // Cleared so that a token already delivered cannot be sent again.
    to_server.clear();
    if (o.server != SEC_E_OK && o.server != SEC_I_CONTINUE_NEEDED) break;
    if (to_client.empty()) break;
    o.client = client.Step(false, to_client, &to_server, target);
    to_client.clear();
  }
  return o;
}

TEST_F(NegotiateTest, UserAuthenticatesToService) {
  Side client, server;
  ASSERT_EQ(client.Acquire(SECPKG_CRED_OUTBOUND), SEC_E_OK);
  ASSERT_EQ(server.Acquire(SECPKG_CRED_INBOUND), SEC_E_OK);
  Outcome o = Handshake(client, server, u"HOST/node1.test.zyl");
  EXPECT_EQ(o.client, SEC_E_OK);
  ASSERT_EQ(o.server, SEC_E_OK);
  SecPkgContext_NamesW names{};
  // The name is the client's as the server sees it, with the realm. The wide and narrow queries
  // each allocate a string, which the caller frees.
  ASSERT_EQ(QueryContextAttributesW(&server.ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
  EXPECT_EQ(std::u16string(names.sUserName), u"alice@TEST.ZYL");
  FreeContextBuffer(names.sUserName);
  SecPkgContext_NamesA narrow{};
  ASSERT_EQ(QueryContextAttributesA(&server.ctx, SECPKG_ATTR_NAMES, &narrow), SEC_E_OK);
  EXPECT_STREQ(narrow.sUserName, "alice@TEST.ZYL");
  FreeContextBuffer(narrow.sUserName);
  SecBuffer b[2] = {};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, b};
  // Encryption is refused even on a finished context, whereas signing works, as the next test
  // shows.
  EXPECT_EQ(EncryptMessage(&server.ctx, 0, &desc, 0), SEC_E_UNSUPPORTED_FUNCTION);

  // The server thread takes on the client's identity until it reverts.
  EXPECT_EQ(zyl::platform::ImpersonatedClientPrincipal(), "");
  ASSERT_EQ(ImpersonateSecurityContext(&server.ctx), SEC_E_OK);
  EXPECT_EQ(zyl::platform::ImpersonatedClientPrincipal(), "alice@TEST.ZYL");
  EXPECT_EQ(RevertSecurityContext(&server.ctx), SEC_E_OK);
  EXPECT_EQ(zyl::platform::ImpersonatedClientPrincipal(), "");
  // The client's own context carries no identity to take on.
  EXPECT_EQ(ImpersonateSecurityContext(&client.ctx), SEC_E_NO_IMPERSONATION);
}

TEST_F(NegotiateTest, SignaturesBetweenTheTwoEnds) {
  Side client, server;
  ASSERT_EQ(client.Acquire(SECPKG_CRED_OUTBOUND), SEC_E_OK);
  ASSERT_EQ(server.Acquire(SECPKG_CRED_INBOUND), SEC_E_OK);
  ASSERT_EQ(Handshake(client, server, u"HOST/node1.test.zyl").server, SEC_E_OK);
  SecPkgContext_Sizes sizes{};
  ASSERT_EQ(QueryContextAttributesW(&client.ctx, SECPKG_ATTR_SIZES, &sizes), SEC_E_OK);
  ASSERT_GT(sizes.cbMaxSignature, 0u);
  std::string message = "set point 42";
  Bytes signature(sizes.cbMaxSignature);
  // The buffers point into `message` and `signature`, so a later change to the text is seen by the
  // next verification without rebuilding the descriptor.
  SecBuffer b[2] = {{static_cast<ULONG>(message.size()), SECBUFFER_DATA, message.data()},
                    {static_cast<ULONG>(signature.size()), SECBUFFER_TOKEN, signature.data()}};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, b};
  // The sequence number must agree at both ends: 0 for this message, 1 for the next.
  ASSERT_EQ(MakeSignature(&client.ctx, 0, &desc, 0), SEC_E_OK);
  EXPECT_EQ(VerifySignature(&server.ctx, &desc, 0, nullptr), SEC_E_OK);
  // The same signature on a changed message is refused.
  ASSERT_EQ(MakeSignature(&client.ctx, 0, &desc, 1), SEC_E_OK);
  // Changed after signing, so the signature no longer fits the text while the sequence number
  // still does.
  message[0] = 'S';
  EXPECT_EQ(VerifySignature(&server.ctx, &desc, 1, nullptr), SEC_E_MESSAGE_ALTERED);
  // Claims room for 4 bytes, too few for a signature, so signing must fail instead of writing past
  // the stated size.
  b[1].cbBuffer = 4;
  EXPECT_EQ(MakeSignature(&client.ctx, 0, &desc, 2), SEC_E_BUFFER_TOO_SMALL);
}

TEST_F(NegotiateTest, FailuresAreReported) {
  {
    SCOPED_TRACE("unknown service principal");
    Side client;
    ASSERT_EQ(client.Acquire(SECPKG_CRED_OUTBOUND), SEC_E_OK);
    Bytes token;
    EXPECT_EQ(client.Step(false, {}, &token, u"HOST/nobody.test.zyl"), SEC_E_TARGET_UNKNOWN);
    // A failed first step must leave no context behind, or the destructor would delete a handle
    // that was never given out.
    EXPECT_FALSE(SecIsValidHandle(&client.ctx));
  }
  {
    SCOPED_TRACE("no ticket cache");
    kdc_->UseCache("nobody.ccache");
    Side client;
    SECURITY_STATUS acquired = client.Acquire(SECPKG_CRED_OUTBOUND);
    // A missing ticket cache may show up when the credentials are acquired or only at the first
    // step; either is accepted as long as the error is the same.
    if (acquired == SEC_E_OK) {
      Bytes token;
      EXPECT_EQ(client.Step(false, {}, &token, u"HOST/node1.test.zyl"), SEC_E_NO_CREDENTIALS);
    } else {
      EXPECT_EQ(acquired, SEC_E_NO_CREDENTIALS);
    }
    // Undoes the switch to the missing cache before the next block.
    kdc_->UseCache("alice.ccache");
  }
  {
    SCOPED_TRACE("garbage token");
    Side server;
    ASSERT_EQ(server.Acquire(SECPKG_CRED_INBOUND), SEC_E_OK);
    // Forty bytes of the letter a form no valid token, so the server must refuse them on its first
    // step.
    Bytes token, garbage(40, 0x61);
    EXPECT_EQ(server.Step(true, garbage, &token, nullptr), SEC_E_INVALID_TOKEN);
  }
}

}  // namespace
