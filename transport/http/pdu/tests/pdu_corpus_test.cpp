// Replays the checked-in fuzz seeds of the PDU reader (and every prefix of
// each) through the fuzz entry, so that the normal build runs them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "transport/http/pdu/fuzz/pdu_fuzz_entry.h"

namespace {

namespace fs = std::filesystem;

TEST(PduFuzzCorpusTest, SeedsKeepTheReaderProperties) {
  const fs::path dir = fs::path(HTTP_PDU_CORPUS_DIR) / "pdu_reader";
  size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    for (size_t cut = 0; cut <= data.size(); ++cut)
      EXPECT_TRUE(zyl::http::fuzz::PduReaderInput(data.data(), cut)) << entry.path() << " cut at " << cut;
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << dir;
}

}  // namespace
