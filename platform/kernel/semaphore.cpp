/*
 * Creates, opens and releases semaphores, each held as a count and a maximum in an ObjectState
 * reached through a SyncObject handle. Waiting is done by SyncObject, whose AcquireLocked takes
 * one unit for a successful wait. A release adds its units and changes the wait word under the
 * state lock, then wakes sleepers after dropping it.
 */
#include "platform/kernel/semaphore.h"

#include <string>

#include "platform/base/errors.h"
#include "platform/kernel/sync_object.h"

using zyl::platform::ObjectState;
using zyl::platform::SyncKind;

namespace {

struct SemaphoreInit {
  LONG initial;
  LONG maximum;
};

void InitSemaphore(ObjectState* state, const void* arg) {
  auto* s = static_cast<const SemaphoreInit*>(arg);
  state->count = s->initial;
  state->maximum = s->maximum;
}

}  // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SemaphoreInit init{initial_count, maximum_count};
  bool created;
  return zyl::platform::CreateSync(SyncKind::kSemaphore, name, attributes, InitSemaphore, &init,
                                   &created);
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCSTR name) {
  // The wide pointer refers into this buffer, or is null for a null name, so the buffer must
  // outlive the call below.
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return CreateSemaphoreW(attributes, initial_count, maximum_count, wide);
}

HANDLE OpenSemaphoreW(DWORD /*desired_access*/, BOOL /*inherit_handle*/, LPCWSTR name) {
  return zyl::platform::OpenSync(SyncKind::kSemaphore, name);
}

HANDLE OpenSemaphoreA(DWORD desired_access, BOOL inherit_handle, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return OpenSemaphoreW(desired_access, inherit_handle, wide);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  auto object = zyl::platform::LookupSync(semaphore, SyncKind::kSemaphore);
  if (!object) return FALSE;
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ObjectState* s = object->state();
  {
    zyl::platform::StateLock lock(s);
    if (!lock.held()) return FALSE;
    // 64-bit: the record is shared memory and must not make this overflow.
    if (static_cast<int64_t>(s->count) + release_count > s->maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (previous_count) *previous_count = s->count;
    s->count += release_count;
    // Must follow the new count and precede the waiter check in WakeSleepers: a thread about to
    // sleep on the old word value then returns from the futex at once instead of missing these
    // units.
    s->word.fetch_add(1, std::memory_order_seq_cst);
  }
  zyl::platform::WakeSleepers(s, object->shared());
  return TRUE;
}
