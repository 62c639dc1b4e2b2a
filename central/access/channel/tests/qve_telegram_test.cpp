// The central-communication telegram: bodies the central communication
// writes, the decoder's acceptance and refusal rules, and containers.
#include "central/access/channel/qve_telegram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "central/access/channel/qve_message.h"
#include "platform/base/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t U16(const void* p, size_t offset) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 2);
  return v;
}
uint32_t U32(const void* p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return v;
}

Bytes Telegram(uint16_t version_and_size, uint16_t data_offset, uint32_t length,
               uint16_t msg_id = 100) {
  Bytes b(length, 0);
  QvETelegramHeader h{version_and_size, data_offset, 0x00020003, 0x00040005, QVE_NO_ID, 7,
                      0x1234,           0x0042,      msg_id,     0x5678,     0x0011};
  std::memcpy(b.data(), &h, length < sizeof h ? length : sizeof h);
  for (uint32_t i = sizeof h; i < length; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(QvETelegramTest, NewHeaderHasEveryFieldAtItsUnusedValue) {
  QvETelegramHeader* h = QvENewTelegramHeader(QVE_RPC_CLIENTRUNDOWN);
  ASSERT_NE(h, nullptr);
  const uint8_t expected[32] = {0x20, 0x10, 32,   0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 3,    0,    0,    0,    0x10, 0};
  EXPECT_EQ(std::memcmp(h, expected, 32), 0);
  QvETransportFree(h);
}

TEST(QvETelegramTest, ConnectRequestIs248BytesWithTheClientIdNameAndUuid) {
  const std::u16string long_name(80, u'n');
  QvETelegramHeader* h = QvEBuildConnectRequest(0x00070009, 0x0000002A, 0x0005, long_name.c_str(),
                                                u"{F7529914-2A57-4C7A-9B18-614BE73C9276}");
  ASSERT_NE(h, nullptr);
  const auto* b = reinterpret_cast<const uint8_t*>(h);
  EXPECT_EQ(U16(b, 0), 0x1020);
  EXPECT_EQ(U16(b, 2), 32);
  EXPECT_EQ(U32(b, 4), 0xFFFFFFFFu);
  EXPECT_EQ(U32(b, 8), 0x00070009u);
  EXPECT_EQ(U32(b, 12), 0xFFFFFFFFu);
  EXPECT_EQ(U32(b, 16), 0u);
  EXPECT_EQ(U32(b, 20), 0x2Au);
  EXPECT_EQ(U16(b, 24), 5);
  EXPECT_EQ(U16(b, 26), QVE_RPC_CLIENTCONNECT);
  EXPECT_EQ(U16(b, 28), 0);
  EXPECT_EQ(U16(b, 30), 0x0010);
  EXPECT_EQ(U32(b, 32), 0x00070009u);
  // Name cut at 64 characters and terminated; the UUID text at data offset 134.
  EXPECT_EQ(U16(b, 32 + 4 + 63 * 2), u'n');
  EXPECT_EQ(U16(b, 32 + 4 + 64 * 2), 0);
  EXPECT_EQ(U16(b, 32 + 134), u'{');
  EXPECT_EQ(U16(b, 32 + 134 + 37 * 2), u'}');
  EXPECT_EQ(U16(b, 32 + 134 + 38 * 2), 0);

  uint32_t id = 0;
  WCHAR name[QVE_CONNECT_NAME_UNITS];
  WCHAR uuid[QVE_CONNECT_UUID_UNITS];
  ASSERT_EQ(QvEReadConnectRequest(b + 32, QVE_CONNECT_REQUEST_DATA, &id, name, uuid), S_OK);
  EXPECT_EQ(id, 0x00070009u);
  EXPECT_EQ(std::u16string(name), std::u16string(64, u'n'));
  EXPECT_EQ(std::u16string(uuid), u"{F7529914-2A57-4C7A-9B18-614BE73C9276}");
  EXPECT_EQ(QvEReadConnectRequest(b + 32, QVE_CONNECT_REQUEST_DATA - 1, &id, name, uuid), E_FAIL);
  // A 248-byte buffer: the decoder takes it as one telegram with 216 data bytes.
  QvEMessage* m = nullptr;
  uint32_t reply_to = 0;
  ASSERT_EQ(QvEDecodeTelegram(b, QVE_CONNECT_REQUEST_SIZE, &m, &reply_to), S_OK);
  EXPECT_EQ(m->DataLength, QVE_CONNECT_REQUEST_DATA);
  EXPECT_EQ(reply_to, 0x00070009u);
  QvEFreeMessage(m);
  QvETransportFree(h);
}

TEST(QvETelegramTest, ConnectAnswerEndAndErrorTelegrams) {
  QvETelegramHeader* answer = QvEBuildConnectAnswer(0x00070009, 0x00030004, 0, 0x2A, 5);
  ASSERT_NE(answer, nullptr);
  const auto* a = reinterpret_cast<const uint8_t*>(answer);
  EXPECT_EQ(U32(a, 4), 0x00070009u);
  EXPECT_EQ(U32(a, 8), 0x00030004u);
  EXPECT_EQ(U32(a, 32), 0x00030004u);
  EXPECT_EQ(U32(a, 36), 2u);
  EXPECT_EQ(U16(a, 30), 0x0010);

  QvETelegramHeader* refused =
      QvEBuildConnectAnswer(0x00070009, QVE_NO_ID, static_cast<uint32_t>(E_FAIL), 0x2A, 5);
  EXPECT_EQ(U32(refused, 8), QVE_NO_ID);
  EXPECT_EQ(U32(refused, 16), 0x80004005u);
  EXPECT_EQ(U32(refused, 32), QVE_NO_ID);

  QvETelegramHeader* rundown = QvEBuildEndTelegram(QVE_RPC_CLIENTRUNDOWN, 0x00070009, QVE_NO_ID, 5);
  EXPECT_EQ(rundown->SendToID, 0x00070009u);
  EXPECT_EQ(rundown->SenderID, QVE_NO_ID);
  EXPECT_EQ(rundown->SendID, QVE_NO_ID);
  EXPECT_EQ(rundown->ConnectID, 5);
  EXPECT_EQ(rundown->MsgID, QVE_RPC_CLIENTRUNDOWN);

  QvETelegramHeader call{
      0x1020, 32,  0x00030004, 0x00070009, QVE_NO_ID, 0, 0x77, 5, QVE_RPC_CLIENTSYNCHRON,
      0x99,   0x11};
  QvETelegramHeader* error = QvEBuildErrorAnswer(call);
  EXPECT_EQ(error->SendToID, 0x00070009u);
  EXPECT_EQ(error->SenderID, QVE_NO_ID);
  EXPECT_EQ(error->Status, 0x80004005u);
  EXPECT_EQ(error->SendID, 0x77u);
  EXPECT_EQ(error->ConnectID, 5);
  EXPECT_EQ(error->MsgID, QVE_RPC_CLIENTSYNCHRON);
  EXPECT_EQ(error->AuxWord, 0);
  EXPECT_EQ(error->Flags, 0x0010);
  for (QvETelegramHeader* h : {answer, refused, rundown, error}) QvETransportFree(h);
}

TEST(QvETelegramTest, DecoderAcceptsAndRefusesByItsRules) {
  struct Case {
    const char* what;
    Bytes message;
    HRESULT expected;
    uint32_t data_length;
  } cases[] = {
      {"32 bytes, DataOffset 32: no data", Telegram(0x1020, 32, 32), S_OK, 0},
      {"data behind the header", Telegram(0x1020, 32, 100), S_OK, 68},
      {"larger DataOffset skips bytes", Telegram(0x1020, 40, 48), S_OK, 8},
      {"shorter than 20 bytes", Telegram(0x1020, 32, 19), E_FAIL, 0},
      {"20 bytes of version 1", Telegram(0x1020, 32, 20), E_FAIL, 0},
      {"DataOffset 40 beyond length 36", Telegram(0x1020, 40, 36), E_FAIL, 0},
      {"header size 32 above DataOffset 16", Telegram(0x1020, 16, 64), E_FAIL, 0},
      {"container refused", Telegram(0x2008, 8, 64), E_FAIL, 0},
      {"version 3 refused", Telegram(0x3020, 32, 64), E_FAIL, 0},
      {"version 0 refused", Telegram(0x0020, 32, 64), E_FAIL, 0},
  };
  // The fields both forms read from every accepted telegram.
  const auto expect_fields = [](const QvEMessage& m, uint32_t reply_to, uint32_t data_length) {
    EXPECT_EQ(m.DestHighID, 0x0002);
    EXPECT_EQ(m.DestLowID, 0x0003);
    EXPECT_EQ(m.SendWord, 0x12345678u);
    EXPECT_EQ(m.KindWord, 0x00420064u);
    EXPECT_EQ(m.CallerHeaderFlag, 1u);
    EXPECT_EQ(m.ContainerFlag, 1u);
    EXPECT_EQ(m.Status, 7u);
    EXPECT_EQ(reply_to, 0x00040005u);
    EXPECT_EQ(m.DataLength, data_length);
    if (data_length == 0) EXPECT_EQ(m.Data, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto length = static_cast<uint32_t>(c.message.size());
    const uint16_t offset = c.message.size() >= 4 ? U16(c.message.data(), 2) : 0;
    QvEMessage* m = nullptr;
    uint32_t reply_to = 0;
    HRESULT hr = QvEDecodeTelegram(c.message.data(), length, &m, &reply_to);
    EXPECT_EQ(hr, c.expected);
    // Read in place: the same verdict and fields, the data where they lie.
    QvEMessage lent;
    uint32_t lent_reply_to = 0;
    EXPECT_EQ(QvEReadTelegram(c.message.data(), length, &lent, &lent_reply_to), c.expected);
    if (FAILED(hr)) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    expect_fields(*m, reply_to, c.data_length);
    expect_fields(lent, lent_reply_to, c.data_length);
    if (c.data_length > 0) {
      EXPECT_EQ(std::memcmp(m->Data, c.message.data() + offset, c.data_length), 0);
      EXPECT_EQ(lent.Data, c.message.data() + offset);
    }
    // A copy of the lent message keeps its bytes when the telegram's buffer
    // is overwritten and gone.
    Bytes buffer = c.message;
    QvEMessage in_buffer;
    ASSERT_EQ(QvEReadTelegram(buffer.data(), length, &in_buffer, &lent_reply_to), S_OK);
    QvEMessage* kept = QvECopyMessage(in_buffer);
    ASSERT_NE(kept, nullptr);
    std::fill(buffer.begin(), buffer.end(), 0xDD);
    buffer.clear();
    buffer.shrink_to_fit();
    expect_fields(*kept, lent_reply_to, c.data_length);
    if (c.data_length > 0) {
      EXPECT_NE(kept->Data, in_buffer.Data);
      EXPECT_EQ(std::memcmp(kept->Data, c.message.data() + offset, c.data_length), 0);
    }
    QvEFreeMessage(kept);
    QvEFreeMessage(m);
  }
  QvEMessage* m = nullptr;
  uint32_t reply_to = 0;
  EXPECT_EQ(QvEDecodeTelegram(nullptr, 32, &m, &reply_to), E_INVALIDARG);
  QvEMessage lent;
  EXPECT_EQ(QvEReadTelegram(nullptr, 32, &lent, &reply_to), E_INVALIDARG);
}

struct Collected {
  std::vector<Bytes> telegrams;
};

void Collect(void* context, const uint8_t* telegram, uint32_t length) {
  static_cast<Collected*>(context)->telegrams.emplace_back(telegram, telegram + length);
}

Bytes Container(const std::vector<Bytes>& elements, uint16_t count,
                const std::vector<uint32_t>& lengths) {
  Bytes b(8, 0);
  QvEContainerHeader h{QVE_CONTAINER_VERSION_HEADER, 8, count, QVE_FLAG_CONTAINERS};
  std::memcpy(b.data(), &h, 8);
  for (size_t i = 0; i < elements.size(); ++i) {
    const uint32_t l = lengths[i];
    const auto* p = reinterpret_cast<const uint8_t*>(&l);
    b.insert(b.end(), p, p + 4);
    b.insert(b.end(), elements[i].begin(), elements[i].end());
  }
  return b;
}

TEST(QvETelegramTest, ContainerYieldsItsWellFormedElementsInOrder) {
  const Bytes first = Telegram(0x1020, 32, 40, 101);
  const Bytes second = Telegram(0x1020, 32, 20, 102);  // shorter than a header
  const Bytes third = Telegram(0x1020, 32, 33, 103);
  const Bytes fourth = Telegram(0x1020, 16, 48, 104);  // header size above DataOffset
  const Bytes fifth = Telegram(0x3020, 32, 32, 105);   // wrong version
  Collected got;
  Bytes c = Container({first, second, third, fourth, fifth}, 5, {40, 20, 33, 48, 32});
  EXPECT_EQ(QvEForEachContainerTelegram(c.data(), static_cast<uint32_t>(c.size()), Collect, &got),
            2);
  ASSERT_EQ(got.telegrams.size(), 2u);
  EXPECT_EQ(got.telegrams[0], first);
  EXPECT_EQ(got.telegrams[1], third);
}

TEST(QvETelegramTest, ContainerElementRunningPastTheEndStopsReading) {
  const Bytes first = Telegram(0x1020, 32, 40, 101);
  const Bytes second = Telegram(0x1020, 32, 40, 102);
  Collected got;
  // The second element claims 0xFFFFFFF0 bytes: nothing behind it is read.
  Bytes c = Container({first, second}, 2, {40, 0xFFFFFFF0u});
  EXPECT_EQ(QvEForEachContainerTelegram(c.data(), static_cast<uint32_t>(c.size()), Collect, &got),
            1);
  ASSERT_EQ(got.telegrams.size(), 1u);
  EXPECT_EQ(got.telegrams[0], first);
  // A single telegram is not a container.
  EXPECT_EQ(QvEForEachContainerTelegram(first.data(), 40, Collect, &got), -1);
  // A truncated length word at the end is ignored.
  Bytes tail = Container({first}, 1, {40});
  tail.push_back(1);
  tail.push_back(0);
  got.telegrams.clear();
  EXPECT_EQ(
      QvEForEachContainerTelegram(tail.data(), static_cast<uint32_t>(tail.size()), Collect, &got),
      1);
}

TEST(QvETelegramTest, FreeingAnEventWithOrWithoutItsContents) {
  Bytes t = Telegram(0x1020, 32, 64);
  QvEMessage* m = nullptr;
  uint32_t reply_to = 0;
  ASSERT_EQ(QvEDecodeTelegram(t.data(), 64, &m, &reply_to), S_OK);
  auto* handed_on = new QvEEvent;
  handed_on->Kind = QVE_DATA;
  handed_on->Message = m;
  QvEFreeEvent(handed_on, false);  // the message lives on with its new owner
  EXPECT_EQ(m->DataLength, 32u);
  auto* owning = new QvEEvent;
  owning->Kind = QVE_DATA;
  owning->Message = m;
  QvEFreeEvent(owning, true);  // AddressSanitizer reports a leak or double free here
}

}  // namespace
