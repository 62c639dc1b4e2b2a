// Replays the checked-in fuzz seeds through the fuzz entry functions, so
// that the normal build exercises the readers with them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proxystub/fuzz/fuzz_entries.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Target {
  const char* folder;
  bool (*entry)(const uint8_t*, size_t);
  bool (*accepted)(const uint8_t*, size_t);  // null: no acceptance check
};

class FerroxFuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FerroxFuzzCorpus, SeedsKeepTheReaderProperties) {
  const fs::path dir = fs::path(FERROX_CORPUS_DIR) / GetParam().folder;
  size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::vector<uint8_t> data = ReadFile(entry.path());
    EXPECT_TRUE(GetParam().entry(data.data(), data.size())) << entry.path();
    if (GetParam().accepted) EXPECT_TRUE(GetParam().accepted(data.data(), data.size())) << entry.path();
    // Every prefix too: the truncated forms of each seed.
    for (size_t cut = 0; cut < data.size(); ++cut)
      EXPECT_TRUE(GetParam().entry(data.data(), cut)) << entry.path() << " cut at " << cut;
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, FerroxFuzzCorpus,
    ::testing::Values(Target{"flattened_variant", &zyl::ferrox::fuzz::FlattenedVariantInput, nullptr},
                      Target{"call_telegram", &zyl::ferrox::fuzz::CallTelegramInput,
                             &zyl::ferrox::fuzz::CallTelegramAccepted}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
