// Replays the checked-in fuzz seeds of the PDU reader (and every prefix of
// each) through the fuzz entry, so that the normal build runs them too.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fuzz_corpus.h"
#include "transport/http/pdu/fuzz/pdu_fuzz_entry.h"

namespace {

TEST(PduFuzzCorpusTest, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(HTTP_PDU_CORPUS_DIR) / "pdu_reader",
                              &zyl::http::fuzz::PduReaderInput, {.every_cut = true});
}

}  // namespace
