// Pumps the calling thread's messages (as a single-threaded multiplexer
// does) until `done` or the bound.
#pragma once

#include <chrono>
#include <functional>

#include "platform/kernel/message_queue.h"

namespace zyl::test {

inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

}  // namespace zyl::test
