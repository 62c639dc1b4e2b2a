// Replays the checked-in fuzz seeds, and every truncated form of each,
// through the fuzz entry functions, so that the normal build exercises the
// readers with them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "proxystub/core/fuzz/fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

struct Target {
  const char* folder;
  zyl::test::FuzzEntry entry;
  zyl::test::FuzzEntry accepted;  // null: no acceptance check
};

class FerroxFuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FerroxFuzzCorpus, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(FERROX_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry,
                              {.accepted = GetParam().accepted, .every_cut = true});
}

INSTANTIATE_TEST_SUITE_P(
    Readers, FerroxFuzzCorpus,
    ::testing::Values(Target{"flattened_variant", &zyl::ferrox::fuzz::FlattenedVariantInput, nullptr},
                      Target{"call_telegram", &zyl::ferrox::fuzz::CallTelegramInput,
                             &zyl::ferrox::fuzz::CallTelegramAccepted}),
    [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
