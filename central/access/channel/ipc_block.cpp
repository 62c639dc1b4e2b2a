/*
 * Joins blocks into one heap buffer per message. Accept copies and checks a block's header, then
 * lets Start open a new message for a whole or first block, or appends a middle or last one
 * itself. The buffer, its expected end and the write position carry the message from call to call,
 * and the complete flag marks one that waits for TakeMessage. A new whole or first block frees
 * whatever is still held, so a finished message has to be taken before the next Accept.
 */
#include "central/access/channel/ipc_block.h"

#include <cstdlib>
#include <cstring>

void* IpcMemAlloc(uint32_t size) { return size == 0 ? nullptr : std::malloc(size); }

void IpcMemFree(void* block) { std::free(block); }

IpcReassembler::IpcReassembler(uint16_t prefix, uint32_t max_message)
    : prefix_(prefix), max_message_(max_message) {}

IpcReassembler::~IpcReassembler() { Discard(); }

// May be called with nothing held, since freeing null does nothing. Afterwards a middle or last
// block finds no buffer and is refused.
void IpcReassembler::Discard() {
  IpcMemFree(buffer_);
  buffer_ = nullptr;
  sequence_ = 0xFFFFFFFFu;
  expected_ = 0;
  position_ = prefix_;
  complete_ = false;
}

IpcReassembler::Result IpcReassembler::Start(const IpcBlockHeader& h, const volatile uint8_t* data,
                                             const WCHAR** why) {
  if (h.TotalLength > max_message_) {
    *why = u"total length above the message limit";
    return Result::kDropped;
  }
  if (h.FragmentLength > h.TotalLength) {
    *why = u"fragment longer than its message";
    return Result::kDropped;
  }
  if (h.BlockKind == kIpcBlockWhole && h.FragmentLength != h.TotalLength) {
    *why = u"whole block shorter than its message";
    return Result::kDropped;
  }
  // Also refuses an empty first block of an empty message (0 equals 0): a message of length 0 can
  // only come as a whole block.
  if (h.BlockKind == kIpcBlockFirst && h.FragmentLength == h.TotalLength) {
    *why = u"first fragment holds the whole message";
    return Result::kDropped;
  }
  // With a prefix of 8 and a total of 20000, size is 20008 and 20024 bytes are allocated. A first
  // fragment of 16384 then moves position_ to 16392 and leaves room for 3616.
  const uint32_t size = prefix_ + h.TotalLength;
  buffer_ = static_cast<uint8_t*>(IpcMemAlloc(size + kIpcSpareBytes));
  if (!buffer_) {
    *why = u"no memory for the message";
    return Result::kDropped;
  }
  sequence_ = h.SequenceNumber;
  expected_ = size;
  position_ = prefix_;
  std::memcpy(buffer_ + position_, const_cast<const uint8_t*>(data), h.FragmentLength);
  position_ += h.FragmentLength;
  last_ = h;
  complete_ = h.BlockKind == kIpcBlockWhole;
  return complete_ ? Result::kComplete : Result::kPending;
}

IpcReassembler::Result IpcReassembler::Accept(const volatile uint8_t* block, size_t block_size,
                                              const WCHAR** why) {
  static const WCHAR* unused;
  if (!why) why = &unused;
  *why = nullptr;
  IpcBlockHeader h;
  if (!block || block_size < sizeof h) {
    Discard();
    *why = u"block smaller than its header";
    return Result::kDropped;
  }
  std::memcpy(&h, const_cast<const uint8_t*>(block), sizeof h);
  // The data must lie inside the block, behind the header and within one
  // block's capacity, whatever the peer wrote.
  if (h.FragmentLength > kIpcMaxFragment || h.DataStart < sizeof h || h.DataStart > block_size ||
      h.FragmentLength > block_size - h.DataStart) {
    Discard();
    *why = u"fragment outside the block";
    return Result::kDropped;
  }
  const volatile uint8_t* data = block + h.DataStart;
  switch (h.BlockKind) {
    case kIpcBlockWhole:
    case kIpcBlockFirst: {
      // Start overwrites buffer_, so a message still held would leak without this.
      Discard();
      Result r = Start(h, data, why);
      if (r == Result::kDropped) Discard();
      return r;
    }
    case kIpcBlockMiddle:
    case kIpcBlockLast: {
      if (!buffer_ || complete_) {
        Discard();
        *why = u"fragment without a first fragment";
        return Result::kDropped;
      }
      // Fragments of one message share one sequence number; it does not count up per block.
      if (h.SequenceNumber != sequence_ || h.TotalLength != last_.TotalLength) {
        Discard();
        *why = u"fragment of another message";
        return Result::kDropped;
      }
      // Cannot wrap: Start and the check below keep position_ from passing expected_.
      const uint32_t room = expected_ - position_;
      // A middle fragment must leave something for the last one, and the last
      // one must end the message exactly: a message with a missing fragment
      // is never delivered with bytes that nobody wrote.
      if (h.FragmentLength > room || (h.BlockKind == kIpcBlockMiddle && h.FragmentLength == room) ||
          (h.BlockKind == kIpcBlockLast && h.FragmentLength != room)) {
        Discard();
        *why = h.BlockKind == kIpcBlockLast ? u"last fragment does not end the message"
                                            : u"fragment overflows the message";
        return Result::kDropped;
      }
      std::memcpy(buffer_ + position_, const_cast<const uint8_t*>(data), h.FragmentLength);
      position_ += h.FragmentLength;
      last_ = h;
      if (h.BlockKind == kIpcBlockMiddle) return Result::kPending;
      complete_ = true;
      return Result::kComplete;
    }
    default:
      *why = u"unknown block kind";
      return Result::kDropped;
  }
}

void IpcReassembler::TakeMessage(IpcBlockHeader* header, uint8_t** buffer, uint32_t* length) {
  *header = last_;
  *buffer = complete_ ? buffer_ : nullptr;
  *length = complete_ ? expected_ : 0;
  // Ownership has gone to the caller, so the pointer is cleared before Discard would free it. An
  // incomplete message is freed instead, and the caller gets null and length 0.
  if (complete_) buffer_ = nullptr;
  Discard();
}
