/*
 * Passes each regular file directly inside a folder to a fuzz entry, whole and then cut short, and
 * counts the files to notice a folder that held none.
 */
#include "tests/support/fuzz_corpus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace zyl::test {

void ReplayFuzzCorpus(const std::filesystem::path& folder, FuzzEntry entry, const FuzzReplay& how) {
  size_t seeds = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> data(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(entry(data.data(), data.size())) << file.path();
    if (how.accepted) {
      EXPECT_TRUE(how.accepted(data.data(), data.size())) << file.path() << " not accepted";
    }
    // Cut 0 replays the empty input, whose data pointer may be null. Without every_cut the cuts
    // run 0, 1, ... 511, 512, then 609, 706 and so on, below the full size.
    for (size_t cut = 0; cut < data.size(); cut += (how.every_cut || cut < 512) ? 1 : 97) {
      const std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_TRUE(entry(part.data(), part.size())) << file.path() << " cut at " << cut;
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << folder;
}

}  // namespace zyl::test
