#include "platform/kernel/synchronous_io.h"

#include <mutex>
#include <unordered_map>

#include "platform/kernel/thread_id.h"

namespace zyl::platform {
namespace {

struct SyncIoSlot {
  std::mutex lock;
  SynchronousIo* target = nullptr;  // guarded by `lock`
};

struct SyncIoTable {
  std::mutex lock;
  std::unordered_map<int, SyncIoSlot*> slots;  // by thread id, guarded by `lock`
};

SyncIoTable& SyncIoRegistry() {
  // Never destroyed: threads may end after static destruction began.
  static SyncIoTable* registry = new SyncIoTable;
  return *registry;
}

// The calling thread's slot, entered into the registry on first use and
// taken out when the thread ends.
SyncIoSlot& ThisThreadSyncIoSlot() {
  thread_local struct Entry {
    SyncIoSlot slot;
    int tid = CurrentTid();
    Entry() {
      std::lock_guard guard(SyncIoRegistry().lock);
      SyncIoRegistry().slots[tid] = &slot;
    }
    ~Entry() {
      std::lock_guard guard(SyncIoRegistry().lock);
      auto it = SyncIoRegistry().slots.find(tid);
      if (it != SyncIoRegistry().slots.end() && it->second == &slot)
        SyncIoRegistry().slots.erase(it);
    }
  } entry;
  return entry.slot;
}

}  // namespace

SynchronousIoScope::SynchronousIoScope(SynchronousIo* target) {
  SyncIoSlot& slot = ThisThreadSyncIoSlot();
  std::lock_guard guard(slot.lock);
  slot.target = target;
}

SynchronousIoScope::~SynchronousIoScope() {
  SyncIoSlot& slot = ThisThreadSyncIoSlot();
  std::lock_guard guard(slot.lock);
  slot.target = nullptr;
}

bool CancelSynchronousIoOf(int tid) {
  SyncIoTable& registry = SyncIoRegistry();
  std::lock_guard guard(registry.lock);
  auto it = registry.slots.find(tid);
  if (it == registry.slots.end()) return false;
  std::lock_guard slot_guard(it->second->lock);
  SynchronousIo* target = it->second->target;
  return target && target->CancelSynchronous(tid);
}

}  // namespace zyl::platform
