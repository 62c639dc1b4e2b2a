// The PDU wire format, its CRC, the memory file and the PDU reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/http/pdu/crc32_msb.h"
#include "transport/http/pdu/http_pdu.h"
#include "transport/http/pdu/memory_file.h"
#include "transport/http/pdu/parameter_stream.h"
#include "transport/http/pdu/pdu_reader.h"

namespace {

using Bytes = std::vector<BYTE>;

// The bit-serial form of the checksum, one bit at a time.
uint32_t BitSerialCrc(const Bytes& bytes) {
  uint32_t crc = 0;
  for (BYTE b : bytes) {
    uint32_t x = static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) {
      crc = ((crc ^ x) & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
      x <<= 1;
    }
  }
  return crc;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return b;
}

Bytes Serialize(CParameterStream& s) {
  const BYTE* h = s.GetHeader(false);
  return Bytes(h, h + s.GetTotalLength());
}

Bytes BuildPdu(int32_t code, const std::vector<Bytes>& entries, int32_t result = 0) {
  CParameterStream s;
  s.SetCode(code);
  s.SetResult(result);
  for (const auto& e : entries) EXPECT_EQ(s.AddMessage(static_cast<DWORD>(e.size()), e.data()), S_OK);
  EXPECT_TRUE(s.StampHeaderCrc());
  return Serialize(s);
}

TEST(Crc32MsbTest, KnownValues) {
  struct Case {
    const char* name;
    Bytes input;
    uint32_t crc;
  } cases[] = {
      {"check string", Text("123456789"), 0x89A1897Fu},
      {"empty", {}, 0u},
      {"zero byte", {0x00}, 0u},
      {"header of the empty client PDU",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0x4E26540Fu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32Msb(c.input.data(), c.input.size()), c.crc) << c.name;
    EXPECT_EQ(BitSerialCrc(c.input), c.crc) << c.name;
  }
}

TEST(Crc32MsbTest, TableMatchesTheBitSerialFormAndStampedHeadersCheckToZero) {
  for (unsigned seed = 0; seed < 64; ++seed) {
    Bytes b = Pattern(seed * 7 + 1, seed);
    const uint32_t crc = BitSerialCrc(b);
    ASSERT_EQ(Crc32Msb(b.data(), b.size()), crc) << seed;
    b.push_back(static_cast<BYTE>(crc >> 24));
    b.push_back(static_cast<BYTE>(crc >> 16));
    b.push_back(static_cast<BYTE>(crc >> 8));
    b.push_back(static_cast<BYTE>(crc));
    EXPECT_EQ(Crc32Msb(b.data(), b.size()), 0u) << seed;
  }
}

TEST(ParameterStreamTest, NewStreamIsAnEmptyClientPdu) {
  CParameterStream s;
  EXPECT_EQ(s.GetCode(), -1);
  EXPECT_EQ(s.GetMessageCount(), 0u);
  EXPECT_EQ(s.GetBodyLength(), 0u);
  EXPECT_EQ(s.GetTotalLength(), 28u);
  ASSERT_TRUE(s.StampHeaderCrc());
  const Bytes expected = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0x4E, 0x26, 0x54, 0x0F};
  EXPECT_EQ(Serialize(s), expected);
  EXPECT_TRUE(s.CheckHeaderCrc());
}

TEST(ParameterStreamTest, EntriesLengthsAndGrowth) {
  struct Case {
    const char* name;
    std::vector<DWORD> lengths;
    DWORD body_length;
    DWORD total;
  } cases[] = {
      {"empty entry", {0}, 4, 32},
      {"100 bytes", {100}, 104, 132},
      {"two of 100", {100, 100}, 208, 236},
      {"991 bytes", {991}, 995, 1023},
      {"992 bytes", {992}, 996, 1024},
      {"three mixed", {0, 5000, 1}, 5013, 5041},
  };
  for (const auto& c : cases) {
    CParameterStream s;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      Bytes data = Pattern(c.lengths[i], static_cast<unsigned>(i));
      ASSERT_EQ(s.AddMessage(c.lengths[i], data.data()), S_OK) << c.name;
    }
    EXPECT_EQ(s.GetMessageCount(), c.lengths.size()) << c.name;
    EXPECT_EQ(s.GetBodyLength(), c.body_length) << c.name;
    EXPECT_EQ(s.GetTotalLength(), c.total) << c.name;
    // The entries walk back out as they went in.
    BYTE* body = s.GetBody();
    ASSERT_NE(body, nullptr);
    size_t index = 0;
    EXPECT_TRUE(HttpPdu::WalkEntries(body, c.body_length, s.GetMessageCount(), [&](const BYTE* d, DWORD n) {
      EXPECT_EQ(Bytes(d, d + n), Pattern(c.lengths[index], static_cast<unsigned>(index))) << c.name;
      ++index;
      return true;
    }));
    s.ReleaseBody();
    EXPECT_EQ(index, c.lengths.size()) << c.name;
  }
}

TEST(ParameterStreamTest, ShortWriteLeavesThePduAsItWas) {
  CParameterStream s;
  Bytes first = Pattern(10, 1);
  ASSERT_EQ(s.AddMessage(10, first.data()), S_OK);
  const Bytes before = (s.StampHeaderCrc(), Serialize(s));
  // A length the file cannot grow to: nothing of the entry may stay behind.
  Bytes source(4096, 0xAB);
  EXPECT_EQ(s.AddMessage(0xFFFFFFF0u, source.data()), STG_E_WRITEFAULT);
  EXPECT_EQ(s.GetMessageCount(), 1u);
  EXPECT_EQ(s.GetBodyLength(), 14u);
  s.StampHeaderCrc();
  EXPECT_EQ(Serialize(s), before);
  // The stream stays usable.
  EXPECT_EQ(s.AddMessage(3, "abc"), S_OK);
  EXPECT_EQ(s.GetMessageCount(), 2u);
  EXPECT_EQ(s.GetBodyLength(), 21u);
}

TEST(ParameterStreamTest, LockIsHeldBetweenGetBodyAndReleaseBody) {
  CParameterStream s;
  BYTE* body = s.GetBody();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body, s.GetHeader(false) + 28);
  // Another thread's locked operation waits until the body is released.
  auto other = std::async(std::launch::async, [&] { return s.GetTotalLength(); });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  s.ReleaseBody();
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 28u);
}

TEST(ParameterStreamTest, ReferenceCountDestroysAtZero) {
  auto* s = new CParameterStream();
  EXPECT_EQ(s->AddRef(), 1u);
  EXPECT_EQ(s->AddRef(), 2u);
  EXPECT_EQ(s->Release(), 1u);
  EXPECT_EQ(s->Release(), 0u);  // deleted; the sanitizer build sees a leak or double free otherwise
}

TEST(ParameterStreamTest, HeaderChecks) {
  Bytes good = BuildPdu(HttpPdu::kServerData, {Text("x")});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
  } cases[] = {
      {"as stamped", [](Bytes&) {}, true},
      {"crc stored little-endian",
       [](Bytes& b) {
         std::swap(b[24], b[27]);
         std::swap(b[25], b[26]);
       },
       false},
      {"one header bit flipped", [](Bytes& b) { b[13] ^= 0x10; }, false},
      {"crc byte flipped", [](Bytes& b) { b[27] ^= 1; }, false},
      {"body byte changed (not covered)", [](Bytes& b) { b[32] ^= 0xFF; }, true},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.change(b);
    auto* block = static_cast<BYTE*>(std::malloc(b.size()));
    std::memcpy(block, b.data(), b.size());
    CParameterStream s(block, static_cast<DWORD>(b.size()));
    EXPECT_EQ(s.CheckHeaderCrc(), c.accepted) << c.name;
  }
}

TEST(SessionTextTest, FourLittleEndianWords) {
  const BYTE id[16] = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0xFF, 0, 0, 0x80};
  const std::string text = HttpPdu::SessionText(id);
  EXPECT_EQ(text, "04030201ddccbbaa00000000800000ff");
  BYTE back[16];
  ASSERT_TRUE(HttpPdu::ParseSessionText(text, back));
  EXPECT_EQ(std::memcmp(back, id, 16), 0);
  EXPECT_FALSE(HttpPdu::ParseSessionText("04030201ddccbbaa00000000800000f", back));
  EXPECT_FALSE(HttpPdu::ParseSessionText("04030201ddccbbaa00000000800000fg", back));
}

TEST(WalkEntriesTest, OverrunningEntryStopsTheWalk) {
  struct Case {
    const char* name;
    Bytes body;
    DWORD count;
    std::vector<Bytes> delivered;
    bool whole;
  } cases[] = {
      {"two whole", {1, 0, 0, 0, 'a', 0, 0, 0, 0}, 2, {Text("a"), {}}, true},
      {"second runs past the body", {1, 0, 0, 0, 'a', 5, 0, 0, 0, 'b'}, 2, {Text("a")}, false},
      {"prefix cut", {1, 0, 0, 0, 'a', 5, 0}, 2, {Text("a")}, false},
      {"count 3, two present", {1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b'}, 3, {Text("a"), Text("b")}, false},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 1, {}, false},
      {"count 0", {1, 2, 3}, 0, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> got;
    const bool whole = HttpPdu::WalkEntries(c.body.data(), static_cast<DWORD>(c.body.size()), c.count,
                                            [&](const BYTE* d, DWORD n) {
                                              got.emplace_back(d, d + n);
                                              return true;
                                            });
    EXPECT_EQ(whole, c.whole) << c.name;
    EXPECT_EQ(got, c.delivered) << c.name;
  }
}

TEST(MemoryFileTest, SeekReadWriteAndLength) {
  CMemoryFile file(16);
  EXPECT_EQ(file.Seek(0, 3), CMemoryFile::kSeekError);
  EXPECT_EQ(file.Seek(-1, CMemoryFile::kBegin), CMemoryFile::kSeekError);
  EXPECT_EQ(file.Write(reinterpret_cast<const BYTE*>("hello"), 5), 5u);
  EXPECT_EQ(file.GetBufferSize(), 16u);
  EXPECT_EQ(file.Write(reinterpret_cast<const BYTE*>("0123456789abcdef"), 16), 16u);
  EXPECT_EQ(file.GetBufferSize(), 32u);  // 16 plus one whole step reaches 21
  EXPECT_EQ(file.GetLength(), 21u);
  EXPECT_EQ(file.Seek(5, CMemoryFile::kEnd), 26u);
  BYTE buffer[8];
  EXPECT_EQ(file.Read(buffer, 8), 0u);
  EXPECT_EQ(file.Seek(-4, CMemoryFile::kCurrent), 22u);
  EXPECT_EQ(file.Seek(-3, CMemoryFile::kEnd), 18u);
  EXPECT_EQ(file.Read(buffer, 8), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "def");
  file.Seek(10, CMemoryFile::kBegin);
  ASSERT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.GetPosition(), 4u);
  EXPECT_EQ(file.GetLength(), 4u);
  file.Close();
  EXPECT_EQ(file.Block(), nullptr);
  EXPECT_EQ(file.GetBufferSize(), 0u);
}

TEST(MemoryFileTest, FixedFileCopiesWhatFits) {
  auto* block = static_cast<BYTE*>(std::malloc(10));
  CMemoryFile file(block, 10, 0);
  EXPECT_EQ(file.GetLength(), 10u);
  file.Seek(4, CMemoryFile::kBegin);
  EXPECT_EQ(file.Write(Pattern(16, 3).data(), 16), 6u);
  EXPECT_EQ(file.GetPosition(), 10u);
  EXPECT_EQ(file.Write(Pattern(1, 3).data(), 1), 0u);
  EXPECT_FALSE(file.SetLength(11));
  BYTE* detached = file.Detach();
  EXPECT_EQ(detached, block);
  EXPECT_EQ(file.GetLength(), 0u);
  std::free(detached);
}

// A response body handed to the reader in pieces of a given size.
struct Feed {
  Bytes data;
  size_t piece = 7;
  size_t offset = 0;
  bool fail_at_end = false;
  long operator()(BYTE* into, DWORD count) {
    if (offset == data.size()) return fail_at_end ? -1 : 0;
    size_t n = std::min({piece, static_cast<size_t>(count), data.size() - offset});
    std::memcpy(into, data.data() + offset, n);
    offset += n;
    return static_cast<long>(n);
  }
};

void* Alloc(DWORD size) { return std::malloc(size); }
void Free(void* p) { std::free(p); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PduReaderTest, StreamOfPdus) {
  const BYTE id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Feed feed;
  feed.data = Concat({BuildPdu(HttpPdu::kSessionOpen, {Bytes(id, id + 16)}), BuildPdu(HttpPdu::kIdle, {}),
                      BuildPdu(HttpPdu::kServerData, {Text("one"), Text("two")}),
                      BuildPdu(HttpPdu::kServerDown, {}, static_cast<int32_t>(E_ABORT))});
  CPduReader reader(&Alloc, &Free);
  ASSERT_TRUE(reader.Prepare());
  CPduReader::Source source = std::ref(feed);
  const int32_t codes[] = {HttpPdu::kSessionOpen, HttpPdu::kIdle, HttpPdu::kServerData, HttpPdu::kServerDown};
  for (int32_t code : codes) {
    CParameterStream pdu;
    ASSERT_EQ(reader.ReadPdu(source, pdu), CPduReader::Result::kComplete) << code;
    EXPECT_EQ(pdu.GetCode(), code);
    if (code == HttpPdu::kSessionOpen) {
      EXPECT_EQ(pdu.GetBodyLength(), 20u);
    }
    if (code == HttpPdu::kServerDown) {
      EXPECT_EQ(pdu.GetResult(), static_cast<int32_t>(E_ABORT));
    }
    if (code == HttpPdu::kServerData) {
      BYTE* body = pdu.GetBody();
      std::vector<Bytes> got;
      HttpPdu::WalkEntries(body, pdu.GetBodyLength(), pdu.GetMessageCount(), [&](const BYTE* d, DWORD n) {
        got.emplace_back(d, d + n);
        return true;
      });
      pdu.ReleaseBody();
      EXPECT_EQ(got, (std::vector<Bytes>{Text("one"), Text("two")}));
    }
  }
  CParameterStream last;
  EXPECT_EQ(reader.ReadPdu(source, last), CPduReader::Result::kEnd);
}

TEST(PduReaderTest, BrokenInput) {
  const Bytes data = BuildPdu(HttpPdu::kServerData, {Text("payload")});
  Bytes bad_crc = data;
  bad_crc[20] ^= 1;
  Bytes long_body = data;  // body length 11 -> 50, CRC stamped again
  {
    CParameterStream s;
    s.SetCode(HttpPdu::kServerData);
    s.AddMessage(7, "payload");
    HttpPdu::StoreU32(s.GetHeader(false) + 12, 50);
    s.StampHeaderCrc();
    long_body = Bytes(s.GetHeader(false), s.GetHeader(false) + 28 + 11);
  }
  Bytes huge = data;
  {
    CParameterStream s;
    HttpPdu::StoreU32(s.GetHeader(false) + 12, 0xFFFFFFF0u);
    s.StampHeaderCrc();
    huge = Bytes(s.GetHeader(false), s.GetHeader(false) + 28);
  }
  struct Case {
    const char* name;
    Bytes input;
    bool fail_at_end;
    CPduReader::Result result;
  } cases[] = {
      {"empty response", {}, false, CPduReader::Result::kEnd},
      {"ends after 10 header bytes", Bytes(data.begin(), data.begin() + 10), false, CPduReader::Result::kTruncated},
      {"ends inside the body", Bytes(data.begin(), data.end() - 1), false, CPduReader::Result::kTruncated},
      {"wrong CRC", bad_crc, false, CPduReader::Result::kBadCrc},
      {"body length beyond the bytes", long_body, false, CPduReader::Result::kTruncated},
      {"body length above the limit", huge, false, CPduReader::Result::kTooLarge},
      {"read error inside the header", Bytes(data.begin(), data.begin() + 5), true,
       CPduReader::Result::kReadError},
  };
  for (const auto& c : cases) {
    Feed feed;
    feed.data = c.input;
    feed.fail_at_end = c.fail_at_end;
    CPduReader reader(&Alloc, &Free);
    ASSERT_TRUE(reader.Prepare());
    CParameterStream pdu;
    EXPECT_EQ(reader.ReadPdu(std::ref(feed), pdu), c.result) << c.name;
  }
}

TEST(PduReaderTest, ReceiveBufferGrowsToTheLargestBody) {
  Feed feed;
  feed.piece = 65536;
  const Bytes big(100000 - 4, 0x5A);
  feed.data = Concat({BuildPdu(HttpPdu::kServerData, {big}), BuildPdu(HttpPdu::kServerData, {Text("x")})});
  CPduReader reader(&Alloc, &Free);
  ASSERT_TRUE(reader.Prepare());
  EXPECT_EQ(reader.Capacity(), 65536u);
  CParameterStream first, second;
  ASSERT_EQ(reader.ReadPdu(std::ref(feed), first), CPduReader::Result::kComplete);
  EXPECT_EQ(reader.Capacity(), 100000u);
  ASSERT_EQ(reader.ReadPdu(std::ref(feed), second), CPduReader::Result::kComplete);
  EXPECT_EQ(reader.Capacity(), 100000u);
  EXPECT_EQ(second.GetBodyLength(), 5u);
}

}  // namespace
