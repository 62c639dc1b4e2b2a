// CQvEPhysRPCClient: the one COM object of the client process (class
// QvEPhysRPCClient). Applications connect through it to services on other
// computers: for each connect it decides the transport protocol (connect
// decision), finds or creates the physical connection (COnePALClient) and
// the logical server (CServerProxy), creates the application connection
// (CClientProxy) and registers it with the supervision of application
// processes. It owns the tables of server proxies and one-PAL clients and
// their ids, is the discovery sink of the process, and keeps the physical
// connections in line with the security settings (settings thread).
//
// Lifetime: created at the first activation (CreateSingleton, also the
// class object's creator) and destroyed by DestroySingleton after the class
// object was revoked. COM references lock the program's module (a plain
// local server ends when the last one goes); they never delete the object,
// but DestroySingleton deletes it only once they have all come back, so a
// call still running when the applications are cut off ends on a live
// object. Aggregation is refused.
//
// Threads: COM calls on any thread of the multithreaded apartment; watcher
// threads of the supervision call DisconnectItrn; the settings thread calls
// DiscoverySettingsChanged, SecuritySettingsChangedOf and CheckOrphanedPid;
// the discovery calls onComputerStartup on its own thread.
// Locks: the connect lock is taken first by Connect and held while the
// server-proxy, one-PAL and security-mode locks are taken one at a time
// inside it; the server-proxy lock and the one-PAL lock are never held
// together; no lock is held while the discovery library is asked, nor while
// a connection is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "central/client/corvale_host.h"
#include "platform/registry/registry_kept.h"
#include "discovery/scarrow.h"
#include "central/client/settings_watch.h"
#include "central/client/supervision.h"
#include "central/common/qve_diag_file.h"
#include "central/common/service_frame.h"
#include "corvale.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/module.h"

class CServerProxy;
class COnePALClient;
class CorvalePALWrapper;
class CorvaleNotifyAnswers;

namespace corvale {
// CORVALELib 1.0, from the type library file beside the libraries.
extern const zyl::com::TypeLibrary kCorvaleLibrary;
// The client key; its DWORD "ConnectIDStart" (tests only, default 0) is the
// ConnectID counter's value at start, so a test reaches the wrap at 65520
// without 65520 connects.
inline constexpr const WCHAR* kClientKey = QvEDiagFile::kClientKey;
}  // namespace corvale

class CQvEPhysRPCClient final
    : public zyl::com::DualInterface<IQvEPhysRPCClientPAL, corvale::kCorvaleLibrary>,
      public zyl::com::DualInterface<IQvEPhysRPCClient, corvale::kCorvaleLibrary>,
      public CODISink,
      public ILifeBeatOwner,
      public corvale::ISettingsOwner {
 public:
  static constexpr uint16_t kIdLimit = 65520;  // ids and ConnectIDs stay below

  // The class object's creator: the singleton (made at the first call; a
  // failed creation is remembered and answered again).
  static HRESULT CreateSingleton(zyl::com::Module* module, IUnknown* outer, REFIID riid,
                                 void** ppv);
  // How long DestroySingleton waits for calls that still run.
  static constexpr DWORD kCallsEndWaitMs = kServiceStopWaitMs;
  // Ends the singleton (after the class object was revoked): cuts the
  // applications off and deletes it once every reference came back.
  static void DestroySingleton();
  // The singleton or null; with an added reference for the caller.
  static CQvEPhysRPCClient* Get();

  // IUnknown (both dual interfaces share it).
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IQvEPhysRPCClientPAL
  STDMETHODIMP Connect(USHORT protocol_id, BSTR connect_name, ICorvaleNotify* notify,
                       LONG wait_for_initial_connect, USHORT* server_id, USHORT* client_id,
                       USHORT* connect_id) override;
  STDMETHODIMP Disconnect(USHORT server_id, USHORT client_id, USHORT connect_id,
                          LONG send_to_server, LONG immediate) override;
  STDMETHODIMP IsClientLocal(USHORT protocol_id, BSTR name) override;
  STDMETHODIMP GetServerInfo(USHORT server_id, ULONG info_type, VARIANT* info) override;
  // IQvEPhysRPCClient
  STDMETHODIMP Connect(BSTR connect_name, ICorvaleNotify* notify, LONG wait_for_initial_connect,
                       USHORT* server_id, USHORT* client_id, USHORT* connect_id) override;

  // What the physical connections and proxies ask (through host()).
  COnePALClient* FindOnePALClient(uint16_t one_pal_id);
  HRESULT RemoveOnePALClient(uint16_t one_pal_id);
  void RemoveServerProxy(uint16_t server_id, bool release);
  HRESULT RemoveLifeBeat(uint32_t pid, uint16_t connect_id, uint16_t server_id,
                         uint16_t client_id);
  HRESULT WriteDiagEvent(uint32_t code, const WCHAR* text1, const WCHAR* text2,
                         const WCHAR* text3);
  ICorvaleHost* host() { return host_; }

  // ILifeBeatOwner; also the end of Disconnect.
  HRESULT DisconnectItrn(uint16_t server_id, uint16_t client_id, uint16_t connect_id,
                         BOOL send_to_server, BOOL immediate, BOOL orderly) override;

  // ISettingsOwner (settings thread).
  void DiscoverySettingsChanged() override;
  void SecuritySettingsChangedOf(const WCHAR* computer_name, uint32_t new_mode) override;
  void CheckOrphanedPid(uint32_t process_id) override;

  // CODISink (discovery thread).
  void onComputerStartup(void* record, const WCHAR* computer_name) override;
  // A computer announced its security mode (the mode of its record).
  void SecurityModeAnnounced(const WCHAR* computer_name, uint32_t announced);

  CServerProxy* FindServerProxy(uint16_t server_id);
  bool IsLocalName(const WCHAR* name) const;
  // The statistics text (the diagnosis viewer's information request).
  void GetStatisticsText(std::u16string* text);
  bool SecuritySettingsChanged(uint16_t* protocol_to_remove, uint32_t* new_mode);
  void DropOnePALClients(std::vector<COnePALClient*>* clients);

  // For tests and diagnosis.
  size_t OnePALClientCount();
  size_t ServerProxyCount();
  CorvaleLifeBeatManagement* LifeBeat() { return life_beat_.get(); }

 private:
  explicit CQvEPhysRPCClient(zyl::com::Module* module);
  ~CQvEPhysRPCClient();
  HRESULT Construct();

  // The ICorvaleHost face of the singleton, handed to the physical
  // connections and proxies. Reference counted on its own, so that threads
  // of proxies that outlive the singleton still find it: the singleton's
  // destructor detaches it (waiting, bounded, for calls in progress), and
  // later calls find no singleton and do nothing.
  class Host final : public ICorvaleHost {
   public:
    explicit Host(CQvEPhysRPCClient* owner) : owner_(owner) {}
    LONG AddRef() override { return ++refs_; }
    LONG Release() override;
    COnePALClient* FindOnePALClient(uint16_t id) override;
    void RemoveOnePALClient(uint16_t id) override;
    void RemoveServerProxy(uint16_t id, bool release) override;
    void RemoveLifeBeat(uint32_t pid, uint16_t connect_id, uint16_t server_id,
                        uint16_t client_id) override;
    void WriteDiagEvent(uint32_t code, const WCHAR* t1, const WCHAR* t2,
                        const WCHAR* t3) override;
    void Detach();

   private:
    // The owner for one call (counted in calls_), or null once detached.
    CQvEPhysRPCClient* Enter();
    void Leave() { --calls_; }
    std::atomic<CQvEPhysRPCClient*> owner_;
    std::atomic<int32_t> calls_{0};
    std::atomic<LONG> refs_{1};
  };

  // Whether every reference came back within `timeout_ms`.
  bool WaitUntilReleased(DWORD timeout_ms);
  HRESULT ConnectItrn(uint16_t protocol_id, BSTR connect_name, ICorvaleNotify* notify,
                      LONG wait_for_initial_connect, USHORT* server_id, USHORT* client_id,
                      USHORT* connect_id);
  // What the security key holds, read at every connect to a protocol-0
  // target; kept while the registry is unchanged.
  struct SecurityKeyRead {
    bool level_found = false;
    DWORD level = 0;
    bool compat_mode_found = false;
    DWORD compat_mode = 0;
    std::vector<std::u16string> compat_hosts;
  };
  SecurityKeyRead ReadSecurityKey() const;
  // Takes Level and CompatMode where they can be read (else the held ones
  // stay).
  void ReadSecuritySettings();
  std::vector<std::u16string> ReadCompatHosts() const;
  CServerProxy* GetServerProxyRef(uint16_t protocol_id, uint32_t peer_mode,
                                  CorvaleNotifyAnswers& answers);
  HRESULT CreateOnePALClient(uint16_t protocol_id, uint32_t peer_mode,
                             const std::u16string& host, const std::u16string& endpoint,
                             uint16_t* one_pal_id);
  CServerProxy* CreateServerProxy(const std::u16string& guid, uint16_t one_pal_id);
  HRESULT RemoveInvalidServerProxies();
  uint16_t NextConnectId();
  HRESULT IsLocalAddress(const std::u16string& name) const;
  // The provider wrapper of `protocol` that IsClientLocal normalizes names
  // through: kept between questions while the registry is unchanged (its
  // settings and its library come from there); null when it cannot be made.
  std::shared_ptr<CorvalePALWrapper> NamingWrapper(uint16_t protocol);
  void TraceCounters(const WCHAR* where) const;

  zyl::com::Module* module_;
  Host* host_ = nullptr;  // counted reference
  // The references handed out; DestroySingleton waits for them to come
  // back (references_released_).
  std::mutex references_lock_;
  std::condition_variable references_released_;
  int32_t external_count_ = 0;  // references_lock_
  std::u16string computer_name_;
  QvEDiagFile* diag_file_ = nullptr;

  std::mutex connect_lock_;
  std::mutex server_proxy_lock_;
  std::unordered_map<uint16_t, CServerProxy*> server_proxies_;
  uint16_t server_id_cursor_ = 0;
  std::mutex one_pal_lock_;
  std::unordered_map<uint16_t, COnePALClient*> one_pal_clients_;
  uint16_t one_pal_cursor_ = 0;
  std::mutex security_mode_lock_;
  std::unordered_map<std::u16string, uint32_t> security_modes_;

  std::unique_ptr<CorvaleLifeBeatManagement> life_beat_;
  std::unique_ptr<corvale::CCorvaleSettingsThread> settings_thread_;
  // IsClientLocal's provider wrappers, kept while the registry is
  // unchanged, for the protocols below kNamingWrappersKept (others are made
  // at every question).
  static constexpr uint16_t kNamingWrappersKept = 8;
  mutable zyl::platform::RegistryKept<SecurityKeyRead> security_key_;
  zyl::platform::RegistryKept<std::shared_ptr<CorvalePALWrapper>>
      naming_wrappers_[kNamingWrappersKept];
  std::atomic<uint32_t> level_{0};
  std::atomic<uint32_t> compat_mode_{0};
  std::atomic<bool> remote_communication_{true};
  uint16_t connect_id_counter_ = 0;  // under the connect lock
  bool ketterly_initialized_ = false;
};
