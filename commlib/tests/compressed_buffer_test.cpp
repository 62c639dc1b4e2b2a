#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "common/base/adler32.h"
#include "commlib/compressed_buffer.h"
#include "commlib/splay_coder.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes SplayCode(const Bytes& in) {
  Bytes out(in.size() * 2 + 16);
  DWORD len = static_cast<DWORD>(out.size());
  EXPECT_EQ(QvSplayCompress(in.data(), static_cast<DWORD>(in.size()), out.data(), &len), 1);
  out.resize(len);
  return out;
}

struct Block {
  BYTE* data = nullptr;
  DWORD len = 0;
  int result = 0;
  ~Block() { QvSplayFree(data); }
  Bytes bytes() const { return Bytes(data, data + len); }
};

void Pack(const Bytes& in, DWORD method, Block* block) {
  block->result = QvSplayCompressWithHeader(in.data(), static_cast<DWORD>(in.size()), &block->data,
                                            &block->len, method);
}

Bytes Header(DWORD method, DWORD length) {
  Bytes h = {1, 0, 0, 0};
  for (DWORD v : {method, length})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<BYTE>(v >> (8 * i)));
  return h;
}

Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<BYTE>(rng());
  return b;
}

// Text-like data that both coders shrink.
Bytes Compressible(size_t n) {
  static const std::string words = "tag value alarm archive server redundant host ";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(words[(i * 7 + i / 13) % words.size()]);
  return b;
}

// An input, the method the automatic choice must pick for it and the one an
// explicit method 2 must come to; every block restores the input exactly.
struct ChoiceCase {
  const char* name;
  Bytes in;
  DWORD auto_method;
  DWORD zlib_method;
};

void ExpectChosenMethods(const ChoiceCase& c) {
  for (DWORD method : {kCompressAuto, kCompressZlibFast}) {
    Block b;
    Pack(c.in, method, &b);
    const DWORD expected = method == kCompressAuto ? c.auto_method : c.zlib_method;
    ASSERT_NE(b.result, 0) << c.name;
    EXPECT_EQ(b.data[4], expected) << c.name << " method " << method;
    if (expected == kCompressStored) {
      EXPECT_EQ(b.result, 1) << c.name;
      EXPECT_EQ(b.len, c.in.size() + kCompressedHeaderSize) << c.name;
    }
    BYTE* out = nullptr;
    DWORD out_len = 0;
    ASSERT_EQ(QvSplayDecompressWithHeader(b.data, b.len, &out, &out_len), 1) << c.name;
    EXPECT_EQ(Bytes(out, out + out_len), c.in) << c.name;
    QvSplayFree(out);
  }
}

TEST(SplayCoderTest, GoldenVectors) {
  EXPECT_EQ(SplayCode({}), (Bytes{0x00, 0x01}));
  EXPECT_EQ(SplayCode({'a', 'b', 'c'}), (Bytes{0x46, 0x3D, 0x09, 0x10}));
  EXPECT_EQ(SplayCode(Bytes(44, 'a')), (Bytes{0x46, 0xC5, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x02}));
}

TEST(SplayCoderTest, CapacityBoundaries) {
  Bytes in = Compressible(150);
  Bytes code = SplayCode(in);
  Bytes out(code.size());
  DWORD len = static_cast<DWORD>(code.size() - 1);
  EXPECT_EQ(QvSplayCompress(in.data(), 150, out.data(), &len), 0);
  EXPECT_EQ(len, code.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, code.begin()));
  len = static_cast<DWORD>(code.size());
  EXPECT_EQ(QvSplayCompress(in.data(), 150, out.data(), &len), 1);
  EXPECT_EQ(out, code);

  Bytes back(149);
  len = 149;
  EXPECT_EQ(QvSplayDecompress(code.data(), static_cast<DWORD>(code.size()), back.data(), &len), 0);
  EXPECT_EQ(len, 149u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin()));
  back.resize(150);
  len = 150;
  EXPECT_EQ(QvSplayDecompress(code.data(), static_cast<DWORD>(code.size()), back.data(), &len), 1);
  EXPECT_EQ(back, in);
}

TEST(SplayCoderTest, EmptyCodeDecodesToNothing) {
  Bytes code{0x00, 0x01};
  BYTE out[4];
  DWORD len = sizeof out;
  EXPECT_EQ(QvSplayDecompress(code.data(), 2, out, &len), 1);
  EXPECT_EQ(len, 0u);
}

TEST(SplayCoderTest, DamagedInputStaysWithinCapacity) {
  // Any bytes decode to something; the decoder must never write past the
  // capacity and must end.
  for (unsigned seed = 0; seed < 50; ++seed) {
    Bytes junk = Random(1 + seed * 3, seed);
    Bytes out(64 + 8, 0xEE);
    DWORD len = 64;
    QvSplayDecompress(junk.data(), static_cast<DWORD>(junk.size()), out.data(), &len);
    EXPECT_LE(len, 64u);
    for (size_t i = 64; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  }
}

// The code as a reader of the format describes it: a tree of parent and
// child links, one bit at a time, each decoded leaf semi-splayed upward.
// The coder's fast decoder must agree with it on every input, broken ones
// included (result, length and bytes).
// `deepest`, when given, receives the longest code word walked.
int ReferenceDecode(const Bytes& in, BYTE* out, DWORD* out_len, int* deepest = nullptr) {
  int left[256], right[256], parent[513];
  for (int n = 1; n < 513; ++n) parent[n] = (n - 1) / 2;
  for (int i = 0; i < 256; ++i) left[i] = 2 * i + 1, right[i] = 2 * i + 2;
  const uint64_t bits = in.size() * 8;
  uint64_t pos = 0;
  DWORD written = 0;
  if (deepest) *deepest = 0;
  for (;;) {
    int node = 0;
    int depth = 0;
    while (node < 256) {
      const int bit = pos < bits ? (in[pos >> 3] >> (pos & 7)) & 1 : 0;
      ++pos;
      ++depth;
      node = bit ? right[node] : left[node];
    }
    if (deepest) *deepest = std::max(*deepest, depth);
    const int symbol = node - 256;
    for (int a = node;;) {
      const int c = parent[a];
      if (c == 0) break;
      const int d = parent[c];
      int b;
      if (left[d] == c) {
        b = right[d];
        right[d] = a;
      } else {
        b = left[d];
        left[d] = a;
      }
      (left[c] == a ? left[c] : right[c]) = b;
      parent[a] = d;
      parent[b] = c;
      a = d;
      if (a == 0) break;
    }
    if (symbol == 256) {
      *out_len = written;
      return 1;
    }
    if (written >= *out_len) return 0;
    out[written++] = static_cast<BYTE>(symbol);
  }
}

TEST(SplayCoderTest, DecoderAgreesWithTheReferenceOnEveryKindOfInput) {
  std::mt19937 rng(41);
  for (int round = 0; round < 400; ++round) {
    Bytes in;
    switch (round % 4) {
      case 0:  // a whole code of telegram-like text
        in = SplayCode(Compressible(1 + rng() % 300));
        break;
      case 1:  // a whole code of random bytes (deep, shifting leaves)
        in = SplayCode(Random(1 + rng() % 2000, round));
        break;
      case 2:  // a code cut short: the rest reads as zero bits
        in = SplayCode(Random(1 + rng() % 200, round));
        in.resize(rng() % in.size());
        break;
      default:  // no code at all
        in = Random(rng() % 100, round);
        break;
    }
    const DWORD capacity = rng() % 3 == 0 ? rng() % 64 : 4096;
    Bytes want(capacity + 1), got(capacity + 1);
    DWORD want_len = capacity, got_len = capacity;
    const int want_result = ReferenceDecode(in, want.data(), &want_len);
    const int got_result =
        QvSplayDecompress(in.data(), static_cast<DWORD>(in.size()), got.data(), &got_len);
    ASSERT_EQ(got_result, want_result) << round;
    ASSERT_EQ(got_len, want_len) << round;
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + want_len, got.begin())) << round;
  }
}

// Bytes that drive the code tree deep: every byte value from 255 down to 0,
// then from 0 up to 255, with one value of the first sweep changed; one of
// its code words is 67 bits long, more than one 64-bit read of the input
// holds.
Bytes DeepCodeInput() {
  Bytes b;
  for (int v = 255; v >= 0; --v) b.push_back(static_cast<BYTE>(v));
  for (int v = 0; v < 256; ++v) b.push_back(static_cast<BYTE>(v));
  b[129] = 144;
  return b;
}

// A copy of `bytes` in a heap block of exactly their length, so that the
// address sanitizer reports any read past them.
std::unique_ptr<BYTE[]> ExactCopy(const Bytes& bytes) {
  std::unique_ptr<BYTE[]> copy(new BYTE[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

Bytes SplayBlock(DWORD declared, const Bytes& code) {
  Bytes block = Header(kCompressSplay, declared);
  block.insert(block.end(), code.begin(), code.end());
  return block;
}

// The decoder restores exactly what the coder wrote, for every length up to
// past the automatic choice's splay range and for long inputs, of text,
// random, repetitive and tree-deepening bytes: bare into a room of exactly
// the length, and as a block of method 1.
TEST(SplayCoderTest, RestoresWhatTheCoderWroteAtEveryLength) {
  struct Kind {
    const char* name;
    Bytes (*make)(size_t n);
  };
  const Kind kinds[] = {
      {"text", [](size_t n) { return Compressible(n); }},
      {"random", [](size_t n) { return Random(n, static_cast<unsigned>(n)); }},
      {"runs",
       [](size_t n) {
         Bytes b(n);
         for (size_t i = 0; i < n; ++i)
           b[i] = static_cast<BYTE>("AAAAAAAB\0\0\0\0\xFF"[i / 3 % 13]);
         return b;
       }},
      {"deep",
       [](size_t n) {
         const Bytes deep = DeepCodeInput();
         Bytes b(n);
         for (size_t i = 0; i < n; ++i) b[i] = deep[i % deep.size()];
         return b;
       }},
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {size_t{512}, size_t{1024}, size_t{4096}, size_t{65536}});

  for (const Kind& kind : kinds)
    for (size_t n : lengths) {
      const Bytes in = kind.make(n);
      const Bytes code = SplayCode(in);
      const auto exact = ExactCopy(code);
      Bytes out(n + 8, 0xEE);
      DWORD out_len = static_cast<DWORD>(n);
      ASSERT_EQ(
          QvSplayDecompress(exact.get(), static_cast<DWORD>(code.size()), out.data(), &out_len), 1)
          << kind.name << " " << n;
      ASSERT_EQ(out_len, n) << kind.name << " " << n;
      ASSERT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << kind.name << " " << n;
      ASSERT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(),
                              [](BYTE b) { return b == 0xEE; }))
          << kind.name << " " << n;

      const Bytes block = SplayBlock(static_cast<DWORD>(n), code);
      const auto exact_block = ExactCopy(block);
      BYTE* data = nullptr;
      DWORD data_len = 0;
      ASSERT_EQ(QvSplayDecompressWithHeader(exact_block.get(), static_cast<DWORD>(block.size()),
                                            &data, &data_len),
                1)
          << kind.name << " " << n;
      const Bytes restored(data, data + data_len);
      QvSplayFree(data);
      ASSERT_EQ(restored, in) << kind.name << " " << n;
    }
}

// The code of the tree-deepening bytes really holds a code word longer than
// one 64-bit read, and every cut of it and every flipped bit decodes as the
// reference decoder says, with the input's length as the room: the block
// form refuses what runs past that length, and nothing is read past the cut
// code or written past the room.
TEST(SplayCoderTest, CutAndDamagedDeepCodesDecodeAsTheReference) {
  const Bytes in = DeepCodeInput();
  const Bytes code = SplayCode(in);
  const DWORD n = static_cast<DWORD>(in.size());
  {
    Bytes want(n);
    DWORD want_len = n;
    int deepest = 0;
    ASSERT_EQ(ReferenceDecode(code, want.data(), &want_len, &deepest), 1);
    ASSERT_GT(deepest, 64);
  }
  std::vector<Bytes> damaged;
  for (size_t keep = 0; keep < code.size(); ++keep)
    damaged.emplace_back(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(keep));
  for (size_t bit = 0; bit < code.size() * 8; bit += 7) {
    Bytes flipped = code;
    flipped[bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
    damaged.push_back(flipped);
  }
  int refused = 0;
  for (const Bytes& d : damaged) {
    Bytes want(n + 1);
    DWORD want_len = n;
    const int want_result = ReferenceDecode(d, want.data(), &want_len);
    const auto exact = ExactCopy(d);
    Bytes got(n + 8, 0xEE);
    DWORD got_len = n;
    ASSERT_EQ(QvSplayDecompress(exact.get(), static_cast<DWORD>(d.size()), got.data(), &got_len),
              want_result)
        << d.size();
    ASSERT_EQ(got_len, want_len) << d.size();
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + want_len, got.begin())) << d.size();
    ASSERT_TRUE(std::all_of(got.begin() + n, got.end(), [](BYTE b) { return b == 0xEE; }));

    const Bytes block = SplayBlock(n, d);
    const auto exact_block = ExactCopy(block);
    BYTE* data = nullptr;
    DWORD data_len = 12345;
    const int result = QvSplayDecompressWithHeader(
        exact_block.get(), static_cast<DWORD>(block.size()), &data, &data_len);
    QvSplayFree(data);
    if (8 * static_cast<uint64_t>(d.size()) < n) {
      EXPECT_EQ(result, 0) << d.size();  // more than the payload can hold
    } else {
      EXPECT_EQ(result, want_result) << d.size();
    }
    if (result == 0) {
      EXPECT_EQ(data_len, 12345u);
      ++refused;
    }
  }
  // The cut codes read zeros for the missing bits and run past the room.
  EXPECT_GT(refused, static_cast<int>(code.size()) / 2);
}

// Damaged splay blocks as they may come from another computer: the payload
// cut short, bits flipped, bytes appended, or a declared length that does
// not fit the code. Each restores exactly as the reference decoder says,
// with the declared length as capacity: a code that ends early gives what
// came before its end mark, one that runs past the declared length is
// refused. The payload lies in a block of exactly its length, so a read
// past it is an error the address sanitizer reports; the caller's room has
// a guard behind it.
TEST(CompressedBufferTest, DamagedSplayBlocksRestoreAsTheReferenceDecodes) {
  const Bytes text = Compressible(150);
  const Bytes code = SplayCode(text);
  const DWORD n = static_cast<DWORD>(text.size());
  struct Case {
    std::string name;
    DWORD declared;
    Bytes payload;
  };
  std::vector<Case> cases;
  for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, code.size() / 2,
                      code.size() * 3 / 4, code.size() - 2, code.size() - 1})
    cases.push_back({"cut to " + std::to_string(keep) + " bytes", n,
                     Bytes(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(keep))});
  for (size_t bit : {size_t{0}, size_t{5}, size_t{63}, size_t{64}, code.size() * 4,
                     code.size() * 8 - 9, code.size() * 8 - 1}) {
    Bytes flipped = code;
    flipped[bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit) + " flipped", n, flipped});
  }
  Bytes appended = code;
  appended.insert(appended.end(), 16, 0xFF);
  cases.push_back({"bytes after the end mark", n, appended});
  cases.push_back({"declared one byte short", n - 1, code});
  cases.push_back({"declared one byte long", n + 1, code});
  cases.push_back({"declared empty", 0, code});
  cases.push_back({"all one bits", 64, Bytes(40, 0xFF)});
  cases.push_back({"all zero bits", 64, Bytes(40, 0x00)});

  for (const Case& c : cases) {
    Bytes want(c.declared + 1);
    DWORD want_len = c.declared;
    const int want_result = ReferenceDecode(c.payload, want.data(), &want_len);
    Bytes block = Header(kCompressSplay, c.declared);
    block.insert(block.end(), c.payload.begin(), c.payload.end());
    if (c.declared > 8 * c.payload.size()) {
      // More than any payload of that length can code: refused unread.
      EXPECT_EQ(QvSplayDeclaredLength(block.data(), static_cast<DWORD>(block.size())),
                kNoDeclaredLength)
          << c.name;
      continue;
    }
    std::unique_ptr<BYTE[]> exact(new BYTE[block.size()]);
    std::copy(block.begin(), block.end(), exact.get());

    BYTE* out = nullptr;
    DWORD out_len = 12345;
    const int result =
        QvSplayDecompressWithHeader(exact.get(), static_cast<DWORD>(block.size()), &out, &out_len);
    EXPECT_EQ(result, want_result) << c.name;
    if (want_result == 1) {
      ASSERT_EQ(out_len, want_len) << c.name;
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + want_len, out)) << c.name;
    } else {
      EXPECT_EQ(out_len, 12345u) << c.name;
    }
    QvSplayFree(out);

    Bytes room(c.declared + 8, 0xEE);
    DWORD room_len = 12345;
    EXPECT_EQ(QvSplayDecompressInto(exact.get(), static_cast<DWORD>(block.size()), room.data(),
                                    c.declared, &room_len),
              want_result)
        << c.name;
    if (want_result == 1) {
      ASSERT_EQ(room_len, want_len) << c.name;
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + want_len, room.begin())) << c.name;
    }
    EXPECT_TRUE(
        std::all_of(room.begin() + c.declared, room.end(), [](BYTE b) { return b == 0xEE; }))
        << c.name << ": written past the declared length";
  }
}

TEST(CompressedBufferTest, GoldenBlocks) {
  Block abc;
  Pack({'a', 'b', 'c'}, kCompressAuto, &abc);
  EXPECT_EQ(abc.result, 1);
  EXPECT_EQ(abc.bytes(), (Bytes{1, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63}));

  Block abc_splay;
  Pack({'a', 'b', 'c'}, kCompressSplay, &abc_splay);
  EXPECT_EQ(abc_splay.bytes(), abc.bytes());

  Block a44;
  Pack(Bytes(44, 'a'), kCompressAuto, &a44);
  EXPECT_EQ(a44.result, 1);
  EXPECT_EQ(a44.bytes(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0x2C, 0, 0, 0, 0x46, 0xC5, 0xFF, 0xFF, 0xFF,
                                0xFF, 0x7F, 0x00, 0x02}));
}

TEST(CompressedBufferTest, AutomaticMethodByLength) {
  struct Case {
    size_t length;
    DWORD method;
  } cases[] = {{31, kCompressStored}, {32, kCompressSplay}, {199, kCompressSplay},
               {200, kCompressZlibFast}, {201, kCompressZlibFast}, {65536, kCompressZlibFast}};
  for (auto c : cases) {
    Block b;
    Bytes in = Compressible(c.length);
    Pack(in, kCompressAuto, &b);
    ASSERT_NE(b.result, 0) << c.length;
    EXPECT_EQ(b.data[4], c.method) << c.length;
  }
}

TEST(CompressedBufferTest, ZlibPayloadIsAnOrdinaryStream) {
  for (DWORD method : {kCompressZlibFast, kCompressZlibBest}) {
    Bytes in = Compressible(5000);
    Block b;
    Pack(in, method, &b);
    ASSERT_EQ(b.data[4], method);
    EXPECT_EQ(static_cast<DWORD>(b.result), b.len - kCompressedHeaderSize);
    Bytes out(in.size());
    uLongf out_len = out.size();
    ASSERT_EQ(uncompress(out.data(), &out_len, b.data + 12, b.len - 12), Z_OK);
    EXPECT_EQ(out, in);
  }
}

// Level 1 writes the very bytes zlib's own compress2 writes at that level
// (peers may read them with any zlib), also for inputs long enough to be
// coded slice by slice; and zlib reads back what either level writes. A
// stream whose wrapper or checksum is damaged, or that has bytes behind its
// end, is refused.
TEST(CompressedBufferTest, Level1StreamIsZlibsOwnByteForByte) {
  Bytes periodic(1u << 20);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<BYTE>(i * 7 + 1);
  Bytes half_text = Compressible(300000);
  const Bytes noise = Random(100000, 31);
  std::copy(noise.begin(), noise.end(), half_text.begin() + 150000);
  const Bytes inputs[] = {Compressible(200), Compressible(5000), Compressible(65536),
                          Compressible(65537), periodic, half_text};
  for (const Bytes& in : inputs) {
    Bytes reference(compressBound(static_cast<uLong>(in.size())));
    uLongf reference_len = reference.size();
    ASSERT_EQ(compress2(reference.data(), &reference_len, in.data(), in.size(), 1), Z_OK);
    reference.resize(reference_len);
    // The automatic choice codes long inputs slice by slice.
    for (DWORD method : {kCompressZlibFast, kCompressAuto}) {
      SCOPED_TRACE(std::to_string(in.size()) + " method " + std::to_string(method));
      Block b;
      Pack(in, method, &b);
      ASSERT_EQ(b.data[4], kCompressZlibFast);
      EXPECT_EQ(Bytes(b.data + kCompressedHeaderSize, b.data + b.len), reference);
      Bytes out(in.size());
      uLongf out_len = out.size();
      ASSERT_EQ(uncompress(out.data(), &out_len, b.data + 12, b.len - 12), Z_OK);
      EXPECT_EQ(out, in);
    }
  }
  Block good;
  const Bytes in = Compressible(5000);
  Pack(in, kCompressZlibFast, &good);
  struct Damage {
    const char* name;
    size_t at;  // from the payload's start; SIZE_MAX: a byte appended
    BYTE xor_with;
  } damages[] = {
      {"method", 0, 0x01},        {"window", 0, 0x80},
      {"header check", 1, 0x01},  {"preset dictionary", 1, 0x20},
      {"checksum", good.len - kCompressedHeaderSize - 1, 0x01},
      {"byte behind the end", SIZE_MAX, 0},
  };
  for (const Damage& d : damages) {
    Bytes block = good.bytes();
    if (d.at == SIZE_MAX) {
      block.push_back(0);
    } else {
      block[kCompressedHeaderSize + d.at] ^= d.xor_with;
    }
    BYTE* out = nullptr;
    DWORD out_len = 0;
    EXPECT_EQ(QvSplayDecompressWithHeader(block.data(), static_cast<DWORD>(block.size()), &out,
                                          &out_len),
              0)
        << d.name;
    QvSplayFree(out);
  }
}

// The checksum agrees with zlib's for every length around its steps and
// reductions, at every alignment and from any start value.
TEST(CompressedBufferTest, Adler32AgreesWithZlib) {
  const Bytes bytes = Random((3u << 20) + 64, 41);
  const Bytes ones(1u << 20, 0xFF);
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 5551, 5552, 5553, 5568, 11104, 100000,
                            1u << 20, 3u << 20};
  for (size_t length : lengths) {
    for (size_t offset : {0, 1, 7, 15}) {
      for (uint32_t start : {1u, 0xFFF0FFF0u, 0x12345678u}) {
        const BYTE* p = bytes.data() + offset;
        EXPECT_EQ(zyl::Adler32(start, p, length), adler32(start, p, static_cast<uInt>(length)))
            << length << " at " << offset << " from " << start;
      }
    }
  }
  EXPECT_EQ(zyl::Adler32(1, ones.data(), ones.size()), adler32(1, ones.data(), ones.size()));
}

TEST(CompressedBufferTest, IncompressibleInputIsStored) {
  Bytes in = Random(1000, 7);
  for (DWORD method : {kCompressAuto, kCompressSplay, kCompressZlibFast, kCompressZlibBest}) {
    Block b;
    Pack(in, method, &b);
    EXPECT_EQ(b.result, 1);
    EXPECT_EQ(b.len, 1012u);
    EXPECT_EQ(b.data[4], kCompressStored);
  }
}

// From kAutoProbeFrom bytes on, the automatic choice stores an input whose
// sample (pieces at its start, its end and between) does not shrink, and
// codes the others whole; an explicit method 2 codes every input whole.
TEST(CompressedBufferTest, AutomaticChoiceStoresWhatItsSampleCannotShrink) {
  const DWORD n = 64 * 1024;
  const DWORD step = (n - kAutoProbeSpot) / (kAutoProbeSpots - 1);
  // Random bytes, with text over every sampled piece.
  Bytes spots_text = Random(n, 3);
  for (DWORD spot = 0; spot < kAutoProbeSpots; ++spot) {
    const Bytes text = Compressible(kAutoProbeSpot);
    std::copy(text.begin(), text.end(), spots_text.begin() + spot * step);
  }
  // Text, with random bytes over every sampled piece: stored by the
  // automatic choice although coding it whole would shrink it.
  Bytes spots_random = Compressible(n);
  for (DWORD spot = 0; spot < kAutoProbeSpots; ++spot) {
    const Bytes noise = Random(kAutoProbeSpot, 10 + spot);
    std::copy(noise.begin(), noise.end(), spots_random.begin() + spot * step);
  }
  // Random bytes that deflate still shrinks: a kilobyte of them over and
  // over (full byte entropy, but every string repeats), and bytes of only
  // 200 values (no repeats, but uneven enough for its codes).
  Bytes repeated_noise;
  const Bytes kilobyte = Random(1024, 5);
  while (repeated_noise.size() < n)
    repeated_noise.insert(repeated_noise.end(), kilobyte.begin(), kilobyte.end());
  Bytes narrow_noise = Random(n, 6);
  for (BYTE& b : narrow_noise) b = static_cast<BYTE>(b % 200);
  // A counter stepping by 7: every byte value equally common, every string
  // repeated 256 bytes on (told by its repeats, without coding the sample).
  Bytes counter(n);
  for (DWORD i = 0; i < n; ++i) counter[i] = static_cast<BYTE>(i * 7 + 1);
  const ChoiceCase cases[] = {
      {"one random kilobyte repeated", repeated_noise, kCompressZlibFast, kCompressZlibFast},
      {"random bytes of 200 values", narrow_noise, kCompressZlibFast, kCompressZlibFast},
      {"a counter of every byte value", counter, kCompressZlibFast, kCompressZlibFast},
      {"random, just under the sampling length", Random(kAutoProbeFrom - 1, 1), kCompressStored,
       kCompressStored},
      {"random, at the sampling length", Random(kAutoProbeFrom, 2), kCompressStored, kCompressStored},
      {"random 64 KiB", Random(n, 4), kCompressStored, kCompressStored},
      {"text 64 KiB", Compressible(n), kCompressZlibFast, kCompressZlibFast},
      {"random with text where sampled", spots_text, kCompressZlibFast, kCompressZlibFast},
      {"text with random bytes where sampled", spots_random, kCompressStored, kCompressZlibFast},
  };
  for (const ChoiceCase& c : cases) ExpectChosenMethods(c);
}

// A long input that passes the sample but does not shrink as a whole is
// given up early and stored by the automatic choice; one that shrinks is
// coded whole, also when only its later part shrinks little and its start
// much. An explicit method 2 still codes whatever saves a byte.
TEST(CompressedBufferTest, AutomaticChoiceGivesUpALongInputThatDoesNotShrink) {
  const DWORD n = 1u << 20;
  const DWORD step = (n - kAutoProbeSpot) / (kAutoProbeSpots - 1);
  // Random bytes with text where the sample looks: the sample shrinks, the
  // whole saves well under a sixteenth.
  Bytes sampled_text = Random(n, 21);
  for (DWORD spot = 0; spot < kAutoProbeSpots; ++spot) {
    const Bytes text = Compressible(kAutoProbeSpot);
    std::copy(text.begin(), text.end(), sampled_text.begin() + spot * step);
  }
  // Halves of text and random bytes: the whole shrinks by more than a third.
  Bytes half_text = Compressible(n);
  const Bytes noise = Random(n / 2, 22);
  std::copy(noise.begin(), noise.end(), half_text.begin() + n / 2);
  const ChoiceCase cases[] = {
      {"random 1 MiB with text where sampled", sampled_text, kCompressStored, kCompressZlibFast},
      {"text, then random bytes", half_text, kCompressZlibFast, kCompressZlibFast},
      {"text 1 MiB", Compressible(n), kCompressZlibFast, kCompressZlibFast},
  };
  for (const ChoiceCase& c : cases) ExpectChosenMethods(c);
}

TEST(CompressedBufferTest, RoundTripsAcrossSizesAndMethods) {
  std::vector<size_t> sizes = {0, 1, 2, 31, 32, 33, 199, 200, 201, 1000, 4096, 31440, 65535, 65536, 70000};
  for (size_t n : sizes) {
    for (int kind = 0; kind < 2; ++kind) {
      Bytes in = kind ? Random(n, static_cast<unsigned>(n)) : Compressible(n);
      for (DWORD method = 0; method <= 4; ++method) {
        Block b;
        Pack(in, method, &b);
        ASSERT_NE(b.result, 0);
        BYTE* out = nullptr;
        DWORD out_len = 0;
        ASSERT_EQ(QvSplayDecompressWithHeader(b.data, b.len, &out, &out_len), 1)
            << "size " << n << " method " << method;
        EXPECT_EQ(Bytes(out, out + out_len), in) << "size " << n << " method " << method;
        QvSplayFree(out);
      }
    }
  }
}

TEST(CompressedBufferTest, RefusedBlocks) {
  BYTE sentinel_byte = 0;
  BYTE* const sentinel = &sentinel_byte;
  struct Case {
    const char* name;
    Bytes block;
    bool out_untouched;
  };
  Bytes stored_short = Header(kCompressStored, 10);
  stored_short.insert(stored_short.end(), 5, 'x');
  Bytes splay_long = Header(kCompressSplay, 2);
  Bytes code = SplayCode({'a', 'b', 'c'});
  splay_long.insert(splay_long.end(), code.begin(), code.end());
  Bytes zlib_junk = Header(kCompressZlibFast, 100);
  zlib_junk.insert(zlib_junk.end(), {0x12, 0x34, 0x56, 0x78});
  // A whole level-1 stream of 1000 compressible bytes, to be cut, extended
  // or declared with another length.
  const Bytes big = Compressible(1000);
  Bytes stream(compressBound(1000));
  {
    uLongf zl = stream.size();
    ASSERT_EQ(compress2(stream.data(), &zl, big.data(), 1000, 1), Z_OK);
    stream.resize(zl);
  }
  auto zlib_block = [&](DWORD declared, size_t keep, const Bytes& tail) {
    Bytes b = Header(kCompressZlibFast, declared);
    b.insert(b.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keep));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes zlib_too_long = zlib_block(10, stream.size(), {});
  Bytes splay_huge = Header(kCompressSplay, 8 * 4 + 1);
  splay_huge.insert(splay_huge.end(), code.begin(), code.end());
  Bytes zlib_huge = Header(kCompressZlibFast, 0);
  zlib_huge.insert(zlib_huge.end(), stream.begin(), stream.end());
  const DWORD zlib_most = static_cast<DWORD>(1032 * stream.size());
  for (int i = 0; i < 4; ++i) zlib_huge[8 + i] = static_cast<BYTE>((zlib_most + 1) >> (8 * i));
  Case cases[] = {
      {"shorter than header", {1, 0, 0, 0, 4, 0, 0}, true},
      {"format mark 2", Header(kCompressStored, 0) , true},
      {"method 7", Header(7, 3), true},
      {"method 0", Header(0, 3), true},
      {"method 7 declaring the limit", Header(7, kDefaultDecompressLimit), true},
      {"stored payload too short", stored_short, true},
      {"splay declares more than its payload can code", splay_huge, true},
      {"zlib declares more than its payload can inflate to", zlib_huge, true},
      {"splay code longer than declared", splay_long, false},
      {"zlib garbage", zlib_junk, false},
      {"zlib output beyond declared length", zlib_too_long, false},
      {"zlib output short of declared length", zlib_block(1001, stream.size(), {}), false},
      {"zlib stream cut before its checksum", zlib_block(1000, stream.size() - 2, {}), false},
      {"zlib stream cut in its data", zlib_block(1000, stream.size() / 2, {}), false},
      {"zlib stream followed by other bytes", zlib_block(1000, stream.size(), {0, 0}), false},
      {"zlib stream restoring nothing", zlib_block(0, stream.size(), {}), false},
      {"declared length over the limit", Header(kCompressStored, 0xFFFFFFF0u), true},
  };
  cases[1].block[0] = 2;
  for (auto& c : cases) {
    BYTE* out = sentinel;
    DWORD out_len = 12345;
    EXPECT_EQ(QvSplayDecompressWithHeader(c.block.data(), static_cast<DWORD>(c.block.size()), &out, &out_len), 0)
        << c.name;
    EXPECT_EQ(out_len, 12345u) << c.name;
    if (c.out_untouched) {
      EXPECT_EQ(out, sentinel) << c.name;
    } else {
      EXPECT_NE(out, sentinel) << c.name;
      QvSplayFree(out);
    }
    // Restoring into a caller's block refuses the same blocks; those refused
    // before restoring declare no length.
    std::vector<BYTE> room(2048, 0xEE);
    out_len = 12345;
    EXPECT_EQ(QvSplayDecompressInto(c.block.data(), static_cast<DWORD>(c.block.size()), room.data(),
                                    static_cast<DWORD>(room.size()), &out_len),
              0)
        << c.name;
    EXPECT_EQ(out_len, 12345u) << c.name;
    if (c.out_untouched) {
      EXPECT_EQ(QvSplayDeclaredLength(c.block.data(), static_cast<DWORD>(c.block.size())),
                kNoDeclaredLength)
          << c.name;
    }
  }
}

// Packing into and restoring into the caller's blocks writes the same bytes
// as the allocating functions, for every method and the automatic choice;
// a block without room for the stored form, or a restore target shorter
// than the declared length, is refused.
TEST(CompressedBufferTest, CodesIntoAndRestoresIntoTheCallersBlocks) {
  const Bytes inputs[] = {Bytes(), Compressible(40),    Compressible(150),  Random(150, 1),
                          Compressible(5000), Random(5000, 2), Compressible(70000),
                          Random(70000, 3)};
  for (const Bytes& in : inputs) {
    const DWORD n = static_cast<DWORD>(in.size());
    for (DWORD method = 0; method <= 4; ++method) {
      Block whole;
      Pack(in, method, &whole);
      ASSERT_NE(whole.result, 0);
      std::vector<BYTE> block(n + kCompressedHeaderSize + 8, 0xEE);
      DWORD block_len = 0;
      EXPECT_EQ(QvSplayCompressInto(in.data(), n, block.data(), n + kCompressedHeaderSize,
                                    &block_len, method),
                whole.result)
          << n << " bytes, method " << method;
      ASSERT_EQ(Bytes(block.begin(), block.begin() + block_len), whole.bytes())
          << n << " bytes, method " << method;
      EXPECT_EQ(block[n + kCompressedHeaderSize], 0xEE) << "written past the room it was given";
      EXPECT_EQ(QvSplayCompressInto(in.data(), n, block.data(), n + kCompressedHeaderSize - 1,
                                    &block_len, method),
                0);

      EXPECT_EQ(QvSplayDeclaredLength(whole.data, whole.len), n);
      std::vector<BYTE> restored(n + 1, 0xEE);
      DWORD restored_len = 0;
      ASSERT_EQ(QvSplayDecompressInto(whole.data, whole.len, restored.data(), n, &restored_len), 1);
      EXPECT_EQ(Bytes(restored.begin(), restored.begin() + restored_len), in);
      EXPECT_EQ(restored[n], 0xEE);
      if (n > 0)
        EXPECT_EQ(QvSplayDecompressInto(whole.data, whole.len, restored.data(), n - 1,
                                        &restored_len),
                  0);
    }
  }
}

// The coders are kept per thread between blocks: a block that leaves the
// restoring coder in an error state (damaged or over-long data) does not
// spoil the blocks after it, and threads coding at once do not share state.
TEST(CompressedBufferTest, CodersKeptBetweenBlocksStartEachBlockAfresh) {
  const Bytes good_in = Compressible(4096);
  Block good;
  Pack(good_in, kCompressZlibFast, &good);
  Bytes damaged = good.bytes();
  damaged[kCompressedHeaderSize + 5] ^= 0x5A;
  Bytes truncated = good.bytes();
  truncated.resize(truncated.size() - 10);
  Bytes over_long = good.bytes();
  over_long[8] = 0x10;  // declares fewer bytes than the stream holds
  over_long[9] = 0;
  for (const Bytes* bad : {&damaged, &truncated, &over_long}) {
    BYTE* out = nullptr;
    DWORD out_len = 0;
    QvSplayDecompressWithHeader(bad->data(), static_cast<DWORD>(bad->size()), &out, &out_len);
    if (out) QvSplayFree(out);
    out = nullptr;
    ASSERT_EQ(QvSplayDecompressWithHeader(good.data, good.len, &out, &out_len), 1);
    EXPECT_EQ(Bytes(out, out + out_len), good_in);
    QvSplayFree(out);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (unsigned i = 0; i < 50; ++i) {
        const Bytes in = (i % 3 == 0) ? Random(300 + i, t * 100 + i) : Compressible(200 + 97 * i + t);
        Block b;
        Pack(in, kCompressAuto, &b);
        BYTE* out = nullptr;
        DWORD out_len = 0;
        if (QvSplayDecompressWithHeader(b.data, b.len, &out, &out_len) != 1 ||
            Bytes(out, out + out_len) != in)
          ++failures;
        if (out) QvSplayFree(out);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CompressedBufferTest, DecompressLimitIsConfigurable) {
  Bytes in = Compressible(4096);
  Block b;
  Pack(in, kCompressAuto, &b);
  DWORD previous = QvSplaySetDecompressLimit(4095);
  EXPECT_EQ(previous, kDefaultDecompressLimit);
  BYTE* out = nullptr;
  DWORD out_len = 0;
  EXPECT_EQ(QvSplayDecompressWithHeader(b.data, b.len, &out, &out_len), 0);
  EXPECT_EQ(out, nullptr);
  QvSplaySetDecompressLimit(4096);
  EXPECT_EQ(QvSplayDecompressWithHeader(b.data, b.len, &out, &out_len), 1);
  EXPECT_EQ(out_len, 4096u);
  QvSplayFree(out);
  EXPECT_EQ(QvSplaySetDecompressLimit(0), 4096u);
}

TEST(CompressedBufferTest, MethodAboveFourIsRefused) {
  Bytes in = Compressible(100);
  Block b;
  Pack(in, 5, &b);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.data, nullptr);
}

}  // namespace
