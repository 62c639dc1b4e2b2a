// Replays the checked-in seeds of the provider's fuzz targets, and their
// truncated forms, through the fuzz entry functions; and shows that the
// harness behind the stream targets receives as a connection does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fuzz_corpus.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/fuzz/receive_chain_harness.h"
#include "transport/tcp/fuzz/tcp_fuzz_entries.h"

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
                      Target{"sealed_package", &grendam::fuzz::SealedPackageInput}),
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

}  // namespace
