// Secured connections of the provider against a scripted peer on loopback:
// the peer speaks the wire format itself with the security classes, so it
// can send what a well-behaved engine never would (a replayed, reflected,
// tampered or wrongly keyed package, a key agreement without fresh nonces)
// and see what the listener answers. Also a whole recorded session of two
// engines replayed to a restarted listener, a server whose handshake never
// answers and a peer that stalls the listener's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "common/security/psk_setting.h"
#include "platform/base/errors.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/psk_key_agreement.h"
#include "transport/tcp/security/sspi_cred_ssp.h"
#include "transport/tcp/security/tests/security_test_support.h"
#include "transport/tcp/tcp_package.h"
#include "transport/tcp/tests/pal_harness.h"
#include "transport/tcp/tests/wire_builders.h"

namespace grendam_test {
namespace {

using namespace std::chrono_literals;
using zyl::tcp::ConnectionRole;
using zyl::tcp::ConnectionSeal;
using zyl::tcp::PskKeyAgreement;
using zyl::tcp::PskSessionKeys;

constexpr const char16_t* kSecurityKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";

void* CopyOf(const Bytes& bytes) {
  void* p = ::malloc(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}
void FreeCopy(void* p) { ::free(p); }
void* Allocate(DWORD size) { return ::malloc(size); }

bool SendAll(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ReadExactly(int fd, BYTE* out, size_t n, int timeout_ms) {
  size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < n) {
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One whole package (prefix included) whose prefix checks under `keys`.
std::optional<Bytes> ReadPackage(int fd, const PskSessionKeys* keys, int timeout_ms = 5000) {
  Bytes package(4);
  if (!ReadExactly(fd, package.data(), 4, timeout_ms)) return std::nullopt;
  const DWORD prefix = grendam::ReadU32(package.data());
  if (!grendam::CheckLengthPrefix(prefix, keys)) return std::nullopt;
  package.resize(4 + grendam::PrefixLength(prefix));
  if (!ReadExactly(fd, package.data() + 4, package.size() - 4, timeout_ms)) return std::nullopt;
  return package;
}

bool ClosedByPeer(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  for (;;) {
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    if (::recv(fd, buf, sizeof(buf), 0) <= 0) return true;
  }
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SecurePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal_ = &LoadPal();
    ASSERT_NE(pal_->Listen, nullptr);
    Recorder::Get().Clear();
    ASSERT_NE(held_port_.number(), 0);
    port_ = static_cast<DWORD>(held_port_.number());
    for (char c : std::to_string(port_)) port_text_.push_back(static_cast<char16_t>(c));
    // Security level 1 with the pre-shared key written as the agent writes it.
    SetDword(kSecurityKey, u"Level", 1);
    zyl::tcp::SecretBytes psk, other;
    ASSERT_TRUE(zyl::tcp::DerivePreSharedKey(api_, u"plant pass phrase", &psk));
    ASSERT_TRUE(zyl::tcp::DerivePreSharedKey(api_, u"another pass phrase", &other));
    ASSERT_EQ(zyl::tcp::WritePreSharedKey(psk), S_OK);
    HRESULT hr = E_FAIL;
    keys_ = PskSessionKeys::Derive(api_, psk.data(), static_cast<DWORD>(psk.size()), &hr);
    other_keys_ = PskSessionKeys::Derive(api_, other.data(), static_cast<DWORD>(other.size()), &hr);
    ASSERT_NE(keys_, nullptr);
    ASSERT_NE(other_keys_, nullptr);
  }
  void TearDown() override {
    if (listen_ != 0) pal_->StopListen(listen_);
    pal_->Stop();
    if (fd_ >= 0) ::close(fd_);
    zyl::tcp::WritePreSharedKey({});
    SetDword(kSecurityKey, u"Level", 0);
  }
  void Listen() {
    ASSERT_EQ(pal_->Listen(port_text_.c_str(), &ServerCallback, &Allocate, &FreeCopy, 0, &listen_),
              S_OK);
  }
  // `receive_buffer` != 0: the peer's socket takes only about that much
  // before the listener's sends must wait.
  void RawConnect(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer != 0)
      ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer),
                0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = Loopback();
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  // Reads packages until a certificate-handshake package arrives; the
  // listener's version package on the way is skipped.
  std::optional<Bytes> NextHandshake(bool keyed = true) {
    for (int i = 0; i < 4; ++i) {
      auto package = ReadPackage(fd_, keyed ? keys_.get() : nullptr);
      if (!package) return std::nullopt;
      if (grendam::ReadU32(package->data() + 4) == grendam::PT_SSL_HANDSHAKE) return package;
    }
    return std::nullopt;
  }
  // The connecting side's part of the key agreement, as an engine plays it:
  // its request with a fresh nonce, the listener's switch with its nonce,
  // the sealed confirmations both ways. `seal` then holds the connection's
  // session keys; the listener has reported the connection.
  void AgreeOnKey(ConnectionSeal* seal) {
    ASSERT_TRUE(SendAll(fd_, Version(keys_.get())));
    PskKeyAgreement agreement(ConnectionRole::kConnecting);
    BYTE nonce[PskKeyAgreement::kNonceLength];
    ASSERT_TRUE(api_.GenRandonNumber(nonce, sizeof nonce));
    agreement.SetOwnNonce(nonce);
    ASSERT_TRUE(SendAll(fd_, Handshake(keys_.get(), grendam::kHandshakeRequestPsk, nonce,
                                       sizeof nonce)));
    auto answer = NextHandshake();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(grendam::ReadU32(answer->data() + grendam::off::kHandshakeCode),
              grendam::kHandshakeSwitchToPsk);
    ASSERT_TRUE(agreement.TakePeerNonce(answer->data() + 16,
                                        static_cast<DWORD>(answer->size() - 16)));
    HRESULT hr = E_FAIL;
    seal->SetKeys(agreement.SessionKeys(*keys_, &hr));
    ASSERT_EQ(hr, S_OK);
    DWORD length = 0;
    const BYTE* text = PskKeyAgreement::Confirmation(ConnectionRole::kConnecting, &length);
    zyl::tcp::HeapBuffer sealed;
    ASSERT_EQ(seal->SealPsk(text, length, &sealed), S_OK);
    ASSERT_TRUE(SendAll(fd_, CredHandshake(keys_.get(), grendam::kHandshakeKeyConfirm, sealed)));
    auto confirmation = ReadPackage(fd_, keys_.get());
    ASSERT_TRUE(confirmation.has_value());
    ASSERT_EQ(grendam::ReadU32(confirmation->data() + 4), grendam::PT_CRED_HANDSHAKE);
    zyl::tcp::HeapBuffer opened;
    ASSERT_EQ(seal->OpenPsk(confirmation->data() + 16,
                            static_cast<DWORD>(confirmation->size() - 16), &opened),
              S_OK);
    EXPECT_TRUE(agreement.IsPeerConfirmation(opened.data(), opened.size()));
  }
  // The listener's computer is node1.example.test; the plant authority is
  // trusted, and with `server_certificate` it issued the computer's server
  // certificate in the personal store.
  void TrustPlantAuthority(bool server_certificate) {
    ASSERT_NO_FATAL_FAILURE(zyl::tcp::test::SetComputerDnsName(u"node1", u"example.test"));
    // The stores belong to the process's instance: a certificate that an
    // earlier test of this program issued stays there unless removed.
    zyl::test::RemoveTree(zyl::test::StoreDir("MY"));
    zyl::test::RemoveTree(zyl::test::StoreDir("ROOT"));
    zyl::test::TestPki pki("Plant Root CA");
    pki.WriteCa("ROOT", "plant_ca");
    if (!server_certificate) return;
    pki.WriteCa("MY", "plant_ca");
    zyl::test::LeafOptions leaf;
    leaf.common_name = "node1.example.test";
    leaf.dns_names = {"node1.example.test"};
    pki.Issue("MY", "node1", leaf);
  }
  // The listener closed the connection without ever reporting a client or
  // delivering data.
  void ExpectRefusedUnreported() {
    EXPECT_TRUE(ClosedByPeer(fd_));
    for (const Event& e : Recorder::Get().Snapshot()) {
      EXPECT_NE(e.event, PAL_SERVER_CONNECTED);
      EXPECT_NE(e.event, PAL_SERVER_DATA);
    }
  }
  // A plain listening socket on the test's port, for a scripted server.
  void ScriptedListenSocket(int* listener) {
    *listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(*listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = Loopback();
    ASSERT_EQ(::bind(*listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(*listener, 4), 0);
  }
  DWORD WaitConnected() {
    Event e;
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [](const Event& x) { return x.server && x.event == PAL_SERVER_CONNECTED; }, &e));
    return static_cast<DWORD>(e.id);
  }
  bool Delivered(const Bytes& data) {
    return Recorder::Get().WaitFor(
        [&](const Event& e) { return e.server && e.event == PAL_SERVER_DATA && e.data == data; },
        nullptr);
  }
  std::vector<Bytes> AllDelivered() {
    std::vector<Bytes> all;
    for (const Event& e : Recorder::Get().Snapshot())
      if (e.server && e.event == PAL_SERVER_DATA) all.push_back(e.data);
    return all;
  }
  // Has the listener send `data` to the peer and returns the package.
  std::optional<Bytes> FromListener(DWORD client, const Bytes& data) {
    EXPECT_EQ(pal_->ServerSend(listen_, client, CopyOf(data), static_cast<DWORD>(data.size())),
              S_OK);
    return ReadPackage(fd_, keys_.get());
  }
  // The listener drops the connection: the socket closes and event 2 comes.
  void ExpectDropped(DWORD client) {
    EXPECT_TRUE(ClosedByPeer(fd_));
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [&](const Event& e) {
          return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id == client;
        },
        nullptr));
  }

  zyl::tcp::CBCryptApi api_{zyl::tcp::CBCryptApi::kModeGcm};
  std::shared_ptr<const PskSessionKeys> keys_, other_keys_;
  const Pal* pal_ = nullptr;
  ULONG64 listen_ = 0;
  // Held from the fixture's start to its end: a port that was merely free
  // when chosen could be taken by another process while the keys are
  // derived, before the listener binds it.
  zyl::test::HeldTcpPort held_port_;
  DWORD port_ = 0;
  std::u16string port_text_;
  int fd_ = -1;
};

enum class Attack { kReplayed, kReflected, kTampered, kWrongKey };
struct AttackCase {
  const char* name;
  Attack attack;
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class ScriptedKeyPeer : public SecurePeerTest, public ::testing::WithParamInterface<AttackCase> {};

// The peer asks for the pre-shared key (it cannot run the certificate
// handshake), the listener switches, two sealed packages are delivered, and
// the bad package then drops the connection without being delivered.
TEST_P(ScriptedKeyPeer, BadPackageDropsTheConnection) {
  Listen();
  RawConnect();
  ConnectionSeal seal(&api_, ConnectionRole::kConnecting);
  ASSERT_NO_FATAL_FAILURE(AgreeOnKey(&seal));
  const DWORD client = WaitConnected();

  auto sealed = [&](ConnectionSeal& s, const Bytes& data) {
    zyl::tcp::HeapBuffer out;
    EXPECT_EQ(s.SealPsk(data.data(), static_cast<DWORD>(data.size()), &out), S_OK);
    return Data(keys_.get(), grendam::kEncryptionPsk, out.data(), out.size());
  };
  const Bytes one = Text("first"), two = Text("second");
  const Bytes first = sealed(seal, one);
  ASSERT_TRUE(SendAll(fd_, first));
  ASSERT_TRUE(Delivered(one));
  ASSERT_TRUE(SendAll(fd_, sealed(seal, two)));
  ASSERT_TRUE(Delivered(two));

  Bytes bad;
  switch (GetParam().attack) {
    case Attack::kReplayed:
      bad = first;
      break;
    case Attack::kReflected: {
      // What the listener sealed comes back to it.
      const Bytes hello = Text("from the listener");
      auto package = FromListener(client, hello);
      ASSERT_TRUE(package.has_value());
      ASSERT_EQ(grendam::ReadU32(package->data() + grendam::off::kDataMode),
                grendam::kEncryptionPsk);
      zyl::tcp::HeapBuffer opened;
      ASSERT_EQ(
          seal.OpenPsk(package->data() + 16, static_cast<DWORD>(package->size() - 16), &opened),
          S_OK);
      EXPECT_EQ(Bytes(opened.data(), opened.data() + opened.size()), hello);
      bad = *package;
      break;
    }
    case Attack::kTampered:
      bad = sealed(seal, Text("third"));
      bad.back() ^= 0x01;
      break;
    case Attack::kWrongKey: {
      ConnectionSeal wrong(&api_, ConnectionRole::kConnecting);
      wrong.SetKeys(other_keys_);
      // Its next counter is the one the listener expects (after the
      // confirmation and two packages).
      for (int i = 0; i < 3; ++i) sealed(wrong, one);
      bad = sealed(wrong, Text("third"));
      break;
    }
  }
  ASSERT_TRUE(SendAll(fd_, bad));
  ExpectDropped(client);
  EXPECT_EQ(AllDelivered(), (std::vector<Bytes>{one, two}));
}

INSTANTIATE_TEST_SUITE_P(Security, ScriptedKeyPeer,
                         ::testing::Values(AttackCase{"replayed", Attack::kReplayed},
                                           AttackCase{"reflected", Attack::kReflected},
                                           AttackCase{"tampered", Attack::kTampered},
                                           AttackCase{"wrong_key", Attack::kWrongKey}),
                         [](const ::testing::TestParamInfo<AttackCase>& info) {
                           return std::string(info.param.name);
                         });

// A connected peer that declares a package of 31998 bytes (too long for
// the listener, not long enough to be banned), sends a few other bytes and
// waits: the listener reports it gone and closes its socket.
TEST_F(SecurePeerTest, AnOverlongDeclaredPackageClosesTheSocket) {
  Listen();
  RawConnect();
  ConnectionSeal seal(&api_, ConnectionRole::kConnecting);
  ASSERT_NO_FATAL_FAILURE(AgreeOnKey(&seal));
  const DWORD client = WaitConnected();
  Bytes declared(4);
  grendam::WriteU32(declared.data(), grendam::MakeLengthPrefix(31998, keys_.get()));
  declared.insert(declared.end(), {1, 2, 3});
  ASSERT_TRUE(SendAll(fd_, declared));
  ExpectDropped(client);
}

// Sealed messages go to the socket at once while it takes them and wait in
// the send queue once it does not (a peer that reads nothing for a while,
// behind a small receive buffer), partly taken ones included: the peer then
// opens every package in order, each with the next counter, to the message
// sent, long after the caller's buffers were released.
TEST_F(SecurePeerTest, SealedMessagesThatWaitForThePeerOpenInOrder) {
  Listen();
  ASSERT_NO_FATAL_FAILURE(RawConnect(8192));
  ConnectionSeal seal(&api_, ConnectionRole::kConnecting);
  ASSERT_NO_FATAL_FAILURE(AgreeOnKey(&seal));
  const DWORD client = WaitConnected();
  const size_t sizes[] = {1, 1000, 2036, 2037, 4095, 31000};  // one package each
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 240; ++i) {
    Bytes message(sizes[i % std::size(sizes)]);
    for (size_t j = 0; j < message.size(); ++j) message[j] = static_cast<BYTE>(i * 7 + j * 13);
    ASSERT_EQ(
        pal_->ServerSend(listen_, client, CopyOf(message), static_cast<DWORD>(message.size())),
        S_OK);
    sent.push_back(std::move(message));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    auto package = ReadPackage(fd_, keys_.get());
    ASSERT_TRUE(package.has_value());
    ASSERT_EQ(grendam::ReadU32(package->data() + grendam::off::kType), grendam::PT_DATA);
    ASSERT_EQ(grendam::ReadU32(package->data() + grendam::off::kDataMode), grendam::kEncryptionPsk);
    const DWORD length = grendam::ReadU32(package->data() + grendam::off::kDataLength);
    ASSERT_EQ(grendam::off::kDataPayload + length, package->size());
    zyl::tcp::HeapBuffer opened;
    ASSERT_EQ(seal.OpenPsk(package->data() + grendam::off::kDataPayload, length, &opened), S_OK);
    EXPECT_EQ(Bytes(opened.data(), opened.data() + opened.size()), sent[i]);
  }
}

// A peer without the key cannot even frame a package the listener accepts:
// its unkeyed length prefix is refused.
TEST_F(SecurePeerTest, PeerWithoutTheKeyIsRefusedAtTheFirstPackage) {
  Listen();
  RawConnect();
  ASSERT_TRUE(SendAll(fd_, Version(nullptr)));
  EXPECT_TRUE(ClosedByPeer(fd_));
  EXPECT_FALSE(Recorder::Get().WaitFor(
      [](const Event& e) { return e.server && e.event == PAL_SERVER_CONNECTED; }, nullptr, 300ms));
}

// A listener that holds neither a certificate nor a key refuses the switch
// to the key and closes: nothing is ever carried unsealed. Its refusal
// (code 2) is queued just before the close and may be overtaken by it; the
// switch (code 5) must never come.
TEST_F(SecurePeerTest, WithoutKeyAndCertificateTheSwitchIsRefused) {
  ASSERT_EQ(zyl::tcp::WritePreSharedKey({}), S_OK);
  Listen();
  RawConnect();
  ASSERT_TRUE(SendAll(fd_, Version(nullptr)));
  ASSERT_TRUE(SendAll(fd_, Handshake(nullptr, grendam::kHandshakeRequestPsk)));
  if (auto answer = NextHandshake(false)) {
    EXPECT_EQ(grendam::ReadU32(answer->data() + grendam::off::kHandshakeCode),
              grendam::kHandshakeFailed);
  }
  EXPECT_TRUE(ClosedByPeer(fd_));
  for (const Event& e : Recorder::Get().Snapshot()) EXPECT_NE(e.event, PAL_SERVER_CONNECTED);
}

// With a server certificate in the store the listener answers the
// certificate handshake with tokens (never the switch to the key), and the
// packages of the established connection are sealed with it both ways.
TEST_F(SecurePeerTest, CertificateSecurityWhenTheServerHasACertificate) {
  ASSERT_NO_FATAL_FAILURE(TrustPlantAuthority(true));

  Listen();
  RawConnect();
  zyl::tcp::CSSPICredSSP security;
  security.SetTargetName(u"HOST/node1.example.test");
  constexpr DWORD kCap = zyl::tcp::CSSPIBase::kOutputCapacity;
  Bytes token(kCap);
  DWORD n = 0;
  int result = security.Connect(nullptr, 0, token.data(), kCap, &n);
  ASSERT_EQ(result, zyl::tcp::CSSPIBase::kContinue);
  ASSERT_TRUE(SendAll(fd_, Version(keys_.get())));
  ASSERT_TRUE(SendAll(fd_, Handshake(keys_.get(), grendam::kHandshakeToken, token.data(), n)));
  for (int round = 0; round < 10 && result == zyl::tcp::CSSPIBase::kContinue; ++round) {
    auto answer = NextHandshake();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(grendam::ReadU32(answer->data() + grendam::off::kHandshakeCode),
              grendam::kHandshakeToken);
    n = 0;
    result = security.Connect(answer->data() + 16, static_cast<DWORD>(answer->size() - 16),
                              token.data(), kCap, &n);
    if (n != 0) {
      ASSERT_TRUE(SendAll(fd_, Handshake(keys_.get(), grendam::kHandshakeToken, token.data(), n)));
    }
  }
  ASSERT_EQ(result, zyl::tcp::CSSPIBase::kDone);
  EXPECT_FALSE(security.ServerCertificateRefused());
  const DWORD client = WaitConnected();

  ConnectionSeal seal(nullptr, ConnectionRole::kConnecting);
  Bytes wire(kCap);
  DWORD wire_length = 0;
  const Bytes message = Text("under the certificate");
  ASSERT_EQ(seal.SealSspi(security, message.data(), static_cast<DWORD>(message.size()), wire.data(),
                          kCap, &wire_length),
            S_OK);
  const Bytes first = Data(keys_.get(), grendam::kEncryptionSspi, wire.data(), wire_length);
  ASSERT_TRUE(SendAll(fd_, first));
  ASSERT_TRUE(Delivered(message));

  const Bytes hello = Text("from the listener");
  auto package = FromListener(client, hello);
  ASSERT_TRUE(package.has_value());
  ASSERT_EQ(grendam::ReadU32(package->data() + grendam::off::kDataMode), grendam::kEncryptionSspi);
  DWORD opened = 0;
  ASSERT_EQ(seal.OpenSspi(security, package->data() + 16, static_cast<DWORD>(package->size() - 16),
                          wire.data(), kCap, &opened),
            S_OK);
  EXPECT_EQ(Bytes(wire.data(), wire.data() + opened), hello);

  // A replayed package is refused here too.
  ASSERT_TRUE(SendAll(fd_, first));
  ExpectDropped(client);
  EXPECT_EQ(AllDelivered(), (std::vector<Bytes>{message}));
}

enum class Agreement { kNoNonce, kShortNonce, kStaleListenerNonce, kWrongConfirmation, kDataFirst };
struct AgreementCase {
  const char* name;
  Agreement fault;
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class KeyAgreementFault : public SecurePeerTest,
                          public ::testing::WithParamInterface<AgreementCase> {};

// A peer that asks for the key without a fresh nonce, or does not prove the
// session keys of this connection's nonces, is dropped before the listener
// reports a connection; nothing it sealed is delivered.
TEST_P(KeyAgreementFault, TheListenerDropsThePeerUnreported) {
  Listen();
  RawConnect();
  ASSERT_TRUE(SendAll(fd_, Version(keys_.get())));
  BYTE nonce[PskKeyAgreement::kNonceLength];
  ASSERT_TRUE(api_.GenRandonNumber(nonce, sizeof nonce));
  const Agreement fault = GetParam().fault;
  const DWORD sent_length = fault == Agreement::kNoNonce      ? 0
                            : fault == Agreement::kShortNonce ? sizeof nonce - 1
                                                              : sizeof nonce;
  ASSERT_TRUE(SendAll(fd_, Handshake(keys_.get(), grendam::kHandshakeRequestPsk,
                                     sent_length ? nonce : nullptr, sent_length)));
  if (sent_length == sizeof nonce) {
    auto answer = NextHandshake();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(grendam::ReadU32(answer->data() + grendam::off::kHandshakeCode),
              grendam::kHandshakeSwitchToPsk);
    PskKeyAgreement agreement(ConnectionRole::kConnecting);
    agreement.SetOwnNonce(nonce);
    Bytes listener_nonce(answer->begin() + 16, answer->end());
    if (fault == Agreement::kStaleListenerNonce) listener_nonce[0] ^= 0x01;  // another session's
    ASSERT_TRUE(agreement.TakePeerNonce(listener_nonce.data(),
                                        static_cast<DWORD>(listener_nonce.size())));
    HRESULT hr = E_FAIL;
    ConnectionSeal seal(&api_, ConnectionRole::kConnecting);
    seal.SetKeys(agreement.SessionKeys(*keys_, &hr));
    ASSERT_EQ(hr, S_OK);
    DWORD length = 0;
    const BYTE* text = PskKeyAgreement::Confirmation(
        fault == Agreement::kWrongConfirmation ? ConnectionRole::kListening
                                               : ConnectionRole::kConnecting,
        &length);
    zyl::tcp::HeapBuffer sealed;
    if (fault == Agreement::kDataFirst) {
      const Bytes data = Text("before the confirmation");
      ASSERT_EQ(seal.SealPsk(data.data(), static_cast<DWORD>(data.size()), &sealed), S_OK);
      ASSERT_TRUE(SendAll(fd_, Data(keys_.get(), grendam::kEncryptionPsk, sealed.data(),
                                    sealed.size())));
    } else {
      ASSERT_EQ(seal.SealPsk(text, length, &sealed), S_OK);
      ASSERT_TRUE(
          SendAll(fd_, CredHandshake(keys_.get(), grendam::kHandshakeKeyConfirm, sealed)));
    }
  }
  ExpectRefusedUnreported();
}

INSTANTIATE_TEST_SUITE_P(
    Security, KeyAgreementFault,
    ::testing::Values(AgreementCase{"no_nonce", Agreement::kNoNonce},
                      AgreementCase{"short_nonce", Agreement::kShortNonce},
                      AgreementCase{"stale_listener_nonce", Agreement::kStaleListenerNonce},
                      AgreementCase{"wrong_confirmation", Agreement::kWrongConfirmation},
                      AgreementCase{"data_before_confirmation", Agreement::kDataFirst}),
    [](const ::testing::TestParamInfo<AgreementCase>& info) {
      return std::string(info.param.name);
    });

// A relay on loopback between a connecting engine and the listener that
// records, as it passes, each piece of what the connecting side sent.
class RecordingRelay {
 public:
  explicit RecordingRelay(DWORD target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    socklen_t size = sizeof(a);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() { Stop(); }
  DWORD port() const { return port_; }
  // Ends the relay (both connections closed); the recording stays.
  void Stop() {
    if (!thread_.joinable()) return;
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  const std::vector<Bytes>& Recorded() const { return recorded_; }

 private:
  void Run() {
    pollfd wait_accept[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(wait_accept, 2, 10000) != 1 || (wait_accept[0].revents & POLLIN) == 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    a.sin_addr.s_addr = Loopback();
    if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      BYTE buffer[65536];
      for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 3, 30000) <= 0 || p[2].revents != 0) break;
        const int from = p[0].revents != 0 ? client : server;
        const int to = from == client ? server : client;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (from == client) recorded_.emplace_back(buffer, buffer + n);
        if (!SendAll(to, Bytes(buffer, buffer + n))) break;
      }
    }
    if (client >= 0) ::close(client);
    ::close(server);
  }

  DWORD target_port_;
  int listener_ = -1;
  DWORD port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<Bytes> recorded_;
};

// The packages of a recorded stream: (type, mode of a data package or code
// of a handshake package).
std::vector<std::pair<DWORD, DWORD>> PackagesOf(const std::vector<Bytes>& pieces,
                                                const PskSessionKeys* keys) {
  Bytes stream;
  for (const Bytes& piece : pieces) stream.insert(stream.end(), piece.begin(), piece.end());
  std::vector<std::pair<DWORD, DWORD>> packages;
  for (size_t at = 0; at + 12 <= stream.size();) {
    const DWORD prefix = grendam::ReadU32(stream.data() + at);
    if (!grendam::CheckLengthPrefix(prefix, keys)) break;
    packages.emplace_back(grendam::ReadU32(stream.data() + at + 4),
                          grendam::ReadU32(stream.data() + at + 8));
    at += 4 + grendam::PrefixLength(prefix);
  }
  return packages;
}

struct ReplayCase {
  const char* name;
  bool certificate;  // the listener has a server certificate
  DWORD mode;        // of the recorded session's data packages
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class RecordedSessionReplay : public SecurePeerTest,
                              public ::testing::WithParamInterface<ReplayCase> {};

// An observer without the key records a whole session of two engines (five
// calls each way) and replays what the connecting side sent to the
// listening computer after its programs restarted: the listener never
// reports a client, delivers nothing and closes the connection.
TEST_P(RecordedSessionReplay, OpensNothingOnARestartedListener) {
  const ReplayCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(TrustPlantAuthority(c.certificate));
  Listen();
  std::vector<Bytes> recorded;
  {
    RecordingRelay relay(port_);
    ASSERT_NE(relay.port(), 0u);
    ASSERT_TRUE(KnowComputer(u"node1.example.test", Loopback()));
    std::u16string relay_port;
    for (char ch : std::to_string(relay.port())) relay_port.push_back(static_cast<char16_t>(ch));
    ULONG64 handle = 0;
    ASSERT_EQ(pal_->Connect(u"node1.example.test", relay_port.c_str(), &ClientCallback, &Allocate,
                            &FreeCopy, 0, &handle),
              S_OK);
    const DWORD client = WaitConnected();
    for (unsigned i = 0; i < 5; ++i) {
      const Bytes call = Pattern(100 + i * 1000, i), answer = Pattern(50 + i, 100 + i);
      ASSERT_EQ(pal_->Send(handle, CopyOf(call), static_cast<DWORD>(call.size())), S_OK);
      ASSERT_TRUE(Delivered(call));
      ASSERT_EQ(pal_->ServerSend(listen_, client, CopyOf(answer), static_cast<DWORD>(answer.size())),
                S_OK);
      ASSERT_TRUE(Recorder::Get().WaitFor(
          [&](const Event& e) { return !e.server && e.event == PAL_DATA && e.data == answer; },
          nullptr));
    }
    ASSERT_EQ(pal_->Disconnect(handle), S_OK);
    ASSERT_TRUE(Recorder::Get().WaitFor(
        [&](const Event& e) {
          return e.server && e.event == PAL_SERVER_DISCONNECTED && e.id == client;
        },
        nullptr));
    relay.Stop();
    recorded = relay.Recorded();
  }
  // The recording is a secured session in the expected mode.
  const auto packages = PackagesOf(recorded, keys_.get());
  EXPECT_EQ(std::count(packages.begin(), packages.end(),
                       std::make_pair(DWORD{grendam::PT_DATA}, c.mode)),
            5);

  // The listening computer's programs restart.
  ASSERT_EQ(pal_->StopListen(listen_), S_OK);
  listen_ = 0;
  pal_->Stop();
  Recorder::Get().Clear();
  Listen();

  RawConnect();
  for (const Bytes& piece : recorded) {
    if (!SendAll(fd_, piece)) break;  // the listener has closed
    // Whatever the listener answers is read and dropped as it comes.
    char discard[4096];
    while (::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
  }
  ExpectRefusedUnreported();
}

INSTANTIATE_TEST_SUITE_P(
    Security, RecordedSessionReplay,
    ::testing::Values(ReplayCase{"pre_shared_key", false, grendam::kEncryptionPsk},
                      ReplayCase{"certificate", true, grendam::kEncryptionSspi}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

class ScriptedListener : public SecurePeerTest, public ::testing::WithParamInterface<bool> {};

// The connecting engine against a listener that offers the key with its
// nonce and answers the engine's confirmation with a confirmation of this
// session (the connect succeeds) or of another session, as a recorded
// listener would (the connect fails and the engine closes).
TEST_P(ScriptedListener, TheConnectTakesOnlyThisSessionsConfirmation) {
  const bool stale = GetParam();
  SetDword(kPalKey, u"SSPIHandshakeTimeout", 5000);
  int listener = -1;
  ASSERT_NO_FATAL_FAILURE(ScriptedListenSocket(&listener));

  bool engine_confirmed = false, closed = false;
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    fd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    auto first = NextHandshake();  // the engine's certificate token
    if (!first) return;
    BYTE nonce[PskKeyAgreement::kNonceLength];
    if (!api_.GenRandonNumber(nonce, sizeof nonce)) return;
    SendAll(fd_, Version(keys_.get()));
    SendAll(fd_, Handshake(keys_.get(), grendam::kHandshakeSwitchToPsk, nonce, sizeof nonce));
    auto request = NextHandshake();
    auto confirmation = ReadPackage(fd_, keys_.get());
    if (!request || !confirmation ||
        grendam::ReadU32(request->data() + grendam::off::kHandshakeCode) !=
            grendam::kHandshakeRequestPsk)
      return;
    // The keys of this session, and of one with another connecting nonce.
    auto keys_for = [&](const BYTE* connecting_nonce, DWORD length) {
      PskKeyAgreement agreement(ConnectionRole::kListening);
      agreement.SetOwnNonce(nonce);
      agreement.TakePeerNonce(connecting_nonce, length);
      HRESULT hr = E_FAIL;
      return agreement.SessionKeys(*keys_, &hr);
    };
    ConnectionSeal seal(&api_, ConnectionRole::kListening);
    seal.SetKeys(keys_for(request->data() + 16, static_cast<DWORD>(request->size() - 16)));
    zyl::tcp::HeapBuffer opened;
    engine_confirmed =
        seal.OpenPsk(confirmation->data() + 16, static_cast<DWORD>(confirmation->size() - 16),
                     &opened) == S_OK;
    if (stale) {
      Bytes other(PskKeyAgreement::kNonceLength);
      api_.GenRandonNumber(other.data(), static_cast<DWORD>(other.size()));
      seal.Reset();
      seal.SetKeys(keys_for(other.data(), static_cast<DWORD>(other.size())));
    }
    DWORD length = 0;
    const BYTE* text = PskKeyAgreement::Confirmation(ConnectionRole::kListening, &length);
    zyl::tcp::HeapBuffer sealed;
    if (seal.SealPsk(text, length, &sealed) == S_OK)
      SendAll(fd_, CredHandshake(keys_.get(), grendam::kHandshakeKeyConfirm, sealed));
    closed = ClosedByPeer(fd_, 10000);
  });
  ULONG64 handle = 0;
  const HRESULT hr = pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, &Allocate,
                                   &FreeCopy, 0, &handle);
  if (SUCCEEDED(hr)) { EXPECT_EQ(pal_->Disconnect(handle), S_OK); }
  server.join();
  ::close(listener);
  EXPECT_TRUE(engine_confirmed);
  EXPECT_EQ(SUCCEEDED(hr), !stale) << std::hex << hr;
  EXPECT_TRUE(closed);
  DeleteValue(kPalKey, u"SSPIHandshakeTimeout");
}

INSTANTIATE_TEST_SUITE_P(Security, ScriptedListener, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "another_session" : "this_session");
                         });

// A server that accepts the connection but never answers the handshake: the
// connect ends at the handshake time-out and closes the connection.
TEST_F(SecurePeerTest, ConnectEndsAtTheTimeOutWhenTheServerStalls) {
  SetDword(kPalKey, u"SSPIHandshakeTimeout", 300);
  int listener = -1;
  ASSERT_NO_FATAL_FAILURE(ScriptedListenSocket(&listener));
  ULONG64 handle = 0;
  const HRESULT hr = pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, nullptr,
                                   nullptr, 0, &handle);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  fd_ = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(fd_, 0);
  // The client sent its version and its first token, then gave up.
  auto version = ReadPackage(fd_, keys_.get());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(grendam::ReadU32(version->data() + 4), grendam::PT_VERSION);
  auto first = ReadPackage(fd_, keys_.get());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(grendam::ReadU32(first->data() + 4), grendam::PT_SSL_HANDSHAKE);
  EXPECT_TRUE(ClosedByPeer(fd_));
  DeleteValue(kPalKey, u"SSPIHandshakeTimeout");
}

// A peer that connects to the listener and never completes its handshake is
// dropped by the watchdog at the handshake time-out; the upper layer never
// hears of it.
TEST_F(SecurePeerTest, ListenerDropsAPeerWhoseHandshakeStalls) {
  SetDword(kPalKey, u"SSPIHandshakeTimeout", 300);
  SetDword(kPalKey, u"WatchdogInterval", 100);
  Listen();
  RawConnect();
  ASSERT_TRUE(SendAll(fd_, Version(keys_.get())));
  auto version = ReadPackage(fd_, keys_.get());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(grendam::ReadU32(version->data() + 4), grendam::PT_VERSION);
  EXPECT_TRUE(ClosedByPeer(fd_));
  for (const Event& e : Recorder::Get().Snapshot()) EXPECT_NE(e.event, PAL_SERVER_CONNECTED);
  DeleteValue(kPalKey, u"SSPIHandshakeTimeout");
  DeleteValue(kPalKey, u"WatchdogInterval");
}


// How the listener's computer is set up: without security, or with the
// pre-shared key (the connecting side finds no certificate and asks for it).
struct ScannedCase {
  const char* name;
  bool secured;
};
void PrintTo(const ScannedCase& c, std::ostream* os) { *os << c.name; }

class ScannedComputer : public SecurePeerTest, public ::testing::WithParamInterface<ScannedCase> {
 protected:
  void SetUp() override {
    SecurePeerTest::SetUp();
    if (!GetParam().secured) SetDword(kSecurityKey, u"Level", 0);
    SetDword(kPalKey, u"WatchdogInterval", 100);
    SetDword(kPalKey, u"PendingTimeout", 1000);
  }
  void TearDown() override {
    SecurePeerTest::TearDown();
    DeleteValue(kPalKey, u"WatchdogInterval");
    DeleteValue(kPalKey, u"PendingTimeout");
  }
};

// A port scanner or a broken program on the computer of a working
// connection: bursts of connections from the same address that send random
// bytes and close. Each of them is dropped; the working connection is
// never reported lost, carries messages both ways after every burst and
// outlives the time an unproven caller may stay.
TEST_P(ScannedComputer, RandomBytesEndOnlyTheirOwnConnections) {
  Listen();
  ULONG64 handle = 0;
  ASSERT_EQ(pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback, &Allocate, &FreeCopy,
                          0, &handle),
            S_OK);
  const DWORD working = WaitConnected();
  auto lost = [&](const Event& e) {
    return e.server ? e.event == PAL_SERVER_DISCONNECTED && e.id == working
                    : e.event == PAL_RUNDOWN && e.id == handle;
  };
  auto round_trip = [&](unsigned seed) {
    const Bytes up = Pattern(64, seed), down = Pattern(96, seed + 1);
    ASSERT_EQ(pal_->Send(handle, CopyOf(up), static_cast<DWORD>(up.size())), S_OK);
    ASSERT_EQ(pal_->ServerSend(listen_, working, CopyOf(down), static_cast<DWORD>(down.size())),
              S_OK);
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [&](const Event& e) {
          return e.server && e.event == PAL_SERVER_DATA && e.id == working && e.data == up;
        },
        nullptr));
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [&](const Event& e) {
          return !e.server && e.event == PAL_DATA && e.id == handle && e.data == down;
        },
        nullptr));
  };
  ASSERT_NO_FATAL_FAILURE(round_trip(1));
  std::srand(63);
  for (unsigned burst = 0; burst < 4; ++burst) {
    SCOPED_TRACE(testing::Message() << "burst " << burst + 1);
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = Loopback();
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      Bytes noise(static_cast<size_t>(std::rand() % 4000 + 1));
      for (BYTE& b : noise) b = static_cast<BYTE>(std::rand());
      ::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL);
    }
    for (int fd : fds) {
      EXPECT_TRUE(ClosedByPeer(fd));
      ::close(fd);
    }
    ASSERT_NO_FATAL_FAILURE(round_trip(10 + 2 * burst));
  }
  // Past the time an unproven caller may stay, the working one stays.
  EXPECT_FALSE(Recorder::Get().WaitFor(lost, nullptr, 2500ms));
  ASSERT_NO_FATAL_FAILURE(round_trip(30));
  EXPECT_EQ(pal_->Disconnect(handle), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Modes, ScannedComputer,
                         ::testing::Values(ScannedCase{"plain", false},
                                           ScannedCase{"pre_shared_key", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grendam_test
