// CServiceModule: the one module object of the program Tandrel, at once a
// service of the instance and the local COM server of the redundancy
// control.
//
// The frame: the command line ("RegServer", "UnregServer", "Service",
// "UpgradeOn", "UpgradeOff" after "-" or "/", without regard to case), the
// registration as COM server and as service, the service entry and control
// handler, and the run: one message loop on the service's main thread
// until the stop control.
//
// Redundancy runs only while COM clients hold the program: the first module
// lock (an object of the program's classes or a class-factory lock) posts
// WM_INIT_REDUNDANCY and waits, bounded, until the main thread has started
// redundancy ("Global\Tandrel:Running" set); the last unlock makes the delay
// thread post WM_UNINIT_REDUNDANCY one second later unless a new lock came.
// Starting reads the server pair through DistribConfig, checks the terminal
// bus, creates the redundancy driver, the RPC handler, the serial link and
// the redundancy LAN, and starts the broadcast thread (state broadcast and
// QueryAlive).
//
// Ownership: one object per program run, on main()'s stack (Current()
// reaches it). It owns the driver, the RPC handler, the links and its
// threads; they are created and deleted on the main thread only.
//
// Threads: the main thread runs the loop and everything that starts or
// stops redundancy; COM threads call Lock/Unlock; the delay thread, the
// broadcast thread and the connect-to-partner thread talk to the main
// thread by posted messages. Locks: the broadcast lock (inside
// CStateBroadcast) before the driver's object lock; `members_lock_` only
// guards the pointers that other threads read (driver, RPC handler) and is
// never held while calling out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "platform/comkit/module.h"
#include "platform/kernel/message_queue.h"
#include "platform/service/service_types.h"
#include "redundancy/control/driver_host.h"
#include "redundancy/control/query_alive.h"
#include "redundancy/control/redu_lan.h"
#include "redundancy/control/rpc_handler_owner.h"
#include "redundancy/control/state_broadcast.h"
#include "redundancy/control/tandrel_settings.h"

class CDiagnosisBase;

namespace zyl::redundancy {

class CDiagnosis;
class CRedundancyDriver;
class CRPCHandler;
class CRuntimeServices;
class CSerialPort;

constexpr UINT WM_ANSWERCLIENT = 0x8002;
constexpr UINT WM_AS_INPUT = 0x8005;
constexpr UINT WM_INIT_REDUNDANCY = 0x8008;
constexpr UINT WM_UNINIT_REDUNDANCY = 0x8009;

// The module's version number.
constexpr DWORD kTandrelVersion = 0x07030000;
// How long a module lock waits for redundancy to start.
constexpr DWORD kRunningWaitMs = 30000;

// The text form of the terminal-bus check's verdict.
struct TerminalBusCheck {
  bool failed = false;
  std::u16string address;  // the last address of the system's adapter seen
};
// Walks the central adapter map: fails when the adapter the system uses has
// an automatic private address (or uses DHCP without a medium).
TerminalBusCheck CheckTerminalBusAddress();

class CServiceModule : public IDriverHost,
                       public IRPCHandlerOwner,
                       public IReduLanOwner,
                       public IBroadcastTargets,
                       public IQueryAliveHost {
 public:
  CServiceModule();
  ~CServiceModule();
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  static CServiceModule* Current();

  // The program's exit code.
  int Main(int argc, char** argv);

  // Frame.
  HRESULT RegisterServer(bool as_service);
  HRESULT UnregisterServer();
  bool Install();
  bool Uninstall();
  void ServiceMain(DWORD argc, LPWSTR* argv);
  DWORD Handler(DWORD control);
  void LogEvent(const char16_t* text);
  void ExceptionHandler(int thread, DWORD parameter, bool with_parameter);

  // The COM module of the program's classes.
  zyl::com::Module& com_module() { return com_module_; }
  // Redundancy runs ("Global\Tandrel:Running" is set).
  bool RunningEventSet();
  // The driver's states for ITandrelHelper (0 without a driver).
  void CurrentStates(ULONG* my_state, ULONG* partner_state);

  // For the application connections and the administration (COM threads
  // and their own threads).
  const TandrelSettings& Settings() const { return settings_; }
  int DefaultState() const { return default_state_.load(); }
  DWORD EnableFlag() const { return enabled_.load(); }
  void SetEnableFlag(DWORD value) { enabled_.store(value); }
  HANDLE StopHealthCheckEvent() const { return stop_health_check_; }
  HANDLE HealthCheckEvent() const { return health_check_; }
  // Runs `use` with the driver (null without one); the main thread cannot
  // take the driver away meanwhile. Never called under the driver's lock.
  template <typename Use>
  auto WithDriver(Use&& use) {
    std::lock_guard<std::mutex> hold(members_lock_);
    return use(driver_ptr_.load());
  }

  // IDriverHost.
  bool PostToMain(UINT message, WPARAM wparam, LPARAM lparam) override;
  void Trace(const std::string& line) override;
  void LogEvent(LogType type, const std::u16string& text) override;
  std::u16string ComputerName() override { return computer_name_; }
  // The partner's name (set by the main thread before the threads that
  // read it start; empty for a standalone server).
  std::u16string PartnerName() { return partner_name_; }
  DWORD Countdown() override { return settings_.Countdown; }
  bool RedundancyRunning() override { return RunningEventSet(); }
  bool RuntimeBound() override;
  bool AsCheckConfigured() override;
  bool ApplicationsSynchronized() override;
  bool CooperatingProductOnline() override;
  bool ProjectComputerIsServer() override;
  DWORD MyVersion() override { return kTandrelVersion; }
  DWORD PartnerVersion() override { return partner_version_.load(); }
  void SetPartnerVersion(DWORD version) override { partner_version_.store(version); }
  void SetNetworkDown(bool down) override;
  HRESULT CreateAlarm(DWORD kind, DWORD number, const std::vector<std::u16string>& texts) override;
  std::vector<IsolationVeto> IsolationVetoes() override;
  void SignalIsolation() override;
  bool TerminalBusDownWithDhcp() override { return false; }
  void RestartComputer() override;
  void PacerFailed() override;
  IPartnerRpcLink* RpcLink() override;
  IPartnerSerialLink* SerialLink() override;
  IPartnerLanLink* LanLink() override;

  // IRPCHandlerOwner.
  CDiagnosisBase* Diagnosis() override { return diagnosis_; }
  bool ApplicationString(std::u16string* out) override;
  IRPCDriverPort* DriverPort() override;
  void AdapterState(const WCHAR* mac, DWORD state) override;

  // IReduLanOwner.
  void ReduLanStatus(bool available) override;
  bool ReduLanInput() override;
  void PartnerInput(const WCHAR* text, size_t length) override;

  // IBroadcastTargets.
  bool ReadDriverState(int* rcei, int* public_state, DWORD* committed) override;
  void SendState(int rcei, bool only_changes) override;
  void SendVersion(DWORD version) override;
  HRESULT NotifyApplications(int public_state) override;
  HRESULT WriteRuntimeTags(int rcei) override;
  void SetMaster(bool master) override;
  HRESULT RaiseAlarm(DWORD number, const std::u16string& text) override;
  bool StandaloneByConfig() override { return default_state_.load() == 1; }
  bool MainLoopEnded() override;
  void Trace(DWORD level, const std::string& line) override;

  // IQueryAliveHost.
  int DriverState() override;
  DWORD OstlinNotifyDelay() override { return settings_.OstlinNotifyDelay; }
  void DriverFault() override;
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override;
  bool ReadPostponedFault(PostponedFaultView* view) override;
  void ApplyPostponedFault() override;
  void ClearPostponeTick() override;
  void AdapterProvider(bool update) override;
  void FireQueryAlive() override;
  void RefreshDiagnosis(bool viewer, bool standalone) override;
  void ErrorTrace(const std::string& line) override;

 private:
  // Main loop and redundancy start and stop (main thread).
  void Run();
  void OnMessage(const MSG& msg);
  HRESULT InitializeRedundancy();
  HRESULT CleanUpRedundancy(bool terminate);
  HRESULT ReadDCF();
  bool CreateConnectToPartnerThread(bool update);
  void OpenSerialLinkStep(DWORD* cycles);
  // The diagnosis documents' contents.
  std::u16string StateDocument();
  std::u16string PairText();
  void RequestDiagnosis(UINT message);
  static bool EventExistsForModule(const char16_t* name);
  void AnswerClient(DWORD client);
  // The runtime's binding released; the driver is told it is gone.
  void ReleaseRuntime();
  void CheckAS();
  void JoinThread(std::thread* thread, const char* name);

  // Module locks (COM threads).
  void OnLock(bool locked, ULONG count);
  void DelayProc();

  void TraceF(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void SetStatus(DWORD state);

  // Identity.
  std::u16string service_name_ = u"Tandrel";
  std::u16string module_name_ = u"Tandrel";
  std::u16string computer_name_;
  std::u16string partner_name_;
  std::atomic<int> default_state_{0};

  // Service status.
  SERVICE_STATUS status_{};
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;

  // Events.
  HANDLE running_event_ = nullptr;
  HANDLE master_event_ = nullptr;
  HANDLE diag_ready_ = nullptr;
  HANDLE diag_sync_ = nullptr;
  HANDLE diag_update_ = nullptr;
  HANDLE exit_mainloop_ = nullptr;
  HANDLE stop_broadcast_ = nullptr;
  HANDLE network_down_ = nullptr;
  HANDLE delay_trigger_ = nullptr;
  HANDLE delay_exit_ = nullptr;
  HANDLE stop_health_check_ = nullptr;
  HANDLE health_check_ = nullptr;

  std::atomic<DWORD> main_thread_id_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> initialised_{false};  // changed by the main thread only
  bool read_dcf_failed_ = false;
  std::atomic<bool> viewer_runs_{false};
  std::atomic<DWORD> partner_version_{0};
  TandrelSettings settings_;
  std::atomic<DWORD> enabled_{1};

  zyl::com::Module com_module_;
  std::unique_ptr<CDiagnosis> diag_;
  CDiagnosisBase* diagnosis_ = nullptr;  // diag_ while it exists

  // Redundancy objects: created and deleted by the main thread, which owns
  // them; other threads read the atomic mirrors. Every thread that uses
  // one (broadcast, connect, driver, RPC, LAN, serial threads) is ended
  // before the object goes. COM threads read the driver under
  // members_lock_, which the main thread takes to take the driver away; it
  // is never taken under the driver's lock.
  std::mutex members_lock_;
  std::atomic<CRedundancyDriver*> driver_ptr_{nullptr};
  std::atomic<CDriverPort*> driver_port_ptr_{nullptr};
  std::atomic<CRPCHandler*> rpc_ptr_{nullptr};
  std::atomic<CSerialPort*> serial_ptr_{nullptr};
  std::atomic<CReduLan*> lan_ptr_{nullptr};
  std::atomic<CQueryAlive*> query_alive_ptr_{nullptr};
  std::unique_ptr<CRedundancyDriver> driver_;
  std::unique_ptr<CDriverPort> driver_port_;
  std::unique_ptr<CRPCHandler> rpc_handler_;
  std::unique_ptr<CSerialPort> serial_;
  std::unique_ptr<CReduLan> lan_;
  std::unique_ptr<CStateBroadcast> broadcast_;
  std::unique_ptr<CQueryAlive> query_alive_;
  // The runtime binding, the system alarms and the fault services: made
  // before the main loop and deleted after it, so the other threads may use
  // the pointer while the loop runs.
  std::unique_ptr<CRuntimeServices> runtime_;

  std::thread delay_thread_;
  std::thread broadcast_thread_;
  std::thread connect_thread_;
  std::atomic<bool> connect_running_{false};
};

// A formatted trace line through the running module; nothing without one.
void ModuleTraceF(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zyl::redundancy
