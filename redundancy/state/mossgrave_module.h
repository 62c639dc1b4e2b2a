// CServiceModule: the one module object of the program Mossgrave, a COM
// local server started on demand or the service named by its AppID's
// "LocalService".
//
// The frame: the command line ("RegServer", "UnregServer", "Service" after
// "-" or "/", without regard to case); registration for the local-server
// form ("RegServer") or the service form ("Service"); unregistration stops
// and deletes an installed service (the process the service table recorded,
// never another of the same name). Without a switch the program serves: as
// the service when the AppID has "LocalService", else as a local server of
// which only one instance runs (the named mutex "Mossgrave"; a second one
// ends at once with 0).
//
// The run: settings, class objects, the computer name, the RPC client
// library, the health-check thread, then the main loop until WM_QUIT:
// WM_KICKOUT releases a request whose client kept failing, WM_CLEANUP
// removes idle host connections (and, after a kick-out with no request
// left, cuts every remote holder off the subscribed objects). The idle
// monitor ends a local server 5 s after the last client reference went
// (a service only cleans up its requests and connections then).
//
// The module operations of the four classes: DoQueryMaster (subscription),
// DoQueryMasterSync (snapshot), DoReleaseNotification and CompareHosts.
//
// Locks: the module lock (recursive) guards the connection, request and
// subscribed-object lists; it is taken before a connection's state lock,
// never after one, and never held while a snapshot waits or a client is
// called.
//
// Ownership: one object per program run, made by main() (Current() reaches
// it); it holds the connections and the requests (shared with their own
// threads). The module counts the threads of its requests, connections and
// health check that still run: one left running past its limit keeps using
// the module and the diagnosis, so neither is destroyed while the count is
// not 0 (the process then ends around them).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/unknown.h"
#include "platform/comkit/module.h"
#include "platform/kernel/message_queue.h"
#include "platform/service/service_types.h"
#include "redundancy/state/mossgrave_settings.h"
#include "redundancy/state/notify_pool.h"
#include "redundancy/state/request_ids.h"

class CDiagnosisBase;
class CApplicationHealthCheck;
struct VARIANT;

namespace zyl::redundancy {
class CDiagnosis;
}

namespace zyl::redundancy::mossgrave {

class CClientRequest;
class CServerConnection;

constexpr UINT WM_QUERY_MASTER = 0x8003;
constexpr UINT WM_QUERY_MASTER_SYNC = 0x8004;
constexpr UINT WM_RPC_STATUS = 0x8005;
constexpr UINT WM_RPC_DATA = 0x8006;
constexpr UINT WM_CLEANUP = 0x8008;
constexpr UINT WM_KICKOUT = 0x800A;
constexpr UINT WM_HEALTH_CHECK = 0x8014;

constexpr DWORD kMossgraveVersion = 0x07030000;
// What a subscription or snapshot answers when the main loop does not run
// within its wait (a plain number, not an HRESULT).
constexpr HRESULT kMainThreadTimeout = 1460;
constexpr DWORD kMainThreadWaitMs = 60000;
// Workers that run the subscriptions' records (see NotifyPool).
constexpr int kNotifyWorkers = 16;

// Trace levels.
constexpr DWORD kEventLevel = 1;
constexpr DWORD kPeriodicLevel = 8;
constexpr DWORD kErrorLevel = 0xFFFFFFFF;

class CServiceModule {
 public:
  CServiceModule();
  ~CServiceModule();
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  static CServiceModule* Current();
  // The module's own threads (requests, connections, health check) that
  // have not ended yet; each calls ThreadEnded() as the last thing it does
  // with the module.
  void ThreadStarted() { own_threads_.fetch_add(1); }
  void ThreadEnded() { own_threads_.fetch_sub(1); }
  int OwnThreadsRunning() const { return own_threads_.load(); }

  // The program's exit code.
  int Main(int argc, char** argv);

  HRESULT RegisterServer(bool as_service);
  HRESULT UnregisterServer();
  void ServiceMain(DWORD argc, LPWSTR* argv);
  DWORD Handler(DWORD control);

  zyl::com::Module& com_module() { return com_module_; }

  // Settings and identity (read at start).
  const MossgraveSettings& settings() const { return settings_; }
  const std::u16string& computer_name() const { return computer_name_; }
  HMODULE rpc_library() const { return rpc_library_; }
  CDiagnosisBase* diagnosis() const;
  RequestIds& request_ids() { return request_ids_; }
  // The workers that run the subscriptions' records.
  NotifyPool& notify_pool() { return notify_pool_; }

  // A formatted trace line ("%s" for texts; UTF-8).
  void Trace(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool PostToMain(UINT message, WPARAM wparam, LPARAM lparam);
  // Asks for a new status document.
  void RequestStatusDocument();
  // The status document of the requests and connections (escaped).
  std::u16string StatusDocument();

  // Module operations.
  std::shared_ptr<CServerConnection> FindServerConnection(const std::u16string& name, bool create);
  void RememberSubscribedObject(IUnknown* object);
  HRESULT DoQueryMaster(const WCHAR* pc1, const WCHAR* pc2, IUnknown* sink, const WCHAR* application,
                        DWORD process_id, bool postponed, LONG* request_id);
  HRESULT DoQueryMasterSync(const WCHAR* pc1, const WCHAR* pc2, LONG* state1, LONG* state2,
                            const WCHAR* application, bool postponed);
  HRESULT DoReleaseNotification(LONG request_id);
  HRESULT CompareHosts(const WCHAR* pc1, const WCHAR* pc2, VARIANT* apps1, VARIANT* apps2,
                       LONG* result);
  // Deletes every request and every connection.
  void CleanUp();

  // For the requests' threads.
  std::recursive_mutex& lock() { return lock_; }

 private:
  void Run();
  void OnCleanup();
  void OnKickout(LONG request_id);
  void IdleMonitor();
  void HealthCheckThread();
  static DWORD HealthCheckMain(LPVOID module);
  // An operator line: the event log (source "Tandrel.exe", event 257) as a
  // service, standard output as a local server.
  void LogEvent(const char16_t* text);
  void LookForViewer();
  // Removes the request from the module's list and every connection;
  // false when it was not listed.
  bool TakeOutRequest(CClientRequest* request);
  // The names' lengths and the main thread's start, checked before a
  // request: S_OK, E_INVALIDARG or kMainThreadTimeout (traced as `caller`).
  // The connections of the two named hosts, made where missing; the second
  // is null when both names are one host. False when neither is valid.
  // Under `lock_`.
  bool FindPair(const std::u16string& name1, const std::u16string& name2, std::shared_ptr<CServerConnection> c[2]);
  HRESULT CheckRequest(const char* caller, const std::u16string& name1, const std::u16string& name2);

  std::u16string service_name_ = u"Mossgrave";
  bool is_service_ = false;
  SERVICE_STATUS status_{};
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  int exit_code_ = 0;

  zyl::com::Module com_module_;
  std::atomic<bool> activity_{false};
  HANDLE idle_event_ = nullptr;    // auto-reset, set by the last release
  HANDLE monitor_stop_ = nullptr;  // auto-reset, service form
  HANDLE running_event_ = nullptr;  // manual reset: the main loop runs
  HANDLE diag_start_stop_ = nullptr;
  HANDLE diag_sync_ = nullptr;
  HANDLE diag_update_ = nullptr;
  HANDLE diag_ready_ = nullptr;
  std::atomic<bool> viewer_present_{false};
  std::atomic<DWORD> main_thread_id_{0};
  std::atomic<bool> quit_{false};
  std::atomic<int> own_threads_{0};

  MossgraveSettings settings_;
  std::u16string computer_name_;
  HMODULE rpc_library_ = nullptr;
  RequestIds request_ids_;
  NotifyPool notify_pool_{this, kNotifyWorkers};

  std::recursive_mutex lock_;
  std::vector<std::shared_ptr<CServerConnection>> connections_;
  std::vector<std::shared_ptr<CClientRequest>> requests_;
  std::vector<IUnknown*> subscribed_;
  bool kicked_out_ = false;  // main thread only

  std::thread monitor_thread_;
  HANDLE health_thread_ = nullptr;
  std::atomic<DWORD> health_thread_id_{0};
  HANDLE health_started_ = nullptr;
  std::unique_ptr<CApplicationHealthCheck> health_check_;  // health thread only
  std::atomic<bool> has_health_check_{false};
  std::vector<DWORD> class_cookies_;
  // Every trace line goes through it (files, viewer, diagnosis library);
  // it lives from the start of the run until every thread that traces has
  // ended.
  std::unique_ptr<CDiagnosis> diag_;
  std::atomic<CDiagnosis*> diag_ptr_{nullptr};
};

// The registration and class objects of the four classes (classes.cpp).
HRESULT RegisterMossgraveClasses(const std::u16string& program, bool local_server);
HRESULT UnregisterMossgraveClasses();
HRESULT RegisterMossgraveClassObjects(CServiceModule* module, std::vector<DWORD>* cookies);
void RevokeMossgraveClassObjects(std::vector<DWORD>* cookies);

}  // namespace zyl::redundancy::mossgrave
