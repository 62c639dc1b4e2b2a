// Replays the checked-in fuzz seeds, and every truncated form of each,
// through the fuzz entry functions, so that the normal build exercises the
// readers with them as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commlib/fuzz/fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

struct Target {
  const char* folder;
  zyl::test::FuzzEntry entry;
};

class FuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusTest, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(VENLOW_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry, {.every_cut = true});
}

INSTANTIATE_TEST_SUITE_P(
    Readers, FuzzCorpusTest,
    ::testing::Values(Target{"variant_buffer", &zyl::venlow::fuzz::VariantBufferInput},
                      Target{"compressed_buffer", &zyl::venlow::fuzz::CompressedBufferInput}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
