#include "commlib/splay_coder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr int kInnerNodes = 256;
constexpr int kNodes = 513;
constexpr int kEndMark = 256;
// A leaf is at most 256 levels deep (257 leaves).
constexpr int kMaxDepth = kInnerNodes;

// The code tree as one table of 16-bit cells. Inner node n (0..255, 0 the
// root) owns the two cells at byte offsets 4n (bit 0) and 4n + 2 (bit 1); a
// cell leads to a child (an inner node, or leaf 256 + s for symbol s) and
// holds the child's "ref", 4 * child, the byte offset of its own cells. One
// step down is then a single load at ref + 2 * bit from the half of the
// table the bit picks, with nothing to scale or add on the chain of
// dependent loads that a code word is. A cell is named by its byte offset
// too (a "cell offset"): its node's ref is the offset with the low two bits
// cleared, and its sibling cell is the offset ^ 2.
constexpr uint32_t kLeafRef = 4 * kInnerNodes;  // refs from here on are leaves
constexpr uint32_t kEndRef = 4 * (kInnerNodes + kEndMark);
using CellTable = std::array<uint16_t, 2 * kInnerNodes>;
using ParentTable = std::array<uint8_t, kNodes>;

// The start tree is the complete binary tree: node n has children 2n+1 and
// 2n+2. Built once; each call copies it.
constexpr CellTable StartCells() {
  CellTable cell{};
  for (int n = 0; n < 2 * kInnerNodes; ++n) cell[n] = static_cast<uint16_t>(4 * (n + 1));
  return cell;
}
constexpr ParentTable StartParents() {
  ParentTable parent{};
  for (int n = 1; n < kNodes; ++n) parent[n] = static_cast<uint8_t>((n - 1) / 2);
  return parent;
}
constexpr CellTable kStartCells = StartCells();
constexpr ParentTable kStartParents = StartParents();

inline uint16_t& CellAt(CellTable& cells, uint32_t cell_offset) { return cells[cell_offset >> 1]; }

// Semi-splay of the leaf just coded, along the path that reached it:
// path[i] is the cell offset taken at depth i, `depth` the leaf's depth and
// `leaf` its ref. Each step swaps the node `a` with the sibling `b` of its
// parent `c` under the grandparent `d`, then goes on from `d`; it stops once
// `a`'s parent is the root. Only cells on the path and the two swapped cells
// change, so the path stays valid above the current step. `moved(ref,
// new_parent_ref)` is told of each node that changes parent (the coder
// keeps a parent table, the decoder needs none).
template <typename Moved>
inline void SplayAlongPath(CellTable& cells, const uint16_t* path, int depth, uint32_t leaf,
                           Moved moved) {
  uint32_t a = leaf;
  for (int i = depth; i >= 2; i -= 2) {
    const uint32_t cell_c = path[i - 1];      // c's cell that holds a
    const uint32_t cell_b = path[i - 2] ^ 2;  // d's cell that holds b
    const uint32_t d = path[i - 2] & ~3u;
    const uint16_t b = CellAt(cells, cell_b);
    CellAt(cells, cell_b) = static_cast<uint16_t>(a);
    CellAt(cells, cell_c) = b;
    moved(a, d);
    moved(b, cell_c & ~3u);
    a = d;
  }
}

// Packs bits from the least significant bit of each byte upward; counts every
// byte it produces but writes only the first `capacity`.
class BitWriter {
 public:
  BitWriter(BYTE* out, DWORD capacity) : out_(out), capacity_(capacity) {}
  void Put(int bit) {
    if (bit) current_ |= static_cast<uint8_t>(1u << filled_);
    if (++filled_ == 8) Flush();
  }
  void Finish() {
    if (filled_ > 0) Flush();
  }
  uint64_t produced() const { return produced_; }

 private:
  void Flush() {
    if (produced_ < capacity_) out_[produced_] = current_;
    ++produced_;
    current_ = 0;
    filled_ = 0;
  }
  BYTE* out_;
  uint64_t capacity_;
  uint64_t produced_ = 0;
  uint8_t current_ = 0;
  int filled_ = 0;
};

struct CoderTree {
  CellTable cells = kStartCells;
  ParentTable parent = kStartParents;
};

void EncodeSymbol(CoderTree& tree, int symbol, BitWriter& writer) {
  // The path is found from the leaf upward and written from the root down.
  uint16_t path[kMaxDepth + 1];
  int depth = 0;
  const int leaf = kInnerNodes + symbol;
  for (int node = leaf; node != 0;) {
    const int p = tree.parent[node];
    const uint32_t right = 4u * p + 2;
    path[depth++] =
        static_cast<uint16_t>(CellAt(tree.cells, right) == 4u * node ? right : right - 2);
    node = p;
  }
  for (int i = 0, j = depth - 1; i < j; ++i, --j) std::swap(path[i], path[j]);
  for (int i = 0; i < depth; ++i) writer.Put((path[i] >> 1) & 1);
  SplayAlongPath(tree.cells, path, depth, 4u * leaf, [&tree](uint32_t ref, uint32_t parent_ref) {
    tree.parent[ref >> 2] = static_cast<uint8_t>(parent_ref >> 2);
  });
}

// Reads bits least significant first from a 64-bit reservoir; bits past the
// end of the input read as 0.
class BitReader {
 public:
  BitReader(const BYTE* in, DWORD in_len) : next_(in), end_(in + in_len) {}

  // 56 to 63 bits in the reservoir afterwards (so that any count of them
  // can be dropped with one shift).
  void Refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);  // little-endian host
      reservoir_ |= word << filled_;
      next_ += (63 - filled_) >> 3;
      filled_ |= 56;
      return;
    }
    while (filled_ < 56) {
      const uint64_t byte = next_ < end_ ? *next_++ : 0;
      reservoir_ |= byte << filled_;
      filled_ += 8;
    }
  }
  // The unread bits, the next one lowest, and how many of them are input
  // (or the zeros past its end).
  uint64_t reservoir() const { return reservoir_; }
  // Drops the `n` (at most filled()) lowest bits.
  void Drop(int n) {
    reservoir_ >>= n;
    filled_ -= n;
  }
  int filled() const { return filled_; }

 private:
  const BYTE* next_;
  const BYTE* end_;
  uint64_t reservoir_ = 0;
  int filled_ = 0;
};

}  // namespace

extern "C" int QvSplayCompress(const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len) {
  if (!out_len || (in_len > 0 && !in)) return 0;
  DWORD capacity = out ? *out_len : 0;
  CoderTree tree;
  BitWriter writer(out, capacity);
  for (DWORD i = 0; i < in_len; ++i) EncodeSymbol(tree, in[i], writer);
  EncodeSymbol(tree, kEndMark, writer);
  writer.Finish();
  uint64_t needed = writer.produced();
  *out_len = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(needed);
  return needed <= capacity ? 1 : 0;
}

extern "C" int QvSplayDecompress(const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len) {
  if (!out_len || (in_len > 0 && !in)) return 0;
  DWORD capacity = out ? *out_len : 0;
  CellTable cells = kStartCells;
  const char* const table = reinterpret_cast<const char*>(cells.data());
  BitReader reader(in, in_len);
  uint16_t path[kMaxDepth + 1];
  DWORD written = 0;
  for (;;) {
    // One symbol: down from the root, one bit and one load per level; the
    // path is kept for the splay. The walk shifts a copy of the reservoir,
    // topped up per symbol (56 bits and more cover nearly every leaf), and
    // the reader gives up the bits once the leaf is reached; only a leaf
    // deeper than the copy holds tops it up on the way.
    reader.Refill();
    uint64_t bits = reader.reservoir();
    int copied_at = 0;                 // depth at which `bits` was copied
    int copied_end = reader.filled();  // depth at which it runs out
    uint32_t ref = 0;
    int depth = 0;
    for (;;) {
      const uint32_t turn = 2 * (static_cast<uint32_t>(bits) & 1);
      bits >>= 1;
      // The half of the table this step reads is known before the node
      // is; kept apart (the empty asm stops the compiler from folding it
      // into the node's offset) so that the load waits only for the node.
      const char* half = table + turn;
      asm("" : "+r"(half));
      path[depth++] = static_cast<uint16_t>(ref + turn);
      uint16_t next;
      std::memcpy(&next, half + ref, sizeof next);
      ref = next;
      if (ref >= kLeafRef) break;
      if (depth == copied_end) [[unlikely]] {
        reader.Drop(depth - copied_at);
        reader.Refill();
        bits = reader.reservoir();
        copied_at = depth;
        copied_end = depth + reader.filled();
      }
    }
    reader.Drop(depth - copied_at);
    SplayAlongPath(cells, path, depth, ref, [](uint32_t, uint32_t) {});
    if (ref == kEndRef) {
      *out_len = written;
      return 1;
    }
    if (written >= capacity) {
      *out_len = capacity;
      return 0;
    }
    out[written++] = static_cast<BYTE>((ref - kLeafRef) >> 2);
  }
}
