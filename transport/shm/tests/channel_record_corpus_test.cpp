// Replays the checked-in seeds of the channel-record fuzz target, and their
// truncated forms, through its entry function.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fuzz_corpus.h"
#include "transport/shm/fuzz/channel_record_fuzz.h"

namespace {

TEST(GorlinFuzzCorpus, ChannelRecordSeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(GORLIN_CORPUS_DIR) / "channel_records",
                              &gorlin::fuzz::ChannelRecordsInput);
}

}  // namespace
