// Replays the checked-in seeds of the command fuzz targets, and their
// truncated forms, through the fuzz entry functions.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/fuzz/command_fuzz_entries.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/instance_fixture.h"

namespace {

const std::filesystem::path kCorpus = AGENT_COMMAND_CORPUS_DIR;

using AgentCommandFuzzCorpus = zyl::test::InstanceTest;

TEST_F(AgentCommandFuzzCorpus, RequestSeeds) {
  zyl::test::ReplayFuzzCorpus(kCorpus / "command_request", &zyl::agent::fuzz::CommandRequestInput,
                              {.accepted = nullptr, .every_cut = true});
}

TEST_F(AgentCommandFuzzCorpus, TelegramSeeds) {
  zyl::test::ReplayFuzzCorpus(kCorpus / "command_telegram", &zyl::agent::fuzz::CommandTelegramInput,
                              {.accepted = nullptr, .every_cut = true});
}

}  // namespace
