// The client side of the central-communication messages: what the parser
// takes from a provider's block, the messages the client builds as the
// server side reads them, and the mapping onto the local channel's words.
#include "central/client/qve_client_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Uses memcpy rather than a cast, since an offset into the byte vector need not be aligned for the
// type.
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A message of `length` bytes with a well-formed header; data bytes count up.
Bytes Message(uint32_t length, uint16_t word0 = 0x1020, uint16_t data_offset = 32,
              uint32_t source = 0x00050006) {
  Bytes b(length, 0);
  // Each data byte holds its own offset: a 45-byte message carries 32 to 44, which is 13 bytes.
  for (uint32_t i = 32; i < length; ++i) b[i] = static_cast<uint8_t>(i);
  // The length checks keep the writes inside a truncated message: 19 bytes get the first four
  // fields and zeros after them.
  if (length >= 2) Put16(b, 0, word0);
  if (length >= 4) Put16(b, 2, data_offset);
  if (length >= 8) Put32(b, 4, 0x00020003);  // destination Srv-ID 2, ClientID 3
  if (length >= 12) Put32(b, 8, source);
  if (length >= 32) {
    Put32(b, 12, QVE_NO_ID);
    Put32(b, 16, 0);
    Put32(b, 20, 0x1234);
    Put16(b, 24, 7);  // ConnectID
    Put16(b, 26, 4);  // kind
    Put16(b, 28, 2);  // telegram mode
    Put16(b, 30, 0x0011);
  }
  return b;
}

// A multi-message block: 8-byte lead, then {u32 length, bytes} per element.
Bytes MultiBlock(const std::vector<Bytes>& elements, uint16_t word0 = 0x2008) {
  Bytes b(8, 0);
  Put16(b, 0, word0);
  for (const Bytes& e : elements) {
    const size_t at = b.size();
    b.resize(at + 4);
    Put32(b, at, static_cast<uint32_t>(e.size()));
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

// Collects what the parser hands over and owns it: the messages are freed when the object goes out
// of scope, also when an ASSERT leaves the test early.
struct Taken {
  std::vector<QvEMessageInfo*> messages;
  std::vector<uint32_t> sources;
  ~Taken() {
    for (QvEMessageInfo* m : messages) QvEFreeMessage(m);
  }
  static void Sink(void* context, QvEMessageInfo* message, uint32_t source) {
    auto* self = static_cast<Taken*>(context);
    self->messages.push_back(message);
    self->sources.push_back(source);
  }
};

struct BlockCase {
  const char* name;
  Bytes block;
  HRESULT result;
  std::vector<uint32_t> data_lengths;  // of the messages taken, in order
};

std::vector<BlockCase> BlockCases() {
  std::vector<BlockCase> cases;
  cases.push_back({"nineteen_bytes_refused", Message(19), E_FAIL, {}});
  cases.push_back({"twenty_bytes_too_short", Message(20), E_FAIL, {}});
  cases.push_back({"thirty_one_bytes_too_short", Message(31), E_FAIL, {}});
  cases.push_back({"thirty_two_bytes_no_data", Message(32), S_OK, {0}});
  cases.push_back({"with_data", Message(45), S_OK, {13}});
  cases.push_back({"version_nibble_0_refused", Message(40, 0x0020), E_FAIL, {}});
  cases.push_back({"version_nibble_4_refused", Message(40, 0x4020), E_FAIL, {}});
  // The low byte of the first word is the header length: 0x21 is 33, one more than the data offset
  // 32, so the data would overlap the header.
  cases.push_back({"header_length_above_offset", Message(40, 0x1021, 32), E_FAIL, {}});
  // A header length of 16 fits below offset 32; the data still starts at the offset, which leaves
  // 40 - 32 = 8 bytes.
  cases.push_back({"smaller_header_is_taken", Message(40, 0x1010, 32), S_OK, {8}});
  cases.push_back({"larger_data_offset", Message(40, 0x1020, 36), S_OK, {4}});
  cases.push_back({"data_offset_past_end", Message(40, 0x1020, 41), E_FAIL, {}});
  // 0xFFF0 is 65520: the offset has to be compared with the length of 32 before subtracting, or an
  // unsigned difference would wrap to a huge data length.
  cases.push_back({"data_offset_far_past_end", Message(32, 0x1020, 0xFFF0), E_FAIL, {}});
  // The 16-byte element is skipped and the walk goes on: 40 - 32 = 8 and 36 - 32 = 4 data bytes.
  cases.push_back({"multi_valid_short_valid",
                   MultiBlock({Message(40), Message(16), Message(36)}),
                   S_OK,
                   {8, 4}});
  // A single header that says version 3 has bit 0x2000 set: it is walked.
  {
    Bytes b = Message(64, 0x3020);
    // After the inner message at 12 to 43 the walk meets the counting bytes 44 to 47, which read
    // as length 0x2F2E2D2C. That is far past the end at 64, so just one message comes out.
    Put32(b, 8, 32);  // first element length at offset 8: a whole message
    Bytes inner = Message(32);
    std::memcpy(b.data() + 12, inner.data(), 32);
    cases.push_back({"version_3_walked_as_multi", b, S_OK, {0}});
  }
  cases.push_back({"multi_element_past_end",
                   [] {
                     Bytes b = MultiBlock({Message(40), Message(36)});
                     // Offset 52 is the second length field: 8 bytes of lead, 4 of the first
                     // length and 40 of the first message. Only 36 bytes follow it, so 37 ends the
                     // walk, while the first message stays taken and the result is S_OK.
                     Put32(b, 8 + 4 + 40, 37);  // second element claims one more byte
                     return b;
                   }(),
                   S_OK,
                   {8}});
  // A bad offset costs just its own element: 200 lies beyond the 40 bytes, yet the next element
  // gives 33 - 32 = 1 byte.
  cases.push_back({"multi_element_bad_offset_skipped",
                   MultiBlock({Message(40, 0x1020, 200), Message(33)}),
                   S_OK,
                   {1}});
  cases.push_back({"multi_lead_only_too_short", MultiBlock({}), E_FAIL, {}});
  cases.push_back({"multi_trailing_bytes",
                   [] {
                     // Two bytes are too few for another length field; they are ignored without
                     // failing the block.
                     Bytes b = MultiBlock({Message(32)});
                     b.push_back(1);
                     b.push_back(2);
                     return b;
                   }(),
                   S_OK,
                   {0}});
  return cases;
}

TEST(QvEClientMessages, ParsesBlocksByTheTable) {
  for (const BlockCase& c : BlockCases()) {
    SCOPED_TRACE(c.name);
    Taken taken;
    // Starts at a value that no row expects, so a refused block shows that the parser itself set
    // the count to 0.
    uint32_t count = 99;
    EXPECT_EQ(QvEParseReceivedBlock(c.block.data(), static_cast<uint32_t>(c.block.size()),
                                    &Taken::Sink, &taken, &count),
              c.result);
    ASSERT_EQ(taken.messages.size(), c.data_lengths.size());
    EXPECT_EQ(count, c.data_lengths.size());
    for (size_t i = 0; i < c.data_lengths.size(); ++i) {
      EXPECT_EQ(taken.messages[i]->DataLength, c.data_lengths[i]);
      EXPECT_EQ(taken.messages[i]->Data == nullptr, c.data_lengths[i] == 0);
    }
  }
}

TEST(QvEClientMessages, FillsTheMessageFromTheHeader) {
  Bytes b = Message(40);
  Taken taken;
  ASSERT_EQ(QvEParseReceivedBlock(b.data(), 40, &Taken::Sink, &taken, nullptr), S_OK);
  ASSERT_EQ(taken.messages.size(), 1u);
  const QvEMessageInfo& m = *taken.messages[0];
  EXPECT_EQ(m.DestHighID, 2);
  EXPECT_EQ(m.DestLowID, 3);
  // SendID in the high half, telegram mode in the low half: 0x12340002.
  EXPECT_EQ(m.SendWord, (0x1234u << 16) | 2u);
  // ConnectID 7 above kind 4: 0x00070004.
  EXPECT_EQ(m.KindWord, (7u << 16) | 4u);
  // Bit 0 of the header's flags 0x0011.
  EXPECT_EQ(m.CallerHeaderFlag, 1u);
  EXPECT_EQ(taken.sources[0], 0x00050006u);
  EXPECT_EQ(0, std::memcmp(m.Data, b.data() + 32, 8));

  const QvEChannelWords w = QvEChannelWordsOf(m);
  EXPECT_EQ(w.address, 0x00020003u);
  EXPECT_EQ(w.mode, 2);
  EXPECT_EQ(w.send_id, 0x1234);
  EXPECT_EQ(w.kind, (7u << 16) | 4u);
  EXPECT_EQ(w.flag, 1u);
}

TEST(QvEClientMessages, RefusesMissingArguments) {
  Bytes b = Message(32);
  Taken taken;
  // A missing block or sink gives E_INVALIDARG, which keeps a caller's mistake apart from the
  // E_FAIL of a malformed block.
  EXPECT_EQ(QvEParseReceivedBlock(nullptr, 32, &Taken::Sink, &taken, nullptr), E_INVALIDARG);
  EXPECT_EQ(QvEParseReceivedBlock(b.data(), 32, nullptr, nullptr, nullptr), E_INVALIDARG);
}

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

TEST(QvEClientMessages, ConnectMessageAsTheServerReadsIt) {
  // Both texts are longer than their fields, to show the cut: 70 characters against 64 here, and
  // 41 against 40 below.
  const std::u16string name = Repeat(u'n', 70);
  const std::u16string uuid = u"{11111111-2222-3333-4444-555555555555}xyz";  // 41 characters
  QvETelegramHeader* h = QvEBuildClientConnect(4, 9, 0x77, 12, name.c_str(), uuid.c_str());
  ASSERT_NE(h, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(h);
  EXPECT_EQ(h->VersionAndHeaderSize, 0x1020);
  EXPECT_EQ(h->DataOffset, 32);
  EXPECT_EQ(h->SendToID, QVE_NO_ID);
  EXPECT_EQ(h->SenderID, 0x00040009u);
  EXPECT_EQ(h->Reserved, QVE_NO_ID);
  EXPECT_EQ(h->Status, 0u);
  EXPECT_EQ(h->SendID, 0x77u);
  EXPECT_EQ(h->ConnectID, 12);
  EXPECT_EQ(h->MsgID, QVE_RPC_CLIENTCONNECT);
  EXPECT_EQ(h->AuxWord, 0);
  EXPECT_EQ(h->Flags, 0x0010);
  // The request data starts with the sender's id again, which the reader below returns as
  // corvale_id.
  EXPECT_EQ(Get32(bytes + 32), 0x00040009u);

  // The server's reader of the same bytes.
  uint32_t corvale_id = 0;
  WCHAR read_name[QVE_CONNECT_NAME_UNITS];
  WCHAR read_uuid[QVE_CONNECT_UUID_UNITS];
  ASSERT_EQ(QvEReadConnectRequest(bytes + 32, QVE_CONNECT_REQUEST_DATA, &corvale_id, read_name,
                                  read_uuid),
            S_OK);
  EXPECT_EQ(corvale_id, 0x00040009u);
  EXPECT_EQ(std::u16string(read_name), Repeat(u'n', 64));
  EXPECT_EQ(std::u16string(read_uuid), uuid.substr(0, 40));
  // The field itself ends with NUL after 64 characters.
  char16_t unit;
  // Bytes 32 to 35 hold the id, so the name starts at 36 and its unit 64 lies at 36 + 128 = 164.
  std::memcpy(&unit, bytes + 36 + 64 * 2, 2);
  EXPECT_EQ(unit, 0);
  QvETransportFree(h);
}

TEST(QvEClientMessages, ConnectAnswerOfTheServer) {
  // The answer as the server side builds it: the id arrives.
  QvETelegramHeader* answer = QvEBuildConnectAnswer(0x00040009u, 0x00AB0001u, 0, 0x77, 12);
  ASSERT_NE(answer, nullptr);
  Taken taken;
  ASSERT_EQ(QvEParseReceivedBlock(reinterpret_cast<uint8_t*>(answer), QVE_CONNECT_ANSWER_SIZE,
                                  &Taken::Sink, &taken, nullptr),
            S_OK);
  QvETransportFree(answer);
  ASSERT_EQ(taken.messages.size(), 1u);
  EXPECT_EQ(QvEDestinationOf(*taken.messages[0]), 0x00040009u);
  EXPECT_EQ(QvEReadConnectAnswer(*taken.messages[0]), 0x00AB0001u);

  // Two data bytes: refused.
  Bytes b = Message(34);
  // Given the kind of a connect answer, so that only the length can be the reason for the refusal:
  // the id takes 4 data bytes, and here are 34 - 32 = 2.
  Put16(b, 26, QVE_RPC_CLIENTCONNECT);
  Taken short_answer;
  ASSERT_EQ(QvEParseReceivedBlock(b.data(), 34, &Taken::Sink, &short_answer, nullptr), S_OK);
  ASSERT_EQ(short_answer.messages.size(), 1u);
  EXPECT_EQ(QvEReadConnectAnswer(*short_answer.messages[0]), QVE_NO_ID);
}

TEST(QvEClientMessages, ControlMessages) {
  // The builders run while the table is initialised, so all five messages exist before the first
  // check; each row frees its own at the end of its loop pass.
  struct Case {
    const char* name;
    QvETelegramHeader* h;
    uint16_t kind;
    uint32_t destination, source, send_id;
    uint16_t connect_id;
    uint32_t status;
  } cases[] = {
      {"orderly_end", QvEBuildClientEnd(true, 0xAB, 0x00040009, 12), 2, 0xAB, 0x00040009, QVE_NO_ID,
       12, 0},
      {"rundown_end", QvEBuildClientEnd(false, 0xAB, 0x00040009, 12), 3, 0xAB, 0x00040009,
       QVE_NO_ID, 12, 0},
      {"no_such_client", QvEBuildNoSuchClient(0xCD, 13), 2, 0xCD, QVE_NO_ID, QVE_NO_ID, 13, 0},
      {"server_call_error_default", QvEBuildServerCallError(0xCD, 0x55, 13, S_OK), 5, 0xCD,
       QVE_NO_ID, 0x55, 13, static_cast<uint32_t>(E_FAIL)},
      {"server_call_error_given", QvEBuildServerCallError(0xCD, 0x55, 13, E_ABORT), 5, 0xCD,
       QVE_NO_ID, 0x55, 13, static_cast<uint32_t>(E_ABORT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.h, nullptr);
    EXPECT_EQ(c.h->VersionAndHeaderSize, 0x1020);
    EXPECT_EQ(c.h->DataOffset, 32);
    EXPECT_EQ(c.h->MsgID, c.kind);
    EXPECT_EQ(c.h->SendToID, c.destination);
    EXPECT_EQ(c.h->SenderID, c.source);
    EXPECT_EQ(c.h->SendID, c.send_id);
    EXPECT_EQ(c.h->ConnectID, c.connect_id);
    // A server call error built with S_OK carries E_FAIL instead, while E_ABORT goes out
    // unchanged.
    EXPECT_EQ(c.h->Status, c.status);
    EXPECT_EQ(c.h->Reserved, QVE_NO_ID);
    EXPECT_EQ(c.h->Flags, 0x0010);
    QvETransportFree(c.h);
  }
}

TEST(QvEClientMessages, DataHeaderFromTheLocalChannel) {
  struct Case {
    uint32_t flag_word;
    uint16_t flags;
  } cases[] = {{0, 0x0010}, {1, 0x0011}, {2, 0x0010}};
  // Only bit 0 of the flag word shows in the header: 1 gives 0x0011, but 2 gives 0x0010, the same
  // as 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag_word);
    IpcBlockHeader ch{};
    ch.HighWord = 0x4321;  // SendID
    ch.LowWord = 2;        // telegram mode
    // The high half, 0x99, is a ConnectID that must not be passed on; the header gets the 12 from
    // the call. The low half, 4, becomes MsgID.
    ch.KindWord = 0x00990004;
    ch.FlagWord = c.flag_word;
    ch.StatusWord = 0;
    uint8_t reserve[32];
    QvEWriteDataHeader(reserve, ch, 12, 0xAB, 0x00040009);
    QvETelegramHeader h;
    // Copied out, since a byte array need not be aligned for the header struct.
    std::memcpy(&h, reserve, 32);
    EXPECT_EQ(h.VersionAndHeaderSize, 0x1020);
    EXPECT_EQ(h.DataOffset, 32);
    EXPECT_EQ(h.SendToID, 0xABu);
    EXPECT_EQ(h.SenderID, 0x00040009u);
    EXPECT_EQ(h.Reserved, QVE_NO_ID);
    EXPECT_EQ(h.Status, 0u);
    EXPECT_EQ(h.SendID, 0x4321u);
    EXPECT_EQ(h.ConnectID, 12);  // the client's own, not the channel's
    EXPECT_EQ(h.MsgID, 4);
    EXPECT_EQ(h.AuxWord, 2);
    EXPECT_EQ(h.Flags, c.flags);
  }
}

TEST(QvEClientMessages, DefaultHeader) {
  QvETelegramHeader* h = CreateQvEMessageHeader(6);
  ASSERT_NE(h, nullptr);
  // Little-endian, byte for byte: 0x1020 is stored as 0x20, 0x10. Both ids, Reserved, SendID and
  // ConnectID are all ones, Status and AuxWord are zero, MsgID is the argument 6 and Flags is
  // 0x0010.
  const uint8_t expected[32] = {0x20, 0x10, 0x20, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 6,    0,    0,    0,    0x10, 0};
  EXPECT_EQ(0, std::memcmp(h, expected, 32));
  QvETransportFree(h);
}

}  // namespace
