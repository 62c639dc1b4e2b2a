/*
 * Implements the process-wide COM object through which applications connect to servers. A connect
 * settles the protocol, finds or makes the one-PAL client for the address and the server proxy for
 * the service behind it, and adds a new client proxy to that server proxy. Two tables, each under
 * its own lock, hold one reference for each entry; lookups add a reference under the lock, and
 * removals take the pointer out under the lock and release it afterwards. Construct has to succeed
 * before the object is handed out, and the destructor first ends those who call in, then the
 * connections. Changes of the security settings, local or announced by a peer, drop the affected
 * links.
 */
#include "central/client/client_singleton.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <tuple>

#include "central/client/client_proxy.h"
#include "central/client/connect_decision.h"
#include "central/client/corvale_counters.h"
#include "central/client/corvale_notify_sink.h"
#include "central/client/corvale_pal_wrapper.h"
#include "central/client/one_pal_client.h"
#include "central/client/peer_security.h"
#include "central/client/server_proxy.h"
#include "central/common/qve_diag_file.h"
#include "central/info/ketterly.h"
#include "common/registry_util.h"
#include "common/result_codes.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/net/ip_helper.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"

namespace corvale {
const zyl::com::TypeLibrary kCorvaleLibrary{&LIBID_CORVALELib, 1, 0, u"corvale.tlb"};
}  // namespace corvale

using namespace corvale;

namespace {

constexpr DWORD kLevelConstruction = 2;
constexpr DWORD kLevelLifeBeat = 28;
constexpr DWORD kLevelCounters = 64;
constexpr DWORD kLevelDecision = 1024;
// Answer of IsClientLocal when the protocol's wrapper could not be made or loaded, so that the
// caller can tell it from S_FALSE, the answer for a name that is not local.
constexpr HRESULT kNotConfigured = PAL_E_PROTOCOL_UNAVAILABLE;

std::mutex g_singleton_lock;  // guards the three values below
CQvEPhysRPCClient* g_singleton = nullptr;
// Stays true after a failed creation as well: later calls get the kept result in g_creation_result
// and do not try again until DestroySingleton has reset both.
bool g_created = false;
HRESULT g_creation_result = S_OK;

// A null BSTR becomes an empty string. The length comes from the BSTR itself, so characters after
// an embedded zero are kept.
std::u16string FromBstr(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : u""; }

}  // namespace

// The answers of the application's connection object about itself that one
// connect needs in several of its steps (process id, network address,
// endpoint, service UUID). Each question is asked once per connect, and
// every later step gets the same answer: across processes each is a round
// trip to the application. Copies share nothing; one thread at a time.
class CorvaleNotifyAnswers {
 public:
  using Getter = HRESULT (STDMETHODCALLTYPE ICorvaleNotify::*)(BSTR*);
  // Keeps the plain pointer without a reference. Whoever holds the answers must keep the
  // application's object alive: ConnectItrn does so until its end, and the adapter takes a
  // reference for its own copy.
  explicit CorvaleNotifyAnswers(ICorvaleNotify* notify) : notify_(notify) {}

  HRESULT Pid(ULONG* out) {
    if (!pid_.asked) {
      // Marked before the call and whatever its result, so a failure is an answer too: it is
      // returned again later without a second round trip. On failure *out stays as the caller set
      // it.
      pid_.asked = true;
      pid_.hr = notify_->GetApplicationPID(&pid_.value);
    }
    if (SUCCEEDED(pid_.hr)) *out = pid_.value;
    return pid_.hr;
  }
  // The slots fill from the front, so the first free one ends the search. In a connect the network
  // address takes slot 0, then GetServerProxyRef puts the endpoint in slot 1 and the UUID in slot
  // 2. A fourth getter would find no slot and be asked anew on each call.
  HRESULT Text(Getter getter, std::u16string* out) {
    Answer* answer = nullptr;
    for (Answer& a : texts_) {
      if (a.getter == getter || a.getter == nullptr) {
        answer = &a;
        break;
      }
    }
    if (answer == nullptr) return AskText(getter, out);  // not one kept
    if (answer->getter == nullptr) {
      answer->getter = getter;
      answer->hr = AskText(getter, &answer->text);
    }
    // The text is handed out only on success; after a failed question the caller's string is
    // unchanged and the kept error is returned.
    if (SUCCEEDED(answer->hr)) *out = answer->text;
    return answer->hr;
  }

 private:
  struct Answer {
    Getter getter = nullptr;  // null: free
    HRESULT hr = E_FAIL;
    std::u16string text;
  };
  HRESULT AskText(Getter getter, std::u16string* out) {
    BSTR text = nullptr;
    const HRESULT hr = (notify_->*getter)(&text);
    if (SUCCEEDED(hr)) *out = FromBstr(text);
    // The application's string belongs to this side once the call returns and is freed here after
    // copying. SysFreeString accepts null, which is what a getter that set nothing leaves.
    SysFreeString(text);
    return hr;
  }
  ICorvaleNotify* notify_;
  struct {
    bool asked = false;
    HRESULT hr = E_FAIL;
    ULONG value = 0;
  } pid_;
  Answer texts_[3];  // network address, endpoint, UUID
};

namespace {

// The application's ICorvaleNotify as the client proxy calls it.
// The identity questions are answered from the connect's answers.
class CorvaleNotifyAdapter final : public ICorvaleNotifySink {
 public:
  // Copies the answers gathered so far, so the client proxy's questions for process id, address
  // and UUID cost no further call where the connect has asked already. The added reference keeps
  // the pointer inside that copy valid beyond ConnectItrn, which gives its own back.
  CorvaleNotifyAdapter(ICorvaleNotify* notify, const CorvaleNotifyAnswers& answers)
      : notify_(notify), answers_(answers) {
    notify_->AddRef();
  }
  LONG AddRef() override { return ++refs_; }
  // The count starts at 1 for the creator. ConnectItrn gives that one back as soon as the client
  // proxy has been built with the sink; the last release deletes the adapter and with it the
  // reference to the application's object.
  LONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetIDs(uint16_t s, uint16_t c, uint16_t k) override { return notify_->SetIDs(s, c, k); }
  // The application's interface takes a BSTR, so the name is copied into one for the length of the
  // call and freed here, whatever the result.
  HRESULT SetConnectName(const WCHAR* name) override {
    BSTR copy = SysAllocString(name);
    const HRESULT hr = notify_->SetConnectName(copy);
    SysFreeString(copy);
    return hr;
  }
  HRESULT GetIDs(uint16_t* s, uint16_t* c, uint16_t* k) override {
    return notify_->GetIDs(s, c, k);
  }
  HRESULT OnConnect(BOOL connected) override {
    // Reduced to 1 or 0 before narrowing: a BOOL such as 0x10000 would turn into 0 if it were cast
    // to USHORT directly.
    return notify_->OnConnect(static_cast<USHORT>(connected ? 1 : 0));
  }
  HRESULT OnDisconnect() override { return notify_->OnDisconnect(); }
  HRESULT OnRundown() override { return notify_->OnRundown(); }
  HRESULT GetUuid(std::u16string* out) override { return GetText(&ICorvaleNotify::GetUuid, out); }
  HRESULT GetNetworkAddress(std::u16string* out) override {
    return GetText(&ICorvaleNotify::GetNetworkAddress, out);
  }
  HRESULT GetApplicationPID(uint32_t* pid) override {
    if (!pid) return E_POINTER;
    // The answers may be used by one thread at a time, while the client proxy has several threads
    // that can ask. The lock stays held during a first question, so a second asker waits and then
    // gets the kept answer.
    std::lock_guard<std::mutex> guard(answers_lock_);
    ULONG value = 0;
    const HRESULT hr = answers_.Pid(&value);
    if (SUCCEEDED(hr)) *pid = value;
    return hr;
  }

 private:
  ~CorvaleNotifyAdapter() { notify_->Release(); }
  HRESULT GetText(CorvaleNotifyAnswers::Getter getter, std::u16string* out) {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> guard(answers_lock_);
    return answers_.Text(getter, out);
  }
  ICorvaleNotify* notify_;
  std::mutex answers_lock_;
  CorvaleNotifyAnswers answers_;
  std::atomic<LONG> refs_{1};
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and lifetime

HRESULT CQvEPhysRPCClient::CreateSingleton(zyl::com::Module* module, IUnknown* outer,
                                           REFIID riid, void** ppv) {
  // The first call creates and constructs the object under the global lock, so others that arrive
  // meanwhile wait and then share its result. g_singleton is set only after Construct succeeded,
  // hence nobody sees a half-built object. The caller's reference comes from QueryInterface, also
  // for an unknown interface id, which gives an error and a null pointer.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CQvEPhysRPCClient* singleton = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_singleton_lock);
    if (!g_created) {
      g_created = true;
      auto* created = new (std::nothrow) CQvEPhysRPCClient(module);
      g_creation_result = created ? created->Construct() : E_OUTOFMEMORY;
      if (SUCCEEDED(g_creation_result)) {
        g_singleton = created;
      } else {
        delete created;
      }
    }
    if (FAILED(g_creation_result)) return g_creation_result;
    singleton = g_singleton;
  }
  return singleton->QueryInterface(riid, ppv);
}

void CQvEPhysRPCClient::DestroySingleton() {
  CQvEPhysRPCClient* singleton;
  {
    std::lock_guard<std::mutex> guard(g_singleton_lock);
    singleton = g_singleton;
    // The globals are reset before the wait below: Get finds nothing from here on, and a later
    // CreateSingleton starts afresh, even if the old object has to stay because calls are still
    // running in it.
    g_singleton = nullptr;
    g_created = false;
    g_creation_result = S_OK;
  }
  if (!singleton) return;
  // Applications in other processes may still hold the object: their
  // references are cut off (and given back) before it goes, so that nothing
  // releases it later. Calls of theirs that run already go on, each holding
  // the object until it returns (a remote one through the export); the
  // object goes only after the last reference came back. Bounded like the
  // other stop waits of the process: a call that stays past it keeps its
  // object.
  CoDisconnectObject(static_cast<IQvEPhysRPCClientPAL*>(singleton), 0);
  if (!singleton->WaitUntilReleased(kCallsEndWaitMs)) {
    Trace(kTraceError, 1,
          u"<QVE> CQvEPhysRPCClient::DestroySingleton - calls still run after %u ms: the object "
          u"stays",
          static_cast<unsigned>(kCallsEndWaitMs));
    return;
  }
  delete singleton;
}

// Waits until no reference from outside is left and returns false if the time ran out first. The
// predicate is tested before sleeping, so an object that nobody holds returns at once.
bool CQvEPhysRPCClient::WaitUntilReleased(DWORD timeout_ms) {
  std::unique_lock<std::mutex> hold(references_lock_);
  return references_released_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                        [this] { return external_count_ <= 0; });
}

CQvEPhysRPCClient* CQvEPhysRPCClient::Get() {
  std::lock_guard<std::mutex> guard(g_singleton_lock);
  // The reference is added under the same lock with which DestroySingleton clears the pointer. So
  // a caller either got its reference before, and the destruction waits for it, or it gets null.
  // The caller has to release what it got.
  if (g_singleton) g_singleton->AddRef();
  return g_singleton;
}

// Does nothing that could fail with a result; that part is in Construct. The host gets the back
// pointer here and is what the proxies are given instead of the singleton, since they may outlive
// it.
CQvEPhysRPCClient::CQvEPhysRPCClient(zyl::com::Module* module)
    : module_(module), host_(new Host(this)) {}

// ---------------------------------------------------------------------------
// Host

CQvEPhysRPCClient* CQvEPhysRPCClient::Host::Enter() {
  // The call is counted before the owner is read, while Detach clears the owner before it reads
  // the count. So either this caller sees null or Detach sees the call and waits. With the two
  // steps swapped, a caller could read the owner, be missed by Detach and run on a destroyed
  // object.
  ++calls_;
  CQvEPhysRPCClient* owner = owner_.load();
  // On null the count is taken back here, so Leave belongs only to an Enter that returned an
  // owner.
  if (!owner) --calls_;
  return owner;
}

LONG CQvEPhysRPCClient::Host::Release() {
  const LONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void CQvEPhysRPCClient::Host::Detach() {
  owner_.store(nullptr);
  // Calls in progress run on a live singleton; bounded like every stop wait
  // of the process.
  for (int waited = 0; calls_.load() > 0 && waited < 50000; ++waited) Sleep(1);
}

COnePALClient* CQvEPhysRPCClient::Host::FindOnePALClient(uint16_t id) {
  CQvEPhysRPCClient* owner = Enter();
  if (!owner) return nullptr;
  // The returned client carries a reference taken under the table's lock, so it stays valid after
  // Leave and after the singleton is gone. The caller releases it.
  COnePALClient* client = owner->FindOnePALClient(id);
  Leave();
  return client;
}

void CQvEPhysRPCClient::Host::RemoveOnePALClient(uint16_t id) {
  if (CQvEPhysRPCClient* owner = Enter()) {
    owner->RemoveOnePALClient(id);
    Leave();
  }
}

void CQvEPhysRPCClient::Host::RemoveServerProxy(uint16_t id, bool release) {
  // Once the host is detached this does nothing: the destructor then takes the entries and their
  // references out of the table itself.
  if (CQvEPhysRPCClient* owner = Enter()) {
    owner->RemoveServerProxy(id, release);
    Leave();
  }
}

void CQvEPhysRPCClient::Host::RemoveLifeBeat(uint32_t pid, uint16_t connect_id,
                                             uint16_t server_id, uint16_t client_id) {
  if (CQvEPhysRPCClient* owner = Enter()) {
    owner->RemoveLifeBeat(pid, connect_id, server_id, client_id);
    Leave();
  }
}

void CQvEPhysRPCClient::Host::WriteDiagEvent(uint32_t code, const WCHAR* t1, const WCHAR* t2,
                                             const WCHAR* t3) {
  if (CQvEPhysRPCClient* owner = Enter()) {
    owner->WriteDiagEvent(code, t1, t2, t3);
    Leave();
  }
}

// Returns S_OK also without settings thread, discovery or information library: these failures are
// traced or remembered, and the object connects without them. The host is published early, before
// the settings thread and the discovery can call in, and life_beat_ has to exist before the first
// connect, which uses it without a test.
HRESULT CQvEPhysRPCClient::Construct() {
  Trace(kTraceInfo, kLevelConstruction, u"<QVE> CQvEPhysRPCClient::c'tor - Start");
  diag_file_ = new QvEDiagFile(QvEDiagFile::kClient);
  diag_file_->AddRef();
  diag_file_->WriteEvent(11, nullptr, nullptr, nullptr);
  WCHAR name[64] = {};
  // In: the room in characters; out: the length of the name without its end. If the call fails,
  // computer_name_ stays empty and IsLocalName leaves it out of the comparison.
  DWORD length = 64;
  if (GetComputerNameW(name, &length)) computer_name_.assign(name, length);
  CorvaleSetHost(host_);
  ketterly_initialized_ = SUCCEEDED(KetterlyC_Init());
  life_beat_ = std::make_unique<CorvaleLifeBeatManagement>(this);
  // A missing value counts as 1, so remote communication is on unless the registry turns it off.
  remote_communication_ =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 1) != 0;
  // Clamped below kIdLimit before narrowing to 16 bits. NextConnectId adds one first: a start of 0
  // makes the first connect id 1, and a start of kIdLimit - 1 makes it 0.
  connect_id_counter_ = static_cast<uint16_t>(
      std::min<DWORD>(zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey,
                                                   u"ConnectIDStart", 0),
                      kIdLimit - 1));
  settings_thread_ = std::make_unique<CCorvaleSettingsThread>(this);
  const HRESULT started = settings_thread_->Start();
  if (FAILED(started)) {
    Trace(kTraceError, 1, u"<QVE> CQvEPhysRPCClient::c'tor - settings thread: hr:0x%X",
          static_cast<unsigned>(started));
  }
  const HRESULT advised = advise(u"QvEPhysRPCClient", nullptr);
  if (FAILED(advised)) {
    Trace(kTraceWarning, kLevelConstruction,
          u"<QVE> CQvEPhysRPCClient::c'tor - discovery not available, hr:0x%X",
          static_cast<unsigned>(advised));
  }
  Trace(kTraceInfo, kLevelConstruction, u"<QVE> CQvEPhysRPCClient::c'tor - End");
  return S_OK;
}

CQvEPhysRPCClient::~CQvEPhysRPCClient() {
  // The discovery goes first because its announcements are posted to the settings thread, which is
  // ended next.
  unadvise();
  // Waited for (bounded): the thread calls into this object.
  if (settings_thread_ && !settings_thread_->Stop()) {
    settings_thread_.release();  // still running: it keeps its object
  }
  settings_thread_.reset();
  // No application process is watched any more; the object stays for the
  // proxies' threads, which may still remove their records until the host
  // is detached.
  if (life_beat_) life_beat_->Stop();
  // The application connections end their threads while what those call
  // (this host, the information library) is still there.
  std::vector<CServerProxy*> stopping;
  {
    std::lock_guard<std::mutex> guard(server_proxy_lock_);
    for (auto& [id, proxy] : server_proxies_) {
      // An own reference for each proxy lets StopClientProxies run without the lock. Held, the
      // lock would block a proxy's thread that comes back through the host to RemoveServerProxy
      // while this thread waits for it to end.
      proxy->AddRef();
      stopping.push_back(proxy);
    }
  }
  for (CServerProxy* proxy : stopping) {
    proxy->StopClientProxies();
    proxy->Release();
  }
  // From here on the proxies' threads find no singleton.
  CorvaleSetHost(nullptr);
  host_->Detach();
  host_->Release();
  // Only after the detach, since a proxy's thread may call RemoveLifeBeat through the host until
  // then.
  life_beat_.reset();
  if (ketterly_initialized_) KetterlyC_Free();
  // Read a second time because proxies may have been removed through the host while they were
  // stopped. With the host detached the list now takes over the table's references, which are
  // given back after the rundowns.
  std::vector<CServerProxy*> proxies;
  {
    std::lock_guard<std::mutex> guard(server_proxy_lock_);
    for (auto& [id, proxy] : server_proxies_) proxies.push_back(proxy);
    server_proxies_.clear();
  }
  std::vector<COnePALClient*> clients;
  {
    std::lock_guard<std::mutex> guard(one_pal_lock_);
    for (auto& [id, client] : one_pal_clients_) clients.push_back(client);
    one_pal_clients_.clear();
  }
  for (COnePALClient* client : clients) {
    client->Rundown();
    client->Release();
  }
  // What the rundowns left: client proxies of links dropped before, whose
  // applications never disconnected.
  for (CServerProxy* proxy : proxies) {
    proxy->ReleaseAllClientProxies();
    proxy->Release();
  }
  // A client proxy whose connect failed leaves the maps at once and ends on
  // its thread's own reference; the process must not end before it has (it
  // still calls the information library). Bounded: a thread stuck in a
  // callback of its application is left behind.
  constexpr DWORD kProxyEndWaitMs = 10000;
  // Polls every 5 ms for at most about 10 seconds, until the process-wide counters show no client
  // proxy and no server proxy any more.
  for (DWORD waited = 0; waited < kProxyEndWaitMs &&
                         (Corvale_Counters().client_proxies.load() > 0 ||
                          Corvale_Counters().server_proxies.load() > 0);
       waited += 5)
    Sleep(5);
  if (diag_file_) {
    diag_file_->WriteEvent(12, nullptr, nullptr, nullptr);
    diag_file_->Release();
  }
}

STDMETHODIMP CQvEPhysRPCClient::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The class has two interface bases, so a cast straight to IUnknown would be ambiguous. IUnknown
  // is answered through the same base each time, as COM compares objects by this pointer;
  // DestroySingleton disconnects through the same base.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IQvEPhysRPCClientPAL) {
    *ppv = static_cast<IQvEPhysRPCClientPAL*>(this);
  } else if (riid == IID_IQvEPhysRPCClient) {
    *ppv = static_cast<IQvEPhysRPCClient*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Counts under the mutex rather than with an atomic, because WaitUntilReleased sleeps on this
// count. Every reference also locks the module, which Release unlocks again.
STDMETHODIMP_(ULONG) CQvEPhysRPCClient::AddRef() {
  int32_t count;
  {
    std::lock_guard<std::mutex> hold(references_lock_);
    count = ++external_count_;
  }
  if (module_) module_->Lock();
  Trace(kTraceInfo, kLevelConstruction, u"<QVE> QvEPhysRPCClient::AddRef (count=%d)", count);
  return static_cast<ULONG>(count);
}

STDMETHODIMP_(ULONG) CQvEPhysRPCClient::Release() {
  // Copied before the count goes down, as the member may be gone once the lock is given back.
  zyl::com::Module* const module = module_;
  int32_t count;
  {
    // The last release may let DestroySingleton delete the object: nothing
    // of it is touched after the lock is given back.
    std::lock_guard<std::mutex> hold(references_lock_);
    count = --external_count_;
    // Notified while the lock is still held: the waiting thread cannot return, and so cannot
    // delete the object with its condition variable, before this thread has left the block.
    if (count <= 0) references_released_.notify_all();
  }
  Trace(kTraceInfo, kLevelConstruction, u"<QVE> QvEPhysRPCClient::Release (count=%d)", count);
  if (module) module->Unlock();
  return static_cast<ULONG>(count < 0 ? 0 : count);
}

// ---------------------------------------------------------------------------
// Connect

STDMETHODIMP CQvEPhysRPCClient::Connect(BSTR connect_name, ICorvaleNotify* notify,
                                        LONG wait_for_initial_connect, USHORT* server_id,
                                        USHORT* client_id, USHORT* connect_id) {
  return ConnectItrn(kProtocolRpc, connect_name, notify, wait_for_initial_connect, server_id,
                     client_id, connect_id);
}

STDMETHODIMP CQvEPhysRPCClient::Connect(USHORT protocol_id, BSTR connect_name,
                                        ICorvaleNotify* notify, LONG wait_for_initial_connect,
                                        USHORT* server_id, USHORT* client_id,
                                        USHORT* connect_id) {
  return ConnectItrn(protocol_id, connect_name, notify, wait_for_initial_connect, server_id,
                     client_id, connect_id);
}

// Reads all three values with one opening of the key. If the key cannot be opened, the result is
// returned as constructed; otherwise Level and CompatMode each get a flag that tells whether a
// REG_DWORD was there, and callers look at the flag before they use the value.
CQvEPhysRPCClient::SecurityKeyRead CQvEPhysRPCClient::ReadSecurityKey() const {
  return security_key_.Get([] {
    SecurityKeyRead read;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSecurityKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return read;
    for (auto [name, found, value] :
         {std::tuple{u"Level", &read.level_found, &read.level},
          std::tuple{u"CompatMode", &read.compat_mode_found, &read.compat_mode}}) {
      DWORD size = sizeof(*value);
      DWORD type = 0;
      *found = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                &size) == ERROR_SUCCESS &&
               type == REG_DWORD;
    }
    DWORD type = 0;
    DWORD size = 0;
    // Asks for type and size alone first. Lists over 65536 bytes and values of another type are
    // ignored, which leaves compat_hosts empty and so no host listed.
    if (RegQueryValueExW(key, u"CompatHosts", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size >= sizeof(WCHAR) && size <= 65536) {
      std::vector<WCHAR> data(size / sizeof(WCHAR) + 2, 0);
      if (RegQueryValueExW(key, u"CompatHosts", nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS) {
        const size_t count = size / sizeof(WCHAR);
        size_t start = 0;
        // Runs one step past the last character, so a final string without its closing zero is
        // taken too, and empty pieces are skipped. With "A", zero, "BC", zero, zero the count is
        // 6: k = 1 yields "A", k = 4 yields "BC", and k = 5 and 6 yield nothing.
        for (size_t k = 0; k <= count; ++k) {
          if (k == count || data[k] == 0) {
            if (k > start) read.compat_hosts.emplace_back(data.data() + start, k - start);
            start = k + 1;
          }
        }
      }
    }
    RegCloseKey(key);
    return read;
  });
}

// A value that is missing in the registry leaves the setting as it was.
void CQvEPhysRPCClient::ReadSecuritySettings() {
  const SecurityKeyRead read = ReadSecurityKey();
  if (read.level_found) level_ = read.level;
  if (read.compat_mode_found) compat_mode_ = read.compat_mode;
}

std::vector<std::u16string> CQvEPhysRPCClient::ReadCompatHosts() const {
  return ReadSecurityKey().compat_hosts;
}

// Counts up and wraps to 0 at kIdLimit, so 0xFFFF, the mark for no id, must not lie below that
// limit. ConnectItrn calls it under connect_lock_, which keeps two connects from getting the same
// number.
uint16_t CQvEPhysRPCClient::NextConnectId() {
  uint16_t next = static_cast<uint16_t>(connect_id_counter_ + 1);
  if (next >= kIdLimit) next = 0;
  connect_id_counter_ = next;
  return next;
}

// Runs in stages: check the arguments and the caller, settle the protocol, then under
// connect_lock_ find or make the server proxy and add the client proxy. Success means that the
// connect has been queued; the client proxy carries it out on its own thread. A failure of the
// last stage is counted in connect_errors and leaves the three ids at 0xFFFF.
HRESULT CQvEPhysRPCClient::ConnectItrn(uint16_t protocol, BSTR connect_name,
                                       ICorvaleNotify* notify_in, LONG wait,
                                       USHORT* out_server_id, USHORT* out_client_id,
                                       USHORT* out_connect_id) {
  const std::u16string name = FromBstr(connect_name);
  // Set before the first check, so each failing return leaves 0xFFFF in the ids. Null pointers are
  // passed over here and refused by the test that follows.
  for (USHORT* out : {out_server_id, out_client_id, out_connect_id}) {
    if (out) *out = 0xFFFF;
  }
  if (!notify_in || !out_server_id || !out_client_id || !out_connect_id) {
    Trace(kTraceError, 1,
          u"<QVE> QvEPhysRPCClient::Connect - %ls FAILED - at least 1 INVALID args: "
          u"pICorvaleNotify=0x%p, pwServerID=0x%p, pwClientID=0x%p, pwConnectID=0x%p",
          name.c_str(), notify_in, out_server_id, out_client_id, out_connect_id);
    return E_FAIL;
  }
  uint32_t local_mode = MakeSecurityMode(level_, compat_mode_);
  uint32_t peer_mode = 0xFFFFFFFFu;
  ICorvaleNotify* notify = nullptr;
  // The reference taken here is given back on each later way out; the sinks made below hold their
  // own.
  if (FAILED(notify_in->QueryInterface(IID_ICorvaleNotify, reinterpret_cast<void**>(&notify))) ||
      !notify) {
    return E_FAIL;
  }
  // The process id that the application names is the one its channels are
  // named after and whose end runs its connections down: within a call from
  // another process it must be the caller's own.
  CorvaleNotifyAnswers answers(notify);
  zyl::platform::CallerIdentity caller;
  // True for a call from another process. If the question for the id fails, claimed stays 0 and
  // the failed result alone is enough to refuse. The answer is kept, so the client proxy later
  // gets the very id that was checked here.
  if (zyl::platform::GetCallerIdentity(&caller)) {
    ULONG claimed = 0;
    const HRESULT pid_hr = answers.Pid(&claimed);
    if (FAILED(pid_hr) || claimed != static_cast<ULONG>(caller.pid)) {
      Trace(kTraceError, 1,
            u"<QVE> QvEPhysRPCClient::Connect - %ls FAILED - application PID %u is not the "
            u"caller's (%d), hr:0x%X",
            name.c_str(), static_cast<unsigned>(claimed), static_cast<int>(caller.pid),
            static_cast<unsigned>(pid_hr));
      ++Corvale_Counters().connect_errors;
      notify->Release();
      return E_ACCESSDENIED;
    }
  }
  std::u16string address;
  HRESULT hr = answers.Text(&ICorvaleNotify::GetNetworkAddress, &address);
  const bool address_known = SUCCEEDED(hr);
  // Does not end the connect yet, but the failure is kept in the answers: GetServerProxyRef gets
  // it again and returns null, and the connect then ends with E_FAIL.
  if (!address_known) {
    Trace(kTraceError, 1,
          u"<QVE> QvEPhysRPCClient::Connect - %ls, ProtocolID:%d, pICorvaleNotify=0x%p, "
          u"GetNetworkAddress FAILED: hr:0x%X",
          name.c_str(), protocol, notify, static_cast<unsigned>(hr));
    address.clear();
  }
  // Only a request for RPC goes through the decision; another protocol is kept as asked, and
  // local_mode and peer_mode then serve just the trace and the record of the peer's mode.
  if (protocol == kProtocolRpc) {
    ReadSecuritySettings();
    local_mode = MakeSecurityMode(level_, compat_mode_);
    ConnectDecisionInput input;
    input.requested_protocol = protocol;
    input.level = level_;
    input.compat_mode = compat_mode_;
    input.address_known = address_known;
    if (address_known) {
      // No lock is held while the discovery is asked.
      std::u16string text;
      hr = corvale::PeerModeQueryInUse()(u"Corvale::Connect", address.c_str(), &text);
      // A failed query and an answer that cannot be parsed both count as an unknown peer mode;
      // peer_mode then keeps 0xFFFFFFFF.
      input.peer_mode_known = SUCCEEDED(hr) && ParseSecurityMode(text, &input.peer_mode);
      if (input.peer_mode_known) peer_mode = input.peer_mode;
      input.host_listed_for_rpc = IsHostListed(address, ReadCompatHosts());
    }
    const ConnectDecision decision = DecideRemoteProtocol(input);
    switch (decision.note) {
      case PeerModeNote::kPeerModeMissingTryTcp:
        Trace(kTraceWarning, kLevelDecision,
              u"<QVE> QvEPhysRPCClient::Connect - local secMode:0x%08X, Failed to retrieve "
              u"secmode of %ls, hr:0x%X => try TCP",
              local_mode, address.c_str(), static_cast<unsigned>(hr));
        break;
      case PeerModeNote::kRpcForListedHost:
        Trace(kTraceWarning, kLevelDecision,
              u"<QVE> QvEPhysRPCClient::Connect - %ls, %ls, local/peer secmode:0x%08X/0x%08X "
              u"==> use RPC (host listed in CompatHosts, connection not protected)",
              name.c_str(), address.c_str(), local_mode, peer_mode);
        break;
      case PeerModeNote::kRpcRefusedHostNotListed:
        Trace(kTraceWarning, kLevelDecision,
              u"<QVE> QvEPhysRPCClient::Connect - %ls, %ls, local/peer secmode:0x%08X/0x%08X "
              u"==> peer announces no security but is not listed in CompatHosts, use TCP",
              name.c_str(), address.c_str(), local_mode, peer_mode);
        break;
      case PeerModeNote::kNone:
        break;
    }
    protocol = decision.protocol;
  }
  BSTR address_bstr = SysAllocStringLen(address.data(), static_cast<UINT>(address.size()));
  // Has to come before the remote test below: with remote communication off, a connect goes on
  // only if the protocol is kProtocolSharedMemory at that point.
  protocol = ApplyLocalTarget(protocol, [&](uint16_t p) { return IsClientLocal(p, address_bstr); });
  SysFreeString(address_bstr);

  CorvaleCounters& counters = Corvale_Counters();
  const int32_t connects = ++counters.connects;
  Trace(kTraceInfo, kLevelDecision,
        u"<QVE> QvEPhysRPCClient::Connect - %ls, %ls, local/peer secmode:0x%08X/0x%08X "
        u"ProtocolID:%d, ConnectCount:%d,  (pICorvaleNotify=0x%p) ",
        name.c_str(), address.c_str(), local_mode, peer_mode, protocol, connects, notify);

  hr = E_FAIL;
  uint16_t server_id = 0xFFFF;
  uint16_t client_id = 0xFFFF;
  uint16_t connect_id = 0xFFFF;
  uint32_t pid = 0;
  const bool remote = remote_communication_.load();
  if (remote || protocol == kProtocolSharedMemory) {
    // Held from the search to the adding of the client. The table locks are given back between
    // looking and creating, so without this lock two connects to the same server could both find
    // nothing and make two links.
    std::lock_guard<std::mutex> connect_guard(connect_lock_);
    // A server proxy whose last client leaves between finding it and adding
    // to it refuses the client (CO_E_OBJNOTCONNECTED); the next round finds
    // or makes another.
    bool again = true;
    // Three rounds at most, and another one only after CO_E_OBJNOTCONNECTED; a different failure
    // leaves again false. Each round takes a new connect id, a new sink and a new client proxy.
    for (int round = 0; again && round < 3; ++round) {
      again = false;
      CServerProxy* server_proxy = GetServerProxyRef(protocol, peer_mode, answers);
      if (!server_proxy) break;
      connect_id = NextConnectId();
      auto* sink = new CorvaleNotifyAdapter(notify, answers);
      auto* client_proxy = new CClientProxy(server_proxy, sink, connect_id);
      sink->Release();
      // The client proxy's count starts at 0, so this reference is what keeps it alive through the
      // steps below, whatever the server proxy does with its own.
      client_proxy->AddRef();
      BOOL released = FALSE;
      hr = server_proxy->AddClientProxy(client_proxy, &client_id, &released);
      if (hr == CO_E_OBJNOTCONNECTED) {
        again = true;
        // Replaced so that the application gets a plain E_FAIL when the third round is refused
        // too, or when the next one finds no server proxy.
        hr = E_FAIL;
      } else if (SUCCEEDED(hr)) {
        hr = client_proxy->Connect(name.c_str(), wait);
        // The client has been added but its connect could not be queued, so it is taken out again.
        // If released comes back set, the server proxy itself leaves the table below.
        if (FAILED(hr)) server_proxy->RemoveClientProxy(client_id, TRUE, FALSE, &released);
      }
      if (FAILED(hr) && released) {
        RemoveServerProxy(server_proxy->ServerID(), true);
      } else if (SUCCEEDED(hr)) {
        server_id = server_proxy->ServerID();
        pid = client_proxy->GetClientPID();
      }
      // The function's own references. After success the references in the tables keep both
      // proxies alive.
      client_proxy->Release();
      server_proxy->Release();
    }
  }
  if (SUCCEEDED(hr)) {
    *out_server_id = server_id;
    *out_client_id = client_id;
    *out_connect_id = connect_id;
    // Registered after the connect lock: a process that has ended already is
    // run down at once, which takes the server-proxy lock.
    life_beat_->AddConnection(pid, connect_id, server_id, client_id);
  } else {
    ++counters.connect_errors;
  }
  notify->Release();
  TraceCounters(u"Connect");
  if (SUCCEEDED(hr)) {
    Trace(kTraceInfo, kLevelDecision,
          u"<QVE> QvEPhysRPCClient::Connect - %ls SUCCEEDED hr:0x%X (CorvaleID=0x%04X:%04X) "
          u"ConnectID:%d (pICorvaleNotify=0x%p)",
          name.c_str(), static_cast<unsigned>(hr), server_id, client_id, connect_id, notify);
  } else if (!remote && protocol != kProtocolSharedMemory) {
    Trace(kTraceInfo, kLevelDecision,
          u"<QVE> QvEPhysRPCClient::Connect - %ls FAILED but remote communication is disabled "
          u"hr:0x%X (CorvaleID=0x%04X:%04X) ConnectID:%d (pICorvaleNotify=0x%p)",
          name.c_str(), static_cast<unsigned>(hr), 0xFFFF, 0xFFFF, 0xFFFF, notify);
  } else {
    Trace(kTraceWarning, kLevelDecision,
          u"<QVE> QvEPhysRPCClient::Connect - %ls FAILED hr:0x%X (CorvaleID=0x%04X:%04X) "
          u"ConnectID:%d (pICorvaleNotify=0x%p)",
          name.c_str(), static_cast<unsigned>(hr), 0xFFFF, 0xFFFF, 0xFFFF, notify);
  }
  return hr;
}

void CQvEPhysRPCClient::TraceCounters(const WCHAR* where) const {
  const CorvaleCounters& c = Corvale_Counters();
  Trace(kTraceInfo, kLevelCounters,
        u"<QVE> QvEPhysRPCClient::%ls - Connects=%d  Disconnects=%d  ConnectErrors=%d  "
        u"ServerProxies=%d  ClientProxies=%d",
        where, c.connects.load(), c.disconnects.load(), c.connect_errors.load(),
        c.server_proxies.load(), c.client_proxies.load());
}

// Looks in two steps: first the link for protocol, host and endpoint, then the server proxy with
// that link and the service's GUID. A link made just now cannot have a server proxy yet, so the
// second search is left out and one is created. The result carries a reference for the caller;
// null means that an answer or a creation failed.
CServerProxy* CQvEPhysRPCClient::GetServerProxyRef(uint16_t protocol, uint32_t peer_mode,
                                                   CorvaleNotifyAnswers& answers) {
  std::u16string host, endpoint, guid;
  HRESULT hr = answers.Text(&ICorvaleNotify::GetNetworkAddress, &host);
  if (SUCCEEDED(hr)) hr = answers.Text(&ICorvaleNotify::GetEndpoint, &endpoint);
  if (SUCCEEDED(hr)) hr = answers.Text(&ICorvaleNotify::GetUuid, &guid);
  uint16_t one_pal_id = 0xFFFF;
  bool create = false;
  CServerProxy* found = nullptr;
  if (SUCCEEDED(hr)) {
    {
      std::lock_guard<std::mutex> guard(one_pal_lock_);
      for (auto& [id, client] : one_pal_clients_) {
        if (client->ExistConnection(protocol, host.c_str(), endpoint.c_str())) {
          one_pal_id = id;
          break;
        }
      }
    }
    if (one_pal_id == 0xFFFF) {
      hr = CreateOnePALClient(protocol, peer_mode, host, endpoint, &one_pal_id);
      create = SUCCEEDED(hr);
    } else {
      std::lock_guard<std::mutex> guard(server_proxy_lock_);
      for (auto& [id, proxy] : server_proxies_) {
        if (!proxy->IsOtherServer(one_pal_id, guid.c_str())) {
          // Taken under the table's lock, so that a removal on another thread cannot free the
          // proxy between finding and using it.
          proxy->AddRef();
          found = proxy;
          break;
        }
      }
      create = !found;
    }
  }
  if (FAILED(hr)) {
    Trace(kTraceError, 1,
          u"<QVE> CServerProxy::GetServerProxyRef - PALProtocolID: %d, Host:'%ls', GUID:'%ls', "
          u"FAILED 0x%08x)",
          protocol, host.c_str(), guid.c_str(), static_cast<unsigned>(hr));
    return nullptr;
  }
  if (found || !create) return found;
  CServerProxy* proxy = CreateServerProxy(guid, one_pal_id);
  if (!proxy) {
    // CreateServerProxy returns null when no id is free. Entries that have lost their one-PAL
    // client are cleared away then, and the creation is tried once more.
    RemoveInvalidServerProxies();
    proxy = CreateServerProxy(guid, one_pal_id);
  }
  return proxy;
}

HRESULT CQvEPhysRPCClient::CreateOnePALClient(uint16_t protocol, uint32_t peer_mode,
                                              const std::u16string& host,
                                              const std::u16string& endpoint,
                                              uint16_t* one_pal_id) {
  COnePALClient* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(one_pal_lock_);
    // 0xFFFF means that no id is free. Id, creation and entry happen under one lock, so two
    // callers cannot take the same number.
    const uint16_t id = CServerProxy::NextFreeId(
        one_pal_cursor_, [&](uint16_t v) { return one_pal_clients_.count(v) != 0; });
    if (id == 0xFFFF) return E_FAIL;
    one_pal_cursor_ = id;
    // Made with one reference: the map's.
    client = new COnePALClient(id, host_, protocol, peer_mode, host.c_str(), endpoint.c_str());
    one_pal_clients_.emplace(id, client);
    *one_pal_id = id;
  }
  std::lock_guard<std::mutex> guard(security_mode_lock_);
  // Kept by host so that SecurityModeAnnounced can tell a change from a repetition. If the mode
  // was unknown, 0xFFFFFFFF is stored and any other announced value counts as a change.
  security_modes_[host] = peer_mode;
  return S_OK;
}

CServerProxy* CQvEPhysRPCClient::CreateServerProxy(const std::u16string& guid,
                                                   uint16_t one_pal_id) {
  std::lock_guard<std::mutex> guard(server_proxy_lock_);
  const uint16_t id = CServerProxy::NextFreeId(
      server_id_cursor_, [&](uint16_t v) { return server_proxies_.count(v) != 0; });
  if (id == 0xFFFF) return nullptr;
  server_id_cursor_ = id;
  auto* proxy = new CServerProxy(id, host_, guid.c_str(), one_pal_id);
  proxy->AddRef();  // the caller's
  proxy->AddRef();  // the map's
  server_proxies_.emplace(id, proxy);
  return proxy;
}

HRESULT CQvEPhysRPCClient::RemoveInvalidServerProxies() {
  std::vector<CServerProxy*> invalid;
  {
    std::lock_guard<std::mutex> guard(server_proxy_lock_);
    for (auto it = server_proxies_.begin(); it != server_proxies_.end();) {
      if (!it->second->HasOnePALClient()) {
        Trace(kTraceInfo, kLevelLifeBeat,
              u"<QVE> QvEPhysRPCClient::RemoveInvalidServerProxies - Invalid Serverproxy (0x%p, "
              u"ServerProxyID:%d) => Remove",
              it->second, it->first);
        invalid.push_back(it->second);
        // erase returns the next element, so the iterator moves on by itself here and is advanced
        // by hand only for entries that stay.
        it = server_proxies_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released after the lock is given back, so that a destructor started by a last reference does
  // not run under the table's lock.
  for (CServerProxy* proxy : invalid) proxy->Release();
  Trace(kTraceInfo, kLevelLifeBeat,
        u"<QVE> QvEPhysRPCClient::RemoveInvalidServerProxies - End, Invalid serverproxies found: %d",
        static_cast<int>(invalid.size()));
  return S_OK;
}

// ---------------------------------------------------------------------------
// Tables

CServerProxy* CQvEPhysRPCClient::FindServerProxy(uint16_t server_id) {
  std::lock_guard<std::mutex> guard(server_proxy_lock_);
  auto it = server_proxies_.find(server_id);
  if (it == server_proxies_.end()) return nullptr;
  // Added under the lock, before a removal could release the table's reference. Each caller has to
  // release the proxy it got.
  it->second->AddRef();
  return it->second;
}

COnePALClient* CQvEPhysRPCClient::FindOnePALClient(uint16_t one_pal_id) {
  std::lock_guard<std::mutex> guard(one_pal_lock_);
  auto it = one_pal_clients_.find(one_pal_id);
  if (it == one_pal_clients_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CQvEPhysRPCClient::RemoveServerProxy(uint16_t server_id, bool release) {
  CServerProxy* proxy = nullptr;
  {
    std::lock_guard<std::mutex> guard(server_proxy_lock_);
    auto it = server_proxies_.find(server_id);
    // An id that is already gone is no error. Of two threads that remove the same server proxy,
    // one finds the entry, so the table's reference is given back once.
    if (it == server_proxies_.end()) return;
    proxy = it->second;
    server_proxies_.erase(it);
  }
  // Without release the map's reference goes to the caller.
  if (release) proxy->Release();
}

HRESULT CQvEPhysRPCClient::RemoveOnePALClient(uint16_t one_pal_id) {
  COnePALClient* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(one_pal_lock_);
    auto it = one_pal_clients_.find(one_pal_id);
    if (it == one_pal_clients_.end()) return E_FAIL;
    client = it->second;
    one_pal_clients_.erase(it);
  }
  {
    std::lock_guard<std::mutex> guard(security_mode_lock_);
    // The reference that was the table's is still held here, so the client can be asked for its
    // address; it is given back after this.
    security_modes_.erase(client->NetworkAddress());
  }
  client->Release();
  return S_OK;
}

HRESULT CQvEPhysRPCClient::RemoveLifeBeat(uint32_t pid, uint16_t connect_id, uint16_t server_id,
                                          uint16_t client_id) {
  return life_beat_ ? life_beat_->RemoveConnection(pid, connect_id, server_id, client_id) : E_FAIL;
}

HRESULT CQvEPhysRPCClient::WriteDiagEvent(uint32_t code, const WCHAR* t1, const WCHAR* t2,
                                          const WCHAR* t3) {
  return diag_file_ ? diag_file_->WriteEvent(static_cast<uint16_t>(code), t1, t2, t3) : E_FAIL;
}

size_t CQvEPhysRPCClient::OnePALClientCount() {
  std::lock_guard<std::mutex> guard(one_pal_lock_);
  return one_pal_clients_.size();
}

size_t CQvEPhysRPCClient::ServerProxyCount() {
  std::lock_guard<std::mutex> guard(server_proxy_lock_);
  return server_proxies_.size();
}

// ---------------------------------------------------------------------------
// Disconnect

STDMETHODIMP CQvEPhysRPCClient::Disconnect(USHORT server_id, USHORT client_id, USHORT connect_id,
                                           LONG send_to_server, LONG immediate) {
  return DisconnectItrn(server_id, client_id, connect_id, send_to_server, immediate, TRUE);
}

// An unknown server id gives E_FAIL, yet the attempt is counted in disconnects. The life-beat
// record is removed only for an orderly disconnect of a client that was found; otherwise the
// record stays as it is.
HRESULT CQvEPhysRPCClient::DisconnectItrn(uint16_t server_id, uint16_t client_id,
                                          uint16_t connect_id, BOOL send_to_server,
                                          BOOL immediate, BOOL orderly) {
  Trace(kTraceInfo, kLevelLifeBeat,
        u"<QVE> QvEPhysRPCClient::DisconnectItrn - Start (CorvaleID=0x%04X:%04X) ConnectID:%d ",
        server_id, client_id, connect_id);
  ++Corvale_Counters().disconnects;
  uint32_t pid = 0;
  bool pid_known = false;
  HRESULT hr = E_FAIL;
  if (CServerProxy* proxy = FindServerProxy(server_id)) {
    if (CClientProxy* client = proxy->FindClientProxy(client_id)) {
      // Read before the disconnect, which may take the client out of the server proxy; afterwards
      // the process id could no longer be found.
      pid = client->GetClientPID();
      pid_known = true;
      client->Release();
    }
    BOOL released = FALSE;
    hr = proxy->ClientDisconnect(client_id, connect_id, send_to_server, immediate, orderly,
                                 &released);
    if (released) RemoveServerProxy(server_id, true);
    proxy->Release();
  }
  if (orderly && pid_known) RemoveLifeBeat(pid, connect_id, server_id, client_id);
  if (pid_known && settings_thread_) settings_thread_->PostCheckOrphanedPid(pid);
  TraceCounters(u"DisconnectItrn");
  if (SUCCEEDED(hr)) {
    Trace(kTraceInfo, kLevelLifeBeat,
          u"<QVE> QvEPhysRPCClient::DisconnectItrn - End, SUCCEEDED hr:0x%X "
          u"(CorvaleID=0x%04X:%04X)",
          static_cast<unsigned>(hr), server_id, client_id);
  } else {
    Trace(kTraceWarning, kLevelLifeBeat,
          u"<QVE> QvEPhysRPCClient::DisconnectItrn - End, Failed hr:0x%X (CorvaleID=0x%04X:%04X)",
          static_cast<unsigned>(hr), server_id, client_id);
  }
  return hr;
}

// ---------------------------------------------------------------------------
// Local targets

bool CQvEPhysRPCClient::IsLocalName(const WCHAR* name) const {
  if (!name) return false;
  // Ignores case for the letters a to z alone: 'h' (104) becomes 'H' (72), other characters must
  // be identical. Both texts have to end together, so "LOCAL" does not match "Localhost".
  auto equal = [&](const std::u16string& other) {
    size_t k = 0;
    for (; name[k] && k < other.size(); ++k) {
      char16_t a = name[k], b = other[k];
      if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
      if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
      if (a != b) return false;
    }
    return !name[k] && k == other.size();
  };
  // An unknown computer name is left out, since the empty string would otherwise make an empty
  // name local.
  return (!computer_name_.empty() && equal(computer_name_)) || equal(u"Localhost") ||
         equal(u"127.0.0.1");
}

// Answers S_OK for a local name, S_FALSE for another computer and a failure if it could not be
// found out. The name is first brought into the protocol's normal form, then IsLocalAddress
// compares it with this computer's addresses.
STDMETHODIMP CQvEPhysRPCClient::IsClientLocal(USHORT protocol, BSTR name) {
  const std::u16string text = FromBstr(name);
  Trace(kTraceInfo, kLevelConstruction,
        u"<QVE> QvEPhysRPCClient::IsClientLocal - PALProtocolID:%d , %ls, Start..", protocol,
        text.c_str());
  // With a Level other than 0 the name of an RPC target is normalized by the TCP wrapper. The
  // level is read from the registry here, not taken from level_.
  if (zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"Level", 0) != 0 &&
      protocol == kProtocolRpc) {
    protocol = kProtocolTcp;
  }
  const std::shared_ptr<CorvalePALWrapper> wrapper = NamingWrapper(protocol);
  HRESULT hr = kNotConfigured;
  if (wrapper && SUCCEEDED(wrapper->IsLoaded())) {
    DWORD length = 0;
    // The first call passes no buffer and learns the length. The overflow answer is accepted both
    // as an HRESULT and as the bare error code.
    hr = wrapper->NormalizeName(text.c_str(), nullptr, &length);
    if (hr == HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW) || hr == ERROR_BUFFER_OVERFLOW) {
      // Bounds the allocation by what the wrapper reported; a longer name is refused as an invalid
      // argument.
      if (length > 4096) {
        hr = E_INVALIDARG;
      } else {
        // One character more than reported and filled with zeros, so the text has an end even if
        // the wrapper writes none: a length of 10 gives room for 11.
        std::vector<WCHAR> buffer(length + 1, 0);
        DWORD size = length + 1;
        hr = wrapper->NormalizeName(text.c_str(), buffer.data(), &size);
        if (SUCCEEDED(hr)) {
          std::u16string normalized(buffer.data());
          if (protocol == kProtocolHttp) {
            // The normal form for HTTP may carry a port, which the address comparison cannot use:
            // "host:80" is cut to "host".
            const size_t colon = normalized.find(u':');
            if (colon != std::u16string::npos) normalized.resize(colon);
          }
          hr = IsLocalAddress(normalized);
        }
      }
    }
  }
  Trace(kTraceInfo, kLevelConstruction,
        u"<QVE> QvEPhysRPCClient::IsClientLocal - Regularcheck: PALProtocolID:%d , %ls, "
        u"islocal: %d",
        protocol, text.c_str(), hr == S_OK ? 1 : 0);
  return hr;
}

std::shared_ptr<CorvalePALWrapper> CQvEPhysRPCClient::NamingWrapper(uint16_t protocol) {
  auto make = [protocol] {
    CorvalePALWrapper* made = new (std::nothrow) CorvalePALWrapper(protocol);
    if (made) made->AddRef();
    // The wrapper counts its own references, so the shared pointer's end releases it instead of
    // deleting it. The deleter tests for null because shared_ptr runs it for a null pointer passed
    // in with it too, as happens when the allocation failed.
    return std::shared_ptr<CorvalePALWrapper>(made, [](CorvalePALWrapper* w) {
      if (w) w->Release();
    });
  };
  // Protocols below kNamingWrappersKept share the wrapper held in their slot; a higher number gets
  // a new one per call and must not be used as an index.
  return protocol < kNamingWrappersKept ? naming_wrappers_[protocol].Get(make) : make();
}

HRESULT CQvEPhysRPCClient::IsLocalAddress(const std::u16string& name) const {
  ULONG size = 0;
  // Asked without a buffer, the call has to report that it needs one and how large; another answer
  // means the table cannot be read.
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return E_FAIL;
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  if (GetIpAddrTable(table, &size, FALSE) != ERROR_SUCCESS) return E_FAIL;
  const std::string narrow = zyl::platform::Utf16ToUtf8Lossy(name);
  // A dotted decimal address resolves to itself alone: compared without the
  // resolver, which asks the kernel for this computer's addresses each time.
  in_addr literal{};
  // The test for digits and dots comes first because inet_aton also takes forms such as
  // hexadecimal numbers. Both sides hold the address in network byte order, so they are compared
  // without conversion.
  if (!narrow.empty() && narrow.find_first_not_of("0123456789.") == std::string::npos &&
      inet_aton(narrow.c_str(), &literal) != 0) {
    for (DWORD row = 0; row < table->dwNumEntries; ++row)
      if (table->table[row].dwAddr == literal.s_addr) return S_OK;
    return S_FALSE;
  }
  addrinfo* resolved = nullptr;
  // An empty name is refused before the resolver sees it, and a name that does not resolve gives
  // E_FAIL rather than S_FALSE, as nothing is known about it.
  if (narrow.empty() || getaddrinfo(narrow.c_str(), nullptr, nullptr, &resolved) != 0) {
    return E_FAIL;
  }
  HRESULT hr = S_FALSE;
  // The inner break leaves just the list of resolved addresses; the test of hr in this condition
  // ends the outer loop. The table holds IPv4 addresses, so resolved ones of another family are
  // skipped.
  for (DWORD row = 0; row < table->dwNumEntries && hr != S_OK; ++row) {
    for (addrinfo* a = resolved; a; a = a->ai_next) {
      if (a->ai_family != AF_INET || !a->ai_addr) continue;
      if (reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
          table->table[row].dwAddr) {
        hr = S_OK;
        break;
      }
    }
  }
  freeaddrinfo(resolved);
  return hr;
}

STDMETHODIMP CQvEPhysRPCClient::GetServerInfo(USHORT server_id, ULONG info_type, VARIANT* info) {
  CServerProxy* proxy = FindServerProxy(server_id);
  if (!proxy) return E_FAIL;
  // Asked outside the table's lock; the reference from FindServerProxy keeps the proxy alive
  // meanwhile.
  const HRESULT hr = proxy->GetServerInfo(info_type, info);
  proxy->Release();
  return hr;
}

// Appends to the caller's text and does not clear it. The two locks are taken one after the other,
// not nested, so the counts of links and servers may stem from slightly different moments.
void CQvEPhysRPCClient::GetStatisticsText(std::u16string* text) {
  if (!text) return;
  {
    std::lock_guard<std::mutex> guard(one_pal_lock_);
    *text += zyl::platform::Utf8ToUtf16Lossy(std::to_string(one_pal_clients_.size()));
    *text += u" OnePAL-Clients:\r\n";
    for (auto& [id, client] : one_pal_clients_) client->GetDiagnosisText(text);
  }
  *text += u"\r\n";
  std::lock_guard<std::mutex> guard(server_proxy_lock_);
  *text += zyl::platform::Utf8ToUtf16Lossy(std::to_string(server_proxies_.size()));
  *text += u" Connected servers:\r\n";
  for (auto& [id, proxy] : server_proxies_) proxy->GetDiagnosisText(text);
}

// ---------------------------------------------------------------------------
// Settings watch

bool CQvEPhysRPCClient::SecuritySettingsChanged(uint16_t* protocol_to_remove, uint32_t* new_mode) {
  const DWORD level = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"Level", 0);
  const DWORD compat =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"CompatMode", 0);
  const uint32_t old_mode = MakeSecurityMode(level_, compat_mode_);
  // Compared before level_ and compat_mode_ are overwritten. The outputs are written only when
  // something changed, so the caller has to preset them, as DiscoverySettingsChanged does.
  const SecurityChange change = ComputeSecurityChange(level_, compat_mode_, level, compat);
  if (!change.changed) return false;
  *protocol_to_remove = change.protocol_to_remove;
  *new_mode = change.new_mode;
  Trace(kTraceInfo, kLevelDecision,
        u"<QVE> CQvEPhysRPCClient::SecuritySettingsChanged - SecMode:[0x%08X] -> [0x%08X], "
        u"ProtocolID to remove: %d",
        old_mode, change.new_mode, change.protocol_to_remove);
  level_ = level;
  compat_mode_ = compat;
  return true;
}

void CQvEPhysRPCClient::DiscoverySettingsChanged() {
  const bool new_remote =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 1) != 0;
  uint16_t protocol_to_remove = kProtocolNone;
  uint32_t new_mode = 0;
  // Called on its own line and not inside the condition, so that new security settings are taken
  // over even when the remote switch has changed as well.
  const bool changed = SecuritySettingsChanged(&protocol_to_remove, &new_mode);
  if (new_remote == remote_communication_.load() && !changed) return;

  struct Candidate {
    COnePALClient* client;
    std::u16string host;
    std::u16string protocol_name;
    SettingsDropAction action;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> guard(one_pal_lock_);
    for (auto& [id, client] : one_pal_clients_) {
      const SettingsDropAction action =
          DecideOnSettingsChange(new_remote, protocol_to_remove, level_, client->ProtocolId());
      if (action == SettingsDropAction::kKeep) continue;
      client->AddRef();
      // Address and protocol name are copied and a reference is taken, so that the candidates can
      // be judged after the lock is given back, even if another thread removes a client from the
      // table.
      candidates.push_back({client, client->NetworkAddress(), client->ProtocolName(), action});
    }
  }
  // The discovery is asked without the one-PAL lock: connects go on meanwhile.
  std::vector<COnePALClient*> drop;
  for (Candidate& c : candidates) {
    bool dropped = c.action == SettingsDropAction::kDrop;
    if (c.action == SettingsDropAction::kAskPeer) {
      std::u16string text;
      uint32_t peer_mode = 0;
      const HRESULT hr =
          corvale::PeerModeQueryInUse()(u"Corvale::DiscoverySettingsChanged", c.host.c_str(), &text);
      // Without a readable mode of the peer the link is kept; it is dropped only when the peer is
      // known to have a level other than 0.
      if (FAILED(hr) || !ParseSecurityMode(text, &peer_mode)) {
        Trace(kTraceWarning, kLevelDecision,
              u"<QVE> CQvEPhysRPCClient::DiscoverySettingsChanged - new secmode:0x%08X but "
              u"cannot retrieve secmode of %ls, hr:0x%X => keep existing RPC comnection",
              new_mode, c.host.c_str(), static_cast<unsigned>(FAILED(hr) ? hr : E_FAIL));
      } else if (LevelOf(peer_mode) != 0) {
        Trace(kTraceInfo, kLevelDecision,
              u"<QVE> CQvEPhysRPCClient::DiscoverySettingsChanged - new secmode:0x%08X and %ls "
              u"has secmode:0x%08X  => change from RPC to TCP",
              new_mode, c.host.c_str(), peer_mode);
        dropped = true;
      }
    }
    if (dropped) {
      Trace(kTraceInfo, kLevelDecision,
            u"<QVE> CQvEPhysRPCClient::DiscoverySettingsChanged - new secmode:0x%08X requires to "
            u"drop connection with %ls on PAL:%ls",
            new_mode, c.host.c_str(), c.protocol_name.c_str());
      // The candidate's reference moves into this list, and DropOnePALClients gives it back. A
      // client that is kept gets its reference released at once.
      drop.push_back(c.client);
    } else {
      c.client->Release();
    }
  }
  DropOnePALClients(&drop);
  if (new_remote) {
    Trace(kTraceInfo, kLevelDecision,
          u"<QVE> CQvEPhysRPCClient::DiscoverySettingsChanged - Remote communication enabled");
    WriteDiagEvent(16, nullptr, nullptr, nullptr);
  } else {
    Trace(kTraceInfo, kLevelDecision,
          u"<QVE> CQvEPhysRPCClient::DiscoverySettingsChanged - Remote communication disabled");
    WriteDiagEvent(15, nullptr, nullptr, nullptr);
  }
  remote_communication_ = new_remote;
}

void CQvEPhysRPCClient::onComputerStartup(void* record, const WCHAR* computer_name) {
  if (computer_name) SecurityModeAnnounced(computer_name, odi_getComputerSecMode(record));
}

void CQvEPhysRPCClient::SecurityModeAnnounced(const WCHAR* computer_name, uint32_t announced) {
  const std::u16string name(computer_name);
  uint32_t new_mode = 0;
  {
    std::lock_guard<std::mutex> guard(security_mode_lock_);
    auto it = security_modes_.find(name);
    // Computers to which no link was recorded are ignored, and so is a mode that equals the
    // recorded one.
    if (it == security_modes_.end()) return;
    new_mode = announced;
    if (new_mode == it->second) return;
    Trace(kTraceInfo, kLevelDecision,
          u"<QVE> CQvEPhysRPCClient::onComputerStartup - Computer '%ls' changed SecMode[0x%08X] "
          u"-> SecMode[0x%08X]",
          name.c_str(), it->second, new_mode);
    // Recorded before the change is posted, so a repeated announcement of the same mode is not
    // posted twice.
    it->second = new_mode;
  }
  // Posted and not handled here, because dropping links waits for the proxies' threads and would
  // hold up the caller of the announcement.
  if (settings_thread_) settings_thread_->PostSecurityModeOf(name.c_str(), new_mode);
}

void CQvEPhysRPCClient::SecuritySettingsChangedOf(const WCHAR* computer_name, uint32_t new_mode) {
  Trace(kTraceInfo, kLevelDecision,
        u"<QVE> CQvEPhysRPCClient::SecuritySettingsChangedOf - %ls SecMode:0x%08X",
        computer_name ? computer_name : u"", new_mode);
  if (!computer_name) return;
  const bool local = IsLocalName(computer_name);
  const std::u16string name(computer_name);
  std::vector<COnePALClient*> drop;
  {
    std::lock_guard<std::mutex> guard(one_pal_lock_);
    for (auto& [id, client] : one_pal_clients_) {
      // An exact comparison, case included, with the host text that the link was made with.
      if (client->NetworkAddress() != name) continue;
      const uint16_t p = client->ProtocolId();
      switch (DecideAnnouncement(local, p, new_mode)) {
        case AnnouncementAction::kSwitchRpcToTcp:
          Trace(kTraceWarning, kLevelDecision,
                u"<QVE> CQvEPhysRPCClient::SecuritySettingsChangedOf - %ls, new SecMode:0x%08X "
                u"requires protocol switch from %d to %d => launch re-connect",
                computer_name, new_mode, 0, 1);
          client->AddRef();
          drop.push_back(client);
          break;
        case AnnouncementAction::kDowngradeRefused:
          Trace(kTraceWarning, kLevelDecision,
                u"<QVE> CQvEPhysRPCClient::SecuritySettingsChangedOf - %ls, new SecMode:0x%08X "
                u"announces no security: the TCP connection is kept (no switch to RPC on an "
                u"announcement)",
                computer_name, new_mode);
          break;
        case AnnouncementAction::kKeep:
          Trace(kTraceInfo, kLevelDecision,
                u"<QVE> CQvEPhysRPCClient::SecuritySettingsChangedOf - %ls, new SecMode:0x%08X "
                u"doesn't affect existing PALProtocolID:%d",
                computer_name, new_mode, p);
          break;
      }
    }
  }
  DropOnePALClients(&drop);
}

// Expects one reference per client in the list, gives them back and leaves the list empty. The
// server proxies that use these links are run down first, then the links leave the table and end.
void CQvEPhysRPCClient::DropOnePALClients(std::vector<COnePALClient*>* clients) {
  if (!clients || clients->empty()) return;
  std::vector<CServerProxy*> affected;
  {
    std::lock_guard<std::mutex> guard(server_proxy_lock_);
    for (auto& [id, proxy] : server_proxies_) {
      const uint16_t one_pal_id = proxy->OnePALId();
      for (COnePALClient* client : *clients) {
        if (client->OnePALId() == one_pal_id) {
          proxy->AddRef();
          affected.push_back(proxy);
          // Ends the search through the list, so a proxy is entered, and later run down and
          // released, once.
          break;
        }
      }
    }
  }
  // The rundowns and disconnects wait for the proxies' threads: no lock of
  // this object is held meanwhile.
  for (CServerProxy* proxy : affected) {
    proxy->OnRundown();
    // Null if the proxy's link has gone meanwhile; otherwise it comes with a reference that is
    // released after the disconnect.
    if (COnePALClient* client = proxy->GetOnePALClient()) {
      client->Disconnect(proxy, FALSE);
      client->Release();
    }
    proxy->Release();
  }
  for (COnePALClient* client : *clients) {
    // Taken out of the table before the rundown, so that a new connect does not find a link that
    // is ending. The list's own reference keeps the client valid until the release below, even if
    // the entry was gone already.
    RemoveOnePALClient(client->OnePALId());
    client->Rundown();
    client->Release();
  }
  clients->clear();
}

void CQvEPhysRPCClient::CheckOrphanedPid(uint32_t /*process_id*/) {
  // The library checks its entries by itself, so the process id that was posted is not passed on.
  // Without a successful KetterlyC_Init nothing is called.
  if (ketterly_initialized_) KetterlyC_CheckOrphanedPIDEntry();
}
