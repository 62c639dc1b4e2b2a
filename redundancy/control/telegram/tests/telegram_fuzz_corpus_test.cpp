// Replays the checked-in seeds of the redundancy telegram readers, and their
// truncated forms, through the fuzz entry functions.
#include <gtest/gtest.h>

#include <filesystem>

#include "redundancy/control/telegram/fuzz/telegram_fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

const std::filesystem::path kCorpus = REDUNDANCY_TELEGRAM_CORPUS_DIR;

TEST(RedundancyTelegramFuzzCorpus, PartnerInfoSeeds) {
  zyl::test::ReplayFuzzCorpus(kCorpus / "partner_info", &zyl::redundancy::fuzz::PartnerInfoInput,
                              {.accepted = nullptr, .every_cut = true});
}

TEST(RedundancyTelegramFuzzCorpus, TelegramCodecSeeds) {
  zyl::test::ReplayFuzzCorpus(kCorpus / "telegram_codec",
                              &zyl::redundancy::fuzz::TelegramCodecInput,
                              {.accepted = nullptr, .every_cut = true});
}

}  // namespace
