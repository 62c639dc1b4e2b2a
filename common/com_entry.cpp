/*
 * Routes COM entry and exit to an installed pair of functions, or else to the platform's runtime
 * where the build has it. Each call copies the pair under the lock and runs it after unlocking, so
 * an entry point may itself call SetComEntryPoints without deadlock.
 */
#include "common/com_entry.h"

#include <mutex>

#include "platform/base/errors.h"

#if defined(HOLLIN_HAVE_APARTMENT)
#include "platform/apartment/com_apartment.h"
#endif

namespace zyl {
namespace {

std::mutex g_lock;
ComEntryPoints g_entry{nullptr, nullptr};

ComEntryPoints Current() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_entry;
}

}  // namespace

ComEntryPoints SetComEntryPoints(ComEntryPoints entry) {
  std::lock_guard<std::mutex> hold(g_lock);
  const ComEntryPoints previous = g_entry;
  g_entry = entry;
  return previous;
}

bool PlatformComAvailable() {
#if defined(HOLLIN_HAVE_APARTMENT)
  return true;
#else
  return false;
#endif
}

HRESULT EnterCom(DWORD co_init) {
  const ComEntryPoints entry = Current();
  if (entry.initialize != nullptr) return entry.initialize(nullptr, co_init);
#if defined(HOLLIN_HAVE_APARTMENT)
  return ::CoInitializeEx(nullptr, co_init);
#else
  return S_OK;
#endif
}

void LeaveCom() {
  const ComEntryPoints entry = Current();
  // Tests initialize, as EnterCom does, so an installed pair without uninitialize does nothing
  // here and never reaches the platform's CoUninitialize.
  if (entry.initialize != nullptr) {
    if (entry.uninitialize != nullptr) entry.uninitialize();
    return;
  }
#if defined(HOLLIN_HAVE_APARTMENT)
  ::CoUninitialize();
#endif
}

}  // namespace zyl
