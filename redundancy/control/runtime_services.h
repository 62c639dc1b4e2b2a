// CRuntimeServices: what the module does with the product runtime and its
// fault services, in one object the module owns for the program's run.
//
// While redundancy runs (Start .. Stop): the alarm thread (CSystemAlarms),
// through which every system alarm of the program goes, and the high-load
// watchdog. While the runtime is bound (Bind .. Release, main thread): the
// runtime's tag interface with the tags that tell it which server is
// master, and on a server of a pair the AS handling (when the runtime's
// redundancy configuration asks for it) and the thread that reads the tag
// "@RM_MASTER" cyclically. The automatic reboot decides on the products'
// wishes handed in with each request.
//
// The runtime's servers are reached in the multithreaded apartment; their
// proxies are held here and used from any thread (no global interface
// table). The runtime's callbacks reach the driver only through the
// module's WithDriver, so the main thread cannot delete it meanwhile.
//
// Threads: Start, Stop, Bind and Release on the main thread; the rest from
// any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redundancy/control/as_handling.h"
#include "redundancy/control/auto_reboot.h"
#include "redundancy/control/high_load_watchdog.h"
#include "redundancy/control/rm_master_sink.h"
#include "redundancy/control/runtime_tags.h"
#include "redundancy/control/system_alarms.h"

namespace zyl::redundancy {

class CServiceModule;

// A product's wish about the automatic reboot (from the administration).
struct RebootWish {
  bool enabled = false;
  DWORD delay = 0;
  std::u16string reason;
};

class CRuntimeServices final : public IAlarmHost, public IHighLoadHost, public IRMMasterHost, public IASHandlingHost {
 public:
  explicit CRuntimeServices(CServiceModule* module);
  ~CRuntimeServices();
  CRuntimeServices(const CRuntimeServices&) = delete;
  CRuntimeServices& operator=(const CRuntimeServices&) = delete;

  // The alarm thread, and the watchdog (once the driver exists).
  void Start();
  void StartWatchdog();
  // Releases the runtime, ends the watchdog and the alarm thread (alarms
  // still queued are dropped).
  void Stop();

  // Binds the runtime: 0 complete, 1 partial (the driver is then not told
  // that the runtime is there), or the failing step's HRESULT.
  HRESULT Bind();
  void Release();
  bool Bound() const;
  // AS checking is configured in the runtime's redundancy configuration.
  bool CheckAS() const { return check_as_.load(); }
  // The three state tags for the internal state (E_FAIL while unbound).
  HRESULT WriteStateTags(int rcei);

  // A system alarm with up to three texts.
  HRESULT CreateAlarm(DWORD state, DWORD number, const std::vector<std::u16string>& texts);
  RebootOutcome RestartComputer(const std::map<std::u16string, RebootWish>& wishes);
  // The plant-bus adapter provider, updated or released (QueryAlive).
  void AdapterProvider(bool update);
  // An adapter's state from the ping library.
  void AdapterState(const WCHAR* mac, DWORD state);

  // IModuleSink (all hosts).
  void Trace(DWORD level, const std::string& line) override;
  void ErrorTrace(const std::string& line) override;
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override;
  // IAlarmHost, IHighLoadHost.
  std::u16string ComputerName() override;
  void DriverFault() override;
  // IRMMasterHost.
  std::mutex& StateLock() override { return state_lock_; }
  int DriverState() override;
  void UptimeInput(bool saturate) override;
  HRESULT TrySetState(int state, DWORD wait_periods) override;
  void BroadcastState() override;
  // IASHandlingHost.
  bool Standalone() override;
  void PostASInput(LONG providers, DWORD good) override;

 private:
  void TraceF(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool LoadConfigData();
  void StartRMMasterThread();
  void StopRMMasterThread();
  void RMMasterThread();
  // The tag interface with one reference for the caller, or null.
  IVar2* Var();

  CServiceModule* const module_;
  std::unique_ptr<CSystemAlarms> alarms_;
  std::unique_ptr<CHighLoadWatchdog> watchdog_;
  std::unique_ptr<CAutomaticReboot> reboot_;
  std::unique_ptr<CASHandling> as_handling_;
  CRuntimeTags tags_;
  std::mutex state_lock_;

  mutable std::mutex var_lock_;
  IVar2* var_ = nullptr;  // guarded by var_lock_
  IQvDmRtConnState* data_manager_ = nullptr;  // main thread
  std::atomic<bool> check_as_{false};

  std::thread rm_master_thread_;
  HANDLE rm_master_stop_ = nullptr;
};

}  // namespace zyl::redundancy
