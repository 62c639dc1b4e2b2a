#include "central/access/channel/ipc_receive_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "central/access/channel/handler_pool.h"
#include "platform/apartment/co_init.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

struct IpcReceiveGroup;

struct IpcReceiveSlot {
  enum class State { kSleeping, kQueued, kRunning };
  IpcPooledRole* receiver = nullptr;
  HANDLE new_data = nullptr;
  IpcReceiveGroup* group = nullptr;
  State state = State::kQueued;
  // "N" was set while a worker ran the channel: look at the ring once more
  // before letting it sleep.
  bool pending = false;
  bool removed = false;
  // Woken by the role's WakeHandles instead of `new_data`.
  bool watching = false;
  size_t handles = 1;  // room taken in its group's wait
};

namespace {
class Pool;
}

struct IpcReceiveGroup {
  Pool* pool = nullptr;
  HANDLE wake = nullptr;  // auto reset: the member list changed
  std::vector<IpcReceiveSlot*> members;
  size_t handles = 0;  // waited on at most, its own event not counted
  uint64_t generation = 0;
};

namespace {

constexpr SIZE_T kWorkerStack = 500000;
constexpr SIZE_T kGroupStack = 256000;
// A worker without work for this long ends (the last one stays).
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// Blocks one worker takes from one channel before others get their turn.
constexpr int kDrainTurns = 4;

class Pool {
 public:
  // `max_workers` bounds the workers; with `apartment` each worker is in the
  // multithreaded COM apartment for its life (handlers may call COM).
  Pool(size_t max_workers, bool apartment) : max_workers_(max_workers), apartment_(apartment) {}

  IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data, bool watching = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t handles =
        watching ? std::min(std::max<size_t>(receiver->MaxWakeHandles(), 1), kIpcRoleHandles) : 1;
    IpcReceiveGroup* group = nullptr;
    for (IpcReceiveGroup* g : groups_) {
      if (g->handles + handles <= kIpcGroupChannels) {
        group = g;
        break;
      }
    }
    if (!group && !(group = StartGroup())) return nullptr;
    auto* slot = new IpcReceiveSlot;
    ++roles_;
    slot->receiver = receiver;
    slot->new_data = new_data;
    slot->watching = watching;
    slot->handles = handles;
    slot->group = group;
    group->members.push_back(slot);
    group->handles += handles;
    by_role_[receiver] = slot;
    Changed(group);
    if (receiver->HasWork()) {
      Schedule(slot);
    } else {
      slot->state = IpcReceiveSlot::State::kSleeping;
    }
    return slot;
  }

  void Remove(IpcReceiveSlot* slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot->removed = true;
    Leave(slot);
    if (slot->state == IpcReceiveSlot::State::kQueued)
      queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    RoleGone();
    done_.wait(lock, [slot] { return slot->state != IpcReceiveSlot::State::kRunning; });
    lock.unlock();
    delete slot;
  }

  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_.size() + workers_;
  }

 private:
  // Under the lock. A pool whose workers are in the COM apartment lets them
  // all end once no role is left, so that the apartment lives only as long
  // as the roles that need it (as their own threads would have).
  void RoleGone() {
    if (--roles_ == 0 && apartment_) work_.notify_all();
  }
  bool Unneeded() const { return apartment_ && roles_ == 0; }

  // Under the lock: the slot leaves its group's wait.
  void Leave(IpcReceiveSlot* slot) {
    const auto known = by_role_.find(slot->receiver);
    if (known != by_role_.end() && known->second == slot) by_role_.erase(known);
    IpcReceiveGroup* group = slot->group;
    group->members.erase(std::find(group->members.begin(), group->members.end(), slot));
    group->handles -= slot->handles;
    Changed(group);
  }
  // Under the lock: the group's waiting thread builds its list again.
  static void Changed(IpcReceiveGroup* group) {
    ++group->generation;
    SetEvent(group->wake);
  }
  // Under the lock: a slot woken by its own handles goes to sleep, and its
  // group waits on the handles it has now.
  static void Sleeps(IpcReceiveSlot* slot) {
    slot->state = IpcReceiveSlot::State::kSleeping;
    if (slot->watching) Changed(slot->group);
  }

  // Under the lock.
  IpcReceiveGroup* StartGroup() {
    auto* group = new IpcReceiveGroup;
    group->pool = this;
    group->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = group->wake ? CreateThread(nullptr, kGroupStack, &Pool::GroupThread, group,
                                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                                : nullptr;
    if (!thread) {
      if (group->wake) CloseHandle(group->wake);
      delete group;
      return nullptr;
    }
    CloseHandle(thread);
    groups_.push_back(group);
    return group;
  }

  // Under the lock: queues the slot and finds it a worker.
  void Schedule(IpcReceiveSlot* slot) {
    if (Enqueue(slot)) work_.notify_one();
  }
  // Under the lock: Schedule without waking an idle worker; true when one
  // is to be woken (the caller notifies `work_` once it has let go of the
  // lock, so that the worker does not wake only to wait for the lock).
  bool Enqueue(IpcReceiveSlot* slot) {
    if (slot->watching && slot->state == IpcReceiveSlot::State::kSleeping) Changed(slot->group);
    slot->state = IpcReceiveSlot::State::kQueued;
    queue_.push_back(slot);
    const bool wake = idle_ > 0;
    // An idle worker counts until it has woken: one more is started as soon
    // as the queue holds more channels than there are idle workers for.
    if (queue_.size() <= idle_ || workers_ >= max_workers_) return wake;
    HANDLE thread = CreateThread(nullptr, kWorkerStack, &Pool::WorkerThread, this,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread) {
      CloseHandle(thread);
      ++workers_;
    }
    return wake;
  }

  static DWORD GroupThread(void* group) {
    auto* g = static_cast<IpcReceiveGroup*>(group);
    g->pool->Watch(g);
    return 0;
  }
  static DWORD WorkerThread(void* self) {
    auto* pool = static_cast<Pool*>(self);
    if (pool->apartment_) {
      CCoInit apartment(COINIT_MULTITHREADED);
      pool->Work();
    } else {
      pool->Work();
    }
    return 0;
  }

  // One group's waiting thread: sleeps on its own event, the "N" (or queue
  // event) of every member and the handles of every sleeping member woken by
  // several.
  void Watch(IpcReceiveGroup* group) {
    struct Entry {
      IpcReceiveSlot* slot;
      size_t index;  // in the slot's WakeHandles
    };
    std::vector<HANDLE> handles;
    std::vector<Entry> entries;
    uint64_t generation = ~0ull;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != group->generation) {
          generation = group->generation;
          handles.assign(1, group->wake);
          entries.clear();
          for (IpcReceiveSlot* s : group->members) {
            if (!s->watching) {
              handles.push_back(s->new_data);
              entries.push_back({s, 0});
              continue;
            }
            if (s->state != IpcReceiveSlot::State::kSleeping) continue;
            HANDLE own[kIpcRoleHandles] = {};
            const size_t n = std::min(s->receiver->WakeHandles(own), s->handles);
            for (size_t i = 0; i < n; ++i) {
              handles.push_back(own[i]);
              entries.push_back({s, i});
            }
          }
        }
      }
      // No bound: the event of the group ends the sleep on every change.
      const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) continue;
      const bool abandoned = r > WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + handles.size();
      const size_t index = (abandoned ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0) - 1;
      if (index >= entries.size()) {
        // A handle of a member that has just left: its list is rebuilt.
        Sleep(1);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      const Entry entry = entries[index];
      IpcReceiveSlot* slot = entry.slot;
      // The list changed meanwhile: the slot may be gone (then its pointer
      // matches a live one only by chance, and a chance match costs one look
      // at an idle role). The wait has taken the signal of an auto-reset
      // event, so a slot still there is handled as woken.
      if (generation != group->generation &&
          std::find(group->members.begin(), group->members.end(), slot) == group->members.end()) {
        // A mutex taken for a role that has gone is given back (a no-op for
        // any other handle).
        ReleaseMutex(handles[index + 1]);
        continue;
      }
      if (slot->watching) {
        slot->receiver->Woken(entry.index, abandoned);
      } else {
        ResetEvent(slot->new_data);
      }
      if (slot->state != IpcReceiveSlot::State::kSleeping) {
        slot->pending = true;
      } else if (slot->receiver->HasWork() && Enqueue(slot)) {
        lock.unlock();
        work_.notify_one();
      }
    }
  }

  void Work() {
    t_worker_of = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (Unneeded()) break;
        ++idle_;
        const bool woken =
            work_.wait_for(lock, kWorkerIdle, [this] { return !queue_.empty() || Unneeded(); });
        --idle_;
        if (!woken && workers_ > 1) break;
        continue;
      }
      IpcReceiveSlot* slot = queue_.front();
      queue_.pop_front();
      Run(lock, slot);
    }
    --workers_;
  }

  // Under the lock (released while the role drains): runs the slot's turns
  // on this thread, then queues it again, lets it sleep or forgets it.
  void Run(std::unique_lock<std::mutex>& lock, IpcReceiveSlot* slot) {
    slot->state = IpcReceiveSlot::State::kRunning;
    slot->pending = false;
    IpcPooledRole::Step step = IpcPooledRole::Step::kAgain;
    for (int turn = 0; turn < kDrainTurns && step == IpcPooledRole::Step::kAgain; ++turn) {
      lock.unlock();
      step = slot->receiver->Drain();
      lock.lock();
      if (slot->removed || step == IpcPooledRole::Step::kFinished) break;
      if (step == IpcPooledRole::Step::kSleep && slot->pending) {
        slot->pending = false;
        step = IpcPooledRole::Step::kAgain;
      }
    }
    if (step == IpcPooledRole::Step::kFinished && !slot->removed) {
      // The role has let go of the slot (and may be gone): forget it.
      Leave(slot);
      delete slot;
      RoleGone();
    } else if (slot->removed || step == IpcPooledRole::Step::kEnded ||
               step == IpcPooledRole::Step::kFinished) {
      slot->state = IpcReceiveSlot::State::kSleeping;
      done_.notify_all();
    } else if (step == IpcPooledRole::Step::kAgain) {
      Schedule(slot);
    } else {
      Sleeps(slot);
    }
  }

 public:
  // On one of this pool's workers: runs the turns of `role` (registered,
  // neither running nor removed) here at once instead of waiting for a free
  // worker. A worker that waits for another role to end so never waits on
  // workers that all wait alike. False when the role is not so taken.
  bool RunHere(IpcPooledRole* role) {
    if (t_worker_of != this) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = by_role_.find(role);
    if (known == by_role_.end()) return false;
    IpcReceiveSlot* slot = known->second;
    if (slot->removed || slot->state == IpcReceiveSlot::State::kRunning) return false;
    if (slot->state == IpcReceiveSlot::State::kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    } else if (slot->watching) {
      // Its handles leave its group's wait.
      Changed(slot->group);
    }
    Run(lock, slot);
    return true;
  }

 public:
  // Never destroyed: their threads may still run while the process exits.
  static Pool& Receivers() {
    static Pool* pool = new Pool(kIpcMaxReceiveWorkers, false);
    return *pool;
  }
  static Pool& Handlers() {
    static Pool* pool = new Pool(kHandlerMaxWorkers, true);
    return *pool;
  }

 private:
  const size_t max_workers_;
  const bool apartment_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<IpcReceiveSlot*> queue_;
  std::vector<IpcReceiveGroup*> groups_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  size_t roles_ = 0;  // registered
  std::unordered_map<IpcPooledRole*, IpcReceiveSlot*> by_role_;
  static thread_local Pool* t_worker_of;  // the pool whose worker this thread is
};

thread_local Pool* Pool::t_worker_of = nullptr;

}  // namespace

namespace ipc_receive_pool {

IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data) {
  return Pool::Receivers().Add(receiver, new_data);
}

void Remove(IpcReceiveSlot* slot) {
  if (slot) Pool::Receivers().Remove(slot);
}

size_t ThreadCount() { return Pool::Receivers().ThreadCount(); }

}  // namespace ipc_receive_pool

namespace handler_pool {

IpcReceiveSlot* Add(IpcPooledRole* role, HANDLE wake) { return Pool::Handlers().Add(role, wake); }

IpcReceiveSlot* AddWatching(IpcPooledRole* role) {
  return Pool::Handlers().Add(role, nullptr, true);
}

void Remove(IpcReceiveSlot* slot) {
  if (slot) Pool::Handlers().Remove(slot);
}

size_t ThreadCount() { return Pool::Handlers().ThreadCount(); }

bool RunHere(IpcPooledRole* role) { return Pool::Handlers().RunHere(role); }

}  // namespace handler_pool
