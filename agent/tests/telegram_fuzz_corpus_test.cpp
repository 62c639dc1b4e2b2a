// Replays the checked-in seeds of the telegram decoder's fuzz targets, and
// their truncated forms, through the fuzz entry functions.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/fuzz/telegram_fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"

namespace {

const std::filesystem::path kCorpus = AGENT_TELEGRAM_CORPUS_DIR;

TEST(AgentTelegramFuzzCorpus, DecodeSeeds) {
  zyl::test::ReplayFuzzCorpus(kCorpus / "telegram_decode", &zyl::agent::fuzz::TelegramDecodeInput,
                              {.accepted = nullptr, .every_cut = true});
}

TEST(AgentTelegramFuzzCorpus, DecodeWithCipherSeeds) {
  zyl::test::ReplayFuzzCorpus(kCorpus / "telegram_decode_cipher",
                              &zyl::agent::fuzz::TelegramDecodeCipherInput,
                              {.accepted = nullptr, .every_cut = true});
}

}  // namespace
