#include "proxystub/core/generic_sync_event.h"

#include "platform/kernel/event.h"
#include "platform/base/handle_table.h"

namespace zyl::ferrox {

CGenericSyncEvent::CGenericSyncEvent() { event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

CGenericSyncEvent::~CGenericSyncEvent() {
  if (event_) CloseHandle(event_);
}

void CGenericSyncEvent::Set() {
  if (event_) SetEvent(event_);
}

void CGenericSyncEvent::Reset() {
  if (event_) ResetEvent(event_);
}

HANDLE CGenericSyncEvent::GetHandle() {
  if (!event_) return nullptr;
  AddRef();
  return event_;
}

}  // namespace zyl::ferrox
