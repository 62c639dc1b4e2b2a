// RegNotifyChangeKeyValue: a one-shot watch (registry_watch.h) that sets an
// event or releases the waiting caller.
#include <future>
#include <memory>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_watch.h"

using namespace zyl::platform;

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event,
                                BOOL asynchronous) {
  if (asynchronous) {
    if (!event) return ERROR_INVALID_PARAMETER;
    // The watch holds its own handle, so the caller may close theirs.
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return ERROR_INVALID_HANDLE;
    }
    DWORD err = WatchRegistryKey(key, watch_subtree != FALSE, notify_filter, [own] {
      SetEvent(own);
      CloseHandle(own);
    });
    if (err) CloseHandle(own);
    return err;
  }
  auto fired = std::make_shared<std::promise<void>>();
  std::future<void> done = fired->get_future();
  DWORD err = WatchRegistryKey(key, watch_subtree != FALSE, notify_filter,
                               [fired] { fired->set_value(); });
  if (err) return err;
  // No bound: a synchronous registration waits for the change by design.
  done.wait();
  return ERROR_SUCCESS;
}
