#include "commlib/splay_coder.h"

#include <cstdint>

namespace {

constexpr int kInnerNodes = 256;
constexpr int kNodes = 513;
constexpr int kEndMark = 256;

// The code tree: inner nodes 0..255 (0 is the root), leaves 256..512.
struct SplayTree {
  uint16_t left[kInnerNodes];
  uint16_t right[kInnerNodes];
  uint8_t parent[kNodes];

  SplayTree() {
    for (int n = 1; n < kNodes; ++n) parent[n] = static_cast<uint8_t>((n - 1) / 2);
    parent[0] = 0;
    for (int i = 0; i < kInnerNodes; ++i) {
      left[i] = static_cast<uint16_t>(2 * i + 1);
      right[i] = static_cast<uint16_t>(2 * i + 2);
    }
  }

  // Semi-splay of the leaf `a` that was just coded.
  void Splay(int a) {
    for (;;) {
      int c = parent[a];
      if (c == 0) return;
      int d = parent[c];
      int b = left[d];
      if (b == c) {
        b = right[d];
        right[d] = static_cast<uint16_t>(a);
      } else {
        left[d] = static_cast<uint16_t>(a);
      }
      if (left[c] == a)
        left[c] = static_cast<uint16_t>(b);
      else
        right[c] = static_cast<uint16_t>(b);
      parent[a] = static_cast<uint8_t>(d);
      parent[b] = static_cast<uint8_t>(c);
      a = d;
      if (a == 0) return;
    }
  }
};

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

void EncodeSymbol(SplayTree& tree, int symbol, BitWriter& writer) {
  // A leaf is at most 256 levels deep, so its path fits this stack.
  uint8_t bits[kInnerNodes + 1];
  int depth = 0;
  int leaf = kInnerNodes + symbol;
  for (int node = leaf; node != 0;) {
    int p = tree.parent[node];
    bits[depth++] = tree.right[p] == node ? 1 : 0;
    node = p;
  }
  while (depth > 0) writer.Put(bits[--depth]);
  tree.Splay(leaf);
}

}  // namespace

extern "C" int QvSplayCompress(const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len) {
  if (!out_len || (in_len > 0 && !in)) return 0;
  DWORD capacity = out ? *out_len : 0;
  SplayTree tree;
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
  SplayTree tree;
  uint64_t bit_pos = 0;
  const uint64_t bit_count = static_cast<uint64_t>(in_len) * 8;
  DWORD written = 0;
  for (;;) {
    int node = 0;
    while (node < kInnerNodes) {
      int bit = 0;
      if (bit_pos < bit_count) bit = (in[bit_pos >> 3] >> (bit_pos & 7)) & 1;
      ++bit_pos;
      node = bit ? tree.right[node] : tree.left[node];
    }
    tree.Splay(node);
    int symbol = node - kInnerNodes;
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
