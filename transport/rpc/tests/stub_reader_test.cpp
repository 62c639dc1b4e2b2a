// The interface stubs' reading of parameters and answers and the message
// forms, fed with the checked-in fuzz seeds and their truncated forms; and
// the answer of a byte stream call, which must hand out its stream whole or
// not at all.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "transport/rpc/fuzz/fuzz_entries.h"
#include "transport/rpc/pal_rpc_interface.h"
#include "tests/support/fuzz_corpus.h"

namespace {

struct Target {
  const char* folder;
  zyl::test::FuzzEntry entry;
};

class RpcPalFuzzCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(RpcPalFuzzCorpusTest, SeedsKeepTheReaderProperties) {
  zyl::test::ReplayFuzzCorpus(std::filesystem::path(RPCPAL_CORPUS_DIR) / GetParam().folder,
                              GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(Readers, RpcPalFuzzCorpusTest,
                         ::testing::Values(Target{"pal_rpc_stub", &rpcpal::fuzz::StubArgumentsInput},
                                           Target{"telegram_forms",
                                                  &rpcpal::fuzz::TelegramFormsInput}),
                         [](const auto& info) { return std::string(info.param.folder); });

// An answer whose stream arrived but whose status did not is refused, and
// the stream read so far is freed, not handed out or lost.
TEST(RpcPalStreamAnswer, HandsOutTheStreamWholeOrNotAtAll) {
  RpcBuffer whole;
  RpcWriter w(&whole);
  palrpc::RpcOldHeader sent{0x10002, 0x30004, 77, 1, {}, 0x80004005};
  BYTE bytes[] = {1, 2, 3};
  palrpc::RpcByteStream stream{sizeof bytes, bytes};
  palrpc::wire::Header(w, &sent);
  palrpc::wire::Stream(w, &stream);
  const size_t status_at = whole.size();
  w.U32(123);

  struct Case {
    const char* name;
    size_t length;
    bool accepted;
  };
  const Case cases[] = {
      {"whole", whole.size(), true},
      {"status missing", status_at, false},
      {"status cut", status_at + 2, false},
      {"stream cut", status_at - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long blocks = rpcpal::fuzz::LiveStreamBlocks();
    RpcReader r(whole.data(), c.length);
    palrpc::RpcOldHeader header{};
    palrpc::RpcByteStream* answer = nullptr;
    ULONG status = 0;
    EXPECT_EQ(palrpc::wire::StreamAnswer(r, &header, &answer, &status), c.accepted);
    if (c.accepted) {
      ASSERT_NE(answer, nullptr);
      ASSERT_EQ(answer->Length, sizeof bytes);
      EXPECT_EQ(std::memcmp(answer->Data, bytes, sizeof bytes), 0);
      EXPECT_EQ(status, 123u);
      EXPECT_EQ(header.KindWord, sent.KindWord);
      EXPECT_EQ(header.Status, sent.Status);
    } else {
      EXPECT_EQ(answer, nullptr);
      EXPECT_EQ(header.SendWord, 0u) << "a refused answer leaves the caller's header alone";
    }
    palrpc::FreeStream(answer);
    EXPECT_EQ(rpcpal::fuzz::LiveStreamBlocks(), blocks);
  }
}

}  // namespace
