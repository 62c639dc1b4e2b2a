// The diagnosis memory's ring and telegram formats, on a memory block of the
// real size: where records go, how the reader takes them, and that bad
// headers and records from other processes are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagnosis/base_tele.h"
#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/diagnosis_ring.h"
#include "diagnosis/module_hash.h"

namespace zyl::diag {
namespace {

// ---- module hash -----------------------------------------------------------

struct HashCase {
  const char* label;
  std::u16string name;
  DWORD expected;
};

DWORD Reference(const std::u16string& s, size_t limit) {
  uint64_t h = 0;
  for (size_t i = 0; i < s.size() && i < limit; ++i) h = (h * 37 + s[i]) % 4294967296ull;
  return static_cast<DWORD>(h);
}

TEST(ModuleHashTest, Cases) {
  const std::u16string long_name(300, u'q');
  const std::vector<HashCase> cases = {
      {"empty name", u"", 0},
      {"one unit", u"A", 65},
      {"two units", u"AB", 65 * 37 + 66},
      {"case matters", u"ab", 97 * 37 + 98},
      {"wraps modulo 2^32", u"Hollin.TraceHelper", Reference(u"Hollin.TraceHelper", 260)},
      {"non-ASCII unit", u"\u00e9\u4e2d", 0xE9u * 37 + 0x4E2Du},
      {"only the first 260 units count", long_name, Reference(long_name, 260)},
  };
  for (const auto& c : cases) EXPECT_EQ(ModuleHash(c.name.c_str()), c.expected) << c.label;
  EXPECT_EQ(ModuleHash(long_name.c_str()), ModuleHash(long_name.substr(0, 260).c_str()));
  EXPECT_NE(ModuleHash(long_name.substr(0, 259).c_str()), ModuleHash(long_name.c_str()));
}

// ---- telegram records ------------------------------------------------------

TEST(TelegramTest, LengthsOfTheBuilders) {
  EXPECT_EQ(CBaseTele::FromTextA("0123456789", 10).length(), 83u);
  EXPECT_EQ(CBaseTele::FromTextW(u"0123456789", 10).length(), 94u);
  CBaseTele close = CBaseTele::Empty();
  close.SetKind(kKindClose);
  EXPECT_EQ(close.length(), 72u);
  EXPECT_EQ(close.kind(), kKindClose);
  CBaseTele page = CBaseTele::FromTextW(u"x", 1);
  page.SetKind(kKindPage);
  EXPECT_EQ(page.kind(), kKindPage | kUnicodeFlag) << "setting the kind keeps the UTF-16 flag";
  const std::u16string huge(100000, u'z');
  EXPECT_LE(CBaseTele::FromTextW(huge.c_str(), huge.size()).length(), kMaxTelegramLength);
}

struct RoundTrip {
  const char* label;
  CBaseTele tele;
  DWORD kind;
  bool unicode;
  std::u16string text;
};

TEST(TelegramTest, EncodeDecodeRoundTrip) {
  const SYSTEMTIME time{2024, 3, 2, 5, 14, 7, 9, 42};
  auto with = [](CBaseTele t, DWORD kind, DWORD hash, DWORD first, DWORD second) {
    t.SetKind(kind);
    t.SetModule(hash);
    t.SetProcess(4242);
    t.SetValues(first, second);
    return t;
  };
  const char* chunk = "abcdefXYZ";  // a chunk of 3 characters from the middle
  const std::vector<RoundTrip> cases = {
      {"UTF-16 trace line", with(CBaseTele::FromTextW(u"TID[0042] hello", 15), kKindTrace, 7, 4, 16), kKindTrace,
       true, u"TID[0042] hello"},
      {"ANSI trace line converted from UTF-8", with(CBaseTele::FromTextA("gr\xc3\xbc\xc3\x9f", 6), kKindTrace, 7, 1, 2),
       kKindTrace, false, u"gr\u00fc\u00df"},
      {"page chunk from the middle of a text", with(CBaseTele::FromTextA(chunk + 3, 3), kKindPage, 9, 1, 2), kKindPage,
       false, u"def"},
      {"module registration", with(CBaseTele::FromTextW(u"Grendam", 7), kKindModule, 99, 5, 0xFF), kKindModule, true,
       u"Grendam"},
      {"process registration", with(CBaseTele::FromTextW(u"MYAPP", 5), kKindProcess, 0, 1234, 0), kKindProcess, true,
       u"MYAPP"},
      {"close without text", with(CBaseTele::Empty(), kKindClose, 99, 0, 0), kKindClose, false, u""},
      {"empty trace record", with(CBaseTele::Empty(), kKindTrace, 1, 4, 1), kKindTrace, false, u""},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> record(c.tele.length(), 0xCC);
    c.tele.WriteRecord(record.data(), time);
    Telegram t;
    ASSERT_EQ(DecodeTelegram(record.data(), record.size(), &t), DecodeStatus::kOk) << c.label;
    EXPECT_EQ(t.kind, c.kind) << c.label;
    EXPECT_EQ(t.unicode, c.unicode) << c.label;
    EXPECT_EQ(t.text, c.text) << c.label;
    EXPECT_EQ(t.module, c.tele.module()) << c.label;
    EXPECT_EQ(t.pid, 4242u) << c.label;
    EXPECT_EQ(t.first, c.tele.first()) << c.label;
    EXPECT_EQ(t.second, c.tele.second()) << c.label;
    EXPECT_EQ(t.time.wYear, 2024) << c.label;
    EXPECT_EQ(t.time.wMilliseconds, 42) << c.label;
    // Field offsets of the shared layout.
    EXPECT_EQ(LoadU32(record.data(), 4), c.tele.length()) << c.label;
    EXPECT_EQ(LoadU32(record.data(), 28), c.tele.module()) << c.label;
    EXPECT_EQ(LoadU32(record.data(), 32), 4242u) << c.label;
  }
}

TEST(TelegramTest, BadRecordsAreRefused) {
  const SYSTEMTIME time{};
  CBaseTele good = CBaseTele::FromTextW(u"abc", 3);
  std::vector<BYTE> base(good.length());
  good.WriteRecord(base.data(), time);
  struct Case {
    const char* label;
    void (*spoil)(std::vector<BYTE>*);
    DecodeStatus expected;
  };
  const std::vector<Case> cases = {
      {"length field differs from the record", [](std::vector<BYTE>* r) { StoreU32(r->data(), 4, 5000); },
       DecodeStatus::kBadLength},
      {"length below the fixed part", [](std::vector<BYTE>* r) { r->resize(40); }, DecodeStatus::kBadLength},
      {"unknown kind", [](std::vector<BYTE>* r) { StoreU32(r->data(), 0, kUnicodeFlag | 77); },
       DecodeStatus::kBadKind},
      {"UTF-16 text without terminator",
       [](std::vector<BYTE>* r) {
         (*r)[64 + 6] = 'x';
         (*r)[64 + 7] = 0;
       },
       DecodeStatus::kBadText},
      {"odd byte count of a UTF-16 text",
       [](std::vector<BYTE>* r) {
         r->push_back(0);
         StoreU32(r->data(), 4, static_cast<DWORD>(r->size()));
         StoreU32(r->data(), 64 + 6, 0x00410041);
       },
       DecodeStatus::kBadText},
      {"ANSI text without terminator",
       [](std::vector<BYTE>* r) {
         StoreU32(r->data(), 0, kKindTrace);
         for (size_t i = 64; i < r->size(); ++i) (*r)[i] = 'a';
       },
       DecodeStatus::kBadText},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> record = base;
    c.spoil(&record);
    Telegram t;
    EXPECT_EQ(DecodeTelegram(record.data(), record.size(), &t), c.expected) << c.label;
  }
}

// ---- ring --------------------------------------------------------------------

class RingTest : public ::testing::Test {
 protected:
  RingTest() : memory_(kMappingSize, 0) { RingInitHeader(memory_.data(), 1); }
  BYTE* m() { return memory_.data(); }
  DWORD Write() { return LoadU32(m(), kOffWrite); }
  DWORD Read() { return LoadU32(m(), kOffRead); }
  DWORD Wrap() { return LoadU32(m(), kOffWrapMark); }
  void SetHeader(DWORD write, DWORD read, DWORD wrap) {
    StoreU32(m(), kOffWrite, write);
    StoreU32(m(), kOffRead, read);
    StoreU32(m(), kOffWrapMark, wrap);
  }
  // A record of exactly `length` bytes (ANSI text).
  RingStatus Put(DWORD length, DWORD tag) {
    text_.assign(length - 73, static_cast<char>('a' + tag % 26));
    CBaseTele t = CBaseTele::FromTextA(text_.data(), text_.size());
    t.SetModule(tag);
    DWORD offset = 0;
    const RingStatus s = RingReserve(m(), t.length(), &offset);
    if (s == RingStatus::kOk) RingPut(m(), offset, t, SYSTEMTIME{});
    return s;
  }
  std::vector<BYTE> memory_;
  std::string text_;
};

TEST_F(RingTest, CreationValues) {
  EXPECT_EQ(Write(), 56u);
  EXPECT_EQ(Read(), 56u);
  EXPECT_EQ(Wrap(), 0u);
  EXPECT_EQ(LoadU32(m(), kOffEnd), 262144u);
  EXPECT_EQ(LoadU32(m(), kOffStart), 56u);
  EXPECT_EQ(LoadU32(m(), kOffViewerPid), 1u);
  EXPECT_EQ(kMappingSize, 262200u);
}

TEST_F(RingTest, RecordReachingTheEndExactlyDoesNotWrap) {
  SetHeader(262144 - 100, 262144 - 100, 0);
  ASSERT_EQ(Put(100, 1), RingStatus::kOk);
  EXPECT_EQ(Write(), 262144u);
  EXPECT_EQ(Wrap(), 0u);
}

TEST_F(RingTest, OneByteMoreWrapsToTheStart) {
  SetHeader(262144 - 100, 262144 - 100, 0);
  ASSERT_EQ(Put(101, 1), RingStatus::kOk);
  EXPECT_EQ(Wrap(), 262144u - 100);
  EXPECT_EQ(Write(), 56u + 101);
  std::vector<BYTE> record;
  // The reader is at the wrap mark: it goes back to the start and finds it.
  ASSERT_EQ(RingTake(m(), &record), ReadStatus::kRecord);
  EXPECT_EQ(record.size(), 101u);
  EXPECT_EQ(Wrap(), 0u);
  EXPECT_EQ(RingTake(m(), &record), ReadStatus::kEmpty);
}

TEST_F(RingTest, AfterAWrapTheWriterStaysBehindTheReader) {
  SetHeader(262144 - 50, 1000, 0);  // unread records from 1000 on
  ASSERT_EQ(Put(100, 1), RingStatus::kOk) << "wraps; 56 + 100 <= 1000";
  EXPECT_EQ(Write(), 156u);
  // Room below the read offset: 1000 - 156 = 844 bytes.
  ASSERT_EQ(Put(844, 2), RingStatus::kOk);
  EXPECT_EQ(Write(), 1000u);
  EXPECT_EQ(Put(72 + 1, 3), RingStatus::kFull) << "one more would overtake the reader";
  EXPECT_EQ(Write(), 1000u);
}

TEST_F(RingTest, EveryRecordArrivesInOrderAcrossManyWraps) {
  DWORD next_put = 0;
  DWORD next_take = 0;
  std::vector<BYTE> record;
  for (int round = 0; round < 4000; ++round) {
    const DWORD length = 73 + (next_put * 7919) % 3000;
    if (Put(length, next_put) == RingStatus::kOk) {
      ++next_put;
      continue;
    }
    // Full: the reader takes a few.
    for (int i = 0; i < 5; ++i) {
      const ReadStatus s = RingTake(m(), &record);
      if (s == ReadStatus::kEmpty) break;
      ASSERT_EQ(s, ReadStatus::kRecord);
      ASSERT_EQ(LoadU32(record.data(), kTeleOffModule), next_take);
      ++next_take;
    }
  }
  for (;;) {
    const ReadStatus s = RingTake(m(), &record);
    if (s == ReadStatus::kEmpty) break;
    ASSERT_EQ(s, ReadStatus::kRecord);
    ASSERT_EQ(LoadU32(record.data(), kTeleOffModule), next_take);
    ++next_take;
  }
  EXPECT_EQ(next_take, next_put);
  EXPECT_GT(next_put, 2000u) << "the ring wrapped several times";
}

TEST_F(RingTest, InconsistentHeadersAreRefusedOnBothSides) {
  struct Case {
    const char* label;
    DWORD write, read, wrap, end;
  };
  const std::vector<Case> cases = {
      {"write offset beyond the end", 300000, 56, 0, 262144},
      {"write offset inside the header", 20, 20, 0, 262144},
      {"reader ahead of the writer without a wrap", 100, 200, 0, 262144},
      {"writer ahead of the reader after a wrap", 500, 200, 1000, 262144},
      {"reader beyond the wrap mark", 100, 2000, 1000, 262144},
      {"wrap mark beyond the end", 100, 200, 300000, 262144},
      {"end offset changed", 56, 56, 0, 1 << 30},
  };
  for (const auto& c : cases) {
    SetHeader(c.write, c.read, c.wrap);
    StoreU32(m(), kOffEnd, c.end);
    DWORD offset = 0;
    EXPECT_EQ(RingReserve(m(), 100, &offset), RingStatus::kCorrupt) << c.label;
    EXPECT_EQ(Write(), c.write) << c.label << ": nothing changed";
    std::vector<BYTE> record;
    EXPECT_EQ(RingTake(m(), &record), ReadStatus::kCorrupt) << c.label;
    RingResync(m());
    EXPECT_TRUE(RingHeaderValid(m())) << c.label;
    EXPECT_EQ(RingTake(m(), &record), ReadStatus::kEmpty) << c.label;
    RingInitHeader(m(), 1);
  }
}

TEST_F(RingTest, RecordLengthsThatLeaveTheirRegionAreRefused) {
  ASSERT_EQ(Put(100, 1), RingStatus::kOk);
  const struct {
    const char* label;
    DWORD length;
  } cases[] = {{"longer than what was written", 101}, {"shorter than a record", 10}, {"huge", 0xFFFFFFF0u}};
  for (const auto& c : cases) {
    StoreU32(m(), 56 + 4, c.length);
    std::vector<BYTE> record;
    EXPECT_EQ(RingTake(m(), &record), ReadStatus::kCorrupt) << c.label;
    EXPECT_EQ(Read(), 56u) << c.label << ": the reader did not move";
  }
  DWORD offset = 0;
  EXPECT_EQ(RingReserve(m(), 300000, &offset), RingStatus::kCorrupt) << "a record longer than the ring";
}

}  // namespace
}  // namespace zyl::diag
