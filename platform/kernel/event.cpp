#include "platform/kernel/event.h"

#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/kernel/sync_object.h"

using zyl::platform::ObjectState;
using zyl::platform::StateLock;
using zyl::platform::SyncKind;

namespace {

struct EventInit {
  bool manual;
  bool set;
};

void InitEvent(ObjectState* state, const void* arg) {
  auto* e = static_cast<const EventInit*>(arg);
  state->manual_reset = e->manual ? 1 : 0;
  state->count = e->set ? 1 : 0;
}

HANDLE MakeEvent(LPSECURITY_ATTRIBUTES attributes, bool manual, bool set, LPCWSTR name) {
  EventInit init{manual, set};
  bool created;
  return zyl::platform::CreateSync(SyncKind::kEvent, name, attributes, InitEvent, &init, &created);
}

constexpr uint32_t kPulseHorizon = 1u << 30;

// Changes the event's state under its lock and wakes the waiters when `wake`.
template <class F>
BOOL ModifyObject(zyl::platform::SyncObject& object, F&& change) {
  bool wake;
  {
    ObjectState* s = object.state();
    StateLock lock(s);
    if (!lock.held()) return FALSE;
    wake = change(s);
    if (wake) s->word.fetch_add(1, std::memory_order_seq_cst);
    // A pulse is compared with waiters' snapshots modulo 2^32: once the word
    // has moved far on, the record would look newer than a fresh snapshot
    // again. Every change of an event's word passes here, so the record is
    // dropped long before that; a waiter asleep since the pulse has been woken
    // by every one of these changes and has taken it by then.
    if (s->pulse_kind != 0 &&
        s->word.load(std::memory_order_relaxed) - s->pulse_word > kPulseHorizon)
      s->pulse_kind = 0;
  }
  if (wake) zyl::platform::WakeSleepers(object.state(), object.shared());
  return TRUE;
}

// The event is changed inside the handle table's guard: a set or reset
// takes no reference to it.
template <class F>
BOOL Modify(HANDLE event, F&& change) {
  BOOL result = FALSE;
  if (!zyl::platform::VisitSync(event, SyncKind::kEvent, [&](zyl::platform::SyncObject& object) {
        result = ModifyObject(object, change);
      }))
    return FALSE;
  return result;
}

}  // namespace

namespace zyl::platform {

void SetEventObject(SyncObject& event) {
  ModifyObject(event, [](ObjectState* s) {
    s->count = 1;
    return true;
  });
}

}  // namespace zyl::platform

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) {
  return MakeEvent(attributes, manual_reset != FALSE, initial_state != FALSE, name);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return MakeEvent(attributes, manual_reset != FALSE, initial_state != FALSE, wide);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                      DWORD /*desired_access*/) {
  if (flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return MakeEvent(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0,
                   (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

HANDLE OpenEventW(DWORD /*desired_access*/, BOOL /*inherit_handle*/, LPCWSTR name) {
  return zyl::platform::OpenSync(SyncKind::kEvent, name);
}

HANDLE OpenEventA(DWORD desired_access, BOOL inherit_handle, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return OpenEventW(desired_access, inherit_handle, wide);
}

BOOL SetEvent(HANDLE event) {
  return Modify(event, [](ObjectState* s) {
    s->count = 1;
    return true;
  });
}

BOOL ResetEvent(HANDLE event) {
  return Modify(event, [](ObjectState* s) {
    s->count = 0;
    return false;
  });
}

BOOL PulseEvent(HANDLE event) {
  return Modify(event, [](ObjectState* s) {
    s->count = 0;
    if (s->waiters.load(std::memory_order_acquire) == 0) return false;
    // The waiters' snapshots are older than the value the wake produces.
    s->pulse_word = s->word.load(std::memory_order_relaxed) + 1;
    s->pulse_kind = s->manual_reset ? 1 : 2;
    return true;
  });
}
