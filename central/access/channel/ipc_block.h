// One block of one direction of a local channel: the fragment record that
// the sender writes and the receiver reads (the mapping "M" holds a ring of
// such blocks, ipc_ring.h), and IpcReassembler, the receiving side's check and
// reassembly of the blocks into whole messages.
//
// Layout of a block (little-endian, the same for every process):
// IpcBlockHeader at 0, the fragment's data at DataStart (48), at most 16384
// bytes; a block is kIpcBlockSize (16472) bytes.
//
// Everything that the reassembler reads from the block is untrusted: the
// header is copied out once, and every length and offset is checked against
// the block, the block capacity and the message-size limit before a byte
// of data is touched.
//
// An IpcReassembler is owned and used by one receive thread; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

#pragma pack(push, 1)
struct IpcBlockHeader {
  uint32_t BlockKind;  // 1 whole, 2 first, 3 middle, 4 last fragment
  uint32_t FragmentLength;
  uint32_t TotalLength;
  uint16_t DataStart;    // 48
  uint16_t MaxFragment;  // 16384
  uint32_t SequenceNumber;
  uint32_t AddressWord;
  uint16_t LowWord;
  uint16_t HighWord;
  uint32_t KindWord;
  uint32_t FlagWord;
  uint32_t StatusWord;
};
#pragma pack(pop)
static_assert(sizeof(IpcBlockHeader) == 40, "block header is 40 bytes");
// The name under which the client side knows the block header.
using QvEIPCHeader = IpcBlockHeader;

inline constexpr uint32_t kIpcBlockWhole = 1;
inline constexpr uint32_t kIpcBlockFirst = 2;
inline constexpr uint32_t kIpcBlockMiddle = 3;
inline constexpr uint32_t kIpcBlockLast = 4;
inline constexpr uint16_t kIpcMaxFragment = 16384;
inline constexpr uint16_t kIpcDataStart = 48;
inline constexpr uint32_t kIpcBlockSize = kIpcMaxFragment + 88;  // 16472
// Sequence numbers run from 0 up to this value and then start at 0 again.
inline constexpr uint32_t kIpcLastSequenceNumber = 0xFFFF0000u;
// Spare bytes behind every delivered message.
inline constexpr uint32_t kIpcSpareBytes = 16;
// Default limit of one message's total length.
inline constexpr uint32_t kIpcDefaultMaxMessage = 64u * 1024u * 1024u;

// One piece of a message that a sender gathers from several places (a
// header it built and the payload it was given): the message is its pieces
// one after the other.
struct IpcSendPiece {
  const uint8_t* data;
  uint32_t length;
};

// Buffers of delivered messages: plain heap; size 0 gives null; free(null)
// is allowed.
void* IpcMemAlloc(uint32_t size);
void IpcMemFree(void* block);

class IpcReassembler {
 public:
  enum class Result {
    kPending,   // block taken; the message is not complete yet
    kComplete,  // a message is complete: TakeMessage
    kDropped,   // block refused (the message in progress, if any, is discarded)
  };

  IpcReassembler(uint16_t prefix, uint32_t max_message);
  ~IpcReassembler();
  IpcReassembler(const IpcReassembler&) = delete;
  IpcReassembler& operator=(const IpcReassembler&) = delete;

  // Reads the block at `block` (`block_size` bytes). *why names the reason
  // of a kDropped result (static text).
  Result Accept(const volatile uint8_t* block, size_t block_size, const WCHAR** why);

  // After kComplete: the header of the last block, the buffer (prefix bytes,
  // then the message, then kIpcSpareBytes spare bytes; the caller owns it and
  // frees it with IpcMemFree) and its length (prefix + message).
  void TakeMessage(IpcBlockHeader* header, uint8_t** buffer, uint32_t* length);

  // Frees a message in progress.
  void Discard();
  bool InProgress() const { return buffer_ != nullptr; }

 private:
  Result Start(const IpcBlockHeader& h, const volatile uint8_t* data, const WCHAR** why);
  const uint16_t prefix_;
  const uint32_t max_message_;
  uint8_t* buffer_ = nullptr;
  uint32_t sequence_ = 0xFFFFFFFFu;
  uint32_t expected_ = 0;  // prefix + total length
  uint32_t position_ = 0;
  bool complete_ = false;
  IpcBlockHeader last_{};
};
