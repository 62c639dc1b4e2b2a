#include "transport/http/client/watchdog.h"

#include <vector>

#include "platform/kernel/wait.h"

namespace {
CWatchDog* g_process_watchdog = nullptr;
}

CWatchDog::CWatchDog(bool with_thread) {
  if (with_thread) {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
}

CWatchDog::~CWatchDog() {
  Stop();
  if (thread_.joinable()) thread_.join();
  std::set<CWatchDogTarget*> left;
  {
    UbxLock hold(lock_);
    left.swap(targets_);
  }
  for (CWatchDogTarget* target : left) target->Release();
}

void CWatchDog::CreateProcessWide() {
  if (g_process_watchdog == nullptr) g_process_watchdog = new CWatchDog(true);
}

void CWatchDog::DestroyProcessWide() {
  delete g_process_watchdog;
  g_process_watchdog = nullptr;
}

CWatchDog* CWatchDog::ProcessWide() { return g_process_watchdog; }

void CWatchDog::Add(CWatchDogTarget* target) {
  UbxLock hold(lock_);
  if (targets_.insert(target).second) target->AddRef();
}

void CWatchDog::Remove(CWatchDogTarget* target) {
  bool registered;
  {
    UbxLock hold(lock_);
    registered = targets_.erase(target) != 0;
  }
  if (registered) target->Release();
}

void CWatchDog::SetBusy(CWatchDogTarget* target, bool busy) {
  UbxLock hold(lock_);
  target->Rearm();
  target->busy_ = busy;
}

void CWatchDog::Expire(CWatchDogTarget* target) {
  UbxLock hold(lock_);
  target->ticks_left_ = 0;
  target->busy_ = true;
}

void CWatchDog::RunCycle() {
  std::vector<CWatchDogTarget*> expired;
  {
    UbxLock hold(lock_);
    for (CWatchDogTarget* target : targets_) {
      if (target->Tick()) {
        target->AddRef();
        expired.push_back(target);
      }
    }
  }
  for (CWatchDogTarget* target : expired) {
    target->OnTimeout();
    target->Release();
  }
}

void CWatchDog::Stop() {
  running_ = false;
  stop_.Set();
}

void CWatchDog::Run() {
  while (running_) {
    if (stop_.Wait(CWatchDogTarget::kCycleMs) == WAIT_TIMEOUT) RunCycle();
  }
}
