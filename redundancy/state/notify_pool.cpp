#include "redundancy/state/notify_pool.h"

#include <algorithm>

#include "platform/apartment/com_apartment.h"
#include "platform/base/win_time.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "redundancy/state/client_request.h"
#include "redundancy/state/mossgrave_module.h"

namespace zyl::redundancy::mossgrave {
namespace {

constexpr SIZE_T kWorkerStackBytes = 500000;
// Records of one request a worker handles before the request goes to the
// end of the ready list.
constexpr int kRecordsPerTurn = 4;

struct Handover {
  std::shared_ptr<void> shared;
  CServiceModule* module;
};

}  // namespace

bool NotifyPool::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (shared_ != nullptr) return true;
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < workers_; ++i) {
    auto* handover = new Handover{shared, module_};
    module_->ThreadStarted();
    HANDLE thread = CreateThread(nullptr, kWorkerStackBytes, &NotifyPool::WorkerMain, handover,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      delete handover;
      module_->ThreadEnded();
      module_->Trace(kErrorLevel, "NotifyPool::Start - cannot start worker %d of %d", i + 1, workers_);
      break;
    }
    threads_.push_back(thread);
  }
  if (threads_.empty()) return false;
  shared_ = std::move(shared);
  module_->Trace(kEventLevel, "NotifyPool::Start - %d workers", static_cast<int>(threads_.size()));
  return true;
}

bool NotifyPool::Schedule(const std::vector<std::shared_ptr<CClientRequest>>& requests) {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> hold(lock_);
    shared = shared_;
  }
  if (shared == nullptr) return false;
  int wake;
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    if (shared->stopping) return false;
    shared->ready.insert(shared->ready.end(), requests.begin(), requests.end());
    wake = std::min(shared->idle, static_cast<int>(requests.size()));
  }
  for (int i = 0; i < wake; ++i) shared->ready_cv.notify_one();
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
  std::deque<std::shared_ptr<CClientRequest>> left;
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->stopping = true;
    left.swap(shared->ready);
  }
  shared->ready_cv.notify_all();
  left.clear();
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

DWORD NotifyPool::WorkerMain(LPVOID raw) {
  std::unique_ptr<Handover> handover(static_cast<Handover*>(raw));
  CServiceModule* module = handover->module;
  Shared* shared = static_cast<Shared*>(handover->shared.get());
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_lock<std::mutex> hold(shared->lock);
  for (;;) {
    ++shared->idle;
    shared->ready_cv.wait(hold, [shared] { return shared->stopping || !shared->ready.empty(); });
    --shared->idle;
    if (shared->stopping) break;
    std::shared_ptr<CClientRequest> request = std::move(shared->ready.front());
    shared->ready.pop_front();
    hold.unlock();
    const bool more = request->HandleQueued(kRecordsPerTurn);
    if (!more) request.reset();  // the last reference may go here, not under the lock
    hold.lock();
    if (more) shared->ready.push_back(std::move(request));
  }
  hold.unlock();
  CoUninitialize();
  handover.reset();
  module->ThreadEnded();
  return 0;
}

}  // namespace zyl::redundancy::mossgrave
