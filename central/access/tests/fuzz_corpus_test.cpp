// Replays the checked-in fuzz seeds, and their truncated forms, through the
// fuzz entry functions, so that the normal build exercises the telegram
// decoder, the RPC telegram and the block reader with them as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "central/access/fuzz/fuzz_entries.h"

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

class CentralFuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(CentralFuzzCorpusTest, SeedsKeepTheReaderProperties) {
  const fs::path dir = fs::path(CENTRAL_CORPUS_DIR) / GetParam().folder;
  size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::vector<uint8_t> data = ReadFile(entry.path());
    EXPECT_TRUE(GetParam().entry(data.data(), data.size())) << entry.path();
    // Truncated forms: every cut in the first 512 bytes, then a sample.
    for (size_t cut = 0; cut < data.size(); cut += cut < 512 ? 1 : 97) {
      std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_TRUE(GetParam().entry(part.data(), part.size())) << entry.path() << " cut at " << cut;
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CentralFuzzCorpusTest,
    ::testing::Values(Target{"qve_telegram", &zyl::central::fuzz::TelegramInput},
                      Target{"rpc_telegram", &zyl::central::fuzz::RpcTelegramInput},
                      Target{"ipc_block", &zyl::central::fuzz::IpcBlockInput}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
