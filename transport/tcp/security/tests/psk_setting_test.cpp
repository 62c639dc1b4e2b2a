// The pre-shared key as the agent writes it, read back by the transport, and
// the decisions both ends make about switching to it.
#include "common/security/psk_setting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string.h>

#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/key_mode_policy.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using test::Bytes;
using test::Text;
using test::TraceRecorder;

class PskSettingTest : public zyl::test::InstanceTest {
 protected:
  // Plays one end; a test that needs a second end creates its own CBCryptApi in the same mode.
  CBCryptApi api_{CBCryptApi::kModeGcm};
};

TEST_F(PskSettingTest, PassPhraseBecomesTheAgentsKey) {
  SecretBytes key;
  ASSERT_TRUE(DerivePreSharedKey(api_, u"Plant pass phrase", &key));
  ASSERT_EQ(key.size(), 128u);
  // The same derivation computed independently: UTF-16LE with its null,
  // salted with its own SHA-256, 1000 iterations.
  const std::u16string phrase = u"Plant pass phrase";
  // Built byte by byte so that the expected value does not rest on the host's byte order. The 17
  // characters and the null give 17 * 2 + 2 = 36 bytes.
  Bytes bytes;
  for (char16_t c : phrase) {
    // Low byte first: 'P' (0x0050) becomes 50 00.
    bytes.push_back(static_cast<BYTE>(c));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  // The null is part of the input to both the salt hash and the derivation; leaving it out changes
  // the whole key.
  bytes.push_back(0);
  bytes.push_back(0);
  BYTE salt[32];
  SHA256(bytes.data(), bytes.size(), salt);
  Bytes expected(128);
  // The length is passed explicitly because the bytes contain zeros: treated as a C string, the
  // phrase would end after its first letter. OpenSSL returns 1 on success.
  ASSERT_EQ(
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                        salt, 32, 1000, EVP_sha256(), 128, expected.data()),
      1);
  EXPECT_EQ(Bytes(key.begin(), key.end()), expected);
}

// Follows one key along its whole path: derived, written, read back, then used by two seals that
// must understand each other.
TEST_F(PskSettingTest, KeyWrittenProtectedIsReadBackAndUsableOnBothEnds) {
  SecretBytes key;
  ASSERT_TRUE(DerivePreSharedKey(api_, u"secret", &key));
  ASSERT_EQ(WritePreSharedKey(key), S_OK);
  const DWORD level = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, u"Level", REG_DWORD, &level, 4),
            ERROR_SUCCESS);

  // What is stored is not the key itself.
  BYTE stored[1024];
  // Goes in as the capacity of the buffer and comes back as the number of bytes stored, which
  // bounds the search below.
  DWORD size = sizeof stored, type = 0;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, u"PSK", 0xFFFF, &type, stored, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  // Searching for just the first 16 of the 128 key bytes also catches a value that holds only part
  // of the key in the clear.
  EXPECT_EQ(nullptr, memmem(stored, size, key.data(), 16));

  SecuritySetting setting;
  ASSERT_EQ(ReadSecuritySetting(&setting), S_OK);
  EXPECT_TRUE(setting.secured);
  EXPECT_EQ(setting.psk, key);

  // Both ends derive their session keys from what they read and talk.
  CBCryptApi other(CBCryptApi::kModeGcm);
  // Each seal is given the address of its own API object, and both API objects are declared
  // earlier, so they outlive the seals.
  ConnectionSeal connecting(&api_, ConnectionRole::kConnecting),
      listening(&other, ConnectionRole::kListening);
  // This end uses the key read back from the registry and the other the key as derived, so the
  // message opens only if both lead to matching session keys.
  connecting.SetKeys(PskSessionKeys::Derive(api_, setting.psk.data(), 128, nullptr));
  listening.SetKeys(PskSessionKeys::Derive(other, key.data(), 128, nullptr));
  HeapBuffer sealed, opened;
  Bytes data = Text("hello");
  ASSERT_EQ(connecting.SealPsk(data.data(), 5, &sealed), S_OK);
  ASSERT_EQ(listening.OpenPsk(sealed.data(), sealed.size(), &opened), S_OK);
  EXPECT_EQ(Bytes(opened.data(), opened.data() + opened.size()), data);
}

// The steps build on each other: each one changes the registry state left by the previous one, and
// the same setting object is reused throughout, so their order matters.
TEST_F(PskSettingTest, MissingDamagedOrOversizedValuesGiveNoKey) {
  SecuritySetting setting;
  EXPECT_EQ(ReadSecuritySetting(&setting), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      << "no Security key at all";

  // With Level present the read succeeds even though there is no PSK value: a missing key is
  // reported as an empty psk, not as an error.
  const DWORD level = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, u"Level", REG_DWORD, &level, 4),
            ERROR_SUCCESS);
  // Puts old content in the output first, so the check below proves that a read without a value
  // clears it.
  setting.psk.assign(4, 1);
  ASSERT_EQ(ReadSecuritySetting(&setting), S_OK);
  EXPECT_TRUE(setting.secured);
  EXPECT_TRUE(setting.psk.empty()) << "value missing";

  SecretBytes key(128, 0x33);
  ASSERT_EQ(WritePreSharedKey(key), S_OK);
  BYTE stored[1024];
  DWORD size = sizeof stored;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, u"PSK", 0xFFFF, nullptr, stored, &size),
      ERROR_SUCCESS);
  // Flips one bit of the last byte. Type and length stay the same, so the damage has to be noticed
  // when the blob is unprotected.
  stored[size - 1] ^= 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, u"PSK", REG_BINARY, stored, size),
            ERROR_SUCCESS);
  // Installed after the value is damaged, so lines from the earlier reads cannot satisfy the
  // check.
  TraceRecorder trace;
  ASSERT_EQ(ReadSecuritySetting(&setting), S_OK);
  EXPECT_TRUE(setting.psk.empty()) << "damaged blob";
  EXPECT_TRUE(trace.Has("Failed to unprotect data")) << trace.All();

  // One byte over the limit of 1024.
  Bytes oversized(1025, 7);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, u"PSK", REG_BINARY,
                            oversized.data(), 1025),
            ERROR_SUCCESS);
  ASSERT_EQ(ReadSecuritySetting(&setting), S_OK);
  EXPECT_TRUE(setting.psk.empty()) << "longer than 1024 bytes";

  // Writing an empty key removes the value but leaves Level, so the next read still returns S_OK.
  ASSERT_EQ(WritePreSharedKey(SecretBytes{}), S_OK) << "the agent deletes the value";
  ASSERT_EQ(ReadSecuritySetting(&setting), S_OK);
  EXPECT_TRUE(setting.psk.empty());

  // Starts with three bytes to show that empty input also empties the output. S_FALSE is a success
  // code, so a caller that tests only for failure does not see this case.
  SecretBytes plain(3, 9);
  EXPECT_EQ(UnprotectData(nullptr, 0, &plain), S_FALSE);
  EXPECT_TRUE(plain.empty());
}

// Both ends of the handshake, each deciding with what it holds; the table
// shows where they end up.
struct AgreementCase {
  // Becomes part of the test name, so it must be unique and use only characters that GoogleTest
  // accepts there.
  const char* name;
  // Consulted at up to two points in Play: after a failed certificate step and when the switch is
  // offered.
  bool connecting_key;
  bool listening_key;
  bool certificate_refused;  // the connecting side refused the server's certificate
  // When false, Play skips the certificate step and starts at the switch request.
  bool listening_has_certificate;
  // Must match one of the strings returned by Play exactly.
  const char* outcome;
};

// Plays the codes of the handshake between the two decisions.
std::string Play(const AgreementCase& c, CSSPICredSSP& connecting_security) {
  if (c.listening_has_certificate) {
    // An accepted certificate settles the mode at once, even when both ends hold a key.
    if (!c.certificate_refused) return "certificate";
    // The connecting side's certificate step failed.
    KeyModeAction a = KeyModePolicy::AfterConnectFailed(&connecting_security, c.connecting_key);
    // The last return uses the same text, so the outcome tells which side closed but not at which
    // of the two decisions.
    if (a == KeyModeAction::kClose) return "closed by connecting side";
    // Code 4 reaches the listening side.
  }
  // The listening side decides from its own key alone; without one, the connecting side is never
  // asked.
  KeyModeAction l = KeyModePolicy::OnSwitchRequested(c.listening_key);
  if (l == KeyModeAction::kRefuse) return "refused by listening side";
  // Code 5 reaches the connecting side.
  KeyModeAction r = KeyModePolicy::OnSwitchOffered(connecting_security, c.connecting_key);
  // Every action other than kUseKey counts as closing.
  return r == KeyModeAction::kUseKey ? "pre-shared key" : "closed by connecting side";
}

// WithParamInterface adds the parameter to a fixture that already has a base of its own, so each
// row also gets the InstanceTest setup.
class KeyModeAgreementTest : public zyl::test::InstanceTest,
                             public ::testing::WithParamInterface<AgreementCase> {};

TEST_P(KeyModeAgreementTest, BothEndsEndInTheSameMode) {
  const AgreementCase& c = GetParam();
  CSSPICredSSP connecting;
  if (c.certificate_refused) {
    // A real refusal: a server certificate from an authority nobody trusts.
    test::SetComputerDnsName(u"node1", u"example.test");
    zyl::test::TestPki pki("Unknown CA");
    // The authority goes into MY, next to the certificate it issues, but not into ROOT: the
    // listening side can present the certificate while nothing makes the authority trusted.
    pki.WriteCa("MY", "0_ca");
    zyl::test::LeafOptions o;
    // Matches the target name set below, so the refusal comes from the unknown authority and not
    // from a wrong name.
    o.common_name = "node1.example.test";
    o.dns_names = {"node1.example.test"};
    pki.Issue("MY", "node1", o);
    CSSPICredSSP listening;
    connecting.SetTargetName(u"HOST/node1.example.test");
    Bytes a(CSSPIBase::kOutputCapacity), b(CSSPIBase::kOutputCapacity);
    DWORD n = 0, m = 0;
    // The first call has no input and produces the opening message.
    int r = connecting.Connect(nullptr, 0, a.data(), CSSPIBase::kOutputCapacity, &n);
    // Goes on only while the connecting side wants more and has bytes to send, so a refusal, which
    // changes r, ends the loop.
    for (int i = 0; i < 5 && r == CSSPIBase::kContinue && n; ++i) {
      if (listening.Accept(a.data(), n, b.data(), CSSPIBase::kOutputCapacity, &m) < -1 || m == 0)
        break;
      r = connecting.Connect(b.data(), m, a.data(), CSSPIBase::kOutputCapacity, &n);
    }
    // Stops the test here if no refusal was recorded, because Play would then run on a state that
    // the row does not describe.
    ASSERT_TRUE(connecting.ServerCertificateRefused());
  }
  EXPECT_EQ(Play(c, connecting), c.outcome);
}

// In the three rows without a server certificate the keys alone decide. In the last row both ends
// hold a key and the connection still closes: a refused certificate must not lead to the
// pre-shared key.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, KeyModeAgreementTest,
    ::testing::Values(AgreementCase{"CertificateAccepted", true, true, false, true, "certificate"},
                      AgreementCase{"NoServerCertificateBothHoldKey", true, true, false, false,
                                    "pre-shared key"},
                      AgreementCase{"NoServerCertificateListeningWithoutKey", true, false, false,
                                    false, "refused by listening side"},
                      AgreementCase{"NoServerCertificateConnectingWithoutKey", false, true, false,
                                    false, "closed by connecting side"},
                      AgreementCase{"RefusedCertificateNeverFallsBack", true, true, true, true,
                                    "closed by connecting side"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyl::tcp
