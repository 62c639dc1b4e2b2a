#include "commlib/fuzz/fuzz_entries.h"

#include <cstring>
#include <vector>

#include "commlib/compressed_buffer.h"
#include "commlib/splay_coder.h"
#include "commlib/variant_buffer.h"
#include "platform/base/errors.h"

namespace zyl::venlow::fuzz {
namespace {

constexpr DWORD kFuzzLimit = 1u << 20;

// Lowers the reader limits for one input, so that a single input cannot
// take seconds, and restores them afterwards.
class LoweredLimits {
 public:
  LoweredLimits()
      : variant_(QvVariantBufferSetLimit(kFuzzLimit)), splay_(QvSplaySetDecompressLimit(kFuzzLimit)) {}
  ~LoweredLimits() {
    QvVariantBufferSetLimit(variant_);
    QvSplaySetDecompressLimit(splay_);
  }
  LoweredLimits(const LoweredLimits&) = delete;
  LoweredLimits& operator=(const LoweredLimits&) = delete;

 private:
  DWORD variant_;
  DWORD splay_;
};

// Writes `v`; false when a value the reader accepted cannot be written.
bool Write(const VARIANT* v, DWORD form, std::vector<BYTE>* out) {
  DWORD size = 0;
  if (FAILED(QvVariantBufferSize(v, form, &size))) return false;
  out->assign(size, 0);
  BYTE* cursor = out->data();
  DWORD remaining = size;
  if (FAILED(QvVariantBufferWrite(v, form, &cursor, &remaining))) return false;
  out->resize(size - remaining);
  return true;
}

}  // namespace

bool VariantBufferInput(const uint8_t* data, size_t size) {
  LoweredLimits limits;
  if (size == 0) return true;
  const DWORD form = (data[0] & 1) ? kVariantBufferNDim : kVariantBufferOneDim;
  // A private copy, exactly as long as the input, so that a read past its
  // end is an error the address sanitizer sees.
  std::vector<BYTE> input(data + 1, data + size);
  const BYTE* cursor = input.data();
  DWORD remaining = static_cast<DWORD>(input.size());
  for (int n = 0; n < 64; ++n) {
    VARIANT v;
    const BYTE* before = cursor;
    const DWORD before_remaining = remaining;
    if (FAILED(QvVariantBufferRead(&cursor, &remaining, form, &v))) {
      if (cursor != before || remaining != before_remaining || v.vt != VT_EMPTY) return false;
      break;
    }
    if (static_cast<DWORD>(cursor - before) != before_remaining - remaining) return false;
    std::vector<BYTE> first, second;
    bool ok = Write(&v, form, &first);
    VariantClear(&v);
    if (!ok) return false;
    // A value read once is in normal form: reading and writing it again
    // gives the same bytes.
    const BYTE* again = first.data();
    DWORD again_remaining = static_cast<DWORD>(first.size());
    VARIANT w;
    if (FAILED(QvVariantBufferRead(&again, &again_remaining, form, &w))) return false;
    ok = again_remaining == 0 && Write(&w, form, &second) && second == first;
    VariantClear(&w);
    if (!ok) return false;
    if (remaining == 0) break;
  }
  return true;
}

bool CompressedBufferInput(const uint8_t* data, size_t size) {
  LoweredLimits limits;
  std::vector<BYTE> input(data, data + size);
  const DWORD len = static_cast<DWORD>(input.size());

  BYTE* restored = nullptr;
  DWORD restored_len = 0;
  if (QvSplayDecompressWithHeader(input.data(), len, &restored, &restored_len) == 1) {
    DWORD method_used = 0, declared = 0;
    std::memcpy(&method_used, input.data() + 4, 4);
    std::memcpy(&declared, input.data() + 8, 4);
    if (restored_len > declared) return false;
    // A zlib block restores to exactly its declared length or not at all.
    if ((method_used == kCompressZlibFast || method_used == kCompressZlibBest) &&
        restored_len != declared)
      return false;
  }
  QvSplayFree(restored);

  std::vector<BYTE> bare(4 * size + 64);
  DWORD bare_len = static_cast<DWORD>(bare.size());
  QvSplayDecompress(input.data(), len, bare.data(), &bare_len);
  if (bare_len > bare.size()) return false;

  const DWORD method = size ? data[0] % 5 : 0;
  BYTE* block = nullptr;
  DWORD block_len = 0;
  if (QvSplayCompressWithHeader(input.data(), len, &block, &block_len, method) == 0) return false;
  restored = nullptr;
  restored_len = 0;
  const bool ok = QvSplayDecompressWithHeader(block, block_len, &restored, &restored_len) == 1 &&
                  restored_len == len &&
                  (len == 0 || std::memcmp(restored, input.data(), len) == 0);
  QvSplayFree(restored);
  QvSplayFree(block);
  return ok;
}

}  // namespace zyl::venlow::fuzz
