// Module lock counting.
#include "platform/comkit/module.h"

namespace zyl::com {

namespace {
void Notify(std::mutex& lock, const std::function<void(bool, ULONG)>& observer, bool locked,
            ULONG count) {
  std::function<void(bool, ULONG)> copy;
  {
    std::lock_guard<std::mutex> guard(lock);
    copy = observer;
  }
  if (copy) copy(locked, count);
}
}  // namespace

ULONG Module::Lock() {
  ULONG n = ++locks_;
  Notify(handler_lock_, observer_, true, n);
  return n;
}

ULONG Module::Unlock() {
  ULONG n = --locks_;
  Notify(handler_lock_, observer_, false, n);
  if (n == 0) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> guard(handler_lock_);
      handler = handler_;
    }
    if (handler) handler();
  }
  return n;
}

void Module::EndWithoutClients() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> guard(handler_lock_);
    handler = handler_;
  }
  if (handler) handler();
}

void Module::SetLockObserver(std::function<void(bool, ULONG)> observer) {
  std::lock_guard<std::mutex> guard(handler_lock_);
  observer_ = std::move(observer);
}

void Module::SetLastUnlockHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(handler_lock_);
  handler_ = std::move(handler);
}

}  // namespace zyl::com
