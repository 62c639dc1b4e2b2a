/*
 * Runs a callback on its own thread each time a named event is signalled, until a second event
 * ends the wait; the constructor creates both events before it starts the thread, and the
 * destructor signals the second and joins.
 */
#include "redundancy/control/rc_settings_watcher.h"

#include "common/base/diagnosis_base.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

namespace zyl::redundancy {

CRCSettingsWatcher::CRCSettingsWatcher(std::function<void()> changed, CDiagnosisBase* diagnosis)
    : changed_(std::move(changed)), diagnosis_(diagnosis) {
  // Both events are auto-reset: one wait consumes a signal, and several signals during a running
  // callback count as one.
  change_ = CreateEventW(nullptr, FALSE, FALSE, u"Global\\RC-Settings-Change");
  exit_ = CreateEventW(nullptr, FALSE, FALSE, u"RC-Settings-Exit");
  if (running()) thread_ = std::thread([this] { Run(); });
}

CRCSettingsWatcher::~CRCSettingsWatcher() {
  if (thread_.joinable()) {
    SetEvent(exit_);
    // The thread only waits for the two events and calls `changed`.
    thread_.join();
  }
  if (change_) CloseHandle(change_);
  if (exit_) CloseHandle(exit_);
}

void CRCSettingsWatcher::Trace(const char* text) const {
  if (diagnosis_ && diagnosis_->IsTraceEnabled(4, 64)) diagnosis_->TraceTextA(4, 64, text);
}

void CRCSettingsWatcher::Run() {
  Trace("SettingsThread(): --->");
  const HANDLE events[2] = {change_, exit_};
  for (;;) {
    Trace("SettingsThread(): vor WaitForMultipleObjects()");
    // If both events are signalled, the lower index wins, so a pending change is still reported
    // before the exit.
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
      Trace("SettingsThread(): RC Settings are changed!");
      if (changed_) changed_();
    } else if (result == WAIT_OBJECT_0 + 1) {
      Trace("SettingsThread():RC Settings: Exit thread!");
      break;
    } else {
      Trace("SettingsThread(): WaitForMultipleObjects() failed!");
      break;
    }
  }
  Trace("SettingsThread(): <---");
}

}  // namespace zyl::redundancy
