// The RPC telegram: round trips over modes, header flags and lengths, the
// exact bytes other computers read, and every rule by which a received
// telegram is refused (broken or oversized compressed bodies among them).
#include "central/access/channel/rpc_telegram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "central/access/channel/handler_record.h"  // its layout checks compile here too
#include "commlib/compressed_buffer.h"
#include "platform/base/errors.h"
#include "platform/oleaut/variant.h"

namespace {

using Bytes = std::vector<BYTE>;

uint32_t U32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void Put32(BYTE* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The application's memory functions: every block they hand out is known,
// so a test sees where a returned block came from and that none leaks.
std::set<void*> g_app_blocks;
bool g_app_alloc_fails = false;

void* AppAlloc(uint32_t bytes) {
  if (g_app_alloc_fails) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  g_app_blocks.insert(block);
  return block;
}

void AppFree(void* block) {
  ASSERT_EQ(g_app_blocks.erase(block), 1u) << "block not from the application's allocator";
  std::free(block);
}

class AppMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    g_app_blocks.clear();
    g_app_alloc_fails = false;
  }
  void TearDown() override { EXPECT_TRUE(g_app_blocks.empty()) << "application blocks leaked"; }
};

enum class Content { kRepetitive, kRandom };

Bytes Payload(uint32_t length, Content content) {
  Bytes b(length);
  uint32_t x = 0x12345678u + length;
  for (uint32_t i = 0; i < length; ++i) {
    if (content == Content::kRepetitive) {
      static const char kText[] = "valve 17 open; valve 18 open; ";
      b[i] = static_cast<BYTE>(kText[i % (sizeof kText - 1)]);
    } else {
      x = x * 1664525u + 1013904223u;
      b[i] = static_cast<BYTE>(x >> 24);
    }
  }
  return b;
}

CallerHeader SampleHeader() {
  CallerHeader h{};
  h.Application0 = 0x11223344u;
  h.Application1 = 0x55667788u;
  h.Application2 = 0x99AABBCCu;
  h.Application3 = 0xDD;
  h.Result = -2147467259;  // E_FAIL
  return h;
}

// The telegram PackToBuffer (or PackToKept) makes, its block given back.
Bytes PackBuffer(CRPCTelegram& t, const Bytes& payload, uint32_t flag, const CallerHeader* header,
                 bool kept = false) {
  uint32_t length = 0xDEADu;
  BYTE* block = nullptr;
  auto pack = kept ? &CRPCTelegram::PackToKept : &CRPCTelegram::PackToBuffer;
  EXPECT_EQ((t.*pack)(payload.empty() ? nullptr : payload.data(),
                      static_cast<uint32_t>(payload.size()), flag,
                      reinterpret_cast<const BYTE*>(header), &length, &block),
            S_OK);
  Bytes out(block, block + length);
  if (kept) {
    CRPCTelegram::ReturnPacked(block);
  } else {
    CRPCTelegram::FreeBuffer(block);
  }
  return out;
}

Bytes PackArray(CRPCTelegram& t, const Bytes& payload, uint32_t flag, const CallerHeader* header) {
  SAFEARRAY* sa = nullptr;
  EXPECT_EQ(t.PackToSafeArray(payload.data(), static_cast<uint32_t>(payload.size()), flag,
                              reinterpret_cast<const BYTE*>(header), &sa),
            S_OK);
  if (sa == nullptr) return {};
  EXPECT_EQ(SafeArrayGetDim(sa), 1u);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  LONG lower = -1, upper = -1;
  EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  Bytes out(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + (upper + 1));
  EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  return out;
}

// --- Round trips -----------------------------------------------------------

using RoundTripParam =
    std::tuple<uint32_t /*length*/, uint16_t /*mode*/, uint32_t /*flag*/, Content>;

class RpcTelegramRoundTrip : public AppMemory,
                             public ::testing::WithParamInterface<RoundTripParam> {};

TEST_P(RpcTelegramRoundTrip, PackedBytesUnpackToThePayloadAndHeader) {
  const auto [length, mode, flag, content] = GetParam();
  const Bytes payload = Payload(length, content);
  const CallerHeader header = SampleHeader();
  const bool header_on = flag == 1;

  CRPCTelegram sender(mode);
  const Bytes telegram = PackBuffer(sender, payload, flag, &header);
  ASSERT_EQ(PackArray(sender, payload, flag, &header), telegram) << "both pack forms agree";
  ASSERT_EQ(PackBuffer(sender, payload, flag, &header, true), telegram) << "the kept block agrees";

  // Layout: the header first when asked for, then the body.
  size_t offset = 0;
  if (header_on) {
    ASSERT_GE(telegram.size(), kRpcCallerHeaderSize);
    EXPECT_EQ(std::memcmp(telegram.data(), &header, kRpcCallerHeaderSize), 0);
    offset = kRpcCallerHeaderSize;
  }
  const Bytes body(telegram.begin() + static_cast<std::ptrdiff_t>(offset), telegram.end());
  if (mode == kRpcTelegramCompressed) {
    ASSERT_GE(body.size(), kCompressedHeaderSize);
    EXPECT_EQ(U32(body.data()), 1u);
    EXPECT_EQ(U32(body.data() + 8), length);
    // The method by length, and a stored copy when coding does not pay.
    const uint32_t method = U32(body.data() + 4);
    const uint32_t expected = content == Content::kRandom ? kCompressStored
                              : length < 32               ? kCompressStored
                              : length < 200              ? kCompressSplay
                                                          : kCompressZlibFast;
    EXPECT_EQ(method, expected);
    if (method == kCompressStored) {
      EXPECT_EQ(body.size(), kCompressedHeaderSize + length);
    } else {
      EXPECT_LT(body.size(), kCompressedHeaderSize + length);
    }
  } else {
    EXPECT_EQ(body, payload) << "modes other than 2 carry the payload unchanged";
  }

  // The receiver unpacks with the sender's mode and flag.
  CRPCTelegram receiver(mode);
  receiver.SetMemoryFunctions(&AppAlloc, &AppFree);
  CallerHeader got_header{};
  uint32_t got_length = 0;
  BYTE* block = nullptr;
  ASSERT_EQ(receiver.Unpack(telegram.data(), static_cast<uint32_t>(telegram.size()), flag,
                            reinterpret_cast<BYTE*>(&got_header), &got_length, &block),
            S_OK);
  ASSERT_EQ(got_length, length);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(g_app_blocks.count(block), 1u) << "the block comes from the application";
  EXPECT_EQ(Bytes(block, block + got_length), payload);
  if (header_on) {
    EXPECT_EQ(std::memcmp(&got_header, &header, sizeof header), 0);
  }
  AppFree(block);
}

INSTANTIATE_TEST_SUITE_P(
    LengthsModesFlags, RpcTelegramRoundTrip,
    ::testing::Combine(::testing::Values(1u, 10u, 31u, 32u, 199u, 200u, 16391u, 100000u),
                       ::testing::Values(uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{7}),
                       ::testing::Values(0u, 1u, 2u),
                       ::testing::Values(Content::kRepetitive, Content::kRandom)),
    [](const auto& info) {
      return "len" + std::to_string(std::get<0>(info.param)) + "_mode" +
             std::to_string(std::get<1>(info.param)) + "_flag" +
             std::to_string(std::get<2>(info.param)) +
             (std::get<3>(info.param) == Content::kRandom ? "_random" : "_text");
    });

// The thread's kept block is lent to one telegram at a time: a telegram
// packed while another holds it gets its own block, so neither overwrites
// the other; once given back it serves the next telegram, grown when that
// one is larger; one above kKeptBlockMost never takes it. Threads keep
// blocks of their own.
TEST(RpcTelegramTest, AKeptBlockServesOneTelegramAtATime) {
  CRPCTelegram sender(kRpcTelegramCompressed);
  const CallerHeader header = SampleHeader();
  struct Held {
    BYTE* block = nullptr;
    uint32_t length = 0;
  };
  auto pack = [&](const Bytes& payload, Held* held) {
    ASSERT_EQ(sender.PackToKept(payload.data(), static_cast<uint32_t>(payload.size()), 1,
                                reinterpret_cast<const BYTE*>(&header), &held->length,
                                &held->block),
              S_OK);
  };
  auto unpacked = [](const Held& held) {
    CRPCTelegram receiver(kRpcTelegramCompressed);
    BYTE* block = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(receiver.Unpack(held.block, held.length, 1, nullptr, &length, &block), S_OK);
    Bytes out(block, block + length);
    CRPCTelegram::FreeBuffer(block);
    return out;
  };
  const Bytes first = Payload(65536, Content::kRandom), second = Payload(65536, Content::kRepetitive);
  Held a, b;
  pack(first, &a);
  pack(second, &b);
  EXPECT_NE(a.block, b.block);
  EXPECT_EQ(unpacked(a), first);
  EXPECT_EQ(unpacked(b), second);
  CRPCTelegram::ReturnPacked(b.block);
  CRPCTelegram::ReturnPacked(a.block);

  Held c;
  pack(second, &c);
  EXPECT_EQ(c.block, a.block) << "the kept block serves the next telegram";
  CRPCTelegram::ReturnPacked(c.block);
  const Bytes larger = Payload(200000, Content::kRandom);
  Held d;
  pack(larger, &d);
  EXPECT_EQ(unpacked(d), larger);
  CRPCTelegram::ReturnPacked(d.block);
  Held e;
  pack(first, &e);
  EXPECT_EQ(e.block, d.block) << "grown, it stays kept";
  CRPCTelegram::ReturnPacked(e.block);

  const Bytes huge = Payload(CRPCTelegram::kKeptBlockMost, Content::kRandom);
  Held f;
  pack(huge, &f);
  EXPECT_NE(f.block, d.block);
  EXPECT_EQ(unpacked(f), huge);
  Held g;
  pack(first, &g);
  EXPECT_EQ(g.block, d.block) << "a telegram of its own block leaves the kept one free";
  EXPECT_EQ(unpacked(g), first);
  CRPCTelegram::ReturnPacked(g.block);
  CRPCTelegram::ReturnPacked(f.block);

  Held other;
  std::thread([&] {
    pack(second, &other);
    EXPECT_EQ(unpacked(other), second);
    EXPECT_NE(other.block, d.block);
    CRPCTelegram::ReturnPacked(other.block);
  }).join();
}

TEST(RpcTelegramTest, ModesOtherThanOneAndTwoBecomePlain) {
  for (uint16_t mode : {0, 1, 2, 3, 7, 0xFFFF}) {
    EXPECT_EQ(CRPCTelegram(mode).mode(), mode == 2 ? kRpcTelegramCompressed : kRpcTelegramPlain)
        << mode;
  }
}

// --- Exact bytes -------------------------------------------------------------

TEST(RpcTelegramTest, TenBytePayloadInModeTwoIsAStoredBufferByteForByte) {
  const Bytes payload = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const Bytes body = {0x01, 0x00, 0x00, 0x00,  // format version
                      0x04, 0x00, 0x00, 0x00,  // method: stored
                      0x0A, 0x00, 0x00, 0x00,  // uncompressed length
                      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  CRPCTelegram t(kRpcTelegramCompressed);
  EXPECT_EQ(PackBuffer(t, payload, 0, nullptr), body);

  const CallerHeader header = SampleHeader();
  Bytes with_header = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB,
                       0xAA, 0x99, 0xDD, 0x00, 0x00, 0x00, 0x05, 0x40, 0x00, 0x80};
  with_header.insert(with_header.end(), body.begin(), body.end());
  ASSERT_EQ(with_header.size(), 42u);
  EXPECT_EQ(PackBuffer(t, payload, 1, &header), with_header);
  EXPECT_EQ(PackArray(t, payload, 1, &header), with_header);

  // And the same bytes read back.
  uint32_t length = 0;
  BYTE* block = nullptr;
  CallerHeader got{};
  ASSERT_EQ(t.Unpack(with_header.data(), 42, 1, reinterpret_cast<BYTE*>(&got), &length, &block),
            S_OK);
  EXPECT_EQ(Bytes(block, block + length), payload);
  EXPECT_EQ(got.Result, header.Result);
  CRPCTelegram::FreeBuffer(block);
}

// --- Packing rules -----------------------------------------------------------

TEST(RpcTelegramTest, PackRefusesMissingInputsAndOutputs) {
  const Bytes payload = Payload(40, Content::kRepetitive);
  const CallerHeader header = SampleHeader();
  const BYTE* h = reinterpret_cast<const BYTE*>(&header);
  for (uint16_t mode : {1, 2}) {
    CRPCTelegram t(mode);
    uint32_t length = 77;
    BYTE* block = nullptr;
    SAFEARRAY* sa = nullptr;
    // A null payload with a length, or the header flag without a header.
    EXPECT_EQ(t.PackToBuffer(nullptr, 5, 0, nullptr, &length, &block), E_FAIL);
    EXPECT_EQ(t.PackToBuffer(payload.data(), 40, 1, nullptr, &length, &block), E_FAIL);
    EXPECT_EQ(t.PackToSafeArray(nullptr, 5, 0, nullptr, &sa), E_FAIL);
    EXPECT_EQ(t.PackToSafeArray(payload.data(), 40, 1, nullptr, &sa), E_FAIL);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(sa, nullptr);
    // Missing outputs; the buffer form clears the length it was given.
    EXPECT_EQ(t.PackToBuffer(payload.data(), 40, 1, h, &length, nullptr), E_FAIL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(t.PackToBuffer(payload.data(), 40, 1, h, nullptr, &block), E_FAIL);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(t.PackToSafeArray(payload.data(), 40, 1, h, nullptr), E_FAIL);
    // A header flag other than 1 needs no header and writes none.
    EXPECT_EQ(PackBuffer(t, payload, 2, nullptr), PackBuffer(t, payload, 0, nullptr));
  }
}

TEST(RpcTelegramTest, EmptyPayloadGivesNothingOrTheHeaderAlone) {
  const CallerHeader header = SampleHeader();
  for (uint16_t mode : {1, 2}) {
    CRPCTelegram t(mode);
    uint32_t length = 77;
    BYTE* sentinel = reinterpret_cast<BYTE*>(&length);
    BYTE* block = sentinel;
    SAFEARRAY* sa = reinterpret_cast<SAFEARRAY*>(sentinel);
    EXPECT_EQ(t.PackToBuffer(nullptr, 0, 0, nullptr, &length, &block), S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(block, sentinel) << "nothing written";
    EXPECT_EQ(t.PackToSafeArray(nullptr, 0, 2, nullptr, &sa), S_OK);
    EXPECT_EQ(sa, reinterpret_cast<SAFEARRAY*>(sentinel)) << "nothing written";

    const Bytes only_header = PackBuffer(t, {}, 1, &header);
    ASSERT_EQ(only_header.size(), kRpcCallerHeaderSize);
    EXPECT_EQ(std::memcmp(only_header.data(), &header, sizeof header), 0);
    EXPECT_EQ(PackArray(t, {}, 1, &header), only_header);
  }
}

// --- Unpacking rules ---------------------------------------------------------

TEST_F(AppMemory, UnpackRefusalAndHeaderOnlyRules) {
  const Bytes twenty = Payload(20, Content::kRandom);
  struct Case {
    const char* name;
    uint16_t mode;
    const BYTE* telegram;
    uint32_t length;
    uint32_t flag;
    bool give_length;
    bool give_block;
    HRESULT result;
    bool outputs_untouched;    // length and block as before the call
    uint32_t expected_length;  // otherwise
    bool header_delivered;
  };
  const Case cases[] = {
      {"null telegram", 1, nullptr, 20, 0, true, true, E_FAIL, true, 0, false},
      {"empty telegram", 2, twenty.data(), 0, 1, true, true, E_FAIL, true, 0, false},
      {"flag 1, 19 bytes", 1, twenty.data(), 19, 1, true, true, E_FAIL, false, 0, false},
      {"flag 1, 19 bytes, mode 2", 2, twenty.data(), 19, 1, true, true, E_FAIL, false, 0, false},
      {"flag 1, header alone", 2, twenty.data(), 20, 1, true, true, S_OK, true, 0, true},
      {"no length output", 1, twenty.data(), 20, 0, false, true, S_OK, true, 0, false},
      {"no block output", 1, twenty.data(), 20, 1, true, false, S_OK, true, 0, true},
      {"flag 2 is no header", 1, twenty.data(), 20, 2, true, true, S_OK, false, 20, false},
      {"flag 0, 19 bytes plain", 1, twenty.data(), 19, 0, true, true, S_OK, false, 19, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRPCTelegram t(c.mode);
    t.SetMemoryFunctions(&AppAlloc, &AppFree);
    // A block already in the output is released by a failing unpack.
    BYTE* preset = static_cast<BYTE*>(AppAlloc(8));
    BYTE header[kRpcCallerHeaderSize];
    std::memset(header, 0xEE, sizeof header);
    uint32_t length = 12345;
    BYTE* block = preset;
    const HRESULT hr = t.Unpack(c.telegram, c.length, c.flag, header,
                                c.give_length ? &length : nullptr, c.give_block ? &block : nullptr);
    EXPECT_EQ(hr, c.result);
    if (c.outputs_untouched) {
      EXPECT_EQ(length, 12345u);
      EXPECT_EQ(block, preset);
      AppFree(preset);
    } else if (FAILED(hr)) {
      EXPECT_EQ(length, c.expected_length);
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(g_app_blocks.count(preset), 0u) << "released through the release function";
    } else {
      ASSERT_EQ(length, c.expected_length);
      ASSERT_NE(block, preset);
      EXPECT_EQ(Bytes(block, block + length), Bytes(twenty.begin(), twenty.begin() + length));
      AppFree(block);
      AppFree(preset);
    }
    if (c.header_delivered) {
      EXPECT_EQ(std::memcmp(header, twenty.data(), sizeof header), 0);
    } else {
      EXPECT_EQ(header[0], 0xEE);
    }
  }
}

TEST_F(AppMemory, UnpackFailsWhenTheApplicationGivesNoMemory) {
  const Bytes payload = Payload(300, Content::kRepetitive);
  for (uint16_t mode : {1, 2}) {
    CRPCTelegram sender(mode);
    const Bytes telegram = PackBuffer(sender, payload, 0, nullptr);
    CRPCTelegram t(mode);
    t.SetMemoryFunctions(&AppAlloc, &AppFree);
    g_app_alloc_fails = true;
    uint32_t length = 5;
    BYTE* block = nullptr;
    EXPECT_EQ(t.Unpack(telegram.data(), static_cast<uint32_t>(telegram.size()), 0, nullptr, &length,
                       &block),
              E_FAIL)
        << mode;
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(block, nullptr);
    g_app_alloc_fails = false;
  }
}

// --- Broken and oversized compressed bodies ----------------------------------

Bytes Compressed(const Bytes& payload, DWORD method) {
  BYTE* block = nullptr;
  DWORD length = 0;
  EXPECT_NE(QvSplayCompressWithHeader(payload.data(), static_cast<DWORD>(payload.size()), &block,
                                      &length, method),
            0);
  Bytes out(block, block + length);
  QvSplayFree(block);
  return out;
}

TEST_F(AppMemory, BrokenCompressedBodiesAreRefusedNotDeliveredEmpty) {
  const Bytes text = Payload(150, Content::kRepetitive);
  const Bytes big = Payload(5000, Content::kRepetitive);
  const Bytes splay = Compressed(text, kCompressSplay);
  const Bytes zlib = Compressed(big, kCompressZlibFast);
  ASSERT_EQ(U32(splay.data() + 4), kCompressSplay);
  ASSERT_EQ(U32(zlib.data() + 4), kCompressZlibFast);

  auto cut = [](Bytes b, size_t keep) {
    b.resize(keep);
    return b;
  };
  auto with_word = [](Bytes b, size_t offset, uint32_t value) {
    Put32(b.data() + offset, value);
    return b;
  };
  auto flipped = [](Bytes b, size_t offset) {
    b[offset] ^= 0x5A;
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"not a compressed buffer", Payload(40, Content::kRandom)},
      {"shorter than its header", Bytes{1, 0, 0, 0, 4, 0, 0, 0, 2}},
      {"format version 2", with_word(splay, 0, 2)},
      {"unknown method", with_word(splay, 4, 9)},
      {"stored copy shorter than declared", cut(Compressed(Payload(20, Content::kRandom), 0), 25)},
      {"splay data cut in half", cut(splay, splay.size() / 2)},
      {"splay declares more than it holds", with_word(splay, 8, 151)},
      {"zlib stream cut short", cut(zlib, zlib.size() - 8)},
      {"zlib stream declares more", with_word(zlib, 8, 5001)},
      {"zlib stream declares less", with_word(zlib, 8, 4999)},
      {"zlib stream damaged", flipped(zlib, zlib.size() / 2)},
      {"declared length 4 GiB", with_word(zlib, 8, 0xFFFFFFF0u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t flag : {0u, 1u}) {
      Bytes telegram;
      if (flag == 1) telegram.assign(kRpcCallerHeaderSize, 0x42);
      telegram.insert(telegram.end(), c.body.begin(), c.body.end());
      CRPCTelegram t(kRpcTelegramCompressed);
      t.SetMemoryFunctions(&AppAlloc, &AppFree);
      BYTE* preset = static_cast<BYTE*>(AppAlloc(4));
      uint32_t length = 99;
      BYTE* block = preset;
      EXPECT_EQ(t.Unpack(telegram.data(), static_cast<uint32_t>(telegram.size()), flag, nullptr,
                         &length, &block),
                E_FAIL);
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(g_app_blocks.count(preset), 0u);
    }
  }
  // The undamaged bodies still unpack.
  for (const Bytes* body : {&splay, &zlib}) {
    CRPCTelegram t(kRpcTelegramCompressed);
    uint32_t length = 0;
    BYTE* block = nullptr;
    ASSERT_EQ(
        t.Unpack(body->data(), static_cast<uint32_t>(body->size()), 0, nullptr, &length, &block),
        S_OK);
    EXPECT_EQ(Bytes(block, block + length), body == &splay ? text : big);
    CRPCTelegram::FreeBuffer(block);
  }
}

TEST_F(AppMemory, CompressedBodyIsBoundByTheMaximumMessageSize) {
  const Bytes payload = Payload(4000, Content::kRepetitive);
  CRPCTelegram sender(kRpcTelegramCompressed);
  const Bytes telegram = PackBuffer(sender, payload, 0, nullptr);
  ASSERT_LT(telegram.size(), 1000u) << "small on the wire, large when restored";

  struct Case {
    uint32_t limit;
    HRESULT result;
  };
  for (const Case c : {Case{3999, E_FAIL}, Case{4000, S_OK}, Case{0, S_OK}}) {
    SCOPED_TRACE(c.limit);
    CRPCTelegram t(kRpcTelegramCompressed);
    t.SetMemoryFunctions(&AppAlloc, &AppFree);
    t.SetMaxMessageSize(c.limit);
    uint32_t length = 7;
    BYTE* block = nullptr;
    EXPECT_EQ(t.Unpack(telegram.data(), static_cast<uint32_t>(telegram.size()), 0, nullptr, &length,
                       &block),
              c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(Bytes(block, block + length), payload);
      AppFree(block);
    } else {
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(block, nullptr);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define RPC_TELEGRAM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RPC_TELEGRAM_TEST_ASAN 1
#endif
#endif

#ifdef RPC_TELEGRAM_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
bool g_watch_mallocs = false;
size_t g_largest_malloc = 0;
void OnMalloc(const volatile void*, size_t size) {
  if (g_watch_mallocs && size > g_largest_malloc) g_largest_malloc = size;
}
void OnFree(const volatile void*) {}
#endif

TEST(RpcTelegramTest, ShortBodyClaimingALargeMessageAllocatesNothingForIt) {
#ifndef RPC_TELEGRAM_TEST_ASAN
  GTEST_SKIP() << "allocations are observed through the address sanitizer's hooks";
#else
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  ASSERT_TRUE(installed);
  // Each body declares 50 MB (within the default maximum message size) and
  // holds 16 coded bytes.
  const uint32_t methods[] = {kCompressStored, kCompressSplay, kCompressZlibFast, kCompressZlibBest,
                              9};
  for (uint32_t method : methods) {
    SCOPED_TRACE(method);
    Bytes body(kCompressedHeaderSize + 16, 0);
    Put32(body.data(), 1);
    Put32(body.data() + 4, method);
    Put32(body.data() + 8, 50000000u);
    CRPCTelegram t(kRpcTelegramCompressed);
    uint32_t length = 1;
    BYTE* block = nullptr;
    g_largest_malloc = 0;
    g_watch_mallocs = true;
    const HRESULT hr =
        t.Unpack(body.data(), static_cast<uint32_t>(body.size()), 0, nullptr, &length, &block);
    g_watch_mallocs = false;
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(block, nullptr);
    EXPECT_LT(g_largest_malloc, 1u << 20);
  }
#endif
}

TEST(RpcTelegramTest, AnEmptyCompressedBufferIsAnEmptyMessage) {
  const Bytes body = {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  CRPCTelegram t(kRpcTelegramCompressed);
  uint32_t length = 9;
  BYTE* block = nullptr;
  EXPECT_EQ(t.Unpack(body.data(), 12, 0, nullptr, &length, &block), S_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(block, nullptr);
}

}  // namespace
