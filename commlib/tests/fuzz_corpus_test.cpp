// Replays the checked-in fuzz seeds through the fuzz entry functions, so that
// the normal build exercises the readers with them as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commlib/fuzz/fuzz_entries.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Target {
  const char* folder;
  bool (*entry)(const uint8_t*, size_t);
};

class FuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpusTest, SeedsKeepTheReaderProperties) {
  const fs::path dir = fs::path(VENLOW_CORPUS_DIR) / GetParam().folder;
  size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::vector<uint8_t> data = ReadFile(entry.path());
    EXPECT_TRUE(GetParam().entry(data.data(), data.size())) << entry.path();
    // Every prefix too: the truncated forms of each seed.
    for (size_t cut = 0; cut < data.size(); ++cut) {
      std::vector<uint8_t> part(data.begin(), data.begin() + cut);
      EXPECT_TRUE(GetParam().entry(part.data(), part.size())) << entry.path() << " cut at " << cut;
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, FuzzCorpusTest,
    ::testing::Values(Target{"variant_buffer", &zyl::venlow::fuzz::VariantBufferInput},
                      Target{"compressed_buffer", &zyl::venlow::fuzz::CompressedBufferInput}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
