// CRPCTelegram: one application message as the byte block that travels over
// the local channel, and back.
//
// A telegram is an optional 20-byte CallerHeader followed by the body: the
// payload unchanged (mode 1) or the payload as a CompressedBuffer of the
// common communication library (mode 2; stored, splay-coded or zlib-coded as
// that library picks by length). The telegram records neither its mode nor
// whether a header is present: both travel beside it in the channel header,
// and the receiver unpacks with the sender's mode and header flag. Other
// computers and applications read these bytes, so the layout is fixed byte
// for byte.
//
// Ownership: PackToBuffer returns a block of the general heap (release it
// with CRPCTelegram::FreeBuffer); PackToSafeArray a SAFEARRAY owned by the
// caller; Unpack a block of the allocate function given to
// SetMemoryFunctions (the general heap when none was given), which the
// caller owns and frees with the matching function.
//
// Received bodies are bounded: a compressed body that declares more than the
// maximum message size (SetMaxMessageSize, the local channel's limit by
// default), or more than its coded bytes can restore, is refused before
// anything is allocated; one whose coded data do not restore exactly the
// declared length is refused as well (E_FAIL, with a warning trace naming
// the reason).
//
// Threads: an object is made per message by one thread and used by it alone;
// nothing is shared and nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "central/access/channel/ipc_block.h"
#include "common/base/rpc_records.h"
#include "platform/base/types.h"
#include "platform/oleaut/safe_array.h"

// CallerHeader: common/base/rpc_records.h.

// The memory functions an application hands the layer for the blocks it
// receives.
using RpcTelegramAllocFunc = void* (*)(uint32_t bytes);
using RpcTelegramFreeFunc = void (*)(void* block);

inline constexpr uint16_t kRpcTelegramPlain = 1;
inline constexpr uint16_t kRpcTelegramCompressed = 2;
inline constexpr uint32_t kRpcCallerHeaderSize = sizeof(CallerHeader);

// A telegram made ready for the local channel, as the pieces that the sender
// gathers into the ring (CQvEIPCSend::SendPieces). Plain mode: the caller
// header and the payload themselves, lent (they must stay unchanged until the
// send has returned); compressed mode: one piece, the coded telegram in
// `block`, a kept block of the packing thread or one of its own, given back
// with Release on that thread. `length` counts all pieces; 0 means nothing
// to send.
struct RpcSendTelegram {
  uint16_t mode = 0;
  uint32_t length = 0;
  BYTE* block = nullptr;
  IpcSendPiece pieces[2] = {};
  uint32_t piece_count = 0;
  void Release();
};

class CRPCTelegram {
 public:
  // Modes 1 and 2 stand; every other value means 1.
  explicit CRPCTelegram(uint16_t mode);
  virtual ~CRPCTelegram();

  CRPCTelegram(const CRPCTelegram&) = delete;
  CRPCTelegram& operator=(const CRPCTelegram&) = delete;

  // Packs into a new one-dimensional VT_UI1 array (lower bound 0). The
  // header counts only when with_header is 1. E_FAIL for a null payload of
  // non-zero length, a missing header or a null `out`; S_OK without writing
  // *out when there is nothing to pack.
  virtual HRESULT PackToSafeArray(const BYTE* payload, uint32_t length, uint32_t with_header,
                                  const BYTE* header, SAFEARRAY** out);

  // The same into one block of the general heap; *out_length is 0 unless a
  // block was written.
  virtual HRESULT PackToBuffer(const BYTE* payload, uint32_t length, uint32_t with_header,
                               const BYTE* header, uint32_t* out_length, BYTE** out_block);

  // Unpacks a received telegram. The header (when with_header is 1) goes to
  // header_out (20 bytes, may be null); the message to a new block of the
  // allocate function. With out_length or out_block null, or an empty body,
  // only the header is delivered. The caller sets *out_block to null first:
  // on E_FAIL *out_length is 0 and a non-null *out_block has been released
  // through the release function and set to null.
  virtual HRESULT Unpack(const BYTE* telegram, uint32_t length, uint32_t with_header,
                         BYTE* header_out, uint32_t* out_length, BYTE** out_block);

  // Replaces both memory functions; null means the general heap.
  virtual void SetMemoryFunctions(RpcTelegramAllocFunc allocate, RpcTelegramFreeFunc release);

  // Largest restored length a compressed body may declare (0 restores the
  // default, the local channel's maximum message size).
  void SetMaxMessageSize(uint32_t bytes);

  uint16_t mode() const { return mode_; }

  // Releases a block of PackToBuffer (or of Unpack without an allocate
  // function); null is ignored.
  static void FreeBuffer(BYTE* block);

  // PackToBuffer into the calling thread's kept block, for a telegram that
  // is written and let go before the thread packs the next one: a sender
  // then touches the same pages for every message instead of fresh ones.
  // The block is lent to one telegram at a time; a second telegram packed
  // while the first is still held, or one larger than kKeptBlockMost, gets
  // a block of its own. Either way the block goes back through
  // ReturnPacked, on the thread that packed it.
  HRESULT PackToKept(const BYTE* payload, uint32_t length, uint32_t with_header,
                     const BYTE* header, uint32_t* out_length, BYTE** out_block);
  static void ReturnPacked(BYTE* block);
  static constexpr uint32_t kKeptBlockMost = 1u << 20;

  // The telegram of `payload` for the channel: in plain mode the pieces are
  // the header and the payload themselves (nothing is copied), in compressed
  // mode the telegram is packed as PackToKept does. Fails as PackToBuffer;
  // *out is left empty on failure.
  HRESULT PackForSend(const BYTE* payload, uint32_t length, uint32_t with_header,
                      const BYTE* header, RpcSendTelegram* out);

 private:
  BYTE* Allocate(uint32_t bytes) const;
  void Release(BYTE* block) const;
  // PackToBuffer, into the thread's kept block when `into_kept` and free.
  HRESULT Pack(const BYTE* payload, uint32_t length, uint32_t with_header, const BYTE* header,
               uint32_t* out_length, BYTE** out_block, bool into_kept);
  // The telegram of `payload` into `block`, which has room for the header
  // and the payload's stored form; its length to *out_length.
  HRESULT PackInto(const BYTE* payload, uint32_t length, bool with_header, const BYTE* header,
                   BYTE* block, uint32_t* out_length) const;
  // Restores a compressed body into a block of the allocate function.
  HRESULT UnpackCompressed(const BYTE* body, uint32_t body_length, uint32_t* out_length,
                           BYTE** out_block) const;

  uint16_t mode_;
  RpcTelegramAllocFunc allocate_ = nullptr;
  RpcTelegramFreeFunc release_ = nullptr;
  uint32_t max_message_;
};
