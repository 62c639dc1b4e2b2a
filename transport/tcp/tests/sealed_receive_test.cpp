// The receive of pre-shared-key sealed messages at every kind of read
// boundary: the cut table of the unsealed chunked receive, with every chunk
// and package sealed under a connection's session keys, where chunks go
// straight into their message's storage and are opened there as in the
// unsealed receive, and with packages changed on the way. A peer's stream
// (version, key agreement, confirmation, then sealed packages) runs through a
// listening connection's receive chain from memory, each receive ending
// where the table says; what the connection delivers is compared with what
// was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/fuzz/receive_chain_harness.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/psk_key_agreement.h"
#include "transport/tcp/tests/wire_builders.h"

namespace {

using grendam_test::Bytes;
using zyl::tcp::ConnectionRole;
using zyl::tcp::PskKeyAgreement;

Bytes Pattern(size_t length, unsigned seed) {
  Bytes b(length);
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<BYTE>(x >> 16);
  }
  return b;
}

// The harness's keys, derived once (from a pass phrase: slow).
std::shared_ptr<const zyl::tcp::PskSessionKeys> BaseKeys(zyl::tcp::CBCryptApi& api) {
  static const auto keys = CReceiveChainHarness::FixedKeys(api);
  return keys;
}

// The connecting peer of one session: its seal under the session keys that
// it agrees with the harness (whose nonce is fixed), and the packages it
// frames.
class SealingPeer {
 public:
  explicit SealingPeer(zyl::tcp::CBCryptApi& api) : base_(BaseKeys(api)), seal_(&api, ConnectionRole::kConnecting) {}

  bool Ready() const { return base_ != nullptr; }

  // Version, the request for the key with this side's nonce, and the sealed
  // confirmation: the connection then takes sealed data.
  Bytes Prologue() {
    const Bytes own(PskKeyAgreement::kNonceLength, 0x63);
    const Bytes theirs(PskKeyAgreement::kNonceLength, CReceiveChainHarness::kNonceByte);
    PskKeyAgreement agreement(ConnectionRole::kConnecting);
    agreement.SetOwnNonce(own.data());
    EXPECT_TRUE(agreement.TakePeerNonce(theirs.data(), PskKeyAgreement::kNonceLength));
    HRESULT hr = E_FAIL;
    seal_.SetKeys(agreement.SessionKeys(*base_, &hr));
    EXPECT_EQ(hr, S_OK);
    Bytes stream = grendam_test::Version(base_.get());
    Append(&stream, grendam_test::Handshake(base_.get(), grendam::kHandshakeRequestPsk, own.data(),
                                            PskKeyAgreement::kNonceLength));
    DWORD length = 0;
    const BYTE* confirmation = PskKeyAgreement::Confirmation(ConnectionRole::kConnecting, &length);
    zyl::tcp::HeapBuffer sealed;
    EXPECT_EQ(seal_.SealPsk(confirmation, length, &sealed), S_OK);
    Append(&stream, grendam_test::CredHandshake(base_.get(), grendam::kHandshakeKeyConfirm, sealed));
    return stream;
  }

  Bytes Data(const Bytes& message) {
    zyl::tcp::HeapBuffer sealed;
    EXPECT_EQ(seal_.SealPsk(message.data(), static_cast<DWORD>(message.size()), &sealed), S_OK);
    return grendam_test::Data(base_.get(), grendam::kEncryptionPsk, sealed.data(), sealed.size());
  }

  // Chunk `index` of `message` cut at `sizes`, sealed now: chunks and
  // packages must be made in the order they go on the wire (counters).
  Bytes Chunk(BYTE id, const Bytes& message, const std::vector<DWORD>& sizes, size_t index) {
    grendam::PartialHeader h;
    h.mode = grendam::kEncryptionPsk;
    std::memset(h.message_id, id, 16);
    h.total_length = static_cast<DWORD>(message.size());
    h.index = static_cast<DWORD>(index);
    h.count = static_cast<DWORD>(sizes.size());
    for (size_t i = 0; i < index; ++i) h.offset += sizes[i];
    zyl::tcp::HeapBuffer sealed;
    EXPECT_EQ(seal_.SealPsk(message.data() + h.offset, sizes[index], &sealed), S_OK);
    h.chunk_length = sealed.size();
    Bytes package(4 + grendam::kPartialHeaderLength);
    grendam::WritePartialHeader(package.data(), base_.get(), h);
    package.insert(package.end(), sealed.data(), sealed.data() + sealed.size());
    return package;
  }

  static void Append(Bytes* stream, const Bytes& more) {
    stream->insert(stream->end(), more.begin(), more.end());
  }

 private:
  std::shared_ptr<const zyl::tcp::PskSessionKeys> base_;
  zyl::tcp::ConnectionSeal seal_;
};

// The sender's plan for a message of `total` bytes.
std::vector<DWORD> Plan(size_t total) {
  const grendam::ChunkPlan plan = grendam::PlanChunks(static_cast<DWORD>(total), grendam::kChunkLimitPlain);
  std::vector<DWORD> sizes;
  for (DWORD offset = 0; offset < total; offset += plan.size)
    sizes.push_back(std::min<DWORD>(plan.size, static_cast<DWORD>(total) - offset));
  return sizes;
}

struct CutCase {
  std::string name;
  Bytes stream;
  std::vector<size_t> splits;  // where the peer's writes end (stream offsets)
  std::vector<Bytes> delivered;
  std::optional<bool> disconnected = false;  // none: not checked
  // Set: some receive must go straight into the message's storage.
  bool direct = false;
  // Set: the case runs once per write end, every byte of the prologue and
  // around these package starts, every 61st byte elsewhere.
  std::vector<size_t> every_cut_around;
};

// The cases of the unsealed chunked receive, sealed; each is one session of
// its own peer.
std::vector<CutCase> BuildCases() {
  std::vector<CutCase> cases;
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  const Bytes big = Pattern(200000, 7);
  const std::vector<DWORD> plan = Plan(big.size());
  constexpr size_t kHeader = 4 + grendam::kPartialHeaderLength;
  constexpr long kSealHeader = 72, kRecordPrefix = 12;

  struct Session {
    Session(zyl::tcp::CBCryptApi& api, const std::string& name) : peer(api) {
      c.name = name;
      c.stream = peer.Prologue();
      prologue = c.stream.size();
    }
    SealingPeer peer;
    CutCase c;
    size_t prologue = 0;
    std::vector<size_t> starts;  // of the packages added with Add
    void Add(const Bytes& package) {
      starts.push_back(c.stream.size());
      SealingPeer::Append(&c.stream, package);
    }
    // The planned chunks of `message` as message `id`.
    void AddPlanned(BYTE id, const Bytes& message) {
      const std::vector<DWORD> sizes = Plan(message.size());
      for (size_t i = 0; i < sizes.size(); ++i) Add(peer.Chunk(id, message, sizes, i));
    }
  };
  auto start = [&](const std::string& name) { return std::make_unique<Session>(api, name); };

  {
    auto s = start("planned chunks in one write");
    s->AddPlanned(1, big);
    s->c.delivered = {big};
    s->c.direct = true;
    cases.push_back(s->c);
  }
  // Writes ending around each header's end, inside the seal's header, at the
  // end of the sealed record's prefix and just after it.
  for (long shift : {-1L, 0L, 1L, -20L, kSealHeader, kSealHeader + kRecordPrefix,
                     kSealHeader + kRecordPrefix + 1}) {
    auto s = start("planned chunks, writes ending at header end " + std::to_string(shift));
    s->AddPlanned(1, big);
    s->c.delivered = {big};
    for (size_t i = 1; i < s->starts.size(); ++i) s->c.splits.push_back(s->starts[i] + kHeader + shift);
    // With its seal head in hand a chunk's data go straight into place.
    s->c.direct = shift >= kSealHeader + kRecordPrefix;
    cases.push_back(s->c);
  }
  {
    auto s = start("planned chunks, writes ending at package ends");
    s->AddPlanned(1, big);
    s->c.delivered = {big};
    for (size_t i = 1; i < s->starts.size(); ++i) s->c.splits.push_back(s->starts[i]);
    cases.push_back(s->c);
  }
  {
    auto s = start("planned chunks in small writes");
    s->AddPlanned(1, big);
    s->c.delivered = {big};
    for (size_t at = s->prologue + 1000; at < s->prologue + 70000; at += 7000) s->c.splits.push_back(at);
    s->c.direct = true;
    cases.push_back(s->c);
  }
  {
    auto s = start("chunks cut otherwise");
    const std::vector<DWORD> sizes = {31440, 10000, 31440, 31440, 5000, 31440, 31440, 27800};
    for (size_t i = 0; i < sizes.size(); ++i) s->Add(s->peer.Chunk(2, big, sizes, i));
    s->c.delivered = {big};
    s->c.splits = {s->prologue + 40000, s->prologue + 90000};
    s->c.direct = true;
    cases.push_back(s->c);
  }
  {
    // Another package between two chunks: it is delivered first.
    auto s = start("a package between two chunks");
    const Bytes small = {'m', 'i', 'd'};
    for (size_t i = 0; i < plan.size(); ++i) {
      if (i == 2) s->Add(s->peer.Data(small));
      s->Add(s->peer.Chunk(1, big, plan, i));
    }
    s->c.delivered = {small, big};
    s->c.splits = {s->starts[1] + 100, s->starts[2] + 10};
    s->c.direct = true;
    cases.push_back(s->c);
  }
  {
    // Small sealed packages back to back, opened one after another where
    // they stand in the read that holds them all, then a chunked message
    // that starts in the same read.
    auto s = start("sealed packages side by side in one read");
    const std::vector<size_t> sizes = {1, 700, 3000, 12, 9000, 2};
    for (size_t i = 0; i < sizes.size(); ++i) {
      s->c.delivered.push_back(Pattern(sizes[i], 20 + static_cast<unsigned>(i)));
      s->Add(s->peer.Data(s->c.delivered.back()));
    }
    s->AddPlanned(1, big);
    s->c.delivered.push_back(big);
    s->c.splits = {s->starts[sizes.size()] + 5000};
    cases.push_back(s->c);
  }
  {
    auto s = start("two messages whose chunks take turns");
    const Bytes other = Pattern(90000, 8);
    const std::vector<DWORD> other_plan = Plan(other.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      s->Add(s->peer.Chunk(1, big, plan, i));
      if (i < other_plan.size()) s->Add(s->peer.Chunk(3, other, other_plan, i));
    }
    s->c.delivered = {other, big};
    s->c.splits = {s->prologue + 50000};
    s->c.direct = true;
    cases.push_back(s->c);
  }
  // Two messages and a package between them, written with the write ends
  // drawn at random (fixed seeds).
  for (unsigned seed : {11u, 12u, 13u}) {
    auto s = start("writes ending at random " + std::to_string(seed));
    const Bytes second = Pattern(150000, seed);
    const Bytes small = {'s', static_cast<BYTE>(seed)};
    s->AddPlanned(1, big);
    s->Add(s->peer.Data(small));
    s->AddPlanned(static_cast<BYTE>(seed), second);
    s->c.delivered = {big, small, second};
    unsigned x = seed;
    for (size_t at = s->prologue;;) {
      x = x * 1103515245u + 12345u;
      at += 1 + (x >> 8) % 60000;
      if (at >= s->c.stream.size()) break;
      s->c.splits.push_back(at);
    }
    s->c.direct = true;
    cases.push_back(s->c);
  }
  {
    // Two writes, the first ending anywhere: the message still arrives whole.
    auto s = start("every cut");
    const Bytes message = Pattern(70000, 9);
    s->AddPlanned(1, message);
    const Bytes small = {'e', 'n', 'd'};
    s->Add(s->peer.Data(small));
    s->c.delivered = {message, small};
    s->c.every_cut_around = s->starts;
    cases.push_back(s->c);
  }
  {
    // A chunk whose header does not continue its message: the message is
    // dropped without opening it; the counters of its sealed chunks are then
    // missing, so the next package is out of sequence and refused. (The
    // engine then drops the connection by its id, which the harness's
    // connection, kept outside the engine's table, does not show.)
    auto s = start("a chunk whose offset skips bytes");
    s->AddPlanned(1, big);
    s->Add(s->peer.Data({'x'}));
    s->c.stream[s->starts[3] + grendam::off::kPartialOffset] ^= 0x01;
    s->c.splits = {s->starts[2] + 2000};
    s->c.disconnected = std::nullopt;
    cases.push_back(s->c);
  }
  // Packages changed on the way inside chunks that arrive straight into the
  // message's storage: the chunk does not open there, so neither its
  // message nor anything after it is delivered (the counters no longer
  // follow on).
  struct Change {
    const char* name;
    size_t chunk;
    size_t at;  // from the chunk package's start
  };
  for (const Change& change :
       {Change{"a changed byte in the data of a chunk received in place", 3, kHeader + 90 + 5000},
        Change{"a changed tag of a chunk received in place", 4, kHeader + 52},
        Change{"a changed record prefix of a chunk received in place", 2, kHeader + 72 + 3},
        Change{"a changed byte in the data of the chunk a direct receive starts with", 1,
               kHeader + 90 + 20000}}) {
    auto s = start(change.name);
    s->AddPlanned(1, big);
    s->Add(s->peer.Data({'x'}));
    s->c.stream[s->starts[change.chunk] + change.at] ^= 0x20;
    s->c.splits = {s->starts[1] + 1000};
    s->c.disconnected = std::nullopt;
    s->c.direct = true;
    cases.push_back(s->c);
  }
  return cases;
}

const std::vector<CutCase>& Cases() {
  static const std::vector<CutCase> cases = BuildCases();
  return cases;
}

// One harness per process (its engine's settings thread lives as long as it).
CReceiveChainHarness& Harness() {
  static CReceiveChainHarness* harness =
      new CReceiveChainHarness(CReceiveChainHarness::Side::kKeyListening);
  return *harness;
}

// The receive sizes that end writes at `splits`; the rest in one.
std::vector<DWORD> CutsAt(const std::vector<size_t>& splits) {
  std::vector<DWORD> cuts;
  size_t from = 0;
  for (size_t at : splits) {
    cuts.push_back(static_cast<DWORD>(at - from));
    from = at;
  }
  cuts.push_back(1u << 30);
  return cuts;
}

class SealedReceiveCuts : public zyl::test::InstanceTest,
                          public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    setenv("ZYL_LIB_DIR", GRENDAM_TEST_LIB_DIR, 1);
  }
};

std::string CaseName(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

TEST_P(SealedReceiveCuts, MessagesArriveWhole) {
  const CutCase& c = Cases()[static_cast<size_t>(GetParam())];
  ASSERT_FALSE(c.stream.empty()) << "no cryptography library";
  if (!c.every_cut_around.empty()) {
    std::vector<size_t> ends;
    size_t next = 0;  // the next package start to cut around
    for (size_t at = 1; at < c.stream.size();) {
      ends.push_back(at);
      while (next < c.every_cut_around.size() && c.every_cut_around[next] + 200 < at) ++next;
      const bool near = at < c.every_cut_around.front() ||
                        (next < c.every_cut_around.size() && at + 8 >= c.every_cut_around[next]);
      at += near ? 1 : 61;
    }
    int wrong = 0;
    for (size_t at : ends) {
      const auto result = Harness().Run(c.stream.data(), c.stream.size(), CutsAt({at}));
      if ((result.delivered != c.delivered || result.disconnected) && ++wrong <= 5)
        ADD_FAILURE() << "first write ending at " << at << " of " << c.stream.size();
    }
    EXPECT_EQ(wrong, 0) << "of " << ends.size() << " write ends";
    return;
  }
  const auto result = Harness().Run(c.stream.data(), c.stream.size(), CutsAt(c.splits));
  if (c.direct) { EXPECT_GT(result.direct_receives, 0u); }
  ASSERT_EQ(result.delivered.size(), c.delivered.size());
  for (size_t i = 0; i < c.delivered.size(); ++i)
    EXPECT_TRUE(result.delivered[i] == c.delivered[i]) << "message " << i;
  if (c.disconnected) { EXPECT_EQ(result.disconnected, *c.disconnected); }
}

INSTANTIATE_TEST_SUITE_P(Security, SealedReceiveCuts,
                         ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return CaseName(Cases()[static_cast<size_t>(info.param)].name);
                         });

}  // namespace
