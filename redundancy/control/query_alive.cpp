#include "redundancy/control/query_alive.h"

#include <cstdarg>
#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/service/service_control.h"
#include "platform/base/win_time.h"
#include "redundancy/control/driver_queues.h"

namespace zyl::redundancy {
namespace {

enum class Probe { kMissing, kExists, kSignalled };

// Opens the named event, tests it with a zero wait and closes it.
Probe ProbeEvent(const char16_t* name) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return Probe::kMissing;
  bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return signalled ? Probe::kSignalled : Probe::kExists;
}

bool Signalled(const char16_t* name) { return ProbeEvent(name) == Probe::kSignalled; }

struct ScHandle {
  SC_HANDLE handle = nullptr;
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};

const char16_t* const kSyncEvents[3] = {u"Global\\Ostlin_Synchronized",
                                        u"Global\\Brewmark_Synchronized",
                                        u"Global\\Wayfold_Synchronized"};

// Partner states with which a postponed fault may be applied.
bool ValidPartnerState(int state) {
  return state == 1 || state == 2 || state == 3 || state == 5 || state == 6 || state == 7;
}

}  // namespace

CQueryAlive::CQueryAlive(IQueryAliveHost* host, DWORD (*tick)())
    : host_(host), tick_(tick != nullptr ? tick : &GetTickCount) {}

void CQueryAlive::TraceF(DWORD level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  host_->Trace(level, line);
}

bool CQueryAlive::ApplicationsSynchronized() const {
  for (int i = 0; i < 3; ++i) {
    if (need_sync_[i].load() && !is_sync_[i].load()) return false;
  }
  return true;
}

void CQueryAlive::ClearSynchronization() {
  for (int i = 0; i < 3; ++i) {
    need_sync_[i].store(false);
    is_sync_[i].store(false);
  }
}

void CQueryAlive::Failover(const char* cause, const char16_t* what) {
  host_->ErrorTrace(std::string("Application Health Check - ") + cause +
                    " NOT running causes failover");
  if (!host_->StandaloneByConfig())
    host_->RaiseAlarm(kApplicationHealthAlarm, {u"Application Health Check", what});
  host_->DriverFault();
}

int CQueryAlive::HarbekState() {
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) {
    TraceF(1, "QueryAlive_Harbek() OpenSCManager failed: LastError '%u",
           static_cast<unsigned>(GetLastError()));
    return -1;
  }
  ScHandle service{OpenServiceW(manager.handle, u"Harbek", SERVICE_QUERY_STATUS)};
  if (service.handle == nullptr) return 2;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.handle, &status)) {
    TraceF(1, "QueryAlive_Harbek() QueryServiceStatus Harbek failed: LastError '%u",
           static_cast<unsigned>(GetLastError()));
    return 0;
  }
  return status.dwCurrentState == SERVICE_RUNNING ? 1 : 2;
}

void CQueryAlive::Cycle() {
  if (!host_->RedundancyRunning() || host_->DriverState() == 0) return;

  // 1. The runtime, bound after "OstlinNotifyDelay" active cycles.
  const bool active = Signalled(u"Ostlin_Event_Activated") &&
                      Signalled(u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER");
  if (active != runtime_bound_.load()) {
    if (active) {
      if (ostlin_countdown_ < 0) ostlin_countdown_ = static_cast<short>(host_->OstlinNotifyDelay());
      TraceF(1, "QueryAlive : m_sOstlinCountdown %d", ostlin_countdown_);
      --ostlin_countdown_;
      if (ostlin_countdown_ <= 0) {
        runtime_bound_.store(true);
        host_->PostToMain(WM_RUNTIME_STATE, 1, 0);
        ostlin_countdown_ = -1;
      }
    } else {
      runtime_bound_.store(false);
      host_->PostToMain(WM_RUNTIME_STATE, 0, 0);
    }
  } else {
    ostlin_countdown_ = -1;
  }

  // 2. The runtime's activation.
  const bool bound = runtime_bound_.load();
  if (bound && !activation_completed_.load()) {
    Probe completed = ProbeEvent(u"Global\\Ostlin_Event_RTActivation_Completed");
    if (completed == Probe::kMissing)
      TraceF(1,
             "QueryAlive_OstlinRTActivationCompleted - Event not available -> regard as runtime "
             "activation completed");
    if (completed != Probe::kExists) {
      activation_completed_.store(true);
      TraceF(1, "QueryAlive_OstlinRTActivationCompleted - Ostlin runtime activation completed");
      host_->PostToMain(WM_RUNTIME_ACTIVATED, 1, 0);
    } else {
      TraceF(1,
             "QueryAlive_OstlinRTActivationCompleted - waiting for event 'runtime activation "
             "completed'");
    }
  } else if (!bound && activation_completed_.load()) {
    activation_completed_.store(false);
    TraceF(1, "QueryAlive_OstlinRTActivationCompleted - runtime deactivation");
  }

  // 3. The cooperating products.
  brewmark_online_.store(Signalled(u"Global\\Brewmark_Online"));
  wayfold_online_.store(Signalled(u"Global\\Wayfold_Online"));

  // 4. The plant-bus adapter provider.
  host_->AdapterProvider((bound || brewmark_online_.load() || wayfold_online_.load()) &&
                         !host_->StandaloneByConfig());

  // 5. The database server, while the runtime is bound.
  int database = 0;
  if (bound) {
    database = Signalled(u"Global\\sqlserverRecComplete$OSTLIN") ? 1 : 2;
    if (database == 2 && last_database_.load() != 2) Failover("SQL Server", u"SQL Server");
  }
  last_database_.store(database);

  // 6. The central communication service.
  int harbek = HarbekState();
  if (harbek >= 0) {
    if (harbek == 2 && last_harbek_.load() != 2) Failover("Harbek service", u"Harbek");
    last_harbek_.store(harbek);
  }

  // 7. Synchronisation of the runtime and the cooperating products.
  for (int i = 0; i < 3; ++i) {
    Probe sync = ProbeEvent(kSyncEvents[i]);
    need_sync_[i].store(sync != Probe::kMissing);
    is_sync_[i].store(sync == Probe::kSignalled);
  }

  // 8. A postponed fault.
  PostponedFaultView view;
  if (host_->ReadPostponedFault(&view) && view.postponed) {
    if (!bound && !brewmark_online_.load() && !wayfold_online_.load()) {
      TraceF(1,
             "RC_Mod::QueryAlive - Applying pending RC_FAULT because no application (Ostlin, "
             "Brewmark or Wayfold) is running");
      host_->ApplyPostponedFault();
    } else if (!ApplicationsSynchronized()) {
      TraceF(1,
             "RC_Mod::QueryAlive - RC_FAULT postponed and still waiting for [NeedSync,IsSync] of: "
             "Ostlin[%d,%d] Brewmark[%d,%d] Wayfold[%d,%d]",
             need_sync_[0].load(), is_sync_[0].load(), need_sync_[1].load(), is_sync_[1].load(),
             need_sync_[2].load(), is_sync_[2].load());
    } else if (view.partner_validated) {
      if (view.partner_value >= view.my_value && ValidPartnerState(view.partner_state) &&
          !view.value_unstable) {
        TraceF(1,
               "RC_Mod::QueryAlive - Condition met for applying pending RC_FAULT: validation "
               "[partner %.2f >= my %.2f], PartnerState[%d] is valid and we are synchronized",
               view.partner_value, view.my_value, view.partner_state);
        host_->ApplyPostponedFault();
      }
    } else {
      TraceF(1,
             "RC_Mod::QueryAlive - RC_FAULT postponed, Applications synchronized but missing "
             "PartnerValidation");
    }
  }

  // 9, 10. The event sinks and the redundancy state clients.
  host_->FireQueryAlive();
  host_->PostToMain(WM_BROADCAST_STATE, 4, 0);
  host_->PostToMain(WM_BROADCAST_STATE, 8, 0);

  // 11. Diagnosis documents.
  const bool standalone = host_->StandaloneByConfig();
  host_->RefreshDiagnosis(ProbeEvent(u"Global\\Tandrel:DiagAppStarted") != Probe::kMissing,
                          standalone);

  // 12. A postponement that lasts.
  if (view.postpone_tick != 0 && tick_() - view.postpone_tick > 5000) {
    host_->ClearPostponeTick();
    host_->ErrorTrace("FAULT state postponed until partner entered stable condition");
  }
}

}  // namespace zyl::redundancy
