// The server's client IDs: assignment at random over 1..limit (65534 in the
// provider; smaller in tests), lookup with a reference, removal.
//
// Owner: the listener. Threads: any; the table lock guards the map and is
// never held while anything outside the table runs.
#pragma once

#include <functional>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "transport/rpc/varrow/client_descriptor.h"

namespace varrow {

class CClientTable {
 public:
  static constexpr USHORT kMaxClientId = 65534;
  explicit CClientTable(USHORT limit = kMaxClientId);
  ~CClientTable();
  CClientTable(const CClientTable&) = delete;
  CClientTable& operator=(const CClientTable&) = delete;

  // A free ID with a new descriptor tied to `association`, or 0 when every
  // ID is in use.
  USHORT GenerateEntry(ULONG64 association);
  DescriptorRef Find(USHORT client_id);
  // True when the ID was there (the caller then reports its end).
  bool RemoveEntry(USHORT client_id);
  std::vector<DescriptorRef> Snapshot();
  size_t size();

 private:
  std::mutex lock_;
  std::unordered_map<USHORT, CClientDescriptor*> entries_;
  const USHORT limit_;
  USHORT last_ = 0;
  std::random_device random_;
};

}  // namespace varrow
