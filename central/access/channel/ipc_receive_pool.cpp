#include "central/access/channel/ipc_receive_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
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
};

struct IpcReceiveGroup {
  HANDLE wake = nullptr;  // auto reset: the member list changed
  std::vector<IpcReceiveSlot*> members;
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
  IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    IpcReceiveGroup* group = nullptr;
    for (IpcReceiveGroup* g : groups_) {
      if (g->members.size() < kIpcGroupChannels) {
        group = g;
        break;
      }
    }
    if (!group && !(group = StartGroup())) return nullptr;
    auto* slot = new IpcReceiveSlot;
    slot->receiver = receiver;
    slot->new_data = new_data;
    slot->group = group;
    group->members.push_back(slot);
    ++group->generation;
    SetEvent(group->wake);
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
    IpcReceiveGroup* group = slot->group;
    group->members.erase(std::find(group->members.begin(), group->members.end(), slot));
    ++group->generation;
    SetEvent(group->wake);
    if (slot->state == IpcReceiveSlot::State::kQueued)
      queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    done_.wait(lock, [slot] { return slot->state != IpcReceiveSlot::State::kRunning; });
    lock.unlock();
    delete slot;
  }

  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_.size() + workers_;
  }

 private:
  // Under the lock.
  IpcReceiveGroup* StartGroup() {
    auto* group = new IpcReceiveGroup;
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
    slot->state = IpcReceiveSlot::State::kQueued;
    queue_.push_back(slot);
    if (idle_ > 0) work_.notify_one();
    // An idle worker counts until it has woken: one more is started as soon
    // as the queue holds more channels than there are idle workers for.
    if (queue_.size() <= idle_ || workers_ >= kIpcMaxReceiveWorkers) return;
    HANDLE thread = CreateThread(nullptr, kWorkerStack, &Pool::WorkerThread, this,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread) {
      CloseHandle(thread);
      ++workers_;
    }
  }

  static DWORD GroupThread(void* group) {
    Instance().Watch(static_cast<IpcReceiveGroup*>(group));
    return 0;
  }
  static DWORD WorkerThread(void* self) {
    static_cast<Pool*>(self)->Work();
    return 0;
  }

  // One group's waiting thread: sleeps on its own event and the "N" of every
  // member at once.
  void Watch(IpcReceiveGroup* group) {
    std::vector<HANDLE> handles;
    std::vector<IpcReceiveSlot*> slots;
    uint64_t generation = ~0ull;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != group->generation) {
          generation = group->generation;
          slots = group->members;
          handles.assign(1, group->wake);
          for (IpcReceiveSlot* s : slots) handles.push_back(s->new_data);
        }
      }
      // No bound: the event of the group ends the sleep on every change.
      const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) continue;
      const size_t index = r - WAIT_OBJECT_0 - 1;
      if (r < WAIT_OBJECT_0 + 1 || index >= slots.size()) {
        // A handle of a member that has just left: its list is rebuilt.
        Sleep(1);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (generation != group->generation) continue;  // the slot may be gone
      IpcReceiveSlot* slot = slots[index];
      ResetEvent(slot->new_data);
      if (slot->state != IpcReceiveSlot::State::kSleeping) {
        slot->pending = true;
      } else if (slot->receiver->HasWork()) {
        Schedule(slot);
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool woken = work_.wait_for(lock, kWorkerIdle, [this] { return !queue_.empty(); });
        --idle_;
        if (!woken && workers_ > 1) break;
        continue;
      }
      IpcReceiveSlot* slot = queue_.front();
      queue_.pop_front();
      slot->state = IpcReceiveSlot::State::kRunning;
      slot->pending = false;
      IpcPooledRole::Step step = IpcPooledRole::Step::kAgain;
      for (int turn = 0; turn < kDrainTurns && step == IpcPooledRole::Step::kAgain; ++turn) {
        lock.unlock();
        step = slot->receiver->Drain();
        lock.lock();
        if (slot->removed) break;
        if (step == IpcPooledRole::Step::kSleep && slot->pending) {
          slot->pending = false;
          step = IpcPooledRole::Step::kAgain;
        }
      }
      if (slot->removed || step == IpcPooledRole::Step::kEnded) {
        slot->state = IpcReceiveSlot::State::kSleeping;
        done_.notify_all();
      } else if (step == IpcPooledRole::Step::kAgain) {
        Schedule(slot);
      } else {
        slot->state = IpcReceiveSlot::State::kSleeping;
      }
    }
    --workers_;
  }

 public:
  static Pool& Instance() {
    // Never destroyed: its threads may still run while the process exits.
    static Pool* pool = new Pool;
    return *pool;
  }

 private:
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<IpcReceiveSlot*> queue_;
  std::vector<IpcReceiveGroup*> groups_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

}  // namespace

namespace ipc_receive_pool {

IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data) {
  return Pool::Instance().Add(receiver, new_data);
}

void Remove(IpcReceiveSlot* slot) {
  if (slot) Pool::Instance().Remove(slot);
}

size_t ThreadCount() { return Pool::Instance().ThreadCount(); }

}  // namespace ipc_receive_pool
