// CQueryAlive: one supervision cycle of the redundancy control, run by the
// broadcast thread every "HealthCheckInterval" while redundancy runs.
//
// A cycle looks at the runtime's named events (is the runtime active on a
// server of the project, is its activation complete, are the cooperating
// products online, do they need synchronisation and are they synchronised,
// has the database server recovered), at the central communication service
// "Harbek" in the instance's service table, and at a postponed fault of the
// driver. It tells the main thread what changed (WM_RUNTIME_STATE,
// WM_RUNTIME_ACTIVATED, WM_BROADCAST_STATE with flags 4 and 8), drives the
// driver into FAULT once per failover cause (the cause must clear before it
// fires again) and raises the application-health alarm 1012240 unless the
// server is standalone by configuration.
//
// The named events belong to other products: each is opened, tested with a
// zero wait and closed again.
//
// Ownership: one object per redundancy run, owned by the module; its flags
// survive between cycles. Threads: Cycle on the broadcast thread only; the
// accessors from any thread (the flags are atomic).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

namespace zyl::redundancy {

constexpr UINT WM_RUNTIME_STATE = 0x8004;
constexpr UINT WM_RUNTIME_ACTIVATED = 0x800A;
constexpr UINT WM_DIAG_TITLE = 0x802B;
// The alarm of an application whose failure causes a failover.
constexpr DWORD kApplicationHealthAlarm = 1012240;

// What the driver shows of a postponed fault, read under its lock.
struct PostponedFaultView {
  bool postponed = false;
  bool partner_validated = false;
  double my_value = 0;
  double partner_value = 0;
  int partner_state = 0;
  bool value_unstable = false;
  DWORD postpone_tick = 0;  // 0: not postponing
};

class IQueryAliveHost {
 public:
  // The running event is set and the driver's internal state (0 without a
  // driver).
  virtual bool RedundancyRunning() = 0;
  virtual int DriverState() = 0;
  virtual DWORD OstlinNotifyDelay() = 0;
  virtual bool StandaloneByConfig() = 0;
  virtual bool PostToMain(UINT message, WPARAM wparam, LPARAM lparam) = 0;
  // The driver's InternalInput (4, 0, 0).
  virtual void DriverFault() = 0;
  virtual HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) = 0;
  virtual bool ReadPostponedFault(PostponedFaultView* view) = 0;
  virtual void ApplyPostponedFault() = 0;
  virtual void ClearPostponeTick() = 0;
  // The plant-bus adapter provider of the AS connection watch: updated
  // (true) or released.
  virtual void AdapterProvider(bool update) = 0;
  // The event sinks of TandrelContainer are asked whether they are alive.
  virtual void FireQueryAlive() = 0;
  // Fresh diagnosis documents; `viewer` = the viewer's event exists.
  virtual void RefreshDiagnosis(bool viewer, bool standalone) = 0;
  virtual void Trace(DWORD level, const std::string& line) = 0;
  virtual void ErrorTrace(const std::string& line) = 0;

 protected:
  ~IQueryAliveHost() = default;
};

class CQueryAlive {
 public:
  explicit CQueryAlive(IQueryAliveHost* host, DWORD (*tick)() = nullptr);
  CQueryAlive(const CQueryAlive&) = delete;
  CQueryAlive& operator=(const CQueryAlive&) = delete;

  void Cycle();

  bool RuntimeBound() const { return runtime_bound_.load(); }
  bool ActivationCompleted() const { return activation_completed_.load(); }
  bool BrewmarkOnline() const { return brewmark_online_.load(); }
  bool WayfoldOnline() const { return wayfold_online_.load(); }
  // NeedSync and IsSync of the runtime (0), Brewmark (1) and Wayfold (2).
  bool NeedSync(int product) const { return need_sync_[product].load(); }
  bool IsSync(int product) const { return is_sync_[product].load(); }
  // No product needs a synchronisation that has not happened.
  bool ApplicationsSynchronized() const;
  // 0 not known, 1 running, 2 not running.
  int LastDatabaseState() const { return last_database_.load(); }
  int LastHarbekState() const { return last_harbek_.load(); }
  // The clean-up: the six synchronisation flags are cleared.
  void ClearSynchronization();

 private:
  void TraceF(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Failover(const char* cause, const char16_t* what);
  int HarbekState();

  IQueryAliveHost* const host_;
  DWORD (*const tick_)();
  std::atomic<bool> runtime_bound_{false};
  short ostlin_countdown_ = -1;
  std::atomic<bool> activation_completed_{false};
  std::atomic<bool> brewmark_online_{false};
  std::atomic<bool> wayfold_online_{false};
  std::atomic<bool> need_sync_[3] = {false, false, false};
  std::atomic<bool> is_sync_[3] = {false, false, false};
  std::atomic<int> last_database_{0};
  std::atomic<int> last_harbek_{0};
};

}  // namespace zyl::redundancy
