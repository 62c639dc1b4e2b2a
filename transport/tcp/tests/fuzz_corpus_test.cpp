// Replays the checked-in seeds of the provider's fuzz targets, and their
// truncated forms, through the fuzz entry functions; and shows that the
// harness behind the stream targets receives as a connection does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/fuzz/certificate_exchange.h"
#include "transport/tcp/fuzz/receive_chain_harness.h"
#include "transport/tcp/fuzz/tcp_fuzz_entries.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/psk_key_agreement.h"
#include "transport/tcp/security/sspi_cred_ssp.h"
#include "transport/tcp/tests/wire_builders.h"

namespace {

struct Target {
  const char* folder;
  zyl::test::FuzzEntry entry;
};

// A fresh instance; the cryptography library is bound by name from the
// library directory.
class GrendamFuzzInstance : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    setenv("ZYL_LIB_DIR", GRENDAM_TEST_LIB_DIR, 1);
  }
};

// Writes a seed into the corpus folder when ZYL_WRITE_FUZZ_SEEDS=1.
void MaybeWriteSeed(const char* folder, const char* name, const std::vector<BYTE>& seed) {
  const char* write = std::getenv("ZYL_WRITE_FUZZ_SEEDS");
  if (write == nullptr || *write != '1') return;
  std::ofstream out(std::filesystem::path(GRENDAM_CORPUS_DIR) / folder / name,
                    std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  EXPECT_TRUE(out.good()) << name;
}

class GrendamFuzzCorpus : public GrendamFuzzInstance,
                          public ::testing::WithParamInterface<Target> {};

TEST_P(GrendamFuzzCorpus, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(GRENDAM_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, GrendamFuzzCorpus,
    ::testing::Values(Target{"receive_chain", &grendam::fuzz::ReceiveStreamInput},
                      Target{"secured_stream", &grendam::fuzz::SecuredStreamInput},
                      Target{"sealed_package", &grendam::fuzz::SealedPackageInput},
                      Target{"certificate_exchange", &grendam::fuzz::CertificateExchangeInput}),
    [](const auto& info) { return std::string(info.param.folder); });

// Seeds that carry messages deliver them, one that breaks the framing is cut
// off; secured seeds on the side they are written for.
TEST_F(GrendamFuzzInstance, TheHarnessDeliversWhatAConnectionDelivers) {
  using Side = CReceiveChainHarness::Side;
  struct Case {
    const char* folder;
    const char* seed;
    std::vector<size_t> lengths;  // of the delivered messages
    bool disconnected;
  };
  const Case cases[] = {
      {"receive_chain", "version_then_data_cut", {2}, false},
      {"receive_chain", "chunks_put_together", {80}, false},
      {"receive_chain", "chunked_direct", {70000}, false},
      {"receive_chain", "chunked_direct_small_cuts", {40000, 2}, false},
      {"receive_chain", "check_word_wrong", {}, true},
      {"receive_chain", "declared_31998", {}, true},
      {"secured_stream", "listening_key_switch_then_data_cut", {5, 6}, false},
      {"secured_stream", "connecting_key_switch_answer_then_data", {17}, false},
  };
  CReceiveChainHarness plain(Side::kPlain);
  CReceiveChainHarness listening(Side::kKeyListening);
  CReceiveChainHarness connecting(Side::kKeyConnecting);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::ifstream in(std::filesystem::path(GRENDAM_CORPUS_DIR) / c.folder / c.seed,
                     std::ios::binary);
    std::vector<BYTE> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(seed.empty());
    CReceiveChainHarness* harness = &plain;
    if (std::string(c.folder) == "secured_stream") {
      harness = (seed[0] & 1) == 0 ? &listening : &connecting;
      seed.erase(seed.begin());
    }
    CReceiveChainHarness::Input input;
    ASSERT_TRUE(CReceiveChainHarness::SplitInput(seed.data(), seed.size(), &input));
    const auto result = harness->Run(input.stream, input.size, input.cuts);
    std::vector<size_t> lengths;
    for (const auto& message : result.delivered) lengths.push_back(message.size());
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(result.disconnected, c.disconnected);
  }
}

// The key-agreement seeds of the secured stream target: a peer's side of
// the agreement with the harness's fixed nonce (on the listening side also
// after the listener offered the key to a certificate token), then data
// sealed under the session keys; each is delivered whole by the harness and
// keeps the target's properties. ZYL_WRITE_FUZZ_SEEDS=1 writes them to the
// corpus folder.
TEST_F(GrendamFuzzInstance, KeyAgreementSeedsOpenTheSessionKeys) {
  using Side = CReceiveChainHarness::Side;
  using zyl::tcp::ConnectionRole;
  using zyl::tcp::PskKeyAgreement;
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  const auto base = CReceiveChainHarness::FixedKeys(api);
  ASSERT_NE(base, nullptr);
  struct Seed {
    const char* name;
    Side side;
    bool offered_first;  // the peer sends a certificate token first
    std::vector<DWORD> cuts;
    std::vector<std::string> messages;
  };
  const Seed seeds[] = {
      {"listening_key_switch_then_data", Side::kKeyListening, false, {}, {"hello", "world!"}},
      {"listening_key_switch_then_data_cut", Side::kKeyListening, false, {3, 17, 40},
       {"hello", "world!"}},
      {"listening_key_offered_then_data", Side::kKeyListening, true, {}, {"offered"}},
      {"connecting_key_switch_answer_then_data", Side::kKeyConnecting, false, {},
       {"from the listener"}},
  };
  CReceiveChainHarness listening(Side::kKeyListening);
  CReceiveChainHarness connecting(Side::kKeyConnecting);
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const bool to_listener = seed.side == Side::kKeyListening;
    const ConnectionRole peer = to_listener ? ConnectionRole::kConnecting : ConnectionRole::kListening;
    const grendam_test::Bytes peer_nonce(PskKeyAgreement::kNonceLength, to_listener ? 0x63 : 0x6C);
    const grendam_test::Bytes harness_nonce(PskKeyAgreement::kNonceLength,
                                            CReceiveChainHarness::kNonceByte);
    PskKeyAgreement agreement(peer);
    agreement.SetOwnNonce(peer_nonce.data());
    ASSERT_TRUE(agreement.TakePeerNonce(harness_nonce.data(), PskKeyAgreement::kNonceLength));
    zyl::tcp::ConnectionSeal seal(&api, peer);
    HRESULT hr = E_FAIL;
    seal.SetKeys(agreement.SessionKeys(*base, &hr));
    ASSERT_EQ(hr, S_OK);

    grendam_test::Bytes stream = grendam_test::Version(base.get());
    auto append = [&](const grendam_test::Bytes& package) {
      stream.insert(stream.end(), package.begin(), package.end());
    };
    if (seed.offered_first) {
      zyl::tcp::CSSPICredSSP security;
      security.SetTargetName(u"HOST/node1.example.test");
      grendam_test::Bytes token(zyl::tcp::CSSPIBase::kOutputCapacity);
      DWORD length = 0;
      ASSERT_EQ(security.Connect(nullptr, 0, token.data(), static_cast<DWORD>(token.size()), &length),
                zyl::tcp::CSSPIBase::kContinue);
      append(grendam_test::Handshake(base.get(), grendam::kHandshakeToken, token.data(), length));
    }
    append(grendam_test::Handshake(
        base.get(), to_listener ? grendam::kHandshakeRequestPsk : grendam::kHandshakeSwitchToPsk,
        peer_nonce.data(), PskKeyAgreement::kNonceLength));
    DWORD length = 0;
    const BYTE* confirmation = PskKeyAgreement::Confirmation(peer, &length);
    zyl::tcp::HeapBuffer sealed;
    ASSERT_EQ(seal.SealPsk(confirmation, length, &sealed), S_OK);
    append(grendam_test::CredHandshake(base.get(), grendam::kHandshakeKeyConfirm, sealed));
    std::vector<std::vector<BYTE>> expected;
    for (const std::string& message : seed.messages) {
      expected.emplace_back(message.begin(), message.end());
      ASSERT_EQ(seal.SealPsk(expected.back().data(), static_cast<DWORD>(message.size()), &sealed),
                S_OK);
      append(grendam_test::Data(base.get(), grendam::kEncryptionPsk, sealed.data(), sealed.size()));
    }

    CReceiveChainHarness& harness = to_listener ? listening : connecting;
    const auto result = harness.Run(stream.data(), stream.size(), seed.cuts);
    EXPECT_EQ(result.delivered, expected);
    EXPECT_FALSE(result.disconnected);

    grendam_test::Bytes file{static_cast<BYTE>(to_listener ? 0 : 1),
                             static_cast<BYTE>(seed.cuts.size())};
    for (DWORD cut : seed.cuts) {
      file.push_back(static_cast<BYTE>(cut));
      file.push_back(static_cast<BYTE>(cut >> 8));
    }
    file.insert(file.end(), stream.begin(), stream.end());
    EXPECT_TRUE(grendam::fuzz::SecuredStreamInput(file.data(), file.size()));
    MaybeWriteSeed("secured_stream", seed.name, file);
  }
}

// The certificate exchange target's seeds: the messages of a recorded
// genuine exchange (first handshake message, the next ones, an application
// record) given to each side after as many genuine messages as preceded
// them. The exchange itself runs to an established context on both sides.
TEST_F(GrendamFuzzInstance, CertificateExchangeSeedsFromARecordedExchange) {
  grendam::fuzz::RecordedExchange record;
  ASSERT_TRUE(grendam::fuzz::RecordCertificateExchange(&record));
  ASSERT_TRUE(record.established);
  ASSERT_GE(record.to_listening.size(), 3u);  // hello, finish, application record
  ASSERT_GE(record.to_connecting.size(), 2u);  // server flight, application record
  struct Seed {
    const char* name;
    bool listening;
    size_t genuine;
    const std::vector<BYTE>* token;
  };
  const size_t to_listening = record.to_listening.size() - 1;
  const size_t to_connecting = record.to_connecting.size() - 1;
  const Seed seeds[] = {
      {"listening_client_hello", true, 0, &record.to_listening[0]},
      {"listening_client_finish", true, 1, &record.to_listening[1]},
      {"listening_application_record", true, std::min<size_t>(to_listening, 3),
       &record.to_listening.back()},
      {"connecting_server_flight", false, 0, &record.to_connecting[0]},
      {"connecting_application_record", false, std::min<size_t>(to_connecting, 3),
       &record.to_connecting.back()},
  };
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    ASSERT_LE(seed.token->size(), 0xFFFFu);
    std::vector<BYTE> file{static_cast<BYTE>((seed.listening ? 0 : 1) | (seed.genuine << 1)),
                           static_cast<BYTE>(seed.token->size()),
                           static_cast<BYTE>(seed.token->size() >> 8)};
    file.insert(file.end(), seed.token->begin(), seed.token->end());
    EXPECT_TRUE(grendam::fuzz::CertificateExchangeInput(file.data(), file.size()));
    MaybeWriteSeed("certificate_exchange", seed.name, file);
  }
}

}  // namespace
