// Replays the checked-in fuzz seeds, and their truncated forms, through the
// fuzz entry functions, so that the normal build exercises the frame reader
// and the parameter reader with them as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/rpc/fuzz/fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

struct Target {
  const char* folder;
  zyl::test::FuzzEntry entry;
};

class RpcFuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(RpcFuzzCorpusTest, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(RPC_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(Readers, RpcFuzzCorpusTest,
                         ::testing::Values(Target{"rpc_frame", &zyl::rpc::fuzz::FrameStreamInput},
                                           Target{"rpc_reader",
                                                  &zyl::rpc::fuzz::MarshalReaderInput}),
                         [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
