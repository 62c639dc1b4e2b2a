// Holds the worker of a local-shortcut object in its watch hook
// (CCALLocalConnection::SetWatchHookForTest) until the test releases it:
// while it waits there the worker sees no partner end and takes no record.
// Its destructor releases the worker and waits until it has left the hook,
// so the gate may go before the object; the hook must be removed before
// the object watches anything else.
#pragma once

#include <cstdint>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

struct WatchGate {
  HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE left = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WatchGate() = default;
  WatchGate(const WatchGate&) = delete;
  WatchGate& operator=(const WatchGate&) = delete;
  ~WatchGate() {
    SetEvent(release);
    if (WaitForSingleObject(reached, 0) == WAIT_OBJECT_0) WaitForSingleObject(left, 10000);
    CloseHandle(reached);
    CloseHandle(release);
    CloseHandle(left);
  }
  static void Hook(void* self, uint32_t) {
    auto* gate = static_cast<WatchGate*>(self);
    SetEvent(gate->reached);
    WaitForSingleObject(gate->release, 10000);
    SetEvent(gate->left);
  }
};
