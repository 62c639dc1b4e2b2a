// The credential handshake ("Negotiate") that proves the connecting side's
// user inside the pre-shared-key mode, against a throwaway Kerberos KDC that
// the suite starts on 127.0.0.1 with a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/security/tests/test_kdc.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "transport/tcp/security/sspi_cred_ssp.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Serves both as the size of each token buffer and as the capacity passed with it, so the two
// cannot drift apart.
constexpr DWORD kCap = CSSPIBase::kOutputCapacity;

class CredentialHandshakeTest : public zyl::test::KdcSuiteTest<CredentialHandshakeTest> {
 protected:
  // Runs once for the suite, so its tests share one KDC instead of each starting its own.
  static void SetUpTestSuite() { StartKdc("Corvale_TCPPAL", {"alice"}); }
};

TEST_F(CredentialHandshakeTest, ConnectingUserIsProvedToTheListeningSide) {
  CSSPICredSSP connecting, listening;
  Bytes to_server(kCap), to_client(kCap);
  DWORD n = 0, m = 0;
  int client = connecting.ConnectCred(nullptr, 0, to_server.data(), kCap, &n);
  int server = 1;
  ASSERT_EQ(client, CSSPIBase::kContinue);
  // n counts the bytes waiting for the listening side and m the bytes waiting for the connecting
  // side. The exchange ends once the connecting side has nothing left to send, and the bound of 6
  // keeps a handshake that never settles from hanging the test.
  for (int round = 0; round < 6 && n != 0; ++round) {
    server = listening.AcceptCred(to_server.data(), n, to_client.data(), kCap, &m);
    // The token has been consumed, and a stale length must not count as a new one.
    n = 0;
    // When the listening side finishes without a reply, the connecting side is not called again,
    // so its kDone must come from its previous call.
    if (server < -1 || m == 0) break;
    client = connecting.ConnectCred(to_client.data(), m, to_server.data(), kCap, &n);
    if (client < -1) break;
  }
  EXPECT_EQ(server, CSSPIBase::kDone);
  EXPECT_EQ(listening.GetState(), CSSPIBase::kEstablished);
  EXPECT_EQ(client, CSSPIBase::kDone);
  EXPECT_EQ(connecting.GetState(), CSSPIBase::kEstablished);
  // The other handshake of the same object is refused once one ran.
  EXPECT_EQ(listening.Accept(to_server.data(), 1, to_client.data(), kCap, &m),
            CSSPIBase::kWrongState);
  // Both objects are checked, since each ran a different half of the credential handshake.
  EXPECT_EQ(connecting.Accept(to_server.data(), 1, to_client.data(), kCap, &m),
            CSSPIBase::kWrongState);
}

// A fresh object gets 64 bytes of 0x5A as its first token and must report failure, not ask for
// another round.
TEST_F(CredentialHandshakeTest, GarbageTokenFailsTheListeningSide) {
  CSSPICredSSP listening;
  Bytes garbage(64, 0x5A), out(kCap);
  DWORD m = 0;
  EXPECT_EQ(listening.AcceptCred(garbage.data(), static_cast<DWORD>(garbage.size()), out.data(),
                                 kCap, &m),
            CSSPIBase::kPlatformFailed);
}

}  // namespace
}  // namespace zyl::tcp
