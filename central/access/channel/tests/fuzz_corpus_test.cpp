// Replays the checked-in fuzz seeds, and their truncated forms, through the
// fuzz entry functions, so that the normal build exercises the telegram
// decoder, the RPC telegram and the block reader with them as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "central/access/channel/fuzz/fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

struct Target {
  const char* folder;
  zyl::test::FuzzEntry entry;
};

class CentralFuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(CentralFuzzCorpusTest, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(CENTRAL_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CentralFuzzCorpusTest,
    ::testing::Values(Target{"qve_telegram", &zyl::central::fuzz::TelegramInput},
                      Target{"rpc_telegram", &zyl::central::fuzz::RpcTelegramInput},
                      Target{"ipc_block", &zyl::central::fuzz::IpcBlockInput}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
