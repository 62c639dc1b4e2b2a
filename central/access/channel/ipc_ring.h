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
// The control word holds the ring's two free-running block counters
// (common/base/slot_ring.h): block n lives in slot n mod kIpcRingBlocks, a
// block's bytes are written before it is published and copied out before it
// is released, and an empty ring starts again at slot 0.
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
#include "common/base/slot_ring.h"

inline constexpr uint32_t kIpcRingBlocks = 32;  // a power of two
static_assert((kIpcRingBlocks & (kIpcRingBlocks - 1)) == 0, "slot = index mod ring size");
// Blocks start on a 64-byte boundary of their own.
inline constexpr uint32_t kIpcBlockStride = (kIpcBlockSize + 63u) & ~63u;
inline constexpr uint32_t kIpcRingControlSize = 256;
inline constexpr uint32_t kIpcMappingSize = kIpcRingControlSize + kIpcRingBlocks * kIpcBlockStride;

// The receiver sleeps on "N", the sender on "F".
struct IpcRingControl : zyl::RingControl {
  std::atomic<uint32_t> receiver_pid;  // the receiving process while it reads, else 0
  uint32_t spare4;
  // The receiver's bell reference (ipc_doorbell.h), 0 for none: the sender
  // rings it after setting "N".
  std::atomic<uint64_t> bell;
};
// A derived record with members of its own is not standard-layout, so
// offsetof on it is only conditionally supported; the compilers this builds
// with lay it out as the base followed by the members and give the offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(IpcRingControl, receiver_pid) == 192 && offsetof(IpcRingControl, bell) == 200,
              "the control words keep their places");
#pragma GCC diagnostic pop

class IpcRing : public zyl::SlotRing<IpcRingControl, kIpcRingBlocks, kIpcRingControlSize,
                                      kIpcBlockStride> {
 public:
  using SlotRing::SlotRing;

  // Sender, after Publish: whether the receiver has announced that it sleeps
  // (the caller then sets "N").
  bool ReceiverSleeps() const { return control()->receiver_waiting.load() != 0; }
};
