// One side of the shared-memory channel driven by hand, for tests that play
// the listener or the client byte by byte against a child that runs the
// provider (or that run it in a child against the provider): it opens the
// instance's named mappings and events itself and moves records through the
// rings as the provider's peer would. Every wait is bounded by kRawWaitMs.
#pragma once

#include <optional>
#include <vector>

#include "platform/base/types.h"
#include "transport/shm/sh_mem_base.h"
#include "transport/shm/shm_ring.h"

namespace gorlin_test {

inline constexpr DWORD kRawWaitMs = 20000;

class RawPeer {
 public:
  explicit RawPeer(bool listener);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return in_ != nullptr && out_ != nullptr && peer_processed_ != nullptr; }

  // Publishes one record in the outgoing ring, waiting for a slot while it
  // is full; false on time-out or corrupt indices.
  bool Write(const std::vector<BYTE>& record);
  // The next record of the incoming ring, cut to `size` bytes; nothing on
  // time-out or corrupt indices.
  std::optional<std::vector<BYTE>> Read(size_t size = gorlin::kRecordSize);

  gorlin::CShmRing incoming() const { return gorlin::CShmRing(in_); }
  gorlin::CShmRing outgoing() const { return gorlin::CShmRing(out_); }
  // Slot `index` of the outgoing ring, for tests that write where a peer
  // keeping to the ring never would.
  BYTE* OutgoingSlot(uint32_t index) const {
    return out_ + gorlin::kShmRingControlSize + index * gorlin::kSlotSize;
  }
  // Wakes the peer's receiver as a writer does.
  void WakePeer() { SetEvent(peer_available_); }

 private:
  HANDLE in_map_ = nullptr, out_map_ = nullptr;
  HANDLE own_available_ = nullptr, own_processed_ = nullptr;
  HANDLE peer_available_ = nullptr, peer_processed_ = nullptr;
  BYTE* in_ = nullptr;
  BYTE* out_ = nullptr;
};

// Records of the channel's format.
std::vector<BYTE> Control(DWORD type, DWORD pid);
std::vector<BYTE> Data(DWORD declared, const std::vector<BYTE>& bytes);
std::vector<BYTE> Part(const GUID& guid, DWORD total, DWORD index, DWORD count, DWORD offset,
                       DWORD length, const std::vector<BYTE>& whole);
DWORD Word(const std::vector<BYTE>& bytes, size_t at);

}  // namespace gorlin_test
