// CShmRing: the ring of slots in the mapping of one direction of the
// shared-memory channel, over a view that the caller maps. It lets the
// sender write several records before the receiver has taken the first, so
// a message of many parts needs no hand-off per part.
//
// Layout (the same in every process of the installation; only the processes
// of one installation on one computer map it, and no stored file holds it):
//   0                                 ShmRingControl (kShmRingControlSize)
//   kShmRingControlSize + i * kSlotSize   slot i, 0 <= i < kShmRingSlots
// Each slot holds one record of the channel (a control message, a whole
// data message or one part of a split one) exactly as sh_mem_base.h
// describes it, type word first.
//
// The control word holds the ring's two free-running slot counters
// (common/base/slot_ring.h): record n lives in slot n mod kShmRingSlots, a
// record is written before it is published and read before its slot is
// released, and an empty ring starts again at slot 0, so a channel that
// carries small messages keeps using the same pages.
//
// The two "waiting" words of the control area (zyl::RingControl) let each
// side skip the other's wake-up event unless the other has said it sleeps.
// A writer sleeps only on a full ring, and its reader sets the event once
// the ring is at most half full (so one wake-up lets it write half a ring);
// a reader sleeps on an empty ring and is woken by the next record.
//
// Everything in the mapping is written by another process and is untrusted:
// a pair of indices further apart than the ring's size is reported as
// kCorrupt and never used to address a slot.
//
// A CShmRing is a plain view helper and owns nothing; the view holds
// kRingMappingSize bytes. One sending thread uses the sender's operations and
// one receiving thread the receiver's.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/slot_ring.h"
#include "platform/base/types.h"

namespace gorlin {

inline constexpr uint32_t kShmRingSlots = 32;  // a power of two
static_assert((kShmRingSlots & (kShmRingSlots - 1)) == 0, "slot = index mod ring size");
// A reader wakes a writer that sleeps on a full ring once it has left at
// most this many slots filled.
inline constexpr uint32_t kShmRingWakeWriterAtFilled = kShmRingSlots / 2;
inline constexpr uint32_t kSlotSize = 65536;
inline constexpr uint32_t kShmRingControlSize = 256;
inline constexpr uint32_t kRingMappingSize = kShmRingControlSize + kShmRingSlots * kSlotSize;

// The receiver sleeps on the direction's "available" event, the sender on
// its "processed" event.
using ShmRingControl = zyl::RingControl;

using CShmRing = zyl::SlotRing<ShmRingControl, kShmRingSlots, kShmRingControlSize, kSlotSize>;
static_assert(CShmRing::kViewSize == kRingMappingSize, "the mapping holds the ring");

}  // namespace gorlin
