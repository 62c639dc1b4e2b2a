#include "transport/rpc/varrow/client_table.h"

#include "transport/rpc/provider_support.h"

namespace varrow {

CClientTable::CClientTable(USHORT limit) : limit_(limit == 0 ? 1 : limit) { entries_.reserve(51); }

CClientTable::~CClientTable() {
  for (auto& entry : entries_) entry.second->Release();
}

USHORT CClientTable::GenerateEntry(ULONG64 association) {
  std::lock_guard<std::mutex> lock(lock_);
  ULONG draw = 0;
  try {
    draw = random_();
  } catch (...) {
    rpcpal::Trace(rpcpal::kWarning, rpcpal::kLevelConnection,
                  "CClientTable::GenerateEntry - rand_s failed: err=%d", -1);
    draw = last_ * 2654435761u + 1;
  }
  USHORT candidate = static_cast<USHORT>(draw % limit_ + 1);
  for (ULONG steps = 0; entries_.count(candidate) != 0; ++steps) {
    if (steps + 1 >= limit_) {
      rpcpal::Trace(rpcpal::kWarning, rpcpal::kLevelConnection,
                    "CClientTable::GenerateEntry failed -  Maximum table entries (%d) exceeded",
                    limit_ - 1);
      return 0;
    }
    candidate = candidate >= limit_ ? 1 : static_cast<USHORT>(candidate + 1);
  }
  entries_[candidate] = new CClientDescriptor(candidate, association);
  last_ = candidate;
  return candidate;
}

DescriptorRef CClientTable::Find(USHORT client_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(client_id);
  if (it == entries_.end()) return DescriptorRef();
  it->second->AddRef();
  return DescriptorRef(it->second);
}

bool CClientTable::RemoveEntry(USHORT client_id) {
  CClientDescriptor* removed = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(client_id);
    if (it != entries_.end()) {
      removed = it->second;
      entries_.erase(it);
    }
  }
  if (removed == nullptr) {
    rpcpal::Trace(rpcpal::kWarning, rpcpal::kLevelConnection,
                  "CClientTable::RemoveEntry - ClientID:%d not found", client_id);
    return false;
  }
  rpcpal::Trace(rpcpal::kInfo, rpcpal::kLevelConnection,
                "CClientTable::RemoveEntry - ClientID:%d removed", client_id);
  removed->Release();
  return true;
}

std::vector<DescriptorRef> CClientTable::Snapshot() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<DescriptorRef> all;
  for (auto& entry : entries_) {
    entry.second->AddRef();
    all.emplace_back(entry.second);
  }
  return all;
}

size_t CClientTable::size() {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_.size();
}

}  // namespace varrow
