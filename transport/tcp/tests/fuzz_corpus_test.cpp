// Replays the checked-in seeds of the provider's fuzz targets, and their
// truncated forms, through the fuzz entry functions.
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

class GrendamFuzzCorpus : public zyl::test::InstanceTest,
                          public ::testing::WithParamInterface<Target> {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The cryptography library is bound by name from the library directory.
    setenv("ZYL_LIB_DIR", GRENDAM_TEST_LIB_DIR, 1);
  }
};

class GrendamFuzzCorpusHarness : public zyl::test::InstanceTest {};

TEST_P(GrendamFuzzCorpus, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(GRENDAM_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, GrendamFuzzCorpus,
    ::testing::Values(Target{"receive_chain", &grendam::fuzz::ReceiveStreamInput},
                      Target{"sealed_package", &grendam::fuzz::SealedPackageInput}),
    [](const auto& info) { return std::string(info.param.folder); });

// The harness behind the stream target receives as a listener does: seeds
// that carry messages deliver them, one that breaks the framing is cut off.
TEST_F(GrendamFuzzCorpusHarness, DeliversWhatAListenerDelivers) {
  struct Case {
    const char* seed;
    std::vector<size_t> lengths;  // of the delivered messages
    bool disconnected;
  };
  const Case cases[] = {
      {"version_then_data_cut", {2}, false},
      {"chunks_put_together", {80}, false},
      {"chunked_direct", {70000}, false},
      {"chunked_direct_small_cuts", {40000, 2}, false},
      {"check_word_wrong", {}, true},
      {"declared_31998", {}, true},
  };
  CReceiveChainHarness harness;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::ifstream in(std::filesystem::path(GRENDAM_CORPUS_DIR) / "receive_chain" / c.seed,
                     std::ios::binary);
    const std::vector<BYTE> seed((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    ASSERT_FALSE(seed.empty());
    const size_t count = seed[0] & 0x0F;
    std::vector<DWORD> cuts;
    for (size_t i = 0; i < count; ++i) {
      const DWORD cut = seed[1 + 2 * i] | (static_cast<DWORD>(seed[2 + 2 * i]) << 8);
      cuts.push_back(cut == 0 ? 65536 : cut);
    }
    const auto result = harness.Run(seed.data() + 1 + 2 * count, seed.size() - 1 - 2 * count, cuts);
    std::vector<size_t> lengths;
    for (const auto& message : result.delivered) lengths.push_back(message.size());
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(result.disconnected, c.disconnected);
  }
}

}  // namespace
