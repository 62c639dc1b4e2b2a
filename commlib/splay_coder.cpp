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

// The code tree: inner nodes 0..255 (0 is the root), leaves 256..512. The
// children of inner node n sit at child[2n] (bit 0) and child[2n + 1] (bit
// 1), so one step down is one load indexed by the bit. A "slot" names such
// a child cell: slot 2n + bit.
using ChildTable = std::array<uint16_t, 2 * kInnerNodes>;
using ParentTable = std::array<uint8_t, kNodes>;

// The start tree is the complete binary tree: node n has children 2n+1 and
// 2n+2. Built once; each call copies it.
constexpr ChildTable StartChildren() {
  ChildTable child{};
  for (int n = 0; n < 2 * kInnerNodes; ++n) child[n] = static_cast<uint16_t>(n + 1);
  return child;
}
constexpr ParentTable StartParents() {
  ParentTable parent{};
  for (int n = 1; n < kNodes; ++n) parent[n] = static_cast<uint8_t>((n - 1) / 2);
  return parent;
}
constexpr ChildTable kStartChildren = StartChildren();
constexpr ParentTable kStartParents = StartParents();

// Semi-splay of the leaf just coded, along the path that reached it:
// slots[i] is the slot taken at depth i, `depth` the leaf's depth. Each
// step swaps the node `a` with the sibling `b` of its parent `c` under the
// grandparent `d`, then goes on from `d`; it stops once `a`'s parent is the
// root. Only cells on the path and the two swapped cells change, so the
// path stays valid above the current step. `moved(node, new_parent)` is
// told of each node that changes parent (the coder keeps a parent table,
// the decoder needs none).
template <typename Moved>
inline void SplayAlongPath(ChildTable& child, const uint16_t* slots, int depth, int leaf,
                           Moved moved) {
  int a = leaf;
  for (int i = depth; i >= 2; i -= 2) {
    const uint32_t slot_c = slots[i - 1];          // c's cell that holds a
    const uint32_t slot_uncle = slots[i - 2] ^ 1;  // d's cell that holds b
    const int d = static_cast<int>(slots[i - 2] >> 1);
    const uint16_t b = child[slot_uncle];
    child[slot_uncle] = static_cast<uint16_t>(a);
    child[slot_c] = b;
    moved(a, d);
    moved(b, static_cast<int>(slot_c >> 1));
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
  ChildTable child = kStartChildren;
  ParentTable parent = kStartParents;
};

void EncodeSymbol(CoderTree& tree, int symbol, BitWriter& writer) {
  // The path is found from the leaf upward and written from the root down.
  uint16_t slots[kMaxDepth + 1];
  int depth = 0;
  const int leaf = kInnerNodes + symbol;
  for (int node = leaf; node != 0;) {
    const int p = tree.parent[node];
    slots[depth++] = static_cast<uint16_t>(2 * p + (tree.child[2 * p + 1] == node ? 1 : 0));
    node = p;
  }
  for (int i = 0, j = depth - 1; i < j; ++i, --j) std::swap(slots[i], slots[j]);
  for (int i = 0; i < depth; ++i) writer.Put(slots[i] & 1);
  SplayAlongPath(tree.child, slots, depth, leaf, [&tree](int node, int new_parent) {
    tree.parent[node] = static_cast<uint8_t>(new_parent);
  });
}

// Reads bits least significant first from a 64-bit reservoir; bits past the
// end of the input read as 0.
class BitReader {
 public:
  BitReader(const BYTE* in, DWORD in_len) : next_(in), end_(in + in_len) {}

  // At least 57 bits in the reservoir afterwards.
  void Refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);  // little-endian host
      reservoir_ |= word << filled_;
      next_ += (63 - filled_) >> 3;
      filled_ |= 56;
      return;
    }
    while (filled_ <= 56) {
      const uint64_t byte = next_ < end_ ? *next_++ : 0;
      reservoir_ |= byte << filled_;
      filled_ += 8;
    }
  }
  uint32_t Bit() const { return static_cast<uint32_t>(reservoir_) & 1; }
  void Drop() {
    reservoir_ >>= 1;
    --filled_;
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
  ChildTable child = kStartChildren;
  BitReader reader(in, in_len);
  uint16_t slots[kMaxDepth + 1];
  DWORD written = 0;
  for (;;) {
    // One symbol: down from the root, one bit and one load per level; the
    // path is kept for the splay. The reservoir is topped up per symbol and
    // again only for a leaf deeper than it holds.
    reader.Refill();
    uint32_t node = 0;
    int depth = 0;
    do {
      if (reader.filled() == 0) reader.Refill();
      const uint32_t slot = 2 * node + reader.Bit();
      reader.Drop();
      slots[depth++] = static_cast<uint16_t>(slot);
      node = child[slot];
    } while (node < kInnerNodes);
    SplayAlongPath(child, slots, depth, static_cast<int>(node), [](int, int) {});
    const uint32_t symbol = node - kInnerNodes;
    if (symbol == kEndMark) {
      *out_len = written;
      return 1;
    }
    if (written >= capacity) {
      *out_len = capacity;
      return 0;
    }
    out[written++] = static_cast<BYTE>(symbol);
  }
}
