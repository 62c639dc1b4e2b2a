/*
 * Implements a byte stream in movable global memory, split into a shared Block (memory, logical
 * size, mutex) and stream objects that each add a position. Reads and writes hold the block's
 * mutex and pin the memory with GlobalLock just for the copy; growth comes before pinning, since
 * reallocation may move the data. Clones share the Block through shared_ptr, and when the last
 * stream goes, Block's destructor frees the memory if it was told to. A private interface ID lets
 * GetHGlobalFromStream recognise these streams.
 */
#include "platform/apartment/hglobal_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/memory.h"

namespace {

// {5C0E8B31-2F74-4A96-B1D3-7E4F09A2C6D8}: asked of a stream to find ours.
constexpr IID kIidHGlobalStream{
    0x5C0E8B31, 0x2F74, 0x4A96, {0xB1, 0xD3, 0x7E, 0x4F, 0x09, 0xA2, 0xC6, 0xD8}};

// The logical size may be smaller than the allocation that GlobalSize reports. The bytes between
// them are spare room and can hold old data, so whoever raises size must first fill or overwrite
// them.
struct Block {
  std::mutex mu;
  HGLOBAL memory = nullptr;
  bool free_on_release = false;
  ULONGLONG size = 0;
  ~Block() {
    if (free_on_release && memory) GlobalFree(memory);
  }
  // Makes room for `needed` bytes; false when the block cannot grow.
  bool Reserve(ULONGLONG needed) {
    // The caller holds mu and has no pointer from GlobalLock in use. Sizes stop at 4 GiB - 1.
    if (needed > 0xFFFFFFFFull) return false;
    SIZE_T have = GlobalSize(memory);
    if (needed <= have) return true;
    // Doubling keeps a run of small writes from reallocating each time. From 100 bytes, a need for
    // 101 asks for 200, while a need for 500 asks for exactly 500.
    SIZE_T want =
        std::max<SIZE_T>(static_cast<SIZE_T>(needed), std::min<SIZE_T>(have * 2, 0xFFFFFFFFu));
    HGLOBAL grown = GlobalReAlloc(memory, want, GMEM_MOVEABLE);
    // A failed reallocation leaves the old block valid, so memory keeps its handle and the
    // contents survive.
    if (!grown) return false;
    memory = grown;
    return true;
  }
};

class HGlobalStream final : public IStream {
 public:
  HGlobalStream(std::shared_ptr<Block> block, ULONGLONG position)
      : block_(std::move(block)), position_(position) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream ||
        iid == kIidHGlobalStream) {
      AddRef();
      *out = static_cast<IStream*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    ULONG n = 0;
    {
      std::lock_guard<std::mutex> lock(block_->mu);
      // The position can lie past the end after a Seek or after another stream shrank the block.
      // The comparison keeps the unsigned subtraction from wrapping.
      ULONGLONG available = position_ < block_->size ? block_->size - position_ : 0;
      n = static_cast<ULONG>(std::min<ULONGLONG>(cb, available));
      if (n) {
        auto* base = static_cast<BYTE*>(GlobalLock(block_->memory));
        if (!base) return STG_E_READFAULT;
        std::memcpy(pv, base + position_, n);
        GlobalUnlock(block_->memory);
        position_ += n;
      }
    }
    // Meeting the end is no error. With size 10 and position 8, a request for 4 bytes gives 2, and
    // the next request gives 0, both with S_OK.
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard<std::mutex> lock(block_->mu);
    // Seek and Reserve keep the position within 32 bits, so this 64-bit sum cannot overflow.
    ULONGLONG end = position_ + cb;
    if (!block_->Reserve(end)) return STG_E_MEDIUMFULL;
    auto* base = static_cast<BYTE*>(GlobalLock(block_->memory));
    if (!base) return STG_E_MEDIUMFULL;
    // Fills the gap left by seeking past the end: with size 10 and position 16, bytes 10 to 15
    // become zero rather than showing leftovers from the spare room.
    if (position_ > block_->size) std::memset(base + block_->size, 0, position_ - block_->size);
    std::memcpy(base + position_, pv, cb);
    GlobalUnlock(block_->memory);
    // Position and size change only after the copy, so a write that failed above leaves both as
    // they were.
    position_ = end;
    block_->size = std::max(block_->size, end);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override {
    std::lock_guard<std::mutex> lock(block_->mu);
    LONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(position_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(block_->size);
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target = base + move.QuadPart;
    // A target past the end is accepted and does not grow the block; a later Write does that. A
    // refused target leaves the position unchanged.
    if (target < 0 || target > 0xFFFFFFFFll) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<ULONGLONG>(target);
    if (new_position) new_position->QuadPart = position_;
    return S_OK;
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> lock(block_->mu);
    if (size.QuadPart > block_->size) {
      if (!block_->Reserve(size.QuadPart)) return STG_E_MEDIUMFULL;
      auto* base = static_cast<BYTE*>(GlobalLock(block_->memory));
      if (!base) return STG_E_MEDIUMFULL;
      std::memset(base + block_->size, 0, size.QuadPart - block_->size);
      GlobalUnlock(block_->memory);
    }
    // Shrinking moves just the logical end. The allocation is kept, and stream positions stay put
    // even when they now lie beyond it.
    block_->size = size.QuadPart;
    return S_OK;
  }

  STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                      ULARGE_INTEGER* written) override {
    if (!target) return STG_E_INVALIDPOINTER;
    ULONGLONG total_read = 0, total_written = 0;
    BYTE chunk[4096];
    HRESULT hr = S_OK;
    // Each Read takes and drops the block's lock, so other streams over the block can change it
    // between chunks.
    while (total_read < cb.QuadPart) {
      ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(sizeof chunk, cb.QuadPart - total_read));
      ULONG got = 0;
      hr = Read(chunk, want, &got);  // the target may share our block: never write under our lock
      // Zero bytes means the end of the source, so asking for more than remains succeeds with a
      // smaller total.
      if (FAILED(hr) || got == 0) break;
      total_read += got;
      ULONG put = 0;
      hr = target->Write(chunk, got, &put);
      total_written += put;
      if (FAILED(hr)) break;
    }
    if (read) read->QuadPart = total_read;
    if (written) written->QuadPart = total_written;
    return FAILED(hr) ? hr : S_OK;
  }

  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    std::lock_guard<std::mutex> lock(block_->mu);
    stat->cbSize.QuadPart = block_->size;
    return S_OK;
  }

  STDMETHODIMP Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    // Needed because position_ is read here; the new stream starts where this one stands and moves
    // independently afterwards.
    std::lock_guard<std::mutex> lock(block_->mu);
    *out = new HGlobalStream(block_, position_);
    return S_OK;
  }

  // Ownership stays with the Block. Reserve may replace the handle when it grows the memory, so an
  // answer obtained earlier can go stale.
  HGLOBAL memory() const { return block_->memory; }

 private:
  ~HGlobalStream() = default;
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Block> block_;
  ULONGLONG position_;  // guarded by the block's mutex
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  auto block = std::make_shared<Block>();
  if (hGlobal) {
    block->memory = hGlobal;
    // The whole allocation counts as content, and GlobalSize can report more than was originally
    // asked for.
    block->size = GlobalSize(hGlobal);
  } else {
    block->memory = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!block->memory) return E_OUTOFMEMORY;
  }
  block->free_on_release = fDeleteOnRelease != FALSE;
  *ppstm = new HGlobalStream(std::move(block), 0);
  return S_OK;
}

HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (!phglobal) return E_INVALIDARG;
  *phglobal = nullptr;
  if (!pstm) return E_INVALIDARG;
  IStream* ours = nullptr;
  // The downcast below relies on HGlobalStream answering this private ID; another IStream
  // implementation that does not know it fails here.
  if (FAILED(pstm->QueryInterface(kIidHGlobalStream, reinterpret_cast<void**>(&ours))) || !ours)
    return E_INVALIDARG;
  *phglobal = static_cast<HGlobalStream*>(ours)->memory();
  ours->Release();
  return S_OK;
}
