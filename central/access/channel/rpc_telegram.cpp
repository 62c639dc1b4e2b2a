/*
 * Turns a payload into the bytes of a channel telegram and back, plain or compressed by the
 * object's mode. Packing into a buffer goes through Pack, which reserves the upper bound from
 * TelegramRoom and lets PackInto write header and body in place. Arrays go through PackBody
 * instead, because their exact size must be known before they are created. A plain send copies
 * nothing and only gathers pointers. Unpack splits off the header and leaves compressed bodies to
 * UnpackCompressed. The thread's kept block and its lent flag are the only state that outlives an
 * object.
 */
#include "central/access/channel/rpc_telegram.h"

#include <cstring>
#include <memory>
#include <new>

#include "central/access/channel/ipc_block.h"
#include "commlib/compressed_buffer.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/oleaut/variant.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;

// Reads byte by byte, so neither alignment nor host byte order matters. The caller must have
// checked that four bytes are there. Each byte is widened before the shift, because a byte of 0x80
// or more shifted by 24 would overflow a signed int.
uint32_t GetLe32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The body of one telegram about to be packed: the payload itself or its
// compressed form, which this object owns.
class PackBody {
 public:
  // The payload is only borrowed and must outlive this object. An empty payload stays empty in
  // compressed mode too, without a compression header.
  PackBody(const BYTE* payload, uint32_t length, uint16_t mode) : data_(payload), length_(length) {
    if (payload == nullptr || length == 0 || mode != kRpcTelegramCompressed) return;
    BYTE* block = nullptr;
    DWORD block_length = 0;
    if (QvSplayCompressWithHeader(payload, length, &block, &block_length, kCompressAuto) != 0 &&
        block != nullptr) {
      compressed_ = block;
      data_ = block;
      length_ = block_length;
    } else {
      // The coder could not pack it: the plain payload travels instead.
      QvSplayFree(block);
    }
  }
  ~PackBody() { QvSplayFree(compressed_); }
  // A copy would free compressed_ a second time.
  PackBody(const PackBody&) = delete;
  PackBody& operator=(const PackBody&) = delete;

  const BYTE* data() const { return data_; }
  uint32_t length() const { return length_; }

 private:
  // Points either to the borrowed payload or to compressed_, so it must never be freed itself.
  const BYTE* data_;
  uint32_t length_;
  BYTE* compressed_ = nullptr;
};

// Size of the telegram of `body` with or without the header; false when it
// does not fit a 32-bit length.
bool TelegramSize(const PackBody& body, bool with_header, uint32_t* size) {
  // Added in 64 bits so that the header cannot wrap the sum: a payload of 0xFFFFFFF0 bytes plus 20
  // gives 0x100000004 and is refused, where 32 bits would give 4.
  const uint64_t total =
      static_cast<uint64_t>(body.length()) + (with_header ? kRpcCallerHeaderSize : 0);
  if (total > 0xFFFFFFFFu) return false;
  *size = static_cast<uint32_t>(total);
  return true;
}

// Whether `coded` bytes of a method can restore `declared` bytes at all.
// Each splay-coded byte costs at least one bit (a little slack for a coder
// that leaves off trailing zero bits) and deflate packs at most 1032 bytes
// into one; an unknown method holds nothing. Checked before the coder
// allocates the declared length, so a short body cannot claim a large block.
bool DeclaredLengthFits(uint32_t method, uint32_t coded, uint32_t declared) {
  // 64 bits wide because the products can pass 32 bits. Ten coded bytes may restore at most 10
  // bytes stored, 144 splay-coded (10 * 8 + 64) and 10320 with zlib.
  uint64_t most = 0;
  switch (method) {
    case kCompressStored:
      most = coded;
      break;
    case kCompressSplay:
      most = static_cast<uint64_t>(coded) * 8 + 64;
      break;
    case kCompressZlibFast:
    case kCompressZlibBest:
      most = static_cast<uint64_t>(coded) * 1032;
      break;
    default:
      return false;
  }
  return declared <= most;
}

void WriteTelegram(BYTE* out, const PackBody& body, bool with_header, const BYTE* header) {
  if (with_header) {
    std::memcpy(out, header, kRpcCallerHeaderSize);
    out += kRpcCallerHeaderSize;
  }
  // An empty body may have a null pointer, which memcpy must not be given even for zero bytes.
  if (body.length() > 0) std::memcpy(out, body.data(), body.length());
}

}  // namespace

CRPCTelegram::CRPCTelegram(uint16_t mode)
    : mode_(mode == kRpcTelegramCompressed ? kRpcTelegramCompressed : kRpcTelegramPlain),
      max_message_(kIpcDefaultMaxMessage) {}

CRPCTelegram::~CRPCTelegram() = default;

// Set both as a pair: UnpackCompressed gives a block from Allocate back through Release when the
// coded data fail, so a single replaced function would mix two heaps. The packing methods do not
// use them.
void CRPCTelegram::SetMemoryFunctions(RpcTelegramAllocFunc allocate, RpcTelegramFreeFunc release) {
  allocate_ = allocate;
  release_ = release;
}

void CRPCTelegram::SetMaxMessageSize(uint32_t bytes) {
  max_message_ = bytes == 0 ? kIpcDefaultMaxMessage : bytes;
}

void CRPCTelegram::FreeBuffer(BYTE* block) { delete[] block; }

BYTE* CRPCTelegram::Allocate(uint32_t bytes) const {
  if (allocate_ != nullptr) return static_cast<BYTE*>(allocate_(bytes));
  return new (std::nothrow) BYTE[bytes];
}

void CRPCTelegram::Release(BYTE* block) const {
  if (release_ != nullptr) {
    release_(block);
  } else {
    delete[] block;
  }
}

HRESULT CRPCTelegram::PackToSafeArray(const BYTE* payload, uint32_t length, uint32_t with_header,
                                      const BYTE* header, SAFEARRAY** out) {
  const bool header_on = with_header == 1;
  if ((payload == nullptr && length > 0) || (header_on && header == nullptr)) return E_FAIL;
  if (out == nullptr) return E_FAIL;

  PackBody body(payload, length, mode_);
  uint32_t size = 0;
  if (!TelegramSize(body, header_on, &size)) return E_FAIL;
  // A telegram without header and payload creates no array.
  if (size == 0) return S_OK;

  SAFEARRAYBOUND bound{size, 0};
  *out = SafeArrayCreate(VT_UI1, 1, &bound);
  if (*out == nullptr) return E_FAIL;
  void* data = nullptr;
  HRESULT hr = SafeArrayAccessData(*out, &data);
  if (FAILED(hr)) return hr;
  WriteTelegram(static_cast<BYTE*>(data), body, header_on, header);
  return SafeArrayUnaccessData(*out);
}

namespace {

// The most bytes a telegram of a `length`-byte payload takes: the header
// and the payload, in compressed mode with the compression header of its
// stored form.
uint64_t TelegramRoom(uint32_t length, bool with_header, uint16_t mode) {
  // The first operand makes the whole sum 64 bits wide, so callers can compare it with the 32-bit
  // limit. The result is exact in plain mode and an upper bound in compressed mode.
  return static_cast<uint64_t>(with_header ? kRpcCallerHeaderSize : 0) + length +
         (mode == kRpcTelegramCompressed && length > 0 ? kCompressedHeaderSize : 0);
}

}  // namespace

// Checks nothing itself: Pack has already validated the pointers and made the block as large as
// TelegramRoom says.
HRESULT CRPCTelegram::PackInto(const BYTE* payload, uint32_t length, bool with_header,
                               const BYTE* header, BYTE* block, uint32_t* out_length) const {
  const uint32_t header_size = with_header ? kRpcCallerHeaderSize : 0;
  if (with_header) std::memcpy(block, header, kRpcCallerHeaderSize);
  // An empty payload gets no compression header, in step with TelegramRoom, and Unpack takes an
  // empty body as header only.
  if (mode_ != kRpcTelegramCompressed || length == 0) {
    if (length > 0) std::memcpy(block + header_size, payload, length);
    *out_length = header_size + length;
    return S_OK;
  }
  // Coded straight behind the header, into room for the stored form (the
  // most the coder writes).
  DWORD coded = 0;
  // The limit passed here cannot wrap, because Pack has refused any room above 32 bits. A result
  // of 0 means failure.
  if (QvSplayCompressInto(payload, length, block + header_size, kCompressedHeaderSize + length,
                          &coded, kCompressAuto) == 0)
    return E_FAIL;
  *out_length = header_size + coded;
  return S_OK;
}

namespace {

// The calling thread's kept block and whether a telegram holds it.
struct KeptBlock {
  std::unique_ptr<BYTE[]> bytes;
  // Bytes allocated, which may exceed the length of the telegram now in the block.
  uint64_t capacity = 0;
  bool lent = false;
};

KeptBlock& ThreadKeptBlock() {
  // Freed when the thread ends, so a lent block must not be used beyond the life of its thread.
  thread_local KeptBlock kept;
  return kept;
}

}  // namespace

HRESULT CRPCTelegram::Pack(const BYTE* payload, uint32_t length, uint32_t with_header,
                           const BYTE* header, uint32_t* out_length, BYTE** out_block,
                           bool into_kept) {
  const bool header_on = with_header == 1;
  if ((payload == nullptr && length > 0) || (header_on && header == nullptr)) return E_FAIL;
  // Cleared before out_block is tested, so a caller that passes no out_block still reads length 0.
  if (out_length != nullptr) *out_length = 0;
  if (out_length == nullptr || out_block == nullptr) return E_FAIL;
  const uint64_t room = TelegramRoom(length, header_on, mode_);
  if (room > 0xFFFFFFFFu) return E_FAIL;
  if (room == 0) return S_OK;
  KeptBlock* kept = into_kept ? &ThreadKeptBlock() : nullptr;
  // From here a null kept means a block of its own. A room of exactly 1048576 bytes still fits the
  // kept block, one byte more does not.
  if (kept != nullptr && (kept->lent || room > kKeptBlockMost)) kept = nullptr;
  BYTE* block = nullptr;
  if (kept == nullptr) {
    block = new (std::nothrow) BYTE[room];
  } else {
    // The block only grows: after a telegram with a room of 1000 bytes, one of 400 reuses the same
    // block.
    if (kept->capacity < room) {
      kept->bytes.reset(new (std::nothrow) BYTE[room]);
      // When the allocation fails the old block is gone as well, and capacity 0 makes the next
      // call allocate afresh.
      kept->capacity = kept->bytes ? room : 0;
    }
    block = kept->bytes.get();
  }
  if (block == nullptr) return E_FAIL;
  const HRESULT hr = PackInto(payload, length, header_on, header, block, out_length);
  if (FAILED(hr)) {
    // A kept block stays with the thread after a failure; it was not yet marked lent and serves
    // the next telegram.
    if (kept == nullptr) delete[] block;
    *out_length = 0;
    return hr;
  }
  // While this is set, Pack neither overwrites nor reallocates the block, so the address
  // comparison in ReturnPacked stays valid.
  if (kept != nullptr) kept->lent = true;
  *out_block = block;
  return S_OK;
}

HRESULT CRPCTelegram::PackToBuffer(const BYTE* payload, uint32_t length, uint32_t with_header,
                                   const BYTE* header, uint32_t* out_length, BYTE** out_block) {
  return Pack(payload, length, with_header, header, out_length, out_block, false);
}

HRESULT CRPCTelegram::PackToKept(const BYTE* payload, uint32_t length, uint32_t with_header,
                                 const BYTE* header, uint32_t* out_length, BYTE** out_block) {
  return Pack(payload, length, with_header, header, out_length, out_block, true);
}

HRESULT CRPCTelegram::PackForSend(const BYTE* payload, uint32_t length, uint32_t with_header,
                                  const BYTE* header, RpcSendTelegram* out) {
  if (out == nullptr) return E_FAIL;
  *out = RpcSendTelegram{};
  out->mode = mode_;
  if (mode_ == kRpcTelegramCompressed) {
    const HRESULT hr = PackToKept(payload, length, with_header, header, &out->length, &out->block);
    if (FAILED(hr)) return hr;
    // Nothing to pack succeeds with a null block, and then no piece is added.
    if (out->block != nullptr) out->pieces[out->piece_count++] = {out->block, out->length};
    return S_OK;
  }
  const bool header_on = with_header == 1;
  // The plain path does not pass through Pack, so it makes the same checks itself.
  if ((payload == nullptr && length > 0) || (header_on && header == nullptr)) return E_FAIL;
  const uint64_t room = TelegramRoom(length, header_on, mode_);
  if (room > 0xFFFFFFFFu) return E_FAIL;
  // The header must be the first piece, since the receiver expects it in front. A 100-byte payload
  // with header gives two pieces and length 120.
  if (header_on) out->pieces[out->piece_count++] = {header, kRpcCallerHeaderSize};
  if (length > 0) out->pieces[out->piece_count++] = {payload, length};
  out->length = static_cast<uint32_t>(room);
  return S_OK;
}

// In plain mode the block is null and nothing happens. In compressed mode the piece points into
// the block and must not be read after this call.
void RpcSendTelegram::Release() {
  CRPCTelegram::ReturnPacked(block);
  block = nullptr;
}

void CRPCTelegram::ReturnPacked(BYTE* block) {
  if (block == nullptr) return;
  KeptBlock& kept = ThreadKeptBlock();
  // Only the address tells a kept block from one of its own. On another thread the comparison
  // would miss, and the block would be deleted while the packing thread still owns it.
  if (block == kept.bytes.get()) {
    kept.lent = false;
  } else {
    delete[] block;
  }
}

HRESULT CRPCTelegram::Unpack(const BYTE* telegram, uint32_t length, uint32_t with_header,
                             BYTE* header_out, uint32_t* out_length, BYTE** out_block) {
  if (telegram == nullptr || length == 0) return E_FAIL;

  HRESULT hr = S_OK;
  const BYTE* body = telegram;
  uint32_t body_length = length;
  if (with_header == 1) {
    if (length < kRpcCallerHeaderSize) {
      hr = E_FAIL;
    } else {
      // Delivered before the body is examined, so header_out may be filled even when the call then
      // fails.
      if (header_out != nullptr) std::memcpy(header_out, telegram, kRpcCallerHeaderSize);
      body += kRpcCallerHeaderSize;
      body_length -= kRpcCallerHeaderSize;
    }
  }

  if (SUCCEEDED(hr)) {
    // A telegram of exactly 20 bytes with header ends here, with the output length and block
    // untouched.
    if (out_length == nullptr || out_block == nullptr || body_length == 0) return S_OK;
    if (mode_ == kRpcTelegramCompressed) {
      hr = UnpackCompressed(body, body_length, out_length, out_block);
    } else {
      BYTE* block = Allocate(body_length);
      if (block == nullptr) {
        hr = E_FAIL;
      } else {
        std::memcpy(block, body, body_length);
        *out_block = block;
        *out_length = body_length;
      }
    }
  }

  if (FAILED(hr)) {
    if (out_length != nullptr) *out_length = 0;
    // UnpackCompressed releases its own block on failure and leaves *out_block alone, so nothing
    // is released twice here.
    if (out_block != nullptr && *out_block != nullptr) {
      Release(*out_block);
      *out_block = nullptr;
    }
  }
  return hr;
}

HRESULT CRPCTelegram::UnpackCompressed(const BYTE* body, uint32_t body_length, uint32_t* out_length,
                                       BYTE** out_block) const {
  // The declared length comes from another process: check the frame and the
  // bound before the coder allocates anything for it.
  const WCHAR* why = nullptr;
  uint32_t declared = 0;
  // This test must come first: it keeps the reads of format, method and declared length inside the
  // body and the subtraction below from wrapping.
  if (body_length < kCompressedHeaderSize) {
    why = u"shorter than the compression header";
  } else if (GetLe32(body) != 1) {
    why = u"unknown compression format";
  } else if ((declared = GetLe32(body + 8)) > max_message_) {
    why = u"restored length above the maximum message size";
  } else if (!DeclaredLengthFits(GetLe32(body + 4), body_length - kCompressedHeaderSize,
                                 declared)) {
    why = u"restored length beyond what the coded bytes can hold";
  }

  // Restored straight into the caller's block of the declared length.
  BYTE* block = nullptr;
  DWORD restored_length = 0;
  if (why == nullptr) {
    // A declared length of 0 needs no block, so the decoder is then given null with size 0.
    // Running out of memory returns without the refusal trace.
    if (declared > 0 && (block = Allocate(declared)) == nullptr) return E_FAIL;
    if (QvSplayDecompressInto(body, body_length, block, declared, &restored_length) == 0) {
      why = u"coded data broken";
    } else if (restored_length != declared) {
      // A shorter result would leave the end of the block unwritten, so it is refused rather than
      // delivered.
      why = u"restored length differs from the declared one";
    }
  }
  if (why != nullptr) {
    if (block != nullptr) Release(block);
    zyl::QvDTraceHelper::logWarning(
        kTraceLevel,
        u"CRPCTelegram::Unpack - compressed body refused (%ls), length:%u, declared:%u", why,
        body_length, declared);
    return E_FAIL;
  }
  // The outputs are written only on success. For a declared length of 0 *out_block keeps the
  // caller's value and the length becomes 0.
  if (block != nullptr) *out_block = block;
  *out_length = restored_length;
  return S_OK;
}
