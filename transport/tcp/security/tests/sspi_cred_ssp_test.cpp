// The certificate handshake of a connection's security context, in one
// process and across two, and the messages it protects afterwards.
#include "transport/tcp/security/sspi_cred_ssp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/key_mode_policy.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using test::Bytes;
using test::FromHex;
using test::Text;
using test::ToHex;
using test::TraceRecorder;
using zyl::test::LeafOptions;
using zyl::test::TestPki;

// Every buffer for tokens, sealed packages and opened data has this size; the one call that passes
// a smaller capacity does so to provoke kOutputTooSmall.
constexpr DWORD kOutputCap = CSSPIBase::kOutputCapacity;

// Sets up the instance of a server "node1.example.test" whose store holds a
// certificate issued by a plant authority that clients trust.
void PrepareServerInstance(bool trusted_authority = true) {
  // Host and domain join to node1.example.test, the name that the certificate below carries and
  // that the clients put after HOST/ in their target.
  test::SetComputerDnsName(u"node1", u"example.test");
  TestPki pki("Plant Root CA");
  // Only the ROOT copy depends on the flag. The authority goes into MY either way, so an untrusted
  // instance differs from a good one by the missing trust alone.
  if (trusted_authority) pki.WriteCa("ROOT", "plant_ca");
  pki.WriteCa("MY", "plant_ca");
  LeafOptions node;
  node.common_name = "node1.example.test";
  node.dns_names = {"node1.example.test"};
  pki.Issue("MY", "node1", node);
}

// Both results start at 1, which is not the 0 that stands for a finished side, so a server that
// was never called cannot pass for one that completed.
struct Outcome {
  int client = 1;
  int server = 1;
};

// Passes the tokens between the two contexts until both are done or one
// step fails; each side's last result is kept.
Outcome Handshake(CSSPICredSSP& client, CSSPICredSSP& server) {
  Outcome o;
  Bytes to_server(kOutputCap), to_client(kOutputCap);
  DWORD n = 0, m = 0;
  o.client = client.Connect(nullptr, 0, to_server.data(), kOutputCap, &n);
  // n is the length of the client token still to be delivered. A client result of -1 or more keeps
  // the exchange going even when the client is already done, because its last token must still
  // reach the server. Ten rounds bound a handshake that never settles.
  for (int round = 0; round < 10 && o.client >= -1 && n != 0; ++round) {
    o.server = server.Accept(to_server.data(), n, to_client.data(), kOutputCap, &m);
    // Clears the length of the token just delivered, so a Connect that writes no length ends the
    // loop instead of sending the old token again.
    n = 0;
    // A failed server ends the exchange without its output being passed on; the client then keeps
    // the result of its previous step.
    if (o.server < -1 || m == 0) break;
    o.client = client.Connect(to_client.data(), m, to_server.data(), kOutputCap, &n);
  }
  return o;
}

// Gives each test an instance with a trusted server certificate, and a client whose target matches
// it. gtest builds a new fixture object per test, so neither context carries state from one test
// to the next.
class CredSspTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    PrepareServerInstance();
    client_.SetTargetName(u"HOST/node1.example.test");
  }
  CSSPICredSSP client_, server_;
};

TEST_F(CredSspTest, HandshakeThenSealedPackagesBothWays) {
  Outcome o = Handshake(client_, server_);
  ASSERT_EQ(o.client, 0);
  ASSERT_EQ(o.server, 0);
  EXPECT_EQ(client_.GetState(), CSSPIBase::kEstablished);
  EXPECT_EQ(server_.GetState(), CSSPIBase::kEstablished);
  EXPECT_FALSE(client_.ServerCertificateRefused());

  // Each side keeps one seal for the whole connection, since the seal counts the packages it has
  // accepted; a new seal per message would lose that count.
  ConnectionSeal client_seal(nullptr, ConnectionRole::kConnecting);
  ConnectionSeal server_seal(nullptr, ConnectionRole::kListening);
  Bytes wire(kOutputCap), data(kOutputCap);
  DWORD wire_length = 0, data_length = 0;
  // Two messages in a row make the second one depend on the state that sealing and opening the
  // first has left on both sides.
  for (const std::string text : {"first message", "second message"}) {
    Bytes message = Text(text);
    ASSERT_EQ(client_seal.SealSspi(client_, message.data(), static_cast<DWORD>(message.size()),
                                   wire.data(), kOutputCap, &wire_length),
              S_OK);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + wire_length).size(), wire_length);
    ASSERT_EQ(
        server_seal.OpenSspi(server_, wire.data(), wire_length, data.data(), kOutputCap, &data_length),
        S_OK);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + data_length), message);
  }
  // Packages are counted from 1 in the order they are opened, so two messages leave 2 here.
  EXPECT_EQ(server_seal.LastAccepted(), 2u);
  Bytes answer(9440, 0x42);  // the largest SSPI chunk
  // The answer runs the other way through the same two seals and contexts, so each of them both
  // seals and opens within one connection.
  ASSERT_EQ(server_seal.SealSspi(server_, answer.data(), static_cast<DWORD>(answer.size()),
                                 wire.data(), kOutputCap, &wire_length),
            S_OK);
  ASSERT_EQ(
      client_seal.OpenSspi(client_, wire.data(), wire_length, data.data(), kOutputCap, &data_length),
      S_OK);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + data_length), answer);
}

// Walks the contexts through their states and checks that a call in the wrong one is refused, then
// tries each size limit at its edge.
TEST_F(CredSspTest, MessageLimitsAndStates) {
  Bytes out(kOutputCap);
  DWORD n = 0;
  const BYTE byte = 1;
  EXPECT_EQ(client_.Encrypt(&byte, 1, out.data(), kOutputCap, &n), CSSPIBase::kWrongState)
      << "before the handshake";
  EXPECT_EQ(server_.Decrypt(&byte, 1, out.data(), kOutputCap, &n), CSSPIBase::kWrongState);
  ASSERT_EQ(client_.Connect(nullptr, 0, out.data(), kOutputCap, &n), CSSPIBase::kContinue);
  EXPECT_GT(n, 0u);
  // The first Connect has fixed this object as the connecting side, so Accept is refused although
  // the token it is given is a real one.
  EXPECT_EQ(client_.Accept(out.data(), n, out.data(), kOutputCap, &n), CSSPIBase::kWrongState)
      << "client-side object";

  // client_ has already produced a first token that no server took, so a second client does the
  // full handshake. server_ can still be used: the refused Decrypt above left it able to accept.
  CSSPICredSSP client;
  client.SetTargetName(u"HOST/node1.example.test");
  ASSERT_EQ(Handshake(client, server_).client, 0);
  EXPECT_EQ(client.Connect(nullptr, 0, out.data(), kOutputCap, &n), CSSPIBase::kWrongState)
      << "established";
  EXPECT_EQ(server_.Accept(out.data(), 1, out.data(), kOutputCap, &n), CSSPIBase::kWrongState);

  // The stream's maximum message fits; one byte more does not.
  Bytes big(16384, 7);
  EXPECT_EQ(client.Encrypt(big.data(), 16384, out.data(), kOutputCap, &n), CSSPIBase::kDone);
  // The buffer holds 16384 bytes, one fewer than the length passed, so the length has to be
  // refused before the data are read.
  EXPECT_EQ(client.Encrypt(big.data(), 16385, out.data(), kOutputCap, &n), CSSPIBase::kMessageTooLong);
  // Sealing adds bytes to the message, so 100 bytes of data do not fit into 100 bytes of output.
  EXPECT_EQ(client.Encrypt(big.data(), 100, out.data(), 100, &n), CSSPIBase::kOutputTooSmall);
  // Input from the peer beyond the collecting buffer is refused.
  Bytes huge(16385, 0x16);
  EXPECT_EQ(server_.Decrypt(huge.data(), 16385, out.data(), kOutputCap, &n), CSSPIBase::kInputTooLarge);
  // An established context answers Connect with kWrongState, so the limit on handshake input is
  // tried on a new object.
  CSSPICredSSP fresh;
  fresh.SetTargetName(u"HOST/node1.example.test");
  EXPECT_EQ(fresh.Connect(huge.data(), 16385, out.data(), kOutputCap, &n), CSSPIBase::kInputTooLarge);
}

// Feeds one sealed message in two reads, as a TCP stream may deliver it, and checks what the
// context keeps between them.
TEST_F(CredSspTest, IncompleteMessageWaitsForItsRest) {
  ASSERT_EQ(Handshake(client_, server_).client, 0);
  Bytes wire(kOutputCap), out(kOutputCap);
  DWORD wire_length = 0, n = 0;
  Bytes message = Text("split across two reads");
  ASSERT_EQ(client_.Encrypt(message.data(), static_cast<DWORD>(message.size()), wire.data(), kOutputCap,
                            &wire_length),
            0);
  const DWORD half = wire_length / 2;
  EXPECT_EQ(server_.Decrypt(wire.data(), half, out.data(), kOutputCap, &n), CSSPIBase::kIncomplete);
  // The context has stored the first half itself. The caller must therefore pass only the
  // remaining bytes next, not the whole message again.
  EXPECT_EQ(server_.KeptLength(), half);
  ASSERT_EQ(server_.Decrypt(wire.data() + half, wire_length - half, out.data(), kOutputCap, &n),
            CSSPIBase::kDone);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), message);
  EXPECT_EQ(server_.KeptLength(), 0u);
  // A second, shorter message shows that the split one left no bytes behind that would be put in
  // front of the next input.
  ASSERT_EQ(client_.Encrypt(message.data(), 5, wire.data(), kOutputCap, &wire_length), 0);
  ASSERT_EQ(server_.Decrypt(wire.data(), wire_length, out.data(), kOutputCap, &n), CSSPIBase::kDone);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(message.begin(), message.begin() + 5));
}

TEST_F(CredSspTest, AlteredPackageIsRefusedAndNothingIsDelivered) {
  ASSERT_EQ(Handshake(client_, server_).client, 0);
  ConnectionSeal client_seal(nullptr, ConnectionRole::kConnecting);
  ConnectionSeal server_seal(nullptr, ConnectionRole::kListening);
  Bytes wire(kOutputCap), data(kOutputCap);
  DWORD wire_length = 0, data_length = 0;
  Bytes message = Text("payload");
  ASSERT_EQ(client_seal.SealSspi(client_, message.data(), 7, wire.data(), kOutputCap, &wire_length),
            S_OK);
  // Flipping one bit with XOR is certain to change the byte, whatever value sealing gave it.
  wire[wire_length - 3] ^= 0x10;
  EXPECT_EQ(
      server_seal.OpenSspi(server_, wire.data(), wire_length, data.data(), kOutputCap, &data_length),
      SEC_E_MESSAGE_ALTERED);
  // A refused package does not move the count, so it stays at its starting value of 0.
  EXPECT_EQ(server_seal.LastAccepted(), 0u);
}

// Packages opened where they stand: the data are found inside the package,
// in order; a package cut short or changed opens nothing.
TEST_F(CredSspTest, PackagesOpenWhereTheyStand) {
  ASSERT_EQ(Handshake(client_, server_).client, 0);
  ConnectionSeal client_seal(nullptr, ConnectionRole::kConnecting);
  ConnectionSeal server_seal(nullptr, ConnectionRole::kListening);
  Bytes wire(kOutputCap);
  DWORD wire_length = 0, data_length = 0;
  const BYTE* data = nullptr;
  ULONGLONG sent = 0;
  // The sizes run from a single byte up to the largest SSPI chunk and back to 12, so a short
  // package also follows a long one in the same buffer.
  for (DWORD size : {1u, 100u, 9440u, 12u}) {
    SCOPED_TRACE(size);
    Bytes message(size);
    // The pattern depends on the size: byte 0 is 100 for size 100 but 12 for size 12. Data left
    // over from an earlier package would therefore not compare equal.
    for (DWORD i = 0; i < size; ++i) message[i] = static_cast<BYTE>(i * 7 + size);
    ASSERT_EQ(
        client_seal.SealSspi(client_, message.data(), size, wire.data(), kOutputCap, &wire_length),
        S_OK);
    ++sent;
    ASSERT_EQ(server_seal.OpenSspiInPlace(server_, wire.data(), wire_length, &data, &data_length),
              S_OK);
    // The returned pointer must lie within the package's own buffer, with its end inside as well.
    // The data are therefore valid only until wire is written again, which is why they are
    // compared before the next round.
    ASSERT_GE(data, wire.data());
    ASSERT_LE(data + data_length, wire.data() + wire_length);
    EXPECT_EQ(Bytes(data, data + data_length), message);
    EXPECT_EQ(server_seal.LastAccepted(), sent);
  }
  const Bytes message = Text("cut short, then changed");
  ASSERT_EQ(client_seal.SealSspi(client_, message.data(), static_cast<DWORD>(message.size()),
                                 wire.data(), kOutputCap, &wire_length),
            S_OK);
  // Both damaged attempts start from a copy, because opening in place works on the buffer it is
  // given and wire must keep the package as it was sealed.
  Bytes copy(wire.begin(), wire.begin() + wire_length);
  // Unlike Decrypt, which answers kIncomplete and waits for the rest, opening in place expects a
  // whole package and treats half of one as altered.
  EXPECT_EQ(server_seal.OpenSspiInPlace(server_, copy.data(), wire_length / 2, &data, &data_length),
            SEC_E_MESSAGE_ALTERED);
  // Nothing of the cut package may stay in the context, or it would be joined to the next input.
  EXPECT_EQ(server_.KeptLength(), 0u);
  copy.assign(wire.begin(), wire.begin() + wire_length);
  copy[wire_length - 3] ^= 0x10;
  EXPECT_EQ(server_seal.OpenSspiInPlace(server_, copy.data(), wire_length, &data, &data_length),
            SEC_E_MESSAGE_ALTERED);
  // sent was not raised for the last sealed package, so the count must still be 4, from the loop.
  EXPECT_EQ(server_seal.LastAccepted(), sent);
}

TEST_F(CredSspTest, ResetReturnsToANewObject) {
  ASSERT_EQ(Handshake(client_, server_).client, 0);
  client_.Reset();
  EXPECT_EQ(client_.GetState(), CSSPIBase::kNew);
  // Reset drops the target name along with the state, so the name has to be set again before the
  // next Connect.
  EXPECT_TRUE(client_.TargetName().empty());
  client_.SetTargetName(u"HOST/node1.example.test");
  // server_ is still established and would refuse Accept with kWrongState, so the repeated
  // handshake needs a new peer.
  CSSPICredSSP server;
  Outcome o = Handshake(client_, server);
  EXPECT_EQ(o.client, 0);
  EXPECT_EQ(o.server, 0);
}

// A certificate that the connecting side refuses ends the handshake there:
// no switch to the pre-shared key, whether or not one is held.
struct RefusalCase {
  // Becomes the suffix of the test's name, for which gtest accepts only letters, digits and
  // underscores.
  const char* name;
  const char16_t* target;
  bool trusted_authority;
};

// Builds on InstanceTest and not on CredSspTest, whose SetUp would already have made the authority
// trusted; each case prepares the instance with its own flag.
class CertificateRefusalTest : public zyl::test::InstanceTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CertificateRefusalTest, ConnectFailsAndDoesNotFallBackToTheKey) {
  PrepareServerInstance(GetParam().trusted_authority);
  TraceRecorder trace;
  CSSPICredSSP client, server;
  client.SetTargetName(GetParam().target);
  Outcome o = Handshake(client, server);
  EXPECT_EQ(o.client, CSSPIBase::kPlatformFailed) << trace.All();
  EXPECT_NE(client.GetState(), CSSPIBase::kEstablished);
  // This flag separates a refused certificate from other failures, and the two policy answers
  // below depend on it.
  EXPECT_TRUE(client.ServerCertificateRefused());
  Bytes out(kOutputCap);
  DWORD n = 0;
  const BYTE byte = 1;
  EXPECT_EQ(client.Encrypt(&byte, 1, out.data(), kOutputCap, &n), CSSPIBase::kWrongState);
  // The key is passed as held, the case in which falling back would be possible, and the refusal
  // must still lead to kClose. The next line asks the same for a switch that the peer offers.
  EXPECT_EQ(KeyModePolicy::AfterConnectFailed(&client, true), KeyModeAction::kClose);
  EXPECT_EQ(KeyModePolicy::OnSwitchOffered(client, true), KeyModeAction::kClose);
}

// Each case departs from the good setup in one respect: the first two change the target and keep
// the authority trusted, the third keeps the right target and removes the trust.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CertificateRefusalTest,
    ::testing::Values(RefusalCase{"WrongServerName", u"HOST/node2.example.test", true},
                      RefusalCase{"NoServerNameAtAll", u"", true},
                      RefusalCase{"UntrustedAuthority", u"HOST/node1.example.test", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CredSspServerTest, NoUsableCertificateAnswersMinus11) {
  zyl::test::TempInstance instance;
  test::SetComputerDnsName(u"node1", u"example.test");
  TestPki pki("Plant Root CA");
  pki.WriteCa("ROOT", "plant_ca");
  struct Case {
    const char* name;
    bool self_signed;
  } cases[] = {{"no certificate", false}, {"only a self-signed one", true}};
  // The order of the cases matters. They share one instance, and the certificate issued in the
  // second stays in the store, so the case without any must run first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.self_signed) {
      LeafOptions node;
      node.common_name = "node1.example.test";
      node.self_signed = true;
      pki.Issue("MY", "node1", node);
    }
    // A recorder for each case keeps the first case's trace from satisfying the check in the
    // second.
    TraceRecorder trace;
    CSSPICredSSP client, server;
    client.SetTargetName(u"HOST/node1.example.test");
    Bytes token(kOutputCap), answer(kOutputCap);
    DWORD n = 0, m = 0;
    ASSERT_EQ(client.Connect(nullptr, 0, token.data(), kOutputCap, &n), CSSPIBase::kContinue);
    EXPECT_EQ(server.Accept(token.data(), n, answer.data(), kOutputCap, &m),
              CSSPIBase::kNoServerCertificate);
    EXPECT_TRUE(trace.Has(
        "CSSPICredSSP::SetupServer - No server certificate found => switch to PKI encryption",
        kTraceError));
    // The listening side offers the key only when it holds one; the
    // connecting side, which refused no certificate, takes it.
    EXPECT_EQ(KeyModePolicy::OnSwitchRequested(true), KeyModeAction::kAnswerSwitch);
    EXPECT_EQ(KeyModePolicy::OnSwitchOffered(client, true), KeyModeAction::kUseKey);
  }
}

TEST(CredSspServerTest, CertificateWithoutPrivateKeyAnswersMinus11) {
  zyl::test::TempInstance instance;
  test::SetComputerDnsName(u"node1", u"example.test");
  TestPki pki("Plant Root CA");
  pki.WriteCa("ROOT", "plant_ca");
  pki.WriteCa("MY", "plant_ca");
  LeafOptions node;
  node.common_name = "node1.example.test";
  // Trust, issuer and name are all in order here, so the missing private key is the only reason
  // left for turning the certificate down.
  node.write_key = false;
  pki.Issue("MY", "node1", node);
  TraceRecorder trace;
  CSSPICredSSP client, server;
  client.SetTargetName(u"HOST/node1.example.test");
  Bytes token(kOutputCap), answer(kOutputCap);
  DWORD n = 0, m = 0;
  ASSERT_EQ(client.Connect(nullptr, 0, token.data(), kOutputCap, &n), CSSPIBase::kContinue);
  EXPECT_EQ(server.Accept(token.data(), n, answer.data(), kOutputCap, &m),
            CSSPIBase::kNoServerCertificate);
  // The result is the same as with no certificate at all; only this warning tells the two causes
  // apart.
  EXPECT_TRUE(trace.Has("Found certificate contains no private key", kTraceWarning)) << trace.All();
}

// The listening side in its own process: it answers tokens, then opens one
// sealed package and sends its data back sealed.
ZYL_CHILD(credssp_server) {
  CSSPICredSSP server;
  ConnectionSeal seal(nullptr, ConnectionRole::kListening);
  Bytes out(kOutputCap);
  // Each line is a letter, a space and bytes in hex; the reply repeats the letter and adds the
  // result before the hex. The context and the seal live outside the loop because every line
  // continues the same connection.
  while (auto line = zyl::test::ChildHear(std::chrono::seconds(20))) {
    // The parent's closing "Q" is a single character, so it ends the loop here and the process
    // returns 0.
    if (line->size() < 2) break;
    const Bytes in = FromHex(line->substr(2));
    DWORD n = 0;
    if ((*line)[0] == 'T') {
      const int result =
          server.Accept(in.data(), static_cast<DWORD>(in.size()), out.data(), kOutputCap, &n);
      zyl::test::ChildSay("T " + std::to_string(result) + " " + ToHex(out.data(), n));
    } else if ((*line)[0] == 'D') {
      Bytes data(kOutputCap);
      DWORD data_length = 0;
      HRESULT hr = seal.OpenSspi(server, in.data(), static_cast<DWORD>(in.size()), data.data(),
                                 kOutputCap, &data_length);
      // If opening failed, n is still 0 and the reply carries the error code with no bytes after
      // it.
      if (hr == S_OK) hr = seal.SealSspi(server, data.data(), data_length, out.data(), kOutputCap, &n);
      zyl::test::ChildSay("D " + std::to_string(hr) + " " + ToHex(out.data(), n));
    } else {
      break;
    }
  }
  return 0;
}

TEST_F(CredSspTest, HandshakeAndPackagesWithTheServerInAnotherProcess) {
  auto child = zyl::test::ChildProcess::Start("credssp_server");
  // Sends one request to the child and splits its reply into the result and the bytes.
  auto ask = [&](char kind, const Bytes& data, int* result) -> Bytes {
    EXPECT_TRUE(child.WriteLine(std::string(1, kind) + " " + ToHex(data)));
    auto line = child.ReadLine(std::chrono::seconds(20));
    if (!line || line->size() < 3) {
      // The result becomes -100, below the -1 that the handshake loop tolerates, so a silent child
      // stops the exchange.
      ADD_FAILURE() << "no answer from the server process";
      *result = -100;
      return {};
    }
    // The search starts at 2 to pass the space after the letter. In "T -1 16" it finds index 4, so
    // the result is the two characters "-1" and the hex starts at 5.
    const size_t space = line->find(' ', 2);
    *result = std::stoi(line->substr(2, space - 2));
    return FromHex(line->substr(space + 1));
  };
  Bytes token(kOutputCap);
  DWORD n = 0;
  int client_result = client_.Connect(nullptr, 0, token.data(), kOutputCap, &n);
  int server_result = 1;
  for (int round = 0; round < 10 && client_result >= -1 && n != 0; ++round) {
    Bytes answer = ask('T', Bytes(token.begin(), token.begin() + n), &server_result);
    n = 0;
    if (server_result < -1 || answer.empty()) break;
    client_result =
        client_.Connect(answer.data(), static_cast<DWORD>(answer.size()), token.data(), kOutputCap, &n);
  }
  ASSERT_EQ(client_result, 0);
  ASSERT_EQ(server_result, 0);

  ConnectionSeal seal(nullptr, ConnectionRole::kConnecting);
  Bytes message = Text("across two processes");
  Bytes wire(kOutputCap), data(kOutputCap);
  DWORD wire_length = 0, data_length = 0;
  // The second pass succeeds only if the counts and stream states in both processes have moved on
  // in step.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(seal.SealSspi(client_, message.data(), static_cast<DWORD>(message.size()),
                            wire.data(), kOutputCap, &wire_length),
              S_OK);
    int hr = 0;
    Bytes echoed = ask('D', Bytes(wire.begin(), wire.begin() + wire_length), &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(seal.OpenSspi(client_, echoed.data(), static_cast<DWORD>(echoed.size()), data.data(),
                            kOutputCap, &data_length),
              S_OK);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + data_length), message);
  }
  child.WriteLine("Q");
  child.CloseInput();
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace zyl::tcp
