/*
 * Implements the timer interface over kernel waitable timers; one stateless instance serves all
 * callers, who own the handles it returns.
 */
#include "central/client/corvale_clock.h"

#include "platform/base/handle_table.h"
#include "platform/kernel/waitable_timer.h"

namespace {

class SystemClock final : public ICorvaleClock {
 public:
  HANDLE CreateTimer() override { return CreateWaitableTimerW(nullptr, FALSE, nullptr); }
  void StartTimer(HANDLE timer, DWORD due_ms, DWORD period_ms) override {
    LARGE_INTEGER due;
    // A negative due time is relative to now, in units of 100 ns: 4000 ms becomes -40000000.
    due.QuadPart = -static_cast<LONGLONG>(due_ms) * 10000;
    SetWaitableTimer(timer, &due, static_cast<LONG>(period_ms), nullptr, nullptr, FALSE);
  }
  void CancelTimer(HANDLE timer) override { CancelWaitableTimer(timer); }
  void CloseTimer(HANDLE timer) override {
    if (timer) CloseHandle(timer);
  }
};

}  // namespace

ICorvaleClock* CorvaleSystemClock() {
  static SystemClock clock;
  return &clock;
}
