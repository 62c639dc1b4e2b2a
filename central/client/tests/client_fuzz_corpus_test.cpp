// Replays the checked-in seeds of the client's block parser, and their
// truncated forms, through the fuzz entry function.
#include <gtest/gtest.h>

#include <filesystem>

#include "central/client/fuzz/client_fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

TEST(CorvaleFuzzCorpus, ReceivedBlockSeedsKeepTheParserProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(CORVALE_CORPUS_DIR) / "received_block",
                              &zyl::central::client::fuzz::ReceivedBlockInput);
}

}  // namespace
