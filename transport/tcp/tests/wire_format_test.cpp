// The bytes on the wire: golden packages, the length-prefix check word, the
// header and payload checks, the cutting of messages into chunks and the
// package buffer's limits and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/tcp/iocp_buffer.h"
#include "transport/tcp/tcp_package.h"
#include "common/base/ubx_critical_section.h"

namespace {

using namespace grendam;

// Takes ints so that expressions such as check >> 8 can stand in a list without narrowing casts;
// each value is cut to its low byte.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> out;
  for (int v : values) out.push_back(static_cast<BYTE>(v));
  return out;
}

TEST(WireFormat, VersionPackageGoldenBytes) {
  BYTE out[48];
  WriteVersionPackage(out, {}, kProductVersion, 0x00060001, u"ABCDEFGHIJKLMNOPQRST");
  // The prefix counts what follows it, not its own 4 bytes: 48 - 4 = 44. Without a key the check
  // word is that length XORed with a constant.
  const WORD check = static_cast<WORD>(44 ^ kPrefixCheckConstant);
  std::vector<BYTE> expected = Bytes({44, 0, check & 0xFF, check >> 8,  // prefix
                                      2, 0, 0, 0,                       // PT_VERSION
                                      0x00, 0x01, 0x03, 0x07,           // product version
                                      0x01, 0x00, 0x06, 0x00});         // Windows 6.1
  // 15 characters and the terminating zero are 16 units of 2 bytes, 32 in all; with the 16 bytes
  // in front of them they fill the 48 exactly.
  for (char c : std::string("ABCDEFGHIJKLMNO")) {  // cut to 15 characters
    expected.push_back(static_cast<BYTE>(c));
    expected.push_back(0);
  }
  expected.push_back(0);  // terminating zero character
  expected.push_back(0);
  EXPECT_EQ(std::vector<BYTE>(out, out + 48), expected);
}

TEST(WireFormat, DataAndChunkHeadersGoldenBytes) {
  BYTE data[16];
  WriteDataHeader(data, {}, 0, 3);
  // 15 is the 12 header bytes behind the prefix plus 3 bytes of payload. The length counts the
  // payload although only the header is written here.
  const WORD check = static_cast<WORD>(15 ^ kPrefixCheckConstant);
  EXPECT_EQ(std::vector<BYTE>(data, data + 16),
            Bytes({15, 0, check & 0xFF, check >> 8, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));

  PartialHeader h;
  // Sixteen different bytes, so that finding 0xA0 at offset 12 and 0xAF at offset 27 below fixes
  // both ends of the id and its direction.
  for (int i = 0; i < 16; ++i) h.message_id[i] = static_cast<BYTE>(0xA0 + i);
  h.total_length = 100000;
  h.chunk_length = 25000;
  h.index = 2;
  h.count = 4;
  // The fields agree with each other: chunk 2 of 4, counted from 0, starts at 2 * 25000 = 50000 of
  // 100000.
  h.offset = 50000;
  BYTE chunk[48];
  WritePartialHeader(chunk, {}, h);
  // The mask drops the check word in the upper half. The length left is the 44 header bytes behind
  // the prefix plus the payload of the chunk.
  EXPECT_EQ(ReadU32(chunk) & 0xFFFF, 44u + 25000u);
  EXPECT_EQ(ReadU32(chunk + 4), 5u);
  EXPECT_EQ(ReadU32(chunk + 8), 0u);
  EXPECT_EQ(chunk[12], 0xA0);
  EXPECT_EQ(chunk[27], 0xAF);
  EXPECT_EQ(ReadU32(chunk + 28), 100000u);
  EXPECT_EQ(ReadU32(chunk + 32), 25000u);
  EXPECT_EQ(ReadU32(chunk + 36), 2u);
  EXPECT_EQ(ReadU32(chunk + 40), 4u);
  EXPECT_EQ(ReadU32(chunk + 44), 50000u);
  const PartialHeader back = ReadPartialHeader(chunk);
  EXPECT_EQ(back.offset, 50000u);
  EXPECT_EQ(back.count, 4u);
}

TEST(WireFormat, HandshakeHeaderGoldenBytes) {
  BYTE out[16];
  WriteHandshakeHeader(out, {}, PT_SSL_HANDSHAKE, kHandshakeRequestPsk, 0);
  // Without a token the package is the bare header: 16 bytes less the prefix make 12, and the last
  // field, the token's length, is 0.
  const WORD check = static_cast<WORD>(12 ^ kPrefixCheckConstant);
  EXPECT_EQ(std::vector<BYTE>(out, out + 16),
            Bytes({12, 0, check & 0xFF, check >> 8, 6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WireFormat, CheckWordWithAndWithoutKey) {
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  const std::vector<BYTE> psk = {0x11, 0x22, 0x33};
  // Differs from psk in the last byte only, so the refusals counted below show that a small change
  // of the key is enough.
  const std::vector<BYTE> other_psk = {0x11, 0x22, 0x34};
  HRESULT hr = E_FAIL;
  const auto keys = zyl::tcp::PskSessionKeys::Derive(api, psk.data(), 3, &hr);
  const auto other = zyl::tcp::PskSessionKeys::Derive(api, other_psk.data(), 3, &hr);
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(other, nullptr);
  int differs_from_unkeyed = 0;
  for (WORD length : {0, 8, 14, 16, 44, 31996, 65535}) {
    EXPECT_TRUE(grendam::CheckLengthPrefix(grendam::MakeLengthPrefix(length, {}), {}));
    EXPECT_TRUE(grendam::CheckLengthPrefix(grendam::MakeLengthPrefix(length, keys.get()), keys.get()));
    EXPECT_EQ(PrefixLength(grendam::MakeLengthPrefix(length, keys.get())), length);
    // Flips the lowest bit of the check word and leaves the length in the lower half alone, so
    // only the check can notice it.
    EXPECT_FALSE(grendam::CheckLengthPrefix(grendam::MakeLengthPrefix(length, {}) ^ 0x00010000u, {}));
    EXPECT_FALSE(grendam::CheckLengthPrefix(grendam::MakeLengthPrefix(length, keys.get()) ^ 0x00010000u, keys.get()));
    if (grendam::MakeLengthPrefix(length, keys.get()) != grendam::MakeLengthPrefix(length, {})) ++differs_from_unkeyed;
  }
  // Seven lengths were tried; one may give the same word with and without a key by chance.
  EXPECT_GE(differs_from_unkeyed, 6);
  // Both sides must hold the same key: no key, or another key, refuses most
  // prefixes (a 16-bit word matches by chance one time in 65536).
  int refused_without = 0, refused_other = 0;
  for (WORD length = 8; length < 108; ++length) {
    refused_without += grendam::CheckLengthPrefix(grendam::MakeLengthPrefix(length, keys.get()), {}) ? 0 : 1;
    refused_other += grendam::CheckLengthPrefix(grendam::MakeLengthPrefix(length, keys.get()), other.get()) ? 0 : 1;
  }
  // Of 100 lengths, two chance matches are tolerated, which keeps the test steady without
  // weakening what it shows.
  EXPECT_GE(refused_without, 98);
  EXPECT_GE(refused_other, 98);
}

// The payload check compares the declared length with what the header leaves of L: for data 20 -
// 12 = 8, for a partial package 54 - 44 = 10. Version and error packages declare no payload, so a
// valid header goes with a false payload result there.
TEST(WireFormat, HeaderAndPayloadChecks) {
  struct Case {
    const char* name;
    DWORD type;
    DWORD length;       // L
    DWORD declared;     // length field at offset 12 (or 32)
    bool header;
    bool payload;
  } cases[] = {
      {"version of 44", PT_VERSION, 44, 0, true, false},
      {"version of 45", PT_VERSION, 45, 0, false, false},
      {"error of 8", PT_ERRORMSG, 8, 0, true, false},
      {"error of 9", PT_ERRORMSG, 9, 0, false, false},
      {"data that matches", PT_DATA, 20, 8, true, true},
      {"data one short", PT_DATA, 20, 7, true, false},
      {"data header too short", PT_DATA, 11, 0, false, false},
      {"partial that matches", PT_DATA_PARTIAL, 54, 10, true, true},
      {"partial header too short", PT_DATA_PARTIAL, 43, 0, false, false},
      {"unknown type", 9, 20, 8, false, false},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> package(4 + c.length, 0);
    WriteU32(package.data(), MakeLengthPrefix(static_cast<WORD>(c.length), {}));
    WriteU32(package.data() + 4, c.type);
    // Short packages get no declared length: with an L of 11 the package has 15 bytes, and four
    // bytes written at offset 12 would run past its end.
    if (c.length >= 16) WriteU32(package.data() + (c.type == PT_DATA_PARTIAL ? 32 : 12), c.declared);
    const DWORD used = static_cast<DWORD>(package.size());
    EXPECT_EQ(HasValidHeader(package.data(), used), c.header) << c.name;
    EXPECT_EQ(HasValidPayload(package.data(), used), c.payload) << c.name;
  }
  // L below 8 is PT_INVALID whatever the bytes say.
  std::vector<BYTE> tiny = {7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(PackageTypeOf(tiny.data(), static_cast<DWORD>(tiny.size())), static_cast<DWORD>(PT_INVALID));
}

// A plan takes the fewest chunks the limit allows and then spreads the length evenly, rounded up,
// instead of filling all but the last. For 1 << 20 bytes, 1048576 / 31440 gives 34 chunks, and
// 1048576 / 34 gives 30841 bytes each.
TEST(WireFormat, ChunkPlans) {
  struct Case {
    DWORD length, limit, count, size;
  } cases[] = {
      {1, kChunkLimitPlain, 1, 1},
      {31440, kChunkLimitPlain, 1, 31440},
      {31441, kChunkLimitPlain, 2, 15721},  // 15721 + 15720
      {100000, kChunkLimitPlain, 4, 25000},
      {9441, kChunkLimitSspi, 2, 4721},
      {1u << 20, kChunkLimitPlain, 34, 30841},
  };
  for (const Case& c : cases) {
    const ChunkPlan plan = PlanChunks(c.length, c.limit);
    EXPECT_EQ(plan.count, c.count) << c.length;
    EXPECT_EQ(plan.size, c.size) << c.length;
    // Widened first so that the product is formed in 64 bits and cannot wrap.
    EXPECT_GE(static_cast<ULONG64>(plan.count) * plan.size, c.length);
    // A chunk of the planned size must fit one package together with its prefix and header.
    EXPECT_LE(plan.size + 4 + kPartialHeaderLength, MAXIMUMPACKAGESIZE);
  }
}

TEST(PackageBuffer, AddAndFlushLimits) {
  auto buffer = std::make_unique<CIOCPBuffer>();
  std::vector<BYTE> bytes(32000, 7);
  // One call takes at most 31996 bytes even when the buffer is empty, while the total may reach
  // 32000: after 31996 bytes, 5 more are refused and 4 are accepted. A refused call leaves the
  // content as it was.
  EXPECT_FALSE(buffer->AddData(bytes.data(), 31997));
  EXPECT_EQ(buffer->Used(), 0u);
  EXPECT_TRUE(buffer->AddData(bytes.data(), 31996));
  EXPECT_FALSE(buffer->AddData(bytes.data(), 5));
  EXPECT_TRUE(buffer->AddData(bytes.data(), 4));
  // One byte more than is held. The refusal must drop nothing, which the 31990 left after the next
  // flush of 10 confirms.
  EXPECT_FALSE(buffer->Flush(32001));
  EXPECT_TRUE(buffer->Flush(10));
  EXPECT_EQ(buffer->Used(), 31990u);
  EXPECT_TRUE(buffer->Flush(31990));
  EXPECT_EQ(buffer->Used(), 0u);
  // An I/O completion hands back only the OVERLAPPED pointer, so the way from it to its buffer has
  // to lead to the same object.
  EXPECT_EQ(CIOCPBuffer::FromOverlapped(buffer->Overlapped()), buffer.get());
}

// A read holding several packages is taken apart from the front; the bytes
// a Flush leaves keep their order wherever they stand, bytes added later go
// behind them, and a read into the buffer gets all the room behind them.
TEST(PackageBuffer, BytesLeftByFlushesStayInOrderAndReadsGetTheWholeRoom) {
  auto buffer = std::make_unique<CIOCPBuffer>();
  std::vector<BYTE> stream(40000);
  // i * 31 alone repeats every 256 bytes; adding i >> 8 breaks that period, so data displaced by a
  // multiple of 256 is noticed too.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<BYTE>(i * 31 + (i >> 8));
  ASSERT_TRUE(buffer->AddData(stream.data(), 30000));
  size_t front = 0;  // stream offset of the buffer's first byte
  // The steps add up to 22000 and include uneven ones, so the front comes to stand at offsets
  // without any alignment.
  for (DWORD step : {8000u, 1u, 7999u, 6000u}) {
    ASSERT_TRUE(buffer->Flush(step));
    front += step;
    ASSERT_EQ(buffer->Used(), 30000u - front);
    EXPECT_TRUE(std::equal(buffer->Data(), buffer->Data() + buffer->Used(), stream.begin() + front));
  }
  // 8000 bytes left; 20000 more fit only once the 8000 moved to the front.
  ASSERT_TRUE(buffer->AddData(stream.data() + 30000, 10000));
  // An add of no bytes succeeds and changes nothing: the 8000 left and the 10000 added make 18000.
  ASSERT_TRUE(buffer->AddData(stream.data() + 30000 + 10000, 0));
  EXPECT_EQ(buffer->Used(), 18000u);
  EXPECT_TRUE(std::equal(buffer->Data(), buffer->Data() + 18000, stream.begin() + front));
  ASSERT_TRUE(buffer->Flush(17000));
  front += 17000;
  WSABUF* room = buffer->PrepareRead();
  // 18000 - 17000 leaves 1000 bytes, and the read is offered all the rest of the area, directly
  // behind them.
  EXPECT_EQ(room->len, MAXIMUMPACKAGESIZE - 1000);
  EXPECT_EQ(reinterpret_cast<BYTE*>(room->buf), buffer->Data() + 1000);
  EXPECT_TRUE(std::equal(buffer->Data(), buffer->Data() + 1000, stream.begin() + front));
  std::memcpy(room->buf, stream.data(), 5);  // as a receive fills it
  // The buffer cannot see what was written through room->buf; the bytes count only once AddUsed
  // has been told of them.
  buffer->AddUsed(5);
  EXPECT_EQ(buffer->Used(), 1005u);
  EXPECT_TRUE(std::equal(buffer->Data() + 1000, buffer->Data() + 1005, stream.begin()));
  // All of it flushed: the whole area is free again.
  ASSERT_TRUE(buffer->Flush(1005));
  EXPECT_EQ(buffer->Free(), MAXIMUMPACKAGESIZE);
}

TEST(UbxCriticalSection, ReferenceCounting) {
  CUbxCriticalSection plain;
  // An object built without counting answers 0xFFFFFFFF to both calls and is not deleted by
  // Release, so it can live on the stack.
  EXPECT_EQ(plain.AddRef(), 0xFFFFFFFFu);
  EXPECT_EQ(plain.Release(), 0xFFFFFFFFu);
  auto* shared = new CUbxCriticalSection(false, true);
  EXPECT_TRUE(shared->Lock());
  EXPECT_EQ(shared->AddRef(), 3u);  // one for the creator, one held by the lock
  EXPECT_EQ(shared->Release(), 2u);
  // The lock's own reference goes here, from 2 to 1, which leaves the creator's as the last one
  // for the Release below.
  EXPECT_TRUE(shared->Unlock());
  EXPECT_EQ(shared->Release(), 0u);  // deleted here
  CUbxCriticalSection locked(true, false);  // left once by its destructor
}

}  // namespace
