// CQvEPhysRPCServer: the COM singleton of the central-communication server.
//
// Application server processes install themselves with it
// (IQvEPhysRPCServerPAL::InstallService, or IQvEPhysRPCServer with the RPC
// flag) and pass their IHarbekNotify sink. Per installation the singleton
// makes one server stub (server-stub map, IDs 0 to 65519); per protocol in
// use one listener (table of 32 entries by protocol id). Installations end
// with RemoveService, a second installation with the same UUID text by the
// same user, or the end of the application's process (the life-beat
// manager). A settings thread watches the discovery settings and re-plans
// the listeners when `RemoteCommunication`, `Level` or `CompatMode` change.
//
// Who installed is taken from the kernel's peer credentials of the call
// (process and user id): a replacement by UUID is accepted only from the
// user of the earlier installation, and the process watched is the caller's.
// A stub that fails to install is removed again at once.
//
// Locks, in order: installation lock, then map lock, then table lock (the
// table lock is never held while the map lock is taken); the client-ID lock
// stands alone. Listener and stub rundowns run outside the map and table
// locks.
//
// Listener planning runs under the installation lock: every installation,
// removal (whoever asks for it) and re-planning holds it while it starts,
// attaches to or runs down listeners. A listener that goes idle is thus run
// down to its end before the next installation looks at the table, and an
// installation never attaches to a listener that is being run down.
//
// Lifetime: one object per process, made by the first creation request
// (Create) and kept by the class object's reference until the program's
// run ends (ReleaseSingleton). A reference count of 2 or more locks the COM
// module. Threads: COM calls on any thread of the multithreaded apartment;
// the settings thread; the watcher thread of the life-beat manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "central/server/harbek_parts.h"
#include "common/base/checked_mutex.h"
#include "harbek.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/module.h"

class QvEDiagFile;
class HarbekLifeBeatManagement;

inline constexpr zyl::com::TypeLibrary kHarbekTypeLibrary{&LIBID_HARBEKLib, 1, 0, u"harbek.tlb"};

class CQvEPhysRPCServer : public zyl::com::DualInterface<IQvEPhysRPCServerPAL, kHarbekTypeLibrary>,
                          public zyl::com::DualInterface<IQvEPhysRPCServer, kHarbekTypeLibrary> {
 public:
  static constexpr const WCHAR* kSecurityKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";
  static constexpr const WCHAR* kDiscoveryKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery";
  static constexpr const WCHAR* kSettingsRevisionKey =
      u"Software\\Wow6432Node\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";
  static constexpr UINT kSettingsChangedMessage = 1166;
  static constexpr uint16_t kClientStubIdWrap = 57328;
  static constexpr DWORD kThreadStopWaitMs = 50000;

  // The process's singleton, made on the first call with one reference
  // held for the class object; later calls return it. `module` is locked
  // while clients hold the object.
  static CQvEPhysRPCServer* GetOrCreate(zyl::com::Module* module);
  // The program's run ends: remote holders are disconnected, the object's
  // work ends (Shutdown) and the class object's reference goes.
  static void ReleaseSingleton();
  // Ends the supervision (a removal in progress is awaited, bounded), ends
  // the settings thread, releases the stubs, runs every listener down
  // (the providers stop listening and their threads end) and closes the
  // diagnosis file; installations are refused
  // from then on. Also run by the destructor; later calls do nothing.
  void Shutdown();
  // The creation function of the class object.
  static HRESULT CreateInstance(zyl::com::Module* module, IUnknown* outer, REFIID riid,
                                void** ppv);
  // The process-wide pointer (set after construction, cleared at the start
  // of destruction); null otherwise.
  static CQvEPhysRPCServer* Instance();

  // The parts plugged in; must be set before the singleton is made. Null
  // keeps the built-in one.
  static void SetPartFactories(OnePALServerFactory listeners, ServerStubFactory stubs);

  // The effective protocols of a request (the flag table of the security
  // mode and the remote-communication switch).
  static DWORD EffectiveProtocols(DWORD requested, bool remote, DWORD level, DWORD compat);
  static bool ReadRemoteCommunication();
  static DWORD ReadLevel();
  static DWORD ReadCompatMode();

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IQvEPhysRPCServerPAL
  STDMETHODIMP InstallService(ULONG dwPALProtocolFlags, IHarbekNotify* pNotify,
                              USHORT* pStubID) override;
  STDMETHODIMP RemoveService(USHORT wStubID) override;
  STDMETHODIMP GetClientInfo(USHORT wStubID, USHORT wClientID, ULONG dwInfoFlag,
                             VARIANT* pvaInfo) override;
  // IQvEPhysRPCServer
  STDMETHODIMP InstallService(IHarbekNotify* pNotify, USHORT* pStubID) override;

  // Operations of the other parts of the process.
  IOnePALServerCore* GetOnePALServer(uint16_t protocol_id);  // one reference for the caller
  HRESULT EnsurePALServers(DWORD flags);
  HRESULT ReleaseIdlePALServers(DWORD flags);
  uint16_t NextClientStubID();
  HRESULT WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                         const WCHAR* application);
  // Removes an installation; takes the installation lock.
  HRESULT RemoveServiceItrn(uint16_t stub_id, uint32_t reason, uint32_t tell_life_beat);
  HRESULT WriteStatus(BSTR* report);
  std::u16string StatusText();
  // The stub with that ID or UUID text, one reference for the caller; null
  // when there is none.
  IServerStubCore* FindServerStub(uint16_t stub_id);
  IServerStubCore* FindServerStubByUuid(const std::u16string& uuid);
  uint16_t InstalledServerCount() const { return installed_count_.load(); }
  // The supervision of the installing processes (owned by this object).
  HarbekLifeBeatManagement* LifeBeat() const { return life_beat_.load(); }
  // The protocols that have a listener now (flag word).
  DWORD ListeningProtocols();
  // The settings check the settings thread runs on a registry change.
  void DiscoverySettingsChanged();
  // Counters of the status report: containers of i + 1 telegrams sent.
  static void CountSentContainer(uint32_t telegrams);

 private:
  explicit CQvEPhysRPCServer(zyl::com::Module* module);
  virtual ~CQvEPhysRPCServer();

  HRESULT InstallFor(DWORD flags, IHarbekNotify* notify, USHORT* stub_id);
  // RemoveServiceItrn with the installation lock held by the caller.
  HRESULT RemoveServiceLocked(uint16_t stub_id, uint32_t reason, uint32_t tell_life_beat);
  uint16_t NewServerStubID();
  HRESULT InsertIntoServerStubMap(uint16_t id, IServerStubCore* stub);
  bool SecuritySettingsChanged(DWORD* remove);
  // Every stub of the map, one reference each for the caller.
  std::vector<IServerStubCore*> SnapshotStubs();
  void SettingsThread();
  static void OnSettingsWatch(void* user_data);

  std::atomic<LONG> refs_{1};
  std::atomic<LONG> trace_count_{0};
  zyl::com::Module* module_;
  std::atomic<uint16_t> installed_count_{0};
  uint16_t last_stub_id_ ZYL_GUARDED_BY(map_lock_) = 0;
  uint16_t client_stub_id_ ZYL_GUARDED_BY(client_id_lock_) = 0;
  std::unordered_map<uint16_t, IServerStubCore*> stubs_;  // one reference each
  IOnePALServerCore* listeners_[kProtocolCount] = {};     // one reference each
  std::atomic<QvEDiagFile*> diag_file_{nullptr};
  std::atomic<HarbekLifeBeatManagement*> life_beat_{nullptr};
  std::atomic<bool> stopped_{false};
  CCheckedMutex client_id_lock_;
  std::mutex install_lock_;
  CCheckedMutex map_lock_;
  std::mutex table_lock_;
  std::thread settings_thread_;
  std::atomic<DWORD> settings_thread_id_{0};
  std::mutex settings_ready_lock_;  // with settings_ready_: the thread's id is published
  std::condition_variable settings_ready_;
  DWORD level_ = 0;
  DWORD compat_ = 0;
  bool remote_ = true;
  bool ketterly_ = false;
};
