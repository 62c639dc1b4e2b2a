// The older message form: splitting a telegram and rebuilding it, with the
// lengths, flags and refusals that peers depend on.
#include "transport/rpc/telegram_forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<BYTE> Telegram(size_t data, USHORT flags, USHORT data_offset = 32) {
  std::vector<BYTE> t(32 + data);
  auto put16 = [&](size_t at, USHORT v) {
    t[at] = static_cast<BYTE>(v);
    t[at + 1] = static_cast<BYTE>(v >> 8);
  };
  auto put32 = [&](size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put16(0, 0x1020);
  put16(2, data_offset);
  put32(4, 0x00110022);   // SendToID
  put32(8, 0x00330044);   // SenderID
  put32(12, 0xFFFFFFFF);  // Reserved
  put32(16, 0x80004005);  // Status
  put32(20, 0x1234);      // SendID
  put16(24, 0x0042);      // ConnectID
  put16(26, 4);           // MsgID
  put16(28, 0x7788);      // AuxWord
  put16(30, flags);
  for (size_t i = 0; i < data; ++i) t[32 + i] = static_cast<BYTE>(i * 7 + 1);
  return t;
}

struct FormCase {
  const char* name;
  size_t data;
  USHORT flags;
  USHORT rebuilt_flags;
};

TEST(TelegramForms, RoundTripKeepsEveryFieldAndNoTrailingBytes) {
  const FormCase cases[] = {
      {"no data", 0, 0x0010, 0},
      {"caller header flag", 5, 0x0011, 1},
      {"container bit dropped", 1000, 0x0010, 0},
      {"large", 1u << 20, 0x0001, 1},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BYTE> t = Telegram(c.data, c.flags);
    palrpc::RpcOldHeader header{};
    std::vector<BYTE> stream;
    ASSERT_TRUE(rpcpal::ToOldForm(t.data(), static_cast<DWORD>(t.size()), &header, &stream));
    EXPECT_EQ(header.SendWord, 0x12347788u);
    EXPECT_EQ(header.KindWord, 0x00420004u);
    EXPECT_EQ(header.SendToID, 0x00110022u);
    EXPECT_EQ(header.CallerHeaderFlag, c.flags & 1);
    EXPECT_EQ(header.Status, 0x80004005u);
    ASSERT_EQ(stream.size(), 8 + c.data);
    EXPECT_EQ(stream[0], 8);
    EXPECT_EQ(std::memcmp(stream.data() + 4, t.data() + 8, 4), 0);

    palrpc::RpcByteStream s{static_cast<ULONG>(stream.size()), stream.data()};
    std::vector<BYTE> rebuilt;
    ASSERT_EQ(rpcpal::FromOldForm(header, &s, &rebuilt), 0u);
    // Exactly the header and the data: nothing after them.
    ASSERT_EQ(rebuilt.size(), 32 + c.data);
    std::vector<BYTE> expected = t;
    expected[12] = expected[13] = expected[14] = expected[15] = 0;  // Reserved is rebuilt as 0
    expected[30] = static_cast<BYTE>(c.rebuilt_flags);
    expected[31] = 0;
    EXPECT_EQ(rebuilt, expected);
  }
}

TEST(TelegramForms, RefusesWhatItCannotConvert) {
  const std::vector<BYTE> ok = Telegram(4, 0);
  palrpc::RpcOldHeader header{};
  std::vector<BYTE> stream;
  EXPECT_FALSE(rpcpal::ToOldForm(ok.data(), 31, &header, &stream)) << "shorter than the header";
  EXPECT_FALSE(rpcpal::ToOldForm(nullptr, 40, &header, &stream));
  const std::vector<BYTE> past = Telegram(4, 0, 37);
  EXPECT_FALSE(rpcpal::ToOldForm(past.data(), static_cast<DWORD>(past.size()), &header, &stream))
      << "offset past the end";
  const std::vector<BYTE> inside = Telegram(4, 0, 16);
  EXPECT_FALSE(
      rpcpal::ToOldForm(inside.data(), static_cast<DWORD>(inside.size()), &header, &stream))
      << "offset inside the header";

  std::vector<BYTE> rebuilt;
  BYTE seven[7] = {};
  palrpc::RpcByteStream short_stream{7, seven};
  EXPECT_EQ(rpcpal::FromOldForm(header, &short_stream, &rebuilt), palrpc::kStatusInvalidParameter);
  EXPECT_EQ(rpcpal::FromOldForm(header, nullptr, &rebuilt), palrpc::kStatusInvalidParameter);
  palrpc::RpcByteStream no_data{8, nullptr};
  EXPECT_EQ(rpcpal::FromOldForm(header, &no_data, &rebuilt), palrpc::kStatusInvalidParameter);
  EXPECT_TRUE(rebuilt.empty());
}

TEST(TelegramForms, ProbeIsRecognisedOnlyByBothWordsZero) {
  palrpc::RpcOldHeader h{};
  EXPECT_TRUE(rpcpal::IsProbe(h));
  h.SendToID = 5;
  h.Status = 1;
  EXPECT_TRUE(rpcpal::IsProbe(h));
  h.KindWord = 1;
  EXPECT_FALSE(rpcpal::IsProbe(h));
  h.KindWord = 0;
  h.SendWord = 0x10000;
  EXPECT_FALSE(rpcpal::IsProbe(h));
}

}  // namespace
