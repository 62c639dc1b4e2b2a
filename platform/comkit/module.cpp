// Module lock counting.
#include "platform/comkit/module.h"

namespace zyl::com {

ULONG Module::Lock() { return ++locks_; }

ULONG Module::Unlock() {
  ULONG n = --locks_;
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

void Module::SetLastUnlockHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(handler_lock_);
  handler_ = std::move(handler);
}

}  // namespace zyl::com
