/*
 * One background thread waits on a single shared mutex handle for all registered modules. Add
 * starts the thread on first use and opens the mutex when none is open; the thread then tells the
 * modules, empties the set and closes the handle, so the next Add opens a new one.
 */
#include "central/access/tibbert/corvale_exit_watch.h"

#include <vector>

#include "central/access/channel/ipc_object_names.h"
#include "central/access/tibbert/client_connection_module.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

CorvaleExitWatch& CorvaleExitWatch::Instance() {
  // Never destroyed: its thread runs while the process exits.
  static CorvaleExitWatch* watch = new CorvaleExitWatch;
  return *watch;
}

bool CorvaleExitWatch::Add(CCALClientModul* module) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!started_) {
    changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = changed_ ? CreateThread(nullptr, 0, &ThreadProc, this, 0, nullptr) : nullptr;
    if (!thread) return false;
    CloseHandle(thread);
    started_ = true;
  }
  if (!mutex_) {
    mutex_ = OpenClientServiceExitMutex();
    if (!mutex_) return false;
    // Wakes the thread from waiting on changed_ alone, so that its next pass includes the new
    // mutex; the event stays set if the thread is not waiting yet.
    SetEvent(changed_);
  }
  modules_.insert(module);
  return true;
}

void CorvaleExitWatch::Remove(CCALClientModul* module) {
  std::lock_guard<std::mutex> hold(lock_);
  // The mutex stays open even when the set becomes empty, and a later Add reuses it.
  modules_.erase(module);
}

DWORD CorvaleExitWatch::ThreadProc(void* self) {
  static_cast<CorvaleExitWatch*>(self)->Run();
  return 0;
}

void CorvaleExitWatch::Run() {
  for (;;) {
    HANDLE watched = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      watched = mutex_;  // closed by this thread only
    }
    HANDLE waits[2] = {changed_, watched};
    const DWORD result = WaitForMultipleObjects(watched ? 2 : 1, waits, FALSE, INFINITE);
    // Index 0 is changed_: loop to read mutex_ again.
    if (result != WAIT_OBJECT_0 + 1 && result != WAIT_ABANDONED_0 + 1) continue;
    // The client's process has ended: this thread holds the mutex now.
    ReleaseMutex(watched);
    std::lock_guard<std::mutex> hold(lock_);
    // OnCorvaleExit must not call Add or Remove on this thread: lock_ is held and not recursive.
    for (CCALClientModul* module : modules_) module->OnCorvaleExit();
    modules_.clear();
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }
}
