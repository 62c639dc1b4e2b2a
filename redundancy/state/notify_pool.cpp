#include "redundancy/state/notify_pool.h"

#include <algorithm>
#include <chrono>

#include "platform/apartment/com_apartment.h"
#include "platform/base/win_time.h"
#include "platform/kernel/wait.h"
#include "platform/remoting/call_batch.h"
#include "platform/thread/thread.h"
#include "redundancy/state/client_request.h"
#include "redundancy/state/mossgrave_module.h"

namespace zyl::redundancy::mossgrave {
namespace {

constexpr SIZE_T kWorkerStackBytes = 500000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() + 1;  // never 0 (0 marks an idle slot)
}

}  // namespace

struct NotifyPool::Handover {
  std::shared_ptr<Shared> shared;
  NotifyPool* pool;
  CServiceModule* module;
  int slot;  // -1: the monitor
};

bool NotifyPool::StartThread(const std::shared_ptr<Shared>& shared, int slot) {
  auto* handover = new Handover{shared, this, module_, slot};
  module_->ThreadStarted();
  HANDLE thread = CreateThread(nullptr, kWorkerStackBytes, slot < 0 ? &NotifyPool::MonitorMain : &NotifyPool::WorkerMain,
                               handover, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete handover;
    module_->ThreadEnded();
    return false;
  }
  threads_.push_back(thread);
  return true;
}

bool NotifyPool::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (shared_ != nullptr) return true;
  auto shared = std::make_shared<Shared>();
  int started = 0;
  for (; started < std::min(workers_, kMaxWorkers); ++started) {
    if (!StartThread(shared, started)) {
      module_->Trace(kErrorLevel, "NotifyPool::Start - cannot start worker %d of %d", started + 1, workers_);
      break;
    }
  }
  if (started == 0) return false;
  {
    std::lock_guard<std::mutex> hold_shared(shared->lock);
    shared->started = started;
  }
  if (!StartThread(shared, -1))
    module_->Trace(kErrorLevel, "NotifyPool::Start - cannot start the monitor: hung lanes keep their workers");
  shared_ = std::move(shared);
  module_->Trace(kEventLevel, "NotifyPool::Start - %d workers", started);
  return true;
}

bool NotifyPool::Schedule(const std::vector<std::shared_ptr<CClientRequest>>& requests) {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> hold(lock_);
    shared = shared_;
  }
  if (shared == nullptr) return false;
  int readied = 0;
  int wake;
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    if (shared->stopping) return false;
    for (const auto& request : requests) {
      std::shared_ptr<Lane>& lane = shared->lanes[request->lane()];
      if (lane == nullptr) {
        lane = std::make_shared<Lane>();
        lane->key = request->lane();
      }
      lane->requests.push_back(request);
      if (Eligible(*lane, lane->busy == 0 ? 0 : NowMs())) {
        lane->queued = true;
        shared->ready.push_back(lane);
        ++readied;
      }
    }
    wake = std::min(shared->idle, readied);
  }
  for (int i = 0; i < wake; ++i) shared->ready_cv.notify_one();
  return true;
}

bool NotifyPool::Eligible(const Lane& lane, int64_t now) {
  if (lane.queued || lane.requests.empty()) return false;
  if (lane.busy == 0) return true;
  if (lane.busy >= kLaneWorkers) return false;
  for (const auto& turn : lane.turns)
    if (now - turn.second <= kSlowMs) return false;
  return true;
}

void NotifyPool::Stop(DWORD wait_ms) {
  std::shared_ptr<Shared> shared;
  std::vector<HANDLE> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    shared.swap(shared_);
    threads.swap(threads_);
  }
  if (shared == nullptr) return;
  std::deque<std::shared_ptr<Lane>> left;
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->stopping = true;
    left.swap(shared->ready);
    lanes.swap(shared->lanes);  // a busy lane's worker still holds it
  }
  shared->ready_cv.notify_all();
  shared->monitor_cv.notify_all();
  left.clear();
  lanes.clear();
  // The monitor may have added a worker before it saw `stopping`.
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads.insert(threads.end(), threads_.begin(), threads_.end());
    threads_.clear();
  }
  const DWORD start = GetTickCount();
  int abandoned = 0;
  for (HANDLE thread : threads) {
    const DWORD spent = GetTickCount() - start;
    if (WaitForSingleObject(thread, spent < wait_ms ? wait_ms - spent : 0) != WAIT_OBJECT_0) ++abandoned;
    CloseHandle(thread);
  }
  if (abandoned != 0)
    module_->Trace(kErrorLevel, "NotifyPool::Stop - %d worker(s) still in a callback after %u ms -> left to end on their own",
                   abandoned, static_cast<unsigned>(wait_ms));
}

bool NotifyPool::NeedsWorker(const Shared& shared, int64_t now) const {
  if (shared.stopping || shared.ready.empty() || shared.idle != 0 || shared.started >= kMaxWorkers) return false;
  int hung = 0;
  for (int i = 0; i < shared.started; ++i)
    if (shared.turn_since[i] != 0 && now - shared.turn_since[i] > kHungMs) ++hung;
  return shared.started - hung < workers_;
}

DWORD NotifyPool::MonitorMain(LPVOID raw) {
  std::unique_ptr<Handover> handover(static_cast<Handover*>(raw));
  CServiceModule* module = handover->module;
  NotifyPool* pool = handover->pool;
  std::shared_ptr<Shared> shared = handover->shared;
  std::unique_lock<std::mutex> hold(shared->lock);
  while (!shared->stopping) {
    // Sleeps while no worker is in a turn, then looks each kCheckMs.
    shared->monitor_waiting = true;
    shared->monitor_cv.wait(hold, [&] { return shared->stopping || shared->busy != 0; });
    shared->monitor_waiting = false;
    if (shared->monitor_cv.wait_for(hold, std::chrono::milliseconds(kCheckMs), [&] { return shared->stopping; }))
      break;
    const int64_t now = NowMs();
    int readied = 0;
    for (auto& [key, lane] : shared->lanes) {
      if (lane->busy == 0 || !Eligible(*lane, now)) continue;
      lane->queued = true;
      shared->ready.push_back(lane);
      ++readied;
    }
    for (int i = std::min(readied, shared->idle); i > 0; --i) shared->ready_cv.notify_one();
    if (!pool->NeedsWorker(*shared, now)) continue;
    const int slot = shared->started++;
    hold.unlock();
    bool started = false;
    {
      std::lock_guard<std::mutex> hold_pool(pool->lock_);
      if (pool->shared_ == shared) started = pool->StartThread(shared, slot);
    }
    hold.lock();
    if (!started) {
      --shared->started;
      continue;
    }
    module->Trace(kErrorLevel, "NotifyPool - callbacks hang and no worker is free: worker %d (of at most %d) added",
                  slot + 1, kMaxWorkers);
  }
  hold.unlock();
  shared.reset();
  handover.reset();
  module->ThreadEnded();
  return 0;
}

void NotifyPool::RunTurn(CServiceModule* module, Shared* shared, const std::shared_ptr<Lane>& lane,
                         std::vector<std::shared_ptr<CClientRequest>> requests) {
  // A request whose record is done goes back to the end of its lane at
  // once when more records wait, where a second worker may take it while
  // this turn still waits for other answers (see Eligible).
  auto record_done = [shared, &lane](std::shared_ptr<CClientRequest> request, bool more) {
    if (more) {
      std::lock_guard<std::mutex> hold(shared->lock);
      if (!shared->stopping) {
        lane->requests.push_back(std::move(request));
        if (Eligible(*lane, NowMs())) {
          lane->queued = true;
          shared->ready.push_back(lane);
          if (shared->idle != 0) shared->ready_cv.notify_one();
        }
      }
    }
    request.reset();  // the last reference may go here, not under the lock
  };
  // The requests whose callback is on its way, by its index in the batch.
  std::vector<std::shared_ptr<CClientRequest>> sent;
  std::vector<std::shared_ptr<CClientRequest>> taken;
  TurnConnections connections(module);
  for (auto& request : requests) {
    bool more = false;
    if (request->TakeRecord(&connections, &more)) {
      taken.push_back(std::move(request));
      continue;
    }
    record_done(std::move(request), more);
  }
  CClientRequest::DecideRecords(taken);
  zyl::platform::CallBatch batch;
  for (auto& request : taken) {
    bool more = false;
    if (request->SendRecord(&batch, &more)) {
      sent.push_back(std::move(request));
      continue;
    }
    record_done(std::move(request), more);
  }
  size_t index = 0;
  HRESULT first_try = S_OK;
  while (batch.Next(&index, &first_try)) {
    std::shared_ptr<CClientRequest> request = std::move(sent[index]);
    const bool more = request->FinishRecord(first_try);
    record_done(std::move(request), more);
  }
}

DWORD NotifyPool::WorkerMain(LPVOID raw) {
  std::unique_ptr<Handover> handover(static_cast<Handover*>(raw));
  CServiceModule* module = handover->module;
  Shared* shared = handover->shared.get();
  const int slot = handover->slot;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_lock<std::mutex> hold(shared->lock);
  for (;;) {
    ++shared->idle;
    shared->ready_cv.wait(hold, [shared] { return shared->stopping || !shared->ready.empty(); });
    --shared->idle;
    if (shared->stopping) break;
    std::shared_ptr<Lane> lane = std::move(shared->ready.front());
    shared->ready.pop_front();
    lane->queued = false;
    ++lane->busy;
    std::vector<std::shared_ptr<CClientRequest>> requests;
    const size_t take = std::min(lane->requests.size(), kTurnRequests);
    for (size_t i = 0; i < take; ++i) {
      requests.push_back(std::move(lane->requests.front()));
      lane->requests.pop_front();
    }
    shared->turn_since[slot] = NowMs();
    lane->turns.emplace_back(slot, shared->turn_since[slot]);
    if (shared->busy++ == 0 && shared->monitor_waiting) shared->monitor_cv.notify_one();
    hold.unlock();
    RunTurn(module, shared, lane, std::move(requests));
    hold.lock();
    shared->turn_since[slot] = 0;
    --shared->busy;
    --lane->busy;
    lane->turns.erase(std::find_if(lane->turns.begin(), lane->turns.end(),
                                   [slot](const std::pair<int, int64_t>& turn) { return turn.first == slot; }));
    if (shared->stopping) {
      hold.unlock();
      lane.reset();
      hold.lock();
      break;
    }
    if (Eligible(*lane, NowMs())) {
      lane->queued = true;
      shared->ready.push_back(std::move(lane));
    } else if (lane->requests.empty() && lane->busy == 0) {
      shared->lanes.erase(lane->key);
    }
  }
  hold.unlock();
  CoUninitialize();
  handover.reset();
  module->ThreadEnded();
  return 0;
}

}  // namespace zyl::redundancy::mossgrave
