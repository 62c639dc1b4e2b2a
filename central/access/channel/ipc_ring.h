// IpcRing: the ring of blocks in the mapping "M" of one direction of a local
// channel, over a view that the caller maps.
//
// Layout (the same in every process of the installation; only the processes
// of one installation on one computer map it, and no stored file holds it):
//   0                         IpcRingControl (kIpcRingControlSize bytes)
//   kIpcRingControlSize + i * kIpcBlockStride   block i, 0 <= i < kIpcRingBlocks
// Each block is one fragment record as ipc_block.h describes it (header at 0,
// data at DataStart, at most kIpcMaxFragment bytes).
//
// The control word holds two free-running block counters: the low half counts
// the blocks the sender has published (write index), the high half the blocks
// the receiver has consumed (read index); block n lives in slot n mod
// kIpcRingBlocks. The sender is the only one that moves the write index, the
// receiver the only one that moves the read index, each by compare-and-swap on
// the whole word (sequentially consistent), so a block's bytes are written
// before it is published and copied out before it is released. When the ring
// is empty the sender starts again at slot 0, so that a channel that carries
// small messages keeps using the same few pages.
//
// A receiver that is rung publishes its bell reference (ipc_doorbell.h); a
// sender that sets "N" then rings that bell as well.
//
// The two "waiting" words let each side skip the wake-up event unless the
// other side has announced that it sleeps: a side sets its word and then reads
// the indices again before sleeping; the other side changes the indices and
// then reads the word. With both pairs sequentially consistent, one of them
// sees the other (no lost wake-up).
//
// Everything in the mapping is written by another process and is untrusted:
// a pair of indices further apart than the ring's size is reported as
// kCorrupt and never used to address a block.
//
// An IpcRing is a plain view helper; it owns nothing. One sending thread uses
// the sender's operations and one receive thread the receiver's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "central/access/channel/ipc_block.h"

inline constexpr uint32_t kIpcRingBlocks = 32;  // a power of two
static_assert((kIpcRingBlocks & (kIpcRingBlocks - 1)) == 0, "slot = index mod ring size");
// Blocks start on a 64-byte boundary of their own.
inline constexpr uint32_t kIpcBlockStride = (kIpcBlockSize + 63u) & ~63u;
inline constexpr uint32_t kIpcRingControlSize = 256;
inline constexpr uint32_t kIpcMappingSize = kIpcRingControlSize + kIpcRingBlocks * kIpcBlockStride;

struct IpcRingControl {
  std::atomic<uint64_t> indices;  // low half: write index, high half: read index
  uint8_t spare1[56];
  std::atomic<uint32_t> receiver_waiting;  // 1 while the receiver sleeps on "N"
  uint8_t spare2[60];
  std::atomic<uint32_t> sender_waiting;  // 1 while the sender sleeps on "F"
  uint8_t spare3[60];
  std::atomic<uint32_t> receiver_pid;  // the receiving process while it reads, else 0
  uint32_t spare4;
  // The receiver's bell reference (ipc_doorbell.h), 0 for none: the sender
  // rings it after setting "N".
  std::atomic<uint64_t> bell;
};
static_assert(sizeof(IpcRingControl) <= kIpcRingControlSize, "control fits its area");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics need no lock");

class IpcRing {
 public:
  enum class State { kReady, kFull, kEmpty, kCorrupt };

  // `view` holds kIpcMappingSize bytes.
  explicit IpcRing(uint8_t* view) : view_(view) {}

  // Sender: the block to fill next (kReady), or kFull, or kCorrupt.
  State NextFree(uint8_t** block);
  // Sender: publishes the block returned by NextFree; the number of blocks
  // now in the ring.
  uint32_t Publish();
  // Sender, after Publish: whether the receiver has announced that it sleeps
  // (the caller then sets "N").
  bool ReceiverSleeps() const { return control()->receiver_waiting.load() != 0; }
  // Receiver: the oldest published block (kReady), or kEmpty, or kCorrupt.
  State NextFilled(const uint8_t** block);
  // Receiver: releases the block returned by NextFilled; the number of blocks
  // still in the ring.
  uint32_t Release();
  // Receiver: after kCorrupt, drops everything published so far.
  void SkipAll();

  // 0 while empty, up to kIpcRingBlocks when full; above that when corrupt.
  uint32_t Filled() const;

  IpcRingControl* control() const { return reinterpret_cast<IpcRingControl*>(view_); }

 private:
  uint8_t* Slot(uint32_t index) const {
    return view_ + kIpcRingControlSize + (index % kIpcRingBlocks) * kIpcBlockStride;
  }
  uint8_t* view_;
};
