/*
 * Creating or opening a timer goes through CreateSync or OpenSync with the timer kind, while
 * setting or cancelling one looks the handle up and edits its ObjectState under a StateLock.
 * Nothing here fires a timer: the code only records a monotonic due time and a period, both in
 * nanoseconds, for waits to act on. The narrow-name functions convert the name and forward to the
 * wide ones.
 */
#include "platform/kernel/waitable_timer.h"

#include <string>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/kernel/sync_object.h"

using zyl::platform::ObjectState;
using zyl::platform::SyncKind;

namespace {

// `arg` points to a local of CreateWaitableTimerW, so it must not be kept beyond that call.
void InitTimer(ObjectState* state, const void* arg) {
  state->manual_reset = *static_cast<const bool*>(arg) ? 1 : 0;
}

}  // namespace

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, LPCWSTR name) {
  bool manual = manual_reset != FALSE;
  bool created;
  return zyl::platform::CreateSync(SyncKind::kTimer, name, attributes, InitTimer, &manual,
                                   &created);
}

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return CreateWaitableTimerW(attributes, manual_reset, wide);
}

HANDLE OpenWaitableTimerW(DWORD /*desired_access*/, BOOL /*inherit_handle*/, LPCWSTR name) {
  return zyl::platform::OpenSync(SyncKind::kTimer, name);
}

HANDLE OpenWaitableTimerA(DWORD desired_access, BOOL inherit_handle, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return OpenWaitableTimerW(desired_access, inherit_handle, wide);
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period,
                      PTIMERAPCROUTINE completion_routine, LPVOID /*arg*/, BOOL /*resume*/) {
  auto object = zyl::platform::LookupSync(timer, SyncKind::kTimer);
  if (!object) return FALSE;
  // Arguments are checked before the state is touched, so a refused call leaves an earlier setting
  // running.
  if (!due_time || period < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (completion_routine) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int64_t now = zyl::platform::MonotonicNowNs();
  // Distance to the due time in 100-ns units, negative for a time already
  // past. Both forms span the whole 64-bit range, so the sums are checked.
  int64_t delta;
  // A relative time of -50,000,000 becomes a delta of 50,000,000, which is 5 s. INT64_MIN has no
  // positive counterpart, so it is capped instead of negated.
  if (due_time->QuadPart < 0) {
    delta = due_time->QuadPart == INT64_MIN ? INT64_MAX : -due_time->QuadPart;
  } else {
    FILETIME now_ft;
    GetSystemTimeAsFileTime(&now_ft);
    // Both non-negative: cannot overflow.
    delta = due_time->QuadPart - static_cast<int64_t>(zyl::platform::FileTimeToU64(now_ft));
  }
  int64_t due;
  // Dividing the remaining range by 100 tests for overflow before multiplying; a due time too far
  // off becomes INT64_MAX. With now = 1,000,000,000 and delta = 50,000,000, due is 6,000,000,000.
  if (delta > 0)
    due = delta > (INT64_MAX - now) / 100 ? INT64_MAX : now + delta * 100;
  else  // already due; a time before the clock's origin is its start
    due = delta < -(now / 100) ? 1 : now + delta * 100;
  // The sum can be exactly 0: now = 1000 with delta = -10 passes the check above.
  if (due <= 0) due = 1;  // 0 means inactive
  ObjectState* s = object->state();
  {
    // The inner scope releases the lock before WakeAll, so woken threads do not run straight into
    // it.
    zyl::platform::StateLock lock(s);
    if (!lock.held()) return FALSE;
    s->count = 0;
    s->due_ns = due;
    // Widened before multiplying: in 32 bits, a period of 2148 ms would already overflow.
    s->period_ns = static_cast<int64_t>(period) * 1'000'000;
    s->word.fetch_add(1, std::memory_order_acq_rel);
  }
  // Waiters recompute their deadline.
  zyl::platform::WakeAll(&s->word, object->shared());
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  auto object = zyl::platform::LookupSync(timer, SyncKind::kTimer);
  if (!object) return FALSE;
  ObjectState* s = object->state();
  zyl::platform::StateLock lock(s);
  if (!lock.held()) return FALSE;
  // The period stays as it was; the next SetWaitableTimer overwrites it.
  s->due_ns = 0;
  return TRUE;
}
