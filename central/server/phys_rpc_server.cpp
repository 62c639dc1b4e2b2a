#include "central/server/phys_rpc_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/apartment/co_init.h"
#include "central/common/qve_diag_file.h"
#include "central/info/ketterly.h"
#include "central/server/harbek_trace.h"
#include "central/server/installed_server.h"
#include "central/server/life_beat_management.h"
#include "central/server/provider_listener.h"
#include "common/registry_util.h"
#include "common/registry_watch.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/guid.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/oleaut/bstr.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"

namespace {

std::mutex g_singleton_lock;  // guards g_singleton
CQvEPhysRPCServer* g_singleton = nullptr;
std::atomic<CQvEPhysRPCServer*> g_instance{nullptr};
OnePALServerFactory g_listener_factory = &CProviderListener::Create;
ServerStubFactory g_stub_factory = &CInstalledServer::Create;
std::atomic<LONG> g_send_queue_usage[16];

std::u16string TextOf(BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text));
}

bool GuidNameLookup(const WCHAR* uuid_text, WCHAR* name, uint32_t chars) {
  return SUCCEEDED(QvEGetStringFromGUIDString(uuid_text, name, chars));
}

// The installing caller: the kernel's peer credentials of the COM call, or
// this process for a call from inside it.
ApplicationIdentity CallerIdentity() {
  ApplicationIdentity identity;
  zyl::platform::CallerIdentity caller;
  if (zyl::platform::GetCallerIdentity(&caller)) {
    identity.process_id = static_cast<uint32_t>(caller.pid);
    identity.user_id = caller.uid;
  } else {
    identity.process_id = static_cast<uint32_t>(::getpid());
    identity.user_id = ::geteuid();
  }
  return identity;
}

}  // namespace

void* HarbekTransportAlloc(DWORD size) { return size == 0 ? nullptr : std::malloc(size); }

void HarbekTransportFree(void* buffer) { std::free(buffer); }

// ---- process-wide ---------------------------------------------------------

void CQvEPhysRPCServer::SetPartFactories(OnePALServerFactory listeners, ServerStubFactory stubs) {
  std::lock_guard<std::mutex> lock(g_singleton_lock);
  g_listener_factory = listeners != nullptr ? listeners : &CProviderListener::Create;
  g_stub_factory = stubs != nullptr ? stubs : &CInstalledServer::Create;
}

CQvEPhysRPCServer* CQvEPhysRPCServer::GetOrCreate(zyl::com::Module* module) {
  std::lock_guard<std::mutex> lock(g_singleton_lock);
  if (g_singleton == nullptr) g_singleton = new CQvEPhysRPCServer(module);
  return g_singleton;
}

void CQvEPhysRPCServer::ReleaseSingleton() {
  CQvEPhysRPCServer* singleton;
  {
    std::lock_guard<std::mutex> lock(g_singleton_lock);
    singleton = g_singleton;
    g_singleton = nullptr;
  }
  if (singleton == nullptr) return;
  // The module ends: holders in other processes are cut off and the
  // object's work ends now, whatever references are still on their way.
  CoDisconnectObject(static_cast<IQvEPhysRPCServerPAL*>(singleton), 0);
  singleton->Shutdown();
  singleton->Release();
}

HRESULT CQvEPhysRPCServer::CreateInstance(zyl::com::Module* module, IUnknown* outer, REFIID riid,
                                          void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  CQvEPhysRPCServer* singleton = GetOrCreate(module);
  return singleton->QueryInterface(riid, ppv);
}

CQvEPhysRPCServer* CQvEPhysRPCServer::Instance() { return g_instance.load(); }

void CQvEPhysRPCServer::CountSentContainer(uint32_t telegrams) {
  if (telegrams >= 1 && telegrams <= 16) ++g_send_queue_usage[telegrams - 1];
}

DWORD CQvEPhysRPCServer::EffectiveProtocols(DWORD requested, bool remote, DWORD level,
                                            DWORD compat) {
  if (!remote) return kProtocolShm;
  DWORD flags = requested;
  if (level != 0 && compat == 0) flags &= ~kProtocolRpc;
  if (level != 0)
    flags |= kProtocolTcp;
  else
    flags &= ~kProtocolTcp;
  if ((flags & (kProtocolRpc | kProtocolTcp)) != 0) flags |= kProtocolShm;
  return flags;
}

bool CQvEPhysRPCServer::ReadRemoteCommunication() {
  return zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication",
                                      1) != 0;
}

DWORD CQvEPhysRPCServer::ReadLevel() {
  return zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"Level", 0);
}

DWORD CQvEPhysRPCServer::ReadCompatMode() {
  return zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"CompatMode", 0);
}

// ---- construction ---------------------------------------------------------

CQvEPhysRPCServer::CQvEPhysRPCServer(zyl::com::Module* module) : module_(module) {
  HarbekTrace(kTraceInfo, 2, u"<QVE> start c'tor QvEPhysRPCServer");
  auto* diag_file = new QvEDiagFile(QvEDiagFile::kServer, &GuidNameLookup);
  diag_file->AddRef();
  diag_file->WriteEvent(13, nullptr, nullptr, nullptr);
  diag_file_.store(diag_file);
  ketterly_ = SUCCEEDED(KetterlyS_Init());
  life_beat_.store(new HarbekLifeBeatManagement(this));
  g_instance.store(this);
  level_ = ReadLevel();
  compat_ = ReadCompatMode();
  remote_ = ReadRemoteCommunication();
  settings_thread_ = std::thread([this] { SettingsThread(); });
  HarbekTrace(kTraceInfo, 2, u"<QVE> end c'tor QvEPhysRPCServer");
}

CQvEPhysRPCServer::~CQvEPhysRPCServer() {
  Shutdown();
  delete life_beat_.exchange(nullptr);
}

void CQvEPhysRPCServer::Shutdown() {
  {
    // No installation is in progress or starts after this.
    std::lock_guard<std::mutex> install(install_lock_);
    if (stopped_.exchange(true)) return;
  }
  HarbekTrace(kTraceInfo, 2, u"<QVE> start d'tor QvEPhysRPCServer");
  g_instance.store(nullptr);
  // The supervision ends first: a removal that a process's end started is
  // awaited (bounded), so that it never meets the listeners' rundown or the
  // program's end. The manager stays until the destructor for calls still
  // on their way.
  if (HarbekLifeBeatManagement* life_beat = life_beat_.load()) life_beat->Stop();
  // The settings thread publishes its id once its queue exists; quit it
  // and wait, so that it ends before the tables it uses go. A thread that
  // does not come up within the stop bound is left behind.
  {
    std::unique_lock<std::mutex> lock(settings_ready_lock_);
    settings_ready_.wait_for(lock, std::chrono::milliseconds(kThreadStopWaitMs),
                             [&] { return settings_thread_id_.load() != 0; });
  }
  DWORD id = settings_thread_id_.load();
  if (id != 0 && PostThreadMessageW(id, WM_QUIT, 0, 0))
    settings_thread_.join();
  else
    settings_thread_.detach();
  std::unordered_map<uint16_t, IServerStubCore*> stubs;
  {
    CCheckedMutexLock lock(map_lock_);
    stubs.swap(stubs_);
  }
  for (auto& entry : stubs) entry.second->Release();
  {
    // A removal still on its way does not run a listener down beside this.
    std::lock_guard<std::mutex> planning(install_lock_);
    for (uint16_t id = 0; id < kProtocolCount; ++id) {
      IOnePALServerCore* listener;
      {
        std::lock_guard<std::mutex> lock(table_lock_);
        listener = listeners_[id];
        listeners_[id] = nullptr;
      }
      if (listener != nullptr) {
        listener->Rundown();
        listener->Release();
      }
    }
  }
  if (ketterly_) KetterlyS_Free();
  QvEDiagFile* diag_file = diag_file_.exchange(nullptr);
  diag_file->WriteEvent(14, nullptr, nullptr, nullptr);
  diag_file->Release();
  HarbekTrace(kTraceInfo, 2, u"<QVE> end d'tor QvEPhysRPCServer");
}

// ---- IUnknown -------------------------------------------------------------

STDMETHODIMP CQvEPhysRPCServer::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IQvEPhysRPCServerPAL) {
    *ppv = static_cast<IQvEPhysRPCServerPAL*>(this);
  } else if (riid == IID_IQvEPhysRPCServer) {
    *ppv = static_cast<IQvEPhysRPCServer*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CQvEPhysRPCServer::AddRef() {
  LONG trace = ++trace_count_;
  HarbekTrace(kTraceInfo, 2, u"<QVE> QvEPhysRPCServer AddRef (count=%d)", static_cast<int>(trace));
  LONG n = ++refs_;
  if (n == 2 && module_ != nullptr) module_->Lock();
  return static_cast<ULONG>(n);
}

STDMETHODIMP_(ULONG) CQvEPhysRPCServer::Release() {
  LONG trace = --trace_count_;
  HarbekTrace(kTraceInfo, 2, u"<QVE> QvEPhysRPCServer Release (count=%d)", static_cast<int>(trace));
  LONG n = --refs_;
  if (n == 1 && module_ != nullptr) module_->Unlock();
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

// ---- installation ---------------------------------------------------------

STDMETHODIMP CQvEPhysRPCServer::InstallService(ULONG dwPALProtocolFlags, IHarbekNotify* pNotify,
                                               USHORT* pStubID) {
  return InstallFor(dwPALProtocolFlags, pNotify, pStubID);
}

STDMETHODIMP CQvEPhysRPCServer::InstallService(IHarbekNotify* pNotify, USHORT* pStubID) {
  return InstallFor(kProtocolRpc, pNotify, pStubID);
}

uint16_t CQvEPhysRPCServer::NewServerStubID() {
  CCheckedMutexLock lock(map_lock_);
  uint16_t id = last_stub_id_;
  for (uint32_t attempt = 0; attempt < kServerStubIdLimit; ++attempt) {
    id = static_cast<uint16_t>(id + 1);
    if (id >= kServerStubIdLimit) id = 0;
    if (stubs_.find(id) == stubs_.end()) {
      last_stub_id_ = id;
      return id;
    }
  }
  return kNoServerStub;
}

HRESULT CQvEPhysRPCServer::InsertIntoServerStubMap(uint16_t id, IServerStubCore* stub) {
  if (stub == nullptr) return E_FAIL;
  CCheckedMutexLock lock(map_lock_);
  if (stubs_.find(id) != stubs_.end()) {
    HarbekTrace(kTraceError, 1,
                u"<QVE> QvEPhysRPCServer::InsertIntoServerStubMap - ServerStubID=%d already exist!!",
                static_cast<int>(id));
    return E_FAIL;
  }
  stub->AddRef();
  stubs_[id] = stub;
  ++installed_count_;
  return S_OK;
}

HRESULT CQvEPhysRPCServer::InstallFor(DWORD flags, IHarbekNotify* pNotify, USHORT* pStubID) {
  if (pStubID == nullptr) {
    HarbekTrace(kTraceError, 1024, u"<QVE> QvEPhysRPCServer:InstallService pStubID=nullptr");
    return E_FAIL;
  }
  *pStubID = kNoServerStub;
  if (pNotify == nullptr) {
    HarbekTrace(kTraceError, 1024, u"<QVE> QvEPhysRPCServer:InstallService pNotify=nullptr");
    return E_FAIL;
  }
  const ApplicationIdentity identity = CallerIdentity();
  BSTR uuid_text = nullptr;
  pNotify->GetUuid(&uuid_text);
  const std::u16string uuid = TextOf(uuid_text);
  SysFreeString(uuid_text);
  HarbekTrace(kTraceInfo, 2, u"<QVE> QvEPhysRPCServer InstallService (this=0x%p) (%ls) ProtocolFlags: %d",
              this, uuid.c_str(), static_cast<int>(flags));
  if (flags == 0) {
    HarbekTrace(kTraceError, 1,
                u"<QVE> QvEPhysRPCServer InstallService failed, invalid PAL protocol flags (%ls)",
                uuid.c_str());
    return E_FAIL;
  }

  HRESULT hr = S_OK;
  uint16_t result_id = kNoServerStub;
  std::lock_guard<std::mutex> install(install_lock_);
  IHarbekNotify* notify = nullptr;
  hr = stopped_.load() ? CO_E_SERVER_STOPPING
                       : pNotify->QueryInterface(IID_IHarbekNotify, reinterpret_cast<void**>(&notify));
  if (SUCCEEDED(hr)) {
    IServerStubCore* earlier = FindServerStubByUuid(uuid);
    if (earlier != nullptr) {
      uint16_t earlier_id = earlier->GetID();
      bool same_user = earlier->GetIdentity().user_id == identity.user_id;
      earlier->Release();
      if (!same_user) {
        // Only the user who installed a server may replace it.
        HarbekTrace(kTraceError, 1,
                    u"<QVE> QvEPhysRPCServer InstallService refused: (%ls) is installed by "
                    u"another user",
                    uuid.c_str());
        hr = E_ACCESSDENIED;
      } else if (FAILED(RemoveServiceLocked(earlier_id, 1, 1))) {
        HarbekTrace(kTraceError, 1, u"<QVE> QvEPhysRPCServer InstallService failed (%ls)",
                    uuid.c_str());
        hr = E_FAIL;
      }
    }
    if (SUCCEEDED(hr)) {
      IServerStubCore* stub = nullptr;
      uint16_t id = NewServerStubID();
      if (id != kNoServerStub) {
        ServerStubFactory factory;
        {
          std::lock_guard<std::mutex> lock(g_singleton_lock);
          factory = g_stub_factory;
        }
        stub = factory(id, notify, uuid, identity, this);
        if (stub != nullptr && FAILED(InsertIntoServerStubMap(id, stub))) {
          stub->Release();
          stub = nullptr;
        }
      }
      if (stub == nullptr) {
        HarbekTrace(kTraceError, 1024, u"<QVE> QvEPhysRPCServer:InstallService pServerStub = nullptr");
        hr = E_FAIL;
      } else {
        hr = stub->InstallService(flags, ReadRemoteCommunication());
        life_beat_.load()->RegisterServer(identity.process_id, id);
        stub->Release();
        if (SUCCEEDED(hr)) {
          result_id = id;
        } else {
          // A failed installation does not stay behind.
          RemoveServiceLocked(id, 0, 1);
        }
      }
    }
    notify->Release();
  }
  if (SUCCEEDED(hr)) *pStubID = result_id;
  HarbekTrace(kTraceInfo, 1024,
              u"<QVE> QvEPhysRPCServer:InstallService (%ls) (hr=0x%08X, handle=0x%04X, "
              u"pPhysRPCServer=0x%08X)",
              uuid.c_str(), hr, static_cast<unsigned>(*pStubID),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  return hr;
}

STDMETHODIMP CQvEPhysRPCServer::RemoveService(USHORT wStubID) {
  return RemoveServiceItrn(wStubID, 0, 1);
}

HRESULT CQvEPhysRPCServer::RemoveServiceItrn(uint16_t stub_id, uint32_t reason,
                                             uint32_t tell_life_beat) {
  // A removal may run the listeners it leaves idle down; it does not
  // overlap an installation that starts or attaches to them.
  std::lock_guard<std::mutex> install(install_lock_);
  return RemoveServiceLocked(stub_id, reason, tell_life_beat);
}

HRESULT CQvEPhysRPCServer::RemoveServiceLocked(uint16_t stub_id, uint32_t reason,
                                               uint32_t tell_life_beat) {
  HarbekTrace(kTraceInfo, 2, u"<QVE> QvEPhysRPCServer Enter RemoveServiceItrn function");
  IServerStubCore* stub = nullptr;
  {
    CCheckedMutexLock lock(map_lock_);
    auto found = stubs_.find(stub_id);
    if (found != stubs_.end()) {
      stub = found->second;
      stubs_.erase(found);
    }
  }
  if (stub == nullptr) return E_FAIL;
  const std::u16string uuid = stub->GetUuid();
  HarbekTrace(kTraceInfo, 2, u"<QVE> QvEPhysRPCServer RemoveServiceItrn (%ls)", uuid.c_str());
  if (reason == 1) {
    if (CServiceModule* frame = CServiceModule::Current(); frame != nullptr &&
                                                            frame->config().log_event) {
      frame->config().log_event(
          EVENTLOG_WARNING_TYPE,
          zyl::platform::FormatW(
              u"Server Application %ls installed twice. First installation was removed.",
              uuid.c_str()));
    }
  }
  HRESULT hr = stub->Rundown();
  --installed_count_;
  HarbekLifeBeatManagement* life_beat = life_beat_.load();
  if (tell_life_beat == 1 && life_beat != nullptr)
    life_beat->UnregisterServer(stub->GetIdentity().process_id, stub_id);
  stub->Release();
  HarbekTrace(kTraceInfo, 1024,
              u"<QVE> QvEPhysRPCServer Leave RemoveServiceItrn function (%ls) (hr=0x%08X, "
              u"handle=0x%04X, pPhysRPCServer=0x%08X)",
              uuid.c_str(), hr, static_cast<unsigned>(stub_id),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  return hr;
}

STDMETHODIMP CQvEPhysRPCServer::GetClientInfo(USHORT wStubID, USHORT wClientID, ULONG dwInfoFlag,
                                              VARIANT* pvaInfo) {
  IServerStubCore* stub = FindServerStub(wStubID);
  if (stub == nullptr) return E_FAIL;
  HRESULT hr = stub->GetClientInfo(wClientID, dwInfoFlag, pvaInfo);
  stub->Release();
  return hr;
}

IServerStubCore* CQvEPhysRPCServer::FindServerStub(uint16_t stub_id) {
  CCheckedMutexLock lock(map_lock_);
  auto found = stubs_.find(stub_id);
  if (found == stubs_.end()) return nullptr;
  found->second->AddRef();
  return found->second;
}

IServerStubCore* CQvEPhysRPCServer::FindServerStubByUuid(const std::u16string& uuid) {
  CCheckedMutexLock lock(map_lock_);
  for (auto& entry : stubs_) {
    if (entry.second->GetUuid() == uuid) {
      entry.second->AddRef();
      return entry.second;
    }
  }
  return nullptr;
}

// ---- listeners ------------------------------------------------------------

IOnePALServerCore* CQvEPhysRPCServer::GetOnePALServer(uint16_t protocol_id) {
  if (protocol_id >= kProtocolCount) return nullptr;
  std::lock_guard<std::mutex> lock(table_lock_);
  IOnePALServerCore* listener = listeners_[protocol_id];
  if (listener != nullptr) listener->AddRef();
  return listener;
}

HRESULT CQvEPhysRPCServer::EnsurePALServers(DWORD flags) {
  OnePALServerFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_singleton_lock);
    factory = g_listener_factory;
  }
  std::lock_guard<std::mutex> lock(table_lock_);
  for (uint16_t id = 0; id < kProtocolCount; ++id) {
    DWORD flag = 1u << id;
    if ((flags & flag) == 0 || listeners_[id] != nullptr) continue;
    IOnePALServerCore* listener = factory(id, flag, this);
    if (listener == nullptr) continue;
    if (FAILED(listener->StartListen())) {
      HarbekTrace(kTraceError, 1, u"<QVE> QvEPhysRPCServer EnsurePALServers: protocol 0x%08X does not listen",
                  flag);
      listener->Release();
      continue;
    }
    listeners_[id] = listener;
  }
  return S_OK;
}

HRESULT CQvEPhysRPCServer::ReleaseIdlePALServers(DWORD) {
  std::vector<IOnePALServerCore*> idle;
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    for (auto& listener : listeners_) {
      if (listener != nullptr && listener->GetInstalledServerCount() == 0) {
        idle.push_back(listener);
        listener = nullptr;
      }
    }
  }
  for (IOnePALServerCore* listener : idle) {
    listener->Rundown();
    listener->Release();
  }
  return S_OK;
}

DWORD CQvEPhysRPCServer::ListeningProtocols() {
  std::lock_guard<std::mutex> lock(table_lock_);
  DWORD flags = 0;
  for (uint16_t id = 0; id < kProtocolCount; ++id) {
    if (listeners_[id] != nullptr) flags |= 1u << id;
  }
  return flags;
}

uint16_t CQvEPhysRPCServer::NextClientStubID() {
  CCheckedMutexLock lock(client_id_lock_);
  ++client_stub_id_;
  if (client_stub_id_ >= kClientStubIdWrap) client_stub_id_ = 0;
  return client_stub_id_;
}

HRESULT CQvEPhysRPCServer::WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                          const WCHAR* application) {
  // Events of a shutting-down server may race its end; they are dropped.
  QvEDiagFile* diag_file = diag_file_.load();
  if (diag_file == nullptr) return E_FAIL;
  return diag_file->WriteEvent(code, protocol, peer, application);
}

// ---- settings -------------------------------------------------------------

std::vector<IServerStubCore*> CQvEPhysRPCServer::SnapshotStubs() {
  std::vector<IServerStubCore*> stubs;
  CCheckedMutexLock lock(map_lock_);
  for (auto& entry : stubs_) {
    entry.second->AddRef();
    stubs.push_back(entry.second);
  }
  return stubs;
}

void CQvEPhysRPCServer::OnSettingsWatch(void* user_data) {
  auto* self = static_cast<CQvEPhysRPCServer*>(user_data);
  if (self == nullptr) return;
  DWORD id = self->settings_thread_id_.load();
  if (id != 0) PostThreadMessageW(id, kSettingsChangedMessage, 0, 0);
}

void CQvEPhysRPCServer::SettingsThread() {
  CCoInit apartment(COINIT_MULTITHREADED);
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  // A key that does not exist yet cannot be watched: it is made empty.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsRevisionKey, 0, nullptr, 0, KEY_READ, nullptr,
                      &key, nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
  zyl::CRegistryWatch watch(HKEY_LOCAL_MACHINE, kSettingsRevisionKey, this, &OnSettingsWatch);
  watch.Start();
  {
    std::lock_guard<std::mutex> lock(settings_ready_lock_);
    settings_thread_id_.store(GetCurrentThreadId());
  }
  settings_ready_.notify_all();
  // The watch is armed before each check, so that a change made while the
  // settings are read is not lost (a second check then finds nothing new);
  // the first check covers changes made before the watch was armed.
  DiscoverySettingsChanged();
  // Runs until Shutdown posts WM_QUIT.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == kSettingsChangedMessage) {
      watch.ReStart();
      DiscoverySettingsChanged();
    }
  }
  watch.Stop();
}

bool CQvEPhysRPCServer::SecuritySettingsChanged(DWORD* remove) {
  DWORD level = ReadLevel();
  DWORD compat = ReadCompatMode();
  if (level == level_ && compat == compat_) return false;
  if (level != 0 && compat == 0)
    *remove = kProtocolRpc;
  else if (level == 0)
    *remove = kProtocolTcp;
  HarbekTrace(kTraceInfo, 1024,
              u"<QVE> CQvEPhysRPCServer::SecuritySettingsChanged - old/new SecMode:[0x%08X] -> "
              u"[0x%08X], ProtocolID to remove: %d",
              (level_ & 0xFFFF) | (compat_ << 16), (level & 0xFFFF) | (compat << 16),
              static_cast<int>(*remove));
  level_ = level;
  compat_ = compat;
  return true;
}

void CQvEPhysRPCServer::DiscoverySettingsChanged() {
  HarbekTrace(kTraceInfo, 1024, u"<QVE> CQvEPhysRPCServer::DiscoverySettingsChanged");
  // Re-planning and installations do not interleave.
  std::lock_guard<std::mutex> install(install_lock_);
  if (stopped_.load()) return;
  bool remote = ReadRemoteCommunication();
  DWORD remove = 0;
  bool changed = false;
  if (remote)
    changed = SecuritySettingsChanged(&remove);
  else
    remove = kRemoteProtocols;
  if (remote == remote_ && !changed) return;

  for (uint16_t id = 0; id < kProtocolCount; ++id) {
    if ((remove & (1u << id)) == 0) continue;
    IOnePALServerCore* listener;
    {
      std::lock_guard<std::mutex> lock(table_lock_);
      listener = listeners_[id];
      listeners_[id] = nullptr;
    }
    if (listener == nullptr) continue;
    listener->Rundown();
    for (IServerStubCore* stub : SnapshotStubs()) {
      stub->RundownPal(id);
      stub->Release();
    }
    listener->Release();
  }
  for (IServerStubCore* stub : SnapshotStubs()) {
    stub->InstallService(stub->GetRequestedFlags(), remote);
    stub->Release();
  }
  // Listeners that no installation asks for any more go.
  ReleaseIdlePALServers(remove);
  HarbekTrace(kTraceInfo, 1024,
              remote ? u"<QVE> CQvEPhysRPCServer::DiscoverySettingsChanged - Remote communication enabled"
                     : u"<QVE> CQvEPhysRPCServer::DiscoverySettingsChanged - Remote communication disabled");
  WriteDiagEvent(remote ? 16 : 15, nullptr, nullptr, nullptr);
  remote_ = remote;
}

// ---- status ---------------------------------------------------------------

std::u16string CQvEPhysRPCServer::StatusText() {
  std::u16string report;
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    int count = 0;
    for (IOnePALServerCore* listener : listeners_) count += listener != nullptr ? 1 : 0;
    report += zyl::platform::FormatW(u"%d One Pal servers\r\n", count);
    for (IOnePALServerCore* listener : listeners_) {
      if (listener != nullptr) listener->WriteStatus(&report);
    }
    report += u"\r\n";
  }
  CCheckedMutexLock lock(map_lock_);
  if (stubs_.empty()) {
    report += u"No registered servers\r\n";
  } else {
    report += zyl::platform::FormatW(u"%d Registered servers:\r\n", static_cast<int>(stubs_.size()));
    for (auto& entry : stubs_) {
      IServerStubCore* stub = entry.second;
      GUID guid{};
      if (!zyl::platform::ParseGuid(stub->GetUuid(), &guid)) guid = GUID{};
      std::u16string text = zyl::platform::FormatGuid(guid);
      WCHAR name[128] = {};
      std::u16string shown = SUCCEEDED(QvEGetStringFromGUIDString(text.c_str(), name, 128))
                                 ? u"<" + std::u16string(name) + u">"
                                 : text;
      report += zyl::platform::FormatW(u"%ls -> %ls ->  PID:%u\r\n", text.c_str(), shown.c_str(),
                                       stub->GetIdentity().process_id);
      stub->WriteStatus(&report);
    }
  }
  report += u"SendQueue usage\r\n";
  for (int i = 0; i < 16; ++i)
    report += zyl::platform::FormatW(u"Queue entry %d : used %d\r\n", i,
                                     static_cast<int>(g_send_queue_usage[i].load()));
  return report;
}

HRESULT CQvEPhysRPCServer::WriteStatus(BSTR* report) {
  if (report == nullptr) return E_POINTER;
  std::u16string text = TextOf(*report) + StatusText();
  SysFreeString(*report);
  *report = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return S_OK;
}
