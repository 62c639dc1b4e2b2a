#include "central/access/channel/ipc_receive_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "central/access/channel/handler_pool.h"
#include "central/access/channel/ipc_doorbell.h"
#include "common/trace_helper.h"
#include "platform/apartment/co_init.h"
#include "platform/base/handle_table.h"
#include "platform/base/sleep_notice.h"
#include "platform/base/win_time.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

struct IpcReceiveGroup;

// A run lent by a callback (LendRun): lives in the lending thread's storage
// while the callback runs; `taken` once another thread has the run.
struct IpcLentRun {
  IpcReceiveSlot* slot = nullptr;
  bool taken = false;
  bool seen = false;  // by the watch's last tick
  // The callback removed the slot itself (Remove on the lending thread):
  // the lending run touches it no more.
  bool gone = false;
};

// What a thread has lent of one pool's runs: a callback of a receiver and,
// inside it, a handler that runs a role's turn there may each lend theirs.
struct IpcLendState {
  IpcLentRun lent;
  // A lent run was taken (RunLost), and the slot of the run lost last
  // (RunTurns counts the thread out of its lenders; null when the callback
  // removed it).
  bool run_lost = false;
  IpcReceiveSlot* lost_slot = nullptr;
};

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
  // Run by a thread outside the pool that waits for one of its messages
  // (Borrow); the state stays kRunning until GiveBack.
  bool borrowed = false;
  // Threads whose callback lent the run and lost it to another thread and
  // that have not yet left the slot's Drain: Remove waits for them too.
  size_t lenders = 0;
  size_t handles = 1;  // room taken in its group's wait
  // Its bit in the group's bell while its senders ring it (then `handles`
  // is 0 and `new_data` is not waited on); -1 otherwise.
  int bit = -1;
  // The role ended for good (Step::kFinished) while threads whose lent run
  // was taken had not left its Drain yet: the last of them frees the slot.
  bool finished = false;
};

namespace {
class Pool;
}

struct IpcReceiveGroup {
  struct Entry {
    IpcReceiveSlot* slot;
    size_t index;  // in the slot's WakeHandles
  };
  Pool* pool = nullptr;
  HANDLE wake = nullptr;  // auto reset: the member list changed
  std::vector<IpcReceiveSlot*> members;
  size_t handles = 0;  // waited on at most, its own event not counted
  uint64_t generation = 0;
  // A thread of the pool waits on the group's handles now (its leader).
  bool watched = true;
  // Its leader runs a rung channel itself and leads on after it; the wait
  // goes to another thread only if the channel's callbacks sleep first.
  bool kept = false;
  // Counts the keeps; the watch (Watch) hands on a keep it saw last time.
  uint64_t keeps = 0;
  uint64_t keeps_seen = 0;
  // The leader's wait list as of `seen`; kept here, not on a thread's
  // stack, because the leadership passes from thread to thread. Only the
  // leader touches them.
  std::vector<HANDLE> wait_list;
  std::vector<Entry> entries;
  uint64_t seen = ~0ull;
  // The group's bell (receivers' pool; null when it could not be made) and
  // the members that own its bits.
  std::unique_ptr<IpcDoorbell> bell;
  std::string bell_instance;  // the instance root its name lives in
  std::array<IpcReceiveSlot*, kIpcBellBits> by_bit{};
  size_t bells = 0;
  uint64_t refused = 0;  // bits that named no member
};

namespace {

constexpr SIZE_T kThreadStack = 500000;
// A thread without work for this long ends (the leaders of the groups and
// one more stay).
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// A group kept by a leader whose run lasts longer than this (and at most
// twice this) goes to another thread, however the run waits.
constexpr auto kKeepLimit = std::chrono::milliseconds(5);
// Blocks one worker takes from one channel before others get their turn.
constexpr int kDrainTurns = 4;
// Bits of a bell handed out to channels; the others are never valid.
constexpr size_t kBellChannels = kIpcGroupChannels;
static_assert(kBellChannels <= kIpcBellBits, "bits within the bell");
// Refused bell bits: one trace line for the first and every this many after.
constexpr uint64_t kRefusedTraceEvery = 1024;
constexpr DWORD kTraceLevel = 0x80080000u;

// The calling thread's place in the multithreaded apartment, entered before
// the first role it runs and left when the pool needs the apartment no more.
class LazyApartment {
 public:
  ~LazyApartment() { Leave(); }
  void Enter() {
    if (entered_) return;
    hr_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    entered_ = true;
  }
  void Leave() {
    if (!entered_) return;
    if (SUCCEEDED(hr_)) CoUninitialize();
    entered_ = false;
  }
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
  HRESULT hr_ = E_FAIL;
};

// The threads of a pool take turns in two jobs (leader/follower): one
// thread per group waits on the group's handles (its leader); the others run
// queued roles or wait, idle, to be called. A leader woken for a role while
// no other role waits in the queue runs that role itself, at once, and
// passes the group's wait on to an idle thread (or to a new one); only when
// roles wait already does it queue the role behind them and wake a thread
// for it. A leader of a rung group keeps the wait while it runs the channel
// instead: it hands the wait on (KeptGroupSleeps) only once the channel's
// callbacks are about to sleep (the platform's sleep notice) or call Add or
// Remove (which may wait under the lock), or when the run outlasts
// kKeepLimit (Watch), and leads on after the turns otherwise, so that a
// callback that does not wait costs no other thread's wake. Every state
// change is made under the pool's lock.
class Pool {
 public:
  // `max_workers` bounds the threads beyond one per group; with `apartment`
  // a thread is in the multithreaded COM apartment from the first role it
  // runs until no role is left (handlers may call COM), so that the
  // apartment lives only as long as the roles that need it (as their own
  // threads would have).
  // With `bells`, every group has a bell for the channels registered with
  // a bell reference.
  // `index`: the pool's place among the process's pools (its thread's lend
  // state).
  Pool(size_t index, size_t max_workers, bool apartment, bool bells)
      : index_(index), max_workers_(max_workers), apartment_(apartment), bells_(bells) {}

  // `bell_reference` (receivers rung through their group's bell): the
  // reference to publish, 0 when no bell could be had (then `new_data` is
  // waited on).
  IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data, bool watching = false,
                      uint64_t* bell_reference = nullptr) {
    // Called by a callback of a thread that keeps its group's wait, the
    // group is handed on first: a thread started under the lock below may
    // make this thread sleep, and the notice then could not take the lock.
    zyl::platform::RunSleepNotice();
    std::lock_guard<std::mutex> lock(mutex_);
    if (bell_reference) *bell_reference = 0;
    size_t handles =
        watching ? std::min(std::max<size_t>(receiver->MaxWakeHandles(), 1), kIpcRoleHandles) : 1;
    IpcReceiveGroup* group = nullptr;
    bool rung = false;
    if (bell_reference && bells_) {
      // Senders find a bell by name in the instance they share with the
      // receiver: a process that moves to another instance (tests do) makes
      // its unused bells anew there.
      const std::string instance = zyl::platform::InstanceRoot();
      for (IpcReceiveGroup* g : groups_) {
        if (g->bell && g->bell_instance != instance && g->bells == 0) RenewBell(g, instance);
        // Groups of rung channels hold no handles: a wake of their leader
        // then reads no other words.
        if (g->bell && g->bell_instance == instance && g->bells < kBellChannels &&
            g->handles == 0) {
          group = g;
          break;
        }
      }
      if (!group) {
        if (!(group = StartGroup())) return nullptr;
      }
      rung = group->bell != nullptr;
      if (rung) handles = 0;
    }
    for (IpcReceiveGroup* g : groups_) {
      if (group) break;
      if (g->handles + handles <= kIpcGroupChannels && g->bells == 0) group = g;
    }
    if (!group && !(group = StartGroup())) return nullptr;
    auto* slot = new IpcReceiveSlot;
    ++roles_;
    slot->receiver = receiver;
    slot->new_data = new_data;
    slot->watching = watching;
    slot->handles = handles;
    slot->group = group;
    if (rung) {
      size_t bit = 0;
      while (group->by_bit[bit]) ++bit;
      group->by_bit[bit] = slot;
      ++group->bells;
      slot->bit = static_cast<int>(bit);
      *bell_reference = group->bell->Reference(static_cast<uint32_t>(bit));
    }
    group->members.push_back(slot);
    group->handles += handles;
    by_role_[receiver] = slot;
    // A rung channel adds nothing to the leader's list (its bit is looked
    // up when the bell rings): the leader sleeps on.
    if (!rung) Changed(group);
    if (receiver->HasWork()) {
      Schedule(slot);
    } else {
      slot->state = IpcReceiveSlot::State::kSleeping;
    }
    return slot;
  }

  void Remove(IpcReceiveSlot* slot) {
    // Called by a callback of a thread that keeps its group: the group goes
    // on first (see Add); the turn waited for below may itself wait for a
    // channel of that group.
    zyl::platform::RunSleepNotice();
    std::unique_lock<std::mutex> lock(mutex_);
    slot->removed = true;
    // A thread that has borrowed the run waits on "N": it wakes, sees the
    // removal and gives the run back.
    if (slot->borrowed && slot->new_data) SetEvent(slot->new_data);
    Leave(slot);
    if (slot->state == IpcReceiveSlot::State::kQueued)
      queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    RoleGone();
    // A callback whose lent run another thread has taken still runs on its
    // own thread: it is waited for as for any run, unless it is this
    // thread's own (a callback that removes its receiver), which then
    // leaves the slot alone once it returns.
    IpcLentRun& lent = Lend().lent;
    const bool self = lent.slot == slot && lent.taken;
    const size_t own = self ? 1 : 0;
    done_.wait(lock, [slot, own] {
      return slot->state != IpcReceiveSlot::State::kRunning && slot->lenders == own;
    });
    if (self) {
      lent.gone = true;
      slot->lenders = 0;
    }
    lock.unlock();
    delete slot;
  }

  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  // Rings the slot's bell here, as its senders do.
  void Ring(IpcReceiveSlot* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot->bit >= 0) slot->group->bell->Ring(static_cast<uint32_t>(slot->bit));
  }

  uint64_t RefusedBells() const { return refused_bells_.load(); }

  // ipc_receive_pool::Borrow, RunBorrowed, GiveBack.
  bool Borrow(IpcReceiveSlot* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a rung receiver: no thread of the pool waits on its "N", so the
    // borrower's wait is the only one and nobody resets it under it.
    if (slot->removed || slot->watching || slot->bit < 0 ||
        slot->state != IpcReceiveSlot::State::kSleeping)
      return false;
    slot->state = IpcReceiveSlot::State::kRunning;
    slot->borrowed = true;
    slot->pending = false;
    return true;
  }
  bool RunBorrowed(IpcReceiveSlot* slot) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot->removed) return false;
        slot->pending = false;
      }
      // Not a run of the pool: its callbacks lend nothing (LendRun).
      const Running outer = t_running;
      t_running = Running{};
      const IpcPooledRole::Step step = slot->receiver->Drain();
      t_running = outer;
      if (step == IpcPooledRole::Step::kSleep) return true;
      if (step != IpcPooledRole::Step::kAgain) return false;
    }
  }
  void GiveBack(IpcReceiveSlot* slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot->borrowed = false;
    if (slot->removed) {
      slot->state = IpcReceiveSlot::State::kSleeping;
      done_.notify_all();
      return;
    }
    // Rung meanwhile (the bell found it running) or filled after its last
    // look: the pool runs it.
    if (slot->pending || slot->receiver->HasWork()) {
      slot->pending = false;
      if (Enqueue(slot)) {
        lock.unlock();
        work_.notify_one();
      }
      return;
    }
    slot->state = IpcReceiveSlot::State::kSleeping;
  }

  // ipc_receive_pool::LendRun, EndLend, RunLost (and handler_pool's):
  // `role`, when given, must be the one whose Drain runs here.
  bool LendRun(const IpcPooledRole* role = nullptr) {
    IpcReceiveSlot* slot = t_running.pool == this ? t_running.slot : nullptr;
    IpcLentRun& lent = Lend().lent;
    if (!slot || lent.slot || (role && slot->receiver != role)) return false;
    // The watch may be started under the lock: a sleep there must not run
    // a notice that takes the lock.
    zyl::platform::SetSleepNotice(nullptr, nullptr);
    bool lends = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!slot->borrowed && !slot->removed) {
        lent = IpcLentRun{slot, false, false};
        lent_.push_back(&lent);
        WatchKeeps();
        lends = true;
      }
    }
    SetThreadNotice();
    return lends;
  }
  void EndLend() {
    IpcLendState& state = Lend();
    if (!state.lent.slot) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state.lent.taken) {
        // The slot is another thread's now: not touched, but for the
        // count of lenders once the Drain has returned (RunTurns).
        state.run_lost = true;
        state.lost_slot = state.lent.gone ? nullptr : state.lent.slot;
      } else {
        ForgetLend(&state.lent);
      }
      state.lent = IpcLentRun{};
    }
    SetThreadNotice();
  }
  bool RunLost() {
    IpcLendState& state = Lend();
    const bool lost = state.run_lost;
    state.run_lost = false;
    return lost;
  }

 private:
  // Under the lock. Once no role is left, the threads of a pool in the COM
  // apartment leave it: the idle ones end, the leaders hear it through
  // their group's event.
  void RoleGone() {
    if (--roles_ != 0 || !apartment_) return;
    work_.notify_all();
    for (IpcReceiveGroup* g : groups_) SetEvent(g->wake);
  }
  bool Unneeded() const { return apartment_ && roles_ == 0; }

  // Under the lock: the slot leaves its group's wait.
  void Leave(IpcReceiveSlot* slot) {
    const auto known = by_role_.find(slot->receiver);
    if (known != by_role_.end() && known->second == slot) by_role_.erase(known);
    IpcReceiveGroup* group = slot->group;
    group->members.erase(std::find(group->members.begin(), group->members.end(), slot));
    group->handles -= slot->handles;
    if (slot->bit >= 0) {
      // As in Add: nothing of the leader's list goes (a late ring of the
      // bit finds no member).
      group->by_bit[static_cast<size_t>(slot->bit)] = nullptr;
      --group->bells;
      slot->bit = -1;
      return;
    }
    Changed(group);
  }
  // Under the lock: a new bell for a group none of whose members is rung.
  // The old one stays mapped: the group's leader may still sleep on it (it
  // hears the change through the group's event).
  void RenewBell(IpcReceiveGroup* group, const std::string& instance) {
    std::unique_ptr<IpcDoorbell> fresh = IpcDoorbell::Create();
    if (!fresh) return;
    retired_bells_.push_back(std::move(group->bell));
    group->bell = std::move(fresh);
    group->bell_instance = instance;
    Changed(group);
  }

  // Under the lock: the group's leader builds its list again.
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

  // Under the lock: the most threads there may be now.
  size_t ThreadBound() const { return groups_.size() + max_workers_; }
  // Under the lock: starts one more thread; `group` (or null) is the group
  // it leads from its start.
  bool StartThread(IpcReceiveGroup* group) {
    auto* start = new ThreadStart{this, group};
    HANDLE thread = CreateThread(nullptr, kThreadStack, &Pool::Thread, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
      delete start;
      return false;
    }
    CloseHandle(thread);
    ++threads_;
    return true;
  }
  // Under the lock: a new group, led by a thread of its own.
  IpcReceiveGroup* StartGroup() {
    auto* group = new IpcReceiveGroup;
    group->pool = this;
    group->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (bells_) {
      group->bell = IpcDoorbell::Create();
      group->bell_instance = zyl::platform::InstanceRoot();
    }
    if (!group->wake || !StartThread(group)) {
      if (group->wake) CloseHandle(group->wake);
      delete group;
      return nullptr;
    }
    groups_.push_back(group);
    return group;
  }
  // Under the lock: starts a thread when the queued roles and the groups
  // without a leader are more than the idle threads (an idle thread counts
  // until it has woken), as far as the bound allows.
  void StartIfShort() {
    if (queue_.size() + unwatched_ > idle_ && threads_ < ThreadBound()) StartThread(nullptr);
  }

  // Under the lock: queues the slot and finds it a worker.
  void Schedule(IpcReceiveSlot* slot) {
    if (Enqueue(slot)) work_.notify_one();
  }
  // Under the lock: Schedule without waking an idle thread; true when one
  // is to be woken (the caller notifies `work_` once it has let go of the
  // lock, so that the thread does not wake only to wait for the lock).
  bool Enqueue(IpcReceiveSlot* slot) {
    if (slot->watching && slot->state == IpcReceiveSlot::State::kSleeping) Changed(slot->group);
    slot->state = IpcReceiveSlot::State::kQueued;
    queue_.push_back(slot);
    StartIfShort();
    return idle_ > 0;
  }

  struct ThreadStart {
    Pool* pool;
    IpcReceiveGroup* group;
  };
  static DWORD Thread(void* start) {
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.pool->Serve(s.group);
    t_apartment.Leave();
    return 0;
  }

  // One thread of the pool: leads `group` (when not null), then runs queued
  // roles, leads a group left without a leader or waits to be called.
  void Serve(IpcReceiveGroup* group) {
    t_worker_of = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (group) {
        IpcReceiveSlot* slot = Lead(lock, group);
        IpcReceiveGroup* kept = group->kept ? group : nullptr;
        group = nullptr;
        t_kept = kept;
        RunTurns(lock, slot);
        t_kept = nullptr;
        if (kept && kept->kept) {
          // The turns did not sleep: this thread leads on.
          kept->kept = false;
          group = kept;
        }
        continue;
      }
      if (unwatched_ > 0) {
        for (IpcReceiveGroup* g : groups_) {
          if (!g->watched) {
            group = g;
            break;
          }
        }
        group->watched = true;
        --unwatched_;
        continue;
      }
      if (!queue_.empty()) {
        IpcReceiveSlot* slot = queue_.front();
        queue_.pop_front();
        Run(lock, slot);
        continue;
      }
      if (Unneeded()) {
        // Every group has its leader: this thread is not needed.
        break;
      }
      ++idle_;
      const bool woken = work_.wait_for(
          lock, kWorkerIdle, [this] { return !queue_.empty() || unwatched_ > 0 || Unneeded(); });
      --idle_;
      if (!woken && threads_ > groups_.size() + 1) break;
    }
    --threads_;
  }

  // Under the lock (released while it waits): waits on the group's handles
  // (its own event, the "N" or queue event of every member, the handles of
  // every sleeping member woken by several) until a role is to run at once
  // on this thread; then the group is left to another thread and the role
  // is marked running. Roles woken while others wait in the queue are
  // queued behind them.
  IpcReceiveSlot* Lead(std::unique_lock<std::mutex>& lock, IpcReceiveGroup* group) {
    std::vector<HANDLE>& handles = group->wait_list;
    std::vector<IpcReceiveGroup::Entry>& entries = group->entries;
    for (;;) {
      if (group->seen != group->generation) {
        group->seen = group->generation;
        handles.assign(1, group->wake);
        entries.clear();
        for (IpcReceiveSlot* s : group->members) {
          if (s->bit >= 0) continue;  // its bell rings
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
      // The bell's word before its bits are taken: a ring after this read
      // ends the sleep below at once.
      IpcBellControl* bell = group->bell ? group->bell->control() : nullptr;
      const uint32_t rung_at = bell ? bell->word.load(std::memory_order_seq_cst) : 0;
      uint64_t bits[kIpcBellWords];
      if (bell && group->bell->Take(bits)) {
        if (IpcReceiveSlot* here = Rung(lock, group, bits)) return here;
      }
      if (Unneeded() && t_apartment.entered()) {
        lock.unlock();
        t_apartment.Leave();
        lock.lock();
        continue;
      }
      const uint64_t generation = group->seen;
      lock.unlock();
      // No bound: the event of the group ends the sleep on every change.
      DWORD r;
      if (bell) {
        // Announced before the wait reads the word again: a ringer that
        // bumps it after that read sees the announcement and wakes us.
        bell->sleeping.store(1, std::memory_order_seq_cst);
        r = zyl::platform::WaitForObjectsOrWord(static_cast<DWORD>(handles.size()), handles.data(),
                                                &bell->word, rung_at, true, INFINITE);
        bell->sleeping.store(0, std::memory_order_relaxed);
        if (r == WAIT_OBJECT_0 + handles.size()) {
          lock.lock();
          continue;
        }
      } else {
        r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                   INFINITE);
      }
      if (r == WAIT_OBJECT_0) {
        lock.lock();
        continue;
      }
      const bool abandoned = r > WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + handles.size();
      const size_t index = (abandoned ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0) - 1;
      if (index >= entries.size()) {
        // A handle of a member that has just left: its list is rebuilt.
        Sleep(1);
        lock.lock();
        continue;
      }
      lock.lock();
      const IpcReceiveGroup::Entry entry = entries[index];
      IpcReceiveSlot* slot = entry.slot;
      size_t woken = entry.index;
      // The list changed meanwhile: the slot may be gone (then its pointer
      // matches a live one only by chance, and a chance match costs one look
      // at an idle role). The wait has taken the signal of an auto-reset
      // event, so a slot still there is handled as woken.
      const bool gone =
          generation != group->generation &&
          std::find(group->members.begin(), group->members.end(), slot) == group->members.end();
      if (gone || slot->state != IpcReceiveSlot::State::kSleeping) {
        // A role started again while its last turn still ends has two
        // slots on one handle: the signal is the new one's, or it is lost
        // with the slot that ends.
        if (IpcReceiveSlot* other = OtherOn(group, handles[index + 1], slot, &woken)) {
          if (!gone) slot->pending = true;
          slot = other;
        } else if (gone) {
          // A mutex taken for a role that has gone is given back (a no-op
          // for any other handle).
          ReleaseMutex(handles[index + 1]);
          continue;
        }
      }
      if (slot->watching) {
        slot->receiver->Woken(woken, abandoned);
      } else {
        ResetEvent(slot->new_data);
      }
      if (slot->state != IpcReceiveSlot::State::kSleeping) {
        slot->pending = true;
        continue;
      }
      if (!slot->receiver->HasWork()) continue;
      if (!queue_.empty() || (idle_ == 0 && threads_ >= ThreadBound())) {
        // Others wait already, or no thread could take over the wait.
        if (Enqueue(slot)) {
          lock.unlock();
          work_.notify_one();
          lock.lock();
        }
        continue;
      }
      // Run here; the wait goes to an idle or a new thread.
      if (slot->watching) Changed(group);
      slot->state = IpcReceiveSlot::State::kRunning;
      slot->pending = false;
      HandOn(lock, group);
      return slot;
    }
  }

  // Under the lock: another member of `group` woken by `handle`: one woken
  // by its own event in any state, or a sleeping one that watches it (the
  // handles of the others are not asked); `index` is set to the handle's
  // place among its wake handles. Null when there is none.
  static IpcReceiveSlot* OtherOn(IpcReceiveGroup* group, HANDLE handle, const IpcReceiveSlot* not_this,
                                 size_t* index) {
    for (IpcReceiveSlot* s : group->members) {
      if (s == not_this) continue;
      if (!s->watching) {
        if (s->new_data != handle) continue;
        *index = 0;
        return s;
      }
      if (s->state != IpcReceiveSlot::State::kSleeping) continue;
      HANDLE own[kIpcRoleHandles] = {};
      const size_t n = std::min(s->receiver->WakeHandles(own), s->handles);
      for (size_t i = 0; i < n; ++i) {
        if (own[i] != handle) continue;
        *index = i;
        return s;
      }
    }
    return nullptr;
  }

  // Under the lock (released while it notifies): handles the bell bits
  // taken by the group's leader as Lead handles a woken handle. A bit is
  // only looked up, never used as an index beyond the group's members; one
  // that names no member (a late ring for a channel that has just left, or
  // a forgery) is refused. The first role to run at once is returned (the
  // leader keeps the group's wait meanwhile: `kept`); the others are queued.
  IpcReceiveSlot* Rung(std::unique_lock<std::mutex>& lock, IpcReceiveGroup* group,
                       const uint64_t* bits) {
    IpcReceiveSlot* here = nullptr;
    size_t wakes = 0;
    for (uint32_t word = 0; word < kIpcBellWords; ++word) {
      for (uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
        const uint32_t bit = word * 64 + static_cast<uint32_t>(__builtin_ctzll(rest));
        IpcReceiveSlot* slot = bit < kBellChannels ? group->by_bit[bit] : nullptr;
        if (!slot) {
          refused_bells_.fetch_add(1);
          if (group->refused++ % kRefusedTraceEvery == 0) {
            zyl::QvDTraceHelper::logWarning(
                kTraceLevel, u"IpcReceivePool - bell bit %u names no channel of the group, refused",
                bit);
          }
          continue;
        }
        if (slot->state != IpcReceiveSlot::State::kSleeping) {
          slot->pending = true;
          continue;
        }
        if (!slot->receiver->HasWork()) continue;
        if (here || !queue_.empty() || (idle_ == 0 && threads_ >= ThreadBound())) {
          if (Enqueue(slot)) ++wakes;
          continue;
        }
        // Runs here; the leader keeps the group's wait meanwhile.
        here = slot;
        slot->state = IpcReceiveSlot::State::kRunning;
        slot->pending = false;
        Keep(group);
      }
    }
    if (wakes > 0) {
      lock.unlock();
      for (size_t i = 0; i < wakes; ++i) work_.notify_one();
      lock.lock();
    }
    return here;
  }

  // Under the lock: the leader keeps the group's wait while it runs a role.
  // The watch runs while groups are kept, ticking every kKeepLimit.
  void Keep(IpcReceiveGroup* group) {
    group->kept = true;
    ++group->keeps;
    WatchKeeps();
  }
  // Under the lock: a group kept or a run lent; the watch looks at it.
  void WatchKeeps() {
    ++keeps_;
    if (!watch_started_) {
      auto* start = new ThreadStart{this, nullptr};
      HANDLE thread = CreateThread(nullptr, kThreadStack, &Pool::WatchThread, start,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      if (thread) {
        CloseHandle(thread);
        watch_started_ = true;
      } else {
        delete start;
      }
    }
    if (watch_idle_) watch_.notify_one();
  }
  // Under the lock.
  void ForgetLend(IpcLentRun* lend) {
    const auto it = std::find(lent_.begin(), lent_.end(), lend);
    if (it != lent_.end()) lent_.erase(it);
  }
  // Under the lock (released while it notifies): the lent run goes to
  // another thread, which runs the slot from the start of a Drain (the
  // lending Drain touches it no more). Not for a slot being removed: its
  // Remove waits for the lending thread as for any run.
  void TakeLent(std::unique_lock<std::mutex>& lock, IpcLentRun* lend) {
    ForgetLend(lend);
    IpcReceiveSlot* slot = lend->slot;
    if (lend->taken || slot->removed) return;
    lend->taken = true;
    ++slot->lenders;
    slot->pending = false;
    if (Enqueue(slot)) {
      lock.unlock();
      work_.notify_one();
      lock.lock();
    }
  }
  // The sleep notice of a thread that lent a run (a receiver's, a handler
  // role's inside it, or both) or keeps a group's wait: the group and the
  // runs go to other threads. Each pool's lock is taken on its own.
  static void LentRunsSleep(void*) {
    for (Pool* pool : {&Receivers(), &Handlers()}) {
      IpcLentRun& lent = pool->Lend().lent;
      const bool kept = t_kept && t_kept->pool == pool;
      if (!kept && !(lent.slot && !lent.taken)) continue;
      std::unique_lock<std::mutex> lock(pool->mutex_);
      pool->HandOnKept(lock);
      if (lent.slot) pool->TakeLent(lock, &lent);
    }
  }
  // Called first by an entry that a lent run's callback may call and that
  // may sleep under the lock (a thread started): the run this thread lent
  // of this pool goes on elsewhere now, for the notice could not take the
  // lock then.
  void HandOnOwnLend() {
    const IpcLentRun& lent = Lend().lent;
    if (lent.slot && !lent.taken) zyl::platform::RunSleepNotice();
  }
  // The calling thread's notice as its lends and its kept group ask.
  static void SetThreadNotice() {
    bool lends = false;
    for (const IpcLendState& state : t_lend) lends = lends || (state.lent.slot && !state.lent.taken);
    if (lends) {
      zyl::platform::SetSleepNotice(&Pool::LentRunsSleep, nullptr);
    } else if (t_kept) {
      zyl::platform::SetSleepNotice(&Pool::KeptGroupSleeps, t_kept->pool);
    } else {
      zyl::platform::SetSleepNotice(nullptr, nullptr);
    }
  }
  static DWORD WatchThread(void* start) {
    Pool* pool = static_cast<ThreadStart*>(start)->pool;
    delete static_cast<ThreadStart*>(start);
    pool->Watch();
    return 0;
  }
  // The watch of kept groups: a run that keeps its group past one tick (its
  // callbacks blocking other than in the platform's waits, or only
  // working long) loses the group's wait to another thread. It sleeps
  // without a bound while nothing was kept since its last tick. The pool
  // is never destroyed; nor is this thread ended.
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;  // keeps_ as of the last tick
    for (;;) {
      if (seen == keeps_) {
        watch_idle_ = true;
        // No bound: Keep wakes it.
        watch_.wait(lock, [&] { return seen != keeps_; });
        watch_idle_ = false;
      }
      seen = keeps_;
      for (IpcReceiveGroup* g : groups_) g->keeps_seen = g->keeps;
      for (IpcLentRun* lend : lent_) lend->seen = true;
      watch_.wait_for(lock, kKeepLimit);
      // Runs lent since before the tick go on elsewhere (TakeLent lets go
      // of the lock and forgets the lend: looked for again each time).
      for (;;) {
        const auto due = std::find_if(lent_.begin(), lent_.end(),
                                      [](const IpcLentRun* lend) { return lend->seen; });
        if (due == lent_.end()) break;
        TakeLent(lock, *due);
      }
      // By index: HandOn lets go of the lock, and groups may be added.
      for (size_t i = 0; i < groups_.size(); ++i) {
        IpcReceiveGroup* g = groups_[i];
        if (g->kept && g->keeps == g->keeps_seen) {
          g->kept = false;
          HandOn(lock, g);
        }
      }
    }
  }

  // The sleep notice of a leader that keeps its group's wait while it runs
  // a channel: the channel's callback is about to sleep.
  static void KeptGroupSleeps(void* pool) {
    auto* self = static_cast<Pool*>(pool);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->HandOnKept(lock);
  }
  // Under the lock (released while it notifies): the group this thread
  // keeps, if any, goes to another thread.
  void HandOnKept(std::unique_lock<std::mutex>& lock) {
    IpcReceiveGroup* group = t_kept;
    if (!group || group->pool != this || !group->kept) return;
    group->kept = false;
    HandOn(lock, group);
  }
  // Under the lock (released while it notifies): the group's wait goes to
  // an idle or a new thread.
  void HandOn(std::unique_lock<std::mutex>& lock, IpcReceiveGroup* group) {
    group->watched = false;
    ++unwatched_;
    StartIfShort();
    if (idle_ > 0) {
      lock.unlock();
      work_.notify_one();
      lock.lock();
    }
  }

  // Under the lock (released while the role drains): runs the slot's turns
  // on this thread, then queues it again, lets it sleep or forgets it.
  void Run(std::unique_lock<std::mutex>& lock, IpcReceiveSlot* slot) {
    slot->state = IpcReceiveSlot::State::kRunning;
    slot->pending = false;
    RunTurns(lock, slot);
  }
  // Run for a slot already marked running.
  // `turns` at most; `own_thread`: on a thread of this pool (one that runs
  // a role inline leaves its thread's sleep notice alone).
  void RunTurns(std::unique_lock<std::mutex>& lock, IpcReceiveSlot* slot, int turns = kDrainTurns,
                bool own_thread = true) {
    IpcPooledRole::Step step = IpcPooledRole::Step::kAgain;
    for (int turn = 0; turn < turns && step == IpcPooledRole::Step::kAgain; ++turn) {
      lock.unlock();
      if (apartment_) t_apartment.Enter();
      const bool notice = own_thread && t_kept;
      if (notice) zyl::platform::SetSleepNotice(&Pool::KeptGroupSleeps, this);
      const Running outer = t_running;
      t_running = Running{this, slot};
      step = slot->receiver->Drain();
      t_running = outer;
      if (notice) zyl::platform::SetSleepNotice(nullptr, nullptr);
      lock.lock();
      // Another thread runs the slot now; this thread has left the Drain
      // (a Remove waits for that). Gone when the callback removed it.
      if (step == IpcPooledRole::Step::kHandedOn) {
        IpcLendState& state = Lend();
        if (IpcReceiveSlot* lost = state.lost_slot) {
          state.lost_slot = nullptr;
          if (--lost->lenders == 0) {
            if (lost->finished)
              delete lost;
            else if (lost->removed)
              done_.notify_all();
          }
        }
        return;
      }
      if (slot->removed || step == IpcPooledRole::Step::kFinished) break;
      if (step == IpcPooledRole::Step::kSleep && slot->pending) {
        slot->pending = false;
        step = IpcPooledRole::Step::kAgain;
      }
    }
    if (step == IpcPooledRole::Step::kFinished && !slot->removed) {
      // The role has let go of the slot (and may be gone): forget it. A
      // thread whose lent run was taken may still be on its way out of a
      // Drain of it: that thread frees the slot.
      Leave(slot);
      if (slot->lenders == 0) {
        delete slot;
      } else {
        slot->finished = true;
        slot->removed = true;
      }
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
    if (Unneeded() && t_apartment.entered()) {
      lock.unlock();
      t_apartment.Leave();
      lock.lock();
    }
  }

 public:
  // handler_pool::Wake.
  bool Wake(IpcPooledRole* role) {
    HandOnOwnLend();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = by_role_.find(role);
    if (known == by_role_.end()) return false;
    IpcReceiveSlot* slot = known->second;
    if (slot->removed || slot->watching) return false;
    if (slot->state == IpcReceiveSlot::State::kRunning) {
      slot->pending = true;
    } else if (slot->state == IpcReceiveSlot::State::kSleeping && role->HasWork()) {
      if (Enqueue(slot)) {
        lock.unlock();
        work_.notify_one();
      }
    }
    return true;
  }

  // On one of this pool's threads: runs the turns of `role` (registered,
  // neither running nor removed) here at once instead of waiting for a free
  // thread. A thread that waits for another role to end so never waits on
  // threads that all wait alike. False when the role is not so taken.
  bool RunHere(IpcPooledRole* role) {
    if (t_worker_of != this) return false;
    HandOnOwnLend();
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

  // handler_pool::RunInline.
  bool RunInline(IpcPooledRole* role) {
    HandOnOwnLend();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = by_role_.find(role);
    if (known == by_role_.end()) return false;
    IpcReceiveSlot* slot = known->second;
    if (slot->removed || slot->watching || slot->state != IpcReceiveSlot::State::kSleeping)
      return false;
    slot->state = IpcReceiveSlot::State::kRunning;
    slot->pending = false;
    RunTurns(lock, slot, 1, t_worker_of == this);
    return true;
  }

 public:
  // Never destroyed: their threads may still run while the process exits.
  static Pool& Receivers() {
    static Pool* pool = new Pool(0, kIpcMaxReceiveWorkers, false, true);
    return *pool;
  }
  static Pool& Handlers() {
    static Pool* pool = new Pool(1, kHandlerMaxWorkers, true, false);
    return *pool;
  }

 private:
  IpcLendState& Lend() const { return t_lend[index_]; }

  const size_t index_;
  const size_t max_workers_;
  const bool apartment_;
  const bool bells_;
  std::atomic<uint64_t> refused_bells_{0};
  std::vector<std::unique_ptr<IpcDoorbell>> retired_bells_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::condition_variable watch_;
  bool watch_started_ = false;
  bool watch_idle_ = false;
  uint64_t keeps_ = 0;  // of all groups
  std::deque<IpcReceiveSlot*> queue_;
  std::vector<IpcReceiveGroup*> groups_;
  size_t threads_ = 0;    // leaders, running and idle
  size_t idle_ = 0;       // waiting on `work_`
  size_t unwatched_ = 0;  // groups without a leader
  size_t roles_ = 0;      // registered
  std::unordered_map<IpcPooledRole*, IpcReceiveSlot*> by_role_;
  std::vector<IpcLentRun*> lent_;  // runs lent now (LendRun)
  static thread_local Pool* t_worker_of;  // the pool whose thread this is
  // The slot whose Drain this thread runs now, and its pool.
  struct Running {
    Pool* pool = nullptr;
    IpcReceiveSlot* slot = nullptr;
  };
  static thread_local Running t_running;
  // What this thread has lent of each pool's runs (by index_).
  static constexpr size_t kPools = 2;
  static thread_local IpcLendState t_lend[kPools];
  // The group whose wait this thread keeps while it runs a role.
  static thread_local IpcReceiveGroup* t_kept;
  static thread_local LazyApartment t_apartment;
};

thread_local Pool* Pool::t_worker_of = nullptr;
thread_local Pool::Running Pool::t_running;
thread_local IpcLendState Pool::t_lend[Pool::kPools];
thread_local IpcReceiveGroup* Pool::t_kept = nullptr;
thread_local LazyApartment Pool::t_apartment;

}  // namespace

namespace ipc_receive_pool {

IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data) {
  return Pool::Receivers().Add(receiver, new_data);
}

IpcReceiveSlot* AddRung(IpcPooledRole* receiver, HANDLE new_data, uint64_t* bell_reference) {
  return Pool::Receivers().Add(receiver, new_data, false, bell_reference);
}

void Ring(IpcReceiveSlot* slot) {
  if (slot) Pool::Receivers().Ring(slot);
}

uint64_t RefusedBells() { return Pool::Receivers().RefusedBells(); }

bool Borrow(IpcReceiveSlot* slot) { return slot && Pool::Receivers().Borrow(slot); }

bool RunBorrowed(IpcReceiveSlot* slot) { return Pool::Receivers().RunBorrowed(slot); }

void GiveBack(IpcReceiveSlot* slot) { Pool::Receivers().GiveBack(slot); }

bool LendRun() { return Pool::Receivers().LendRun(); }

void EndLend() { Pool::Receivers().EndLend(); }

bool RunLost() { return Pool::Receivers().RunLost(); }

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

bool RunInline(IpcPooledRole* role) { return Pool::Handlers().RunInline(role); }

bool Wake(IpcPooledRole* role) { return Pool::Handlers().Wake(role); }

bool LendRun(const IpcPooledRole* role) { return Pool::Handlers().LendRun(role); }

void EndLend() { Pool::Handlers().EndLend(); }

bool RunLost() { return Pool::Handlers().RunLost(); }

}  // namespace handler_pool
