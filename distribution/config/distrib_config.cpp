/*
 * Forwards configuration calls to a data object of the distribution service, binding to it on
 * demand and binding again when the connection is lost. Most methods pass a lambda to Forward,
 * which gets the data object from FetchData, makes the call with no lock held and, after a lost
 * connection, goes through RebindAfterLoss for one more try. Load and FetchData both end in
 * BindLocked, which replaces the held pointers and records the folder for the object and for the
 * process. That process-wide folder is what an unbound object starts from, so objects influence
 * each other through it. Methods with string or table results then tidy what the service left
 * null, empty or named localhost.
 */
#include "distribution/config/distrib_config.h"

#include <atomic>
#include <set>
#include <vector>

#include "common/base/diagnosis_base.h"
#include "common/hresult_text.h"
#include "distribution/broker/zyl_get_service.h"
#include "distribution/config/answer_cleanup.h"
#include "distribution/config/mirrick_diagnosis.h"
#include "distribution/config/provider_type.h"
#include "distribution/config/unc_path.h"
#include "distribution/product_config.h"
#include "generic_proxy_lib.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/wide_string.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/base/handle_table.h"
#include "platform/base/environment.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/computer_name.h"

namespace zyl::mirrick {
namespace {

using zyl::com::ComPtr;

// Process-wide state, guarded by g_lock.
std::mutex g_lock;
// Changed together with g_instances under g_lock, so it equals the size of that set. A change from
// 0 or back to 0 marks the first and last instance.
int g_count = 0;
// Holds the converted path of the latest successful bind by any object, not the text given to
// Load. It is cleared when the last instance goes.
std::u16string g_last_file;
std::u16string g_computer;  // written by the first object under g_lock
// Set after g_computer is complete and not reset afterwards. Readers that see it true may read
// g_computer without g_lock.
std::atomic<bool> g_computer_set{false};
// Raw pointers without references; they stay valid because FinalRelease erases the object under
// g_lock before its members are destroyed.
std::set<const CDistribConfig*> g_instances;
std::atomic<long> g_rebindings{0};

// The broker is asked by this ProgID, while the activation in BindLocked goes by
// CLSID_ZylDistService.
constexpr const char16_t* kServiceProgId = u"Vessany.ZylDistService.1";

// Returns a copy made under the lock, so callers can convert and bind without holding g_lock. That
// matters because BindLocked takes g_lock itself, and the mutex is not recursive.
std::u16string LastFile() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_last_file;
}

// Just these two codes lead to a rebind and a second call; another failure is taken as the
// service's answer and returned. RPC_S_SERVER_UNAVAILABLE is 1722 (0x6BA), so the second code
// compared is 0x800706BA.
bool LostBinding(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
}

// Keeps the low 32 bits to fit the %08X of the traces: 0x00007FF612345678 prints as 12345678. Use
// it for log output, not to get back to an object.
unsigned Address(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Every out string the caller passed that is still null becomes empty.
void EmptyIfUnset(std::initializer_list<BSTR*> outs) {
  // A null entry in the list is skipped, and a string already set is kept. For outs holding "A"
  // and null, the first stays "A" and the second becomes an allocated empty BSTR that the caller
  // must free. The strings must have been initialised, since their old value is read here.
  for (BSTR* out : outs)
    if (out != nullptr && *out == nullptr) *out = SysAllocString(u"");
}

}  // namespace

// Registers the object and, for the first instance, reads the computer name. No binding is made
// here; that waits for Load or the first forwarded call.
CDistribConfig::CDistribConfig() {
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::CDistribConfig this:0x%08X", Address(this));
  // Counting, the first-instance test and the registration form one step under this lock. Nothing
  // called while it is held may use LastFile or InfoPage, which take the same non-recursive mutex.
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count == 0) {
    MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::CDistribConfig this:0x%08X - first instance!",
                  Address(this));
    // The count can return to 0 and rise again, so this branch may run more than once in a
    // process. The flag keeps a later first instance from rewriting a string that ComputerName
    // reads without a lock. If the read failed, the flag is still false and the next first
    // instance tries again.
    if (!g_computer_set.load(std::memory_order_acquire)) {
      WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
      // On input the size counts the terminator, on output it does not: with a 16-character
      // buffer, the name HOST comes back with size 4, which is the length assign needs.
      DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
      if (GetComputerNameW(name, &size)) {
        g_computer.assign(name, size);
        g_computer_set.store(true, std::memory_order_release);
      }
    }
  }
  ++g_count;
  g_instances.insert(this);
}

// Nothing is left to do here: FinalRelease has dropped the binding and taken the object out of the
// process-wide state.
CDistribConfig::~CDistribConfig() = default;

// Takes its locks one after another, not nested. The binding is released before g_lock is taken,
// so a slow release of a remote object does not hold up other instances or the diagnosis page.
void CDistribConfig::FinalRelease() {
  {
    std::lock_guard<std::mutex> hold(name_lock_);
    MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::~CDistribConfig this:0x%08X FileName:%s",
                  Address(this), file_name_.c_str());
  }
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    ReleaseBindingLocked();
  }
  std::lock_guard<std::mutex> hold(g_lock);
  // InfoPage dereferences the pointers in this set under g_lock, so the object must leave it while
  // name_lock_ and file_name_ still exist.
  g_instances.erase(this);
  if (--g_count == 0) {
    MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::~CDistribConfig this:0x%08X - last instance!",
                  Address(this));
    // Without this, an object created later would bind to a folder from an earlier group of
    // instances; with it, an object that was not loaded falls back to the product configuration.
    // The computer name is kept.
    g_last_file.clear();
  }
}

// Takes no lock: the acquire load pairs with the release store in the constructor. The result is
// empty while no name could be read, so callers must cope with an empty string.
std::u16string CDistribConfig::ComputerName() {
  return g_computer_set.load(std::memory_order_acquire) ? g_computer : std::u16string();
}

// Relaxed order is enough, because the counter stands alone and no other data is published through
// it.
long CDistribConfig::Rebindings() { return g_rebindings.load(std::memory_order_relaxed); }

// Holds g_lock for the whole page and takes each object's name_lock_ inside it. Code that holds
// name_lock_ must therefore not ask for g_lock, or the two could deadlock.
std::u16string CDistribConfig::InfoPage() {
  std::lock_guard<std::mutex> hold(g_lock);
  // wsprintfW writes at most 1024 characters, so this buffer is used just for the short number
  // lines. Paths of unknown length are appended to the string directly.
  WCHAR line[1024];
  std::u16string page;
  wsprintfW(line, u"Instance count = %d\r\n", g_count);
  page += line;
  page += u"Last filename = " + g_last_file + u"\r\n";
  page += u"Compute name = " + g_computer + u"\r\n";
  wsprintfW(line, u"Rebindings = %d\r\n", static_cast<int>(g_rebindings.load()));
  page += line;
  for (const CDistribConfig* object : g_instances) {
    // Uses name_lock_ rather than lock_, which can be held for the length of a service call during
    // binding. An object that has not bound yet shows an empty name.
    std::lock_guard<std::mutex> name_hold(object->name_lock_);
    page += u"used file: " + object->file_name_ + u"\r\n";
  }
  return page;
}

// Drops the data object and its proxy view before the service they were obtained from. The caller
// holds lock_. Forwarded calls already running keep their own reference and are not cut off.
// file_name_ is left as it is.
void CDistribConfig::ReleaseBindingLocked() {
  generic_proxy_.reset();
  data_.reset();
  service_.reset();
}

// Builds the new binding in local pointers and moves it into the members once it is complete. On
// failure the object ends up unbound, even if it was bound before, while file_name_ and
// g_last_file keep their old values; the next forwarded call then tries the process's last folder.
HRESULT CDistribConfig::BindLocked(const std::u16string& unc) {
  // The service's class is created when its running event is missing; the
  // reference is kept until the broker has bound, since a local server
  // started by activation ends with its last client.
  ComPtr<IZylDistService> starter;
  // A null handle means the event is absent or could not be opened, and both lead to activation.
  // The handle serves as a test for existence and is not waited on.
  HANDLE running = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
  if (running == nullptr) {
    // The result is not checked: whether the service can be reached is decided by ZylGetService
    // below.
    CoCreateInstance(CLSID_ZylDistService, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                     IID_IZylDistService, starter.out_void());
  } else {
    CloseHandle(running);
  }
  // The new binding is made before the old one is let go: a local server
  // ends with its last client, and this object may be it.
  ComPtr<IZylDistService> service;
  ComPtr<IZylDistData> data;
  HRESULT hr = ZylGetService(nullptr, kServiceProgId, nullptr, nullptr, IID_IZylDistService, service.out_void(),
                             nullptr, nullptr);
  // A success code with no pointer is turned into a failure, so the code below can use the pointer
  // without another test. The same is done for the data object.
  if (SUCCEEDED(hr) && !service) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    WCHAR module[MAX_PATH + 1] = {};
    // One character less than the buffer is offered and the buffer starts zeroed, so the path is
    // terminated even when it is cut off.
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    BSTR computer = SysAllocString(ComputerName().c_str());
    BSTR process = SysAllocString(module);
    // Tells the service who its client is before asking for data. The result is ignored, so a
    // refusal here does not stop the binding.
    service->SetClientInfo(computer, process, GetCurrentProcessId());
    SysFreeString(computer);
    SysFreeString(process);
    BSTR path = SysAllocStringLen(unc.data(), static_cast<UINT>(unc.size()));
    hr = path == nullptr ? E_OUTOFMEMORY : service->GetDistData(path, data.out());
    SysFreeString(path);
    if (SUCCEEDED(hr) && !data) hr = E_FAIL;
  }
  // Runs on success and failure alike, and before the test of hr. It also empties generic_proxy_,
  // which is set again below only if the new data object offers that interface.
  ReleaseBindingLocked();
  if (FAILED(hr)) {
    MIRRICK_TRACE(kTraceWarning, kLevelCalls, u"CDistribConfig::Load - END, FAILED: hr:0x%X, %ls, file: %s",
                  static_cast<unsigned>(hr), zyl::HResultText(hr).c_str(), unc.c_str());
    return hr;
  }
  service_ = std::move(service);
  data_ = std::move(data);
  ComPtr<IUnknown> generic;
  // The pointer is stored as IUnknown but is the one returned for IID_IQvGenericProxy2, which is
  // what allows the cast in FetchData. Without the interface the member stays empty and FetchData
  // skips its connection check.
  if (SUCCEEDED(data_->QueryInterface(IID_IQvGenericProxy2, generic.out_void()))) generic_proxy_ = generic;
  {
    // The two names are written under separate locks, one released before the other is taken.
    // Nesting g_lock inside name_lock_ would reverse the order InfoPage uses.
    std::lock_guard<std::mutex> hold(name_lock_);
    file_name_ = unc;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_last_file = unc;
  }
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::Load - END, SUCCEEDED file: %s", unc.c_str());
  return S_OK;
}

// The mode argument is ignored, and a null name is treated as an empty path. Conversion comes
// before the lock and the bind, so a path that cannot be converted leaves an existing binding in
// place, whereas a failed bind drops it.
STDMETHODIMP CDistribConfig::Load(LPCOLESTR file_name, DWORD) {
  const std::u16string path = file_name == nullptr ? std::u16string() : std::u16string(file_name);
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::Load - BEGIN: file: %s", path.c_str());
  std::u16string unc;
  HRESULT hr = ConvertToUncPath(path, &unc);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return BindLocked(unc);
}

// Gives the caller its own reference to a bound data object. Binding happens under lock_, so
// threads arriving together wait for one bind and then share its result.
HRESULT CDistribConfig::FetchData(ComPtr<IZylDistData>* data) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (data_ && generic_proxy_) {
    ULONG cookie = 0;
    auto* proxy = reinterpret_cast<IQvGenericProxy2*>(generic_proxy_.get());
    // Anything but S_OK counts as lost, including other success codes. This finds a broken
    // connection before the real call is made; a loss after this point is handled by the caller
    // through RebindAfterLoss.
    if (proxy->ConnectionID(&cookie) != S_OK) {
      MIRRICK_TRACE(kTraceInfo, kLevelCalls,
                    u"CDistribConfig::GetZylDistData this:0x%08X connection to ZylDistService lost => try to reconnect",
                    Address(this));
      ReleaseBindingLocked();
      // Raised before the new bind is tried, so the figure counts attempts, including those that
      // fail.
      g_rebindings.fetch_add(1, std::memory_order_relaxed);
      std::u16string unc;
      // The process's last folder is used, not this object's file_name_. If object A loaded X and
      // object B later loaded Y, A moves to Y when it loses its connection.
      HRESULT hr = ConvertToUncPath(LastFile(), &unc);
      if (SUCCEEDED(hr)) hr = BindLocked(unc);
      if (FAILED(hr)) return hr;
    }
  }
  if (!data_) {
    std::u16string path = LastFile();
    // The product configuration is read when no folder is recorded in the process. A successful
    // bind then stores the path in g_last_file, so later objects skip this step.
    if (path.empty()) {
      MIRRICK_TRACE(kTraceInfo, kLevelCalls,
                    u"CDistribConfig::GetZylDistData this:0x%08X No DCF path set => get path from Brevant.cfg",
                    Address(this));
      HRESULT hr = zyl::distribution::ReadProductConfigPath(&path);
      if (FAILED(hr)) return hr;
    }
    std::u16string unc;
    HRESULT hr = ConvertToUncPath(path, &unc);
    if (SUCCEEDED(hr)) hr = BindLocked(unc);
    if (FAILED(hr)) return hr;
  }
  *data = data_;
  return S_OK;
}

// The caller must still hold its reference to stale. That keeps the address from being reused, so
// equal pointers really mean the same data object.
HRESULT CDistribConfig::RebindAfterLoss(IZylDistData* stale, ComPtr<IZylDistData>* data) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // If two threads lose the same object, the first to get lock_ finds a match, releases and binds
  // again. The second finds a different pointer, skips the release and receives the new object.
  if (data_.get() == stale) {
    MIRRICK_TRACE(kTraceInfo, kLevelCalls,
                  u"CDistribConfig::GetZylDistData this:0x%08X connection to ZylDistService lost => try to reconnect",
                  Address(this));
    ReleaseBindingLocked();
    g_rebindings.fetch_add(1, std::memory_order_relaxed);
  }
  // FetchData locks lock_ again on this thread, which works because the mutex is recursive.
  return FetchData(data);
}

// Runs call once, or twice after a lost connection, so a callable must tolerate being repeated and
// must release what its first run stored. If no data object can be obtained at first, call does
// not run at all, which the callers' bound flags rely on.
template <typename Call>
HRESULT CDistribConfig::Forward(const char16_t* method, Call&& call) {
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::%s this:0x%08X", method, Address(this));
  ComPtr<IZylDistData> data;
  HRESULT hr = FetchData(&data);
  if (FAILED(hr)) return hr;
  hr = call(data.get());
  if (LostBinding(hr)) {
    ComPtr<IZylDistData> fresh;
    // When rebinding fails, hr keeps the lost-connection code of the first call; the error from
    // the bind is not passed on. A second loss is returned without a further try.
    if (SUCCEEDED(RebindAfterLoss(data.get(), &fresh))) hr = call(fresh.get());
  }
  return hr;
}

// Out pointers must be given: a null one would reach the service's proxy.
namespace {
// Accepts pointers of mixed types, such as BSTR* beside VARIANT*.
template <typename... P>
bool AllGiven(P... p) {
  return ((p != nullptr) && ...);
}
}  // namespace

// Returns from the method that uses it, so it has to stand before the first write through an out
// pointer.
#define MIRRICK_OUTS(...) \
  if (!AllGiven(__VA_ARGS__)) return E_POINTER

// IDistributedConfiguration -------------------------------------------------

STDMETHODIMP CDistribConfig::GetServer(BSTR server_type, IUnknown** server) {
  // Reads the first-level entry of the server type and has CProviderType create the provider from
  // it. It follows the same fetch, call and retry-once pattern as Forward.
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::GetServer this:0x%08X", Address(this));
  if (server == nullptr) return E_INVALIDARG;
  *server = nullptr;
  ComPtr<IZylDistData> data;
  HRESULT hr = FetchData(&data);
  if (FAILED(hr)) return hr;
  BSTR def = nullptr, central = nullptr, iid = nullptr, host = nullptr, name = nullptr;
  hr = data->ReadFirstLevelServer(server_type, &def, &central, &iid, &host, &name);
  if (LostBinding(hr)) {
    ComPtr<IZylDistData> fresh;
    if (SUCCEEDED(RebindAfterLoss(data.get(), &fresh)))
      hr = fresh->ReadFirstLevelServer(server_type, &def, &central, &iid, &host, &name);
  }
  // The data object is no longer needed, so its reference is not held while the provider is
  // created, which may take long.
  data.reset();
  if (SUCCEEDED(hr)) {
    // The provider receives allocated strings, empty where the service had no value. Default and
    // central server are read because the call returns them, but they are not used for the
    // creation.
    EmptyIfUnset({&def, &central, &iid, &host, &name});
    CProviderType provider(this, server_type, ComputerName());
    hr = provider.CreateProvider(iid, host, name, server);
  }
  // Frees all five on success and failure; SysFreeString accepts null, so unset ones need no test.
  for (BSTR b : {def, central, iid, host, name}) SysFreeString(b);
  return hr;
}

// IDistConfAdmin -------------------------------------------------------------

STDMETHODIMP CDistribConfig::AddServerType(BSTR t) {
  // The lambda may capture by reference, here and in the other methods, because Forward runs it
  // before returning. The service's HRESULT goes back to the caller unchanged.
  return Forward(u"AddServerType", [&](IZylDistData* d) { return d->AddServerType(t); });
}
STDMETHODIMP CDistribConfig::RemoveServerType(BSTR t) {
  return Forward(u"RemoveServerType", [&](IZylDistData* d) { return d->RemoveServerType(t); });
}
STDMETHODIMP CDistribConfig::GetServerTypes(VARIANT* out) {
  MIRRICK_OUTS(out);
  return Forward(u"GetServerTypes", [&](IZylDistData* d) { return d->GetServerTypes(out); });
}
STDMETHODIMP CDistribConfig::GetSecondLevelServer(BSTR t, VARIANT* out) {
  MIRRICK_OUTS(out);
  HRESULT hr = Forward(u"GetSecondLevelServer", [&](IZylDistData* d) { return d->GetSecondLevelServer(t, out); });
  // Entries that name localhost refer to the machine of this process, so they are replaced by its
  // real name before the caller sees them.
  if (SUCCEEDED(hr)) ReplaceLocalhostInArray(out, ComputerName());
  return hr;
}
STDMETHODIMP CDistribConfig::WriteFirstLevelServer(BSTR t, BSTR server, BSTR def, BSTR iid) {
  // Shares the service call with WriteFirstLevelServer2 and passes null for the central server,
  // which this older signature cannot express.
  return Forward(u"WriteFirstLevelServer",
                 [&](IZylDistData* d) { return d->WriteFirstLevelServer(t, server, def, nullptr, iid); });
}
STDMETHODIMP CDistribConfig::AddSecondLevelServer(BSTR t, BSTR s) {
  return Forward(u"AddSecondLevelServer", [&](IZylDistData* d) { return d->AddSecondLevelServer(t, s); });
}
STDMETHODIMP CDistribConfig::RemoveSecondLevelServer(BSTR t, BSTR s) {
  return Forward(u"RemoveSecondLevelServer", [&](IZylDistData* d) { return d->RemoveSecondLevelServer(t, s); });
}
STDMETHODIMP CDistribConfig::RemoveAllSecondLevelServer(BSTR t) {
  return Forward(u"RemoveAllSecondLevelServer", [&](IZylDistData* d) { return d->RemoveAllSecondLevelServer(t); });
}
STDMETHODIMP CDistribConfig::ReadFirstLevelServer(BSTR t, BSTR* def, BSTR* iid, BSTR* server) {
  MIRRICK_OUTS(def, iid, server);
  *def = *iid = *server = nullptr;
  // The service also returns a central server and a host that this signature has no place for.
  // They are received here and freed.
  BSTR central = nullptr, host = nullptr;
  bool bound = false;
  HRESULT hr = Forward(u"ReadFirstLevelServer", [&](IZylDistData* d) {
    // Marks that a data object was reached. From then on null outs become empty strings even if
    // the call itself fails; after a failed binding they stay null.
    bound = true;
    // On a repeated call this frees what the first run returned, before the pointers are
    // overwritten.
    SysFreeString(central);
    SysFreeString(host);
    central = host = nullptr;
    return d->ReadFirstLevelServer(t, def, &central, iid, &host, server);
  });
  SysFreeString(central);
  SysFreeString(host);
  if (bound) EmptyIfUnset({def, iid, server});
  return hr;
}
STDMETHODIMP CDistribConfig::AddRedundantHost(BSTR m, BSTR s) {
  return Forward(u"AddRedundantHost", [&](IZylDistData* d) { return d->AddRedundantHost(m, s); });
}
STDMETHODIMP CDistribConfig::RemoveRedundantHost(BSTR m) {
  return Forward(u"RemoveRedundantHost", [&](IZylDistData* d) { return d->RemoveRedundantHost(m); });
}
STDMETHODIMP CDistribConfig::RemoveAllRedundantHosts() {
  return Forward(u"RemoveAllRedundantHosts", [&](IZylDistData* d) { return d->RemoveAllRedundantHosts(); });
}
STDMETHODIMP CDistribConfig::GetRedundantHosts(VARIANT* out) {
  MIRRICK_OUTS(out);
  HRESULT hr = Forward(u"GetRedundantHosts", [&](IZylDistData* d) { return d->GetRedundantHosts(out); });
  // S_FALSE is a success code, so it is compared directly. The caller then gets an empty table and
  // the result of EmptyTable instead of S_FALSE.
  return hr == S_FALSE ? EmptyTable(out) : hr;
}
STDMETHODIMP CDistribConfig::GetServerPrefixes(BSTR t, VARIANT* out) {
  MIRRICK_OUTS(out);
  HRESULT hr = Forward(u"GetServerPrefixes invoked", [&](IZylDistData* d) { return d->GetServerPrefixes(t, out); });
  if (hr == S_FALSE) hr = EmptyTable(out);
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::GetServerPrefixes this:0x%08X returns 0x%08x",
                Address(this), static_cast<unsigned>(hr));
  return hr;
}
STDMETHODIMP CDistribConfig::AddServerPrefix(BSTR t, BSTR p, BSTR s) {
  return Forward(u"AddServerPrefix", [&](IZylDistData* d) { return d->AddServerPrefix(t, p, s); });
}
STDMETHODIMP CDistribConfig::RemoveServerPrefix(BSTR t, BSTR p) {
  return Forward(u"RemoveServerPrefix", [&](IZylDistData* d) { return d->RemoveServerPrefix(t, p); });
}
STDMETHODIMP CDistribConfig::RemoveAllServerPrefixes(BSTR t) {
  return Forward(u"RemoveAllServerPrefixes", [&](IZylDistData* d) { return d->RemoveAllServerPrefixes(t); });
}
STDMETHODIMP CDistribConfig::AddServerHost(BSTR s, BSTR m) {
  return Forward(u"AddServerHost", [&](IZylDistData* d) { return d->AddServerHost(s, m); });
}
STDMETHODIMP CDistribConfig::RemoveServerHost(BSTR s) {
  return Forward(u"RemoveServerHost", [&](IZylDistData* d) { return d->RemoveServerHost(s); });
}
STDMETHODIMP CDistribConfig::RemoveAllServerHost() {
  return Forward(u"RemoveAllServerHost", [&](IZylDistData* d) { return d->RemoveAllServerHost(); });
}
STDMETHODIMP CDistribConfig::GetServerHost(VARIANT* out) {
  MIRRICK_OUTS(out);
  HRESULT hr = Forward(u"GetServerHost invoked", [&](IZylDistData* d) { return d->GetServerHost(out); });
  if (hr == S_FALSE)
    hr = EmptyTable(out);
  else
    ReplaceLocalhostInArray(out, ComputerName());
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::GetServerHost this:0x%08X returns 0x%08x", Address(this),
                static_cast<unsigned>(hr));
  return hr;
}
STDMETHODIMP CDistribConfig::AddDistHost(BSTR h) {
  return Forward(u"AddDistHost", [&](IZylDistData* d) { return d->AddDistHost(h); });
}
STDMETHODIMP CDistribConfig::RemoveDistHost(BSTR h) {
  return Forward(u"RemoveDistHost", [&](IZylDistData* d) { return d->RemoveDistHost(h); });
}
STDMETHODIMP CDistribConfig::RemoveAllDistHosts() {
  return Forward(u"RemoveAllDistHosts", [&](IZylDistData* d) { return d->RemoveAllDistHosts(); });
}
STDMETHODIMP CDistribConfig::GetDistHosts(VARIANT* out) {
  MIRRICK_OUTS(out);
  HRESULT hr = Forward(u"GetDistHosts", [&](IZylDistData* d) { return d->GetDistHosts(out); });
  return hr == S_FALSE ? EmptyTable(out) : hr;
}
STDMETHODIMP CDistribConfig::Merge(IUnknown*) {
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::Merge this:0x%08X", Address(this));
  return E_NOTIMPL;
}

// The out strings of a bound call that are still null become empty; a call
// whose binding failed leaves them alone.
#define MIRRICK_STRINGS_CALL(name, call, ...)                  \
  do {                                                         \
    bool bound = false;                                        \
    HRESULT hr = Forward(name, [&](IZylDistData* d) {          \
      bound = true;                                            \
      return d->call;                                          \
    });                                                        \
    if (bound) EmptyIfUnset({__VA_ARGS__});                    \
    return hr;                                                 \
  } while (0)

STDMETHODIMP CDistribConfig::LookupDefaultServer(BSTR t, BSTR* s, BSTR* h1, BSTR* h2) {
  MIRRICK_OUTS(s, h1, h2);
  *s = *h1 = *h2 = nullptr;
  // The outs were set to null above because EmptyIfUnset inspects them afterwards. If the service
  // sets s and h1 but not h2, the caller gets the two values and an empty h2.
  MIRRICK_STRINGS_CALL(u"LookupDefaultServer", LookupDefaultServer(t, s, h1, h2), s, h1, h2);
}

// IDistConfAdmin2 ------------------------------------------------------------

STDMETHODIMP CDistribConfig::WriteFirstLevelServer2(BSTR t, BSTR server, BSTR def, BSTR central, BSTR iid) {
  return Forward(u"WriteFirstLevelServer2",
                 [&](IZylDistData* d) { return d->WriteFirstLevelServer(t, server, def, central, iid); });
}
STDMETHODIMP CDistribConfig::ReadFirstLevelServer2(BSTR t, BSTR* def, BSTR* central, BSTR* iid, BSTR* server) {
  MIRRICK_OUTS(def, central, iid, server);
  *def = *central = *iid = *server = nullptr;
  BSTR host = nullptr;
  bool bound = false;
  HRESULT hr = Forward(u"ReadFirstLevelServer2", [&](IZylDistData* d) {
    bound = true;
    SysFreeString(host);
    host = nullptr;
    return d->ReadFirstLevelServer(t, def, central, iid, &host, server);
  });
  SysFreeString(host);
  if (bound) EmptyIfUnset({def, central, iid, server});
  return hr;
}
STDMETHODIMP CDistribConfig::LookupCentralServer(BSTR t, BSTR* s, BSTR* h1, BSTR* h2) {
  MIRRICK_OUTS(s, h1, h2);
  *s = *h1 = *h2 = nullptr;
  // Uses the same service call as LookupCentralServer3, with null in place of the prefix.
  MIRRICK_STRINGS_CALL(u"LookupCentralServer", LookupCentralServer(t, nullptr, s, h1, h2), s, h1, h2);
}

// IDistConfAdmin3 ------------------------------------------------------------

STDMETHODIMP CDistribConfig::LookupCentralServer3(BSTR t, BSTR p, BSTR* s, BSTR* h1, BSTR* h2) {
  MIRRICK_OUTS(s, h1, h2);
  *s = *h1 = *h2 = nullptr;
  MIRRICK_STRINGS_CALL(u"LookupCentralServer3", LookupCentralServer(t, p, s, h1, h2), s, h1, h2);
}

// IDistConfMux ---------------------------------------------------------------

STDMETHODIMP CDistribConfig::LookupPrefix(BSTR p, BSTR t, BSTR* s, BSTR* h1, BSTR* h2) {
  MIRRICK_OUTS(s, h1, h2);
  *s = *h1 = *h2 = nullptr;
  bool bound = false;
  HRESULT hr = Forward(u"LookupPrefix", [&](IZylDistData* d) {
    bound = true;
    return d->LookupPrefix(p, t, s, h1, h2);
  });
  // Of the two hosts, h1 is the one compared. The old string is freed before its replacement is
  // stored, and this happens before the empty strings are filled in, so a failed allocation here
  // is still picked up by EmptyIfUnset.
  if (IsLocalhost(*h1)) {
    SysFreeString(*h1);
    *h1 = SysAllocString(ComputerName().c_str());
  }
  if (bound) EmptyIfUnset({s, h1, h2});
  return hr;
}
STDMETHODIMP CDistribConfig::LookupServer(BSTR name, BSTR* h1, BSTR* h2) {
  MIRRICK_OUTS(h1, h2);
  *h1 = *h2 = nullptr;
  MIRRICK_STRINGS_CALL(u"LookupServer", LookupServer(name, h1, h2), h1, h2);
}
STDMETHODIMP CDistribConfig::GetPrefixMap(BSTR t, IUnknown** map) {
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::GetPrefixMap this:0x%08X", Address(this));
  if (map == nullptr) return E_INVALIDARG;
  *map = nullptr;
  // No data object is fetched here; the provider gets this object and the computer name to work
  // with. The cast below is valid because ICDCMap derives from IUnknown.
  CProviderType provider(this, t, ComputerName());
  return provider.PrefixMap(reinterpret_cast<ICDCMap**>(map));
}
STDMETHODIMP CDistribConfig::GetAreaOfServer(BSTR t, BSTR s, BSTR* area) {
  MIRRICK_OUTS(area);
  return Forward(u"GetAreaOfServer", [&](IZylDistData* d) { return d->GetAreaOfServer(t, s, area); });
}

// IDistConfMuxMulti ----------------------------------------------------------

STDMETHODIMP CDistribConfig::LookupPrefixMulti(BSTR t, VARIANT prefixes, VARIANT* servers, VARIANT* h1s,
                                               VARIANT* h2s, VARIANT* errors) {
  MIRRICK_OUTS(servers, h1s, h2s, errors);
  // The input VARIANT stays owned by the caller, so the same value can be passed again if the call
  // is repeated.
  return Forward(u"LookupPrefixMulti",
                 [&](IZylDistData* d) { return d->LookupPrefixMulti(t, prefixes, servers, h1s, h2s, errors); });
}
STDMETHODIMP CDistribConfig::LookupServerMulti(VARIANT servers, VARIANT* h1s, VARIANT* h2s, VARIANT* errors) {
  MIRRICK_OUTS(h1s, h2s, errors);
  return Forward(u"LookupServerMulti", [&](IZylDistData* d) { return d->LookupServerMulti(servers, h1s, h2s, errors); });
}
STDMETHODIMP CDistribConfig::LookupLocalServerPrefix(BSTR t, BSTR* prefix) {
  MIRRICK_OUTS(prefix);
  return Forward(u"LookupLocalServerPrefix", [&](IZylDistData* d) { return d->LookupLocalServerPrefix(t, prefix); });
}

// IPersistFile ---------------------------------------------------------------

STDMETHODIMP CDistribConfig::GetClassID(CLSID* class_id) {
  if (class_id == nullptr) return E_POINTER;
  *class_id = CLSID_DistribConfig;
  return S_OK;
}
STDMETHODIMP CDistribConfig::IsDirty() { return S_OK; }
STDMETHODIMP CDistribConfig::Save(LPCOLESTR, BOOL) { return E_NOTIMPL; }
STDMETHODIMP CDistribConfig::SaveCompleted(LPCOLESTR) { return E_NOTIMPL; }
// Returns the converted path of the current binding, which can differ from the text given to Load.
// The caller frees it with CoTaskMemFree.
STDMETHODIMP CDistribConfig::GetCurFile(LPOLESTR* file_name) {
  if (file_name == nullptr) return E_INVALIDARG;
  *file_name = nullptr;
  std::u16string name;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // file_name_ outlives a dropped binding, so the data pointer decides whether there is a
    // current file. lock_ is taken before name_lock_, as the lock order requires.
    if (!data_) return E_NOINTERFACE;
    std::lock_guard<std::mutex> name_hold(name_lock_);
    name = file_name_;
  }
  if (name.empty()) return E_NOINTERFACE;
  // The extra element is for the terminator, which the copy below includes: a path of 8 characters
  // takes 9 * 2 = 18 bytes.
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(name.c_str(), name.c_str() + name.size() + 1, copy);
  *file_name = copy;
  return S_OK;
}

// IDistConfPreferredServer(2) ------------------------------------------------

STDMETHODIMP CDistribConfig::AddPreferredServer(BSTR p, BSTR h1, BSTR h2, BSTR sym) {
  return Forward(u"AddPreferredServer", [&](IZylDistData* d) { return d->AddPreferredServer(p, h1, h2, sym); });
}
STDMETHODIMP CDistribConfig::RemovePreferredServer(BSTR p, BSTR h1, BSTR h2, BSTR sym) {
  return Forward(u"RemovePreferredServer", [&](IZylDistData* d) { return d->RemovePreferredServer(p, h1, h2, sym); });
}
STDMETHODIMP CDistribConfig::RemoveAllPreferredServer() {
  return Forward(u"RemoveAllPreferredServer", [&](IZylDistData* d) { return d->RemoveAllPreferredServer(); });
}
STDMETHODIMP CDistribConfig::GetPreferredServer(BSTR h1, BSTR h2, BSTR sym, BSTR* p) {
  MIRRICK_OUTS(p);
  *p = nullptr;
  MIRRICK_STRINGS_CALL(u"GetPreferredServer", GetPreferredServer(h1, h2, sym, p), p);
}
STDMETHODIMP CDistribConfig::GetPreferredServers(VARIANT* out) {
  MIRRICK_OUTS(out);
  // An S_FALSE from the service reaches the caller as it is; no empty table is put in its place.
  return Forward(u"GetPreferredServers", [&](IZylDistData* d) { return d->GetPreferredServers(out); });
}
STDMETHODIMP CDistribConfig::AddPreferredServer2(BSTR c, BSTR p) {
  return Forward(u"AddPreferredServer2", [&](IZylDistData* d) { return d->AddPreferredServer2(c, p); });
}
STDMETHODIMP CDistribConfig::RemovePreferredServer2(BSTR c) {
  return Forward(u"RemovePreferredServer2", [&](IZylDistData* d) { return d->RemovePreferredServer2(c); });
}
STDMETHODIMP CDistribConfig::GetPreferredServer2(BSTR c, BSTR h1, BSTR h2, BSTR* p) {
  MIRRICK_OUTS(p);
  *p = nullptr;
  MIRRICK_STRINGS_CALL(u"GetPreferredServer2", GetPreferredServer2(c, h1, h2, p), p);
}
STDMETHODIMP CDistribConfig::GetPreferredServers2(VARIANT* out) {
  MIRRICK_OUTS(out);
  return Forward(u"GetPreferredServers2", [&](IZylDistData* d) { return d->GetPreferredServers2(out); });
}
STDMETHODIMP CDistribConfig::RemoveAllPreferredServer2() {
  return Forward(u"RemoveAllPreferredServer2", [&](IZylDistData* d) { return d->RemoveAllPreferredServer2(); });
}

// Area, project, rename, plant -------------------------------------------------

STDMETHODIMP CDistribConfig::GetDefaultArea(BSTR* area) {
  MIRRICK_OUTS(area);
  *area = nullptr;
  MIRRICK_STRINGS_CALL(u"GetDefaultArea", GetDefaultArea(area), area);
}
STDMETHODIMP CDistribConfig::SetDefaultArea(BSTR area) {
  return Forward(u"SetDefaultArea", [&](IZylDistData* d) { return d->SetDefaultArea(area); });
}
STDMETHODIMP CDistribConfig::GetProject(VARIANT* out) {
  MIRRICK_OUTS(out);
  return Forward(u"GetProject", [&](IZylDistData* d) { return d->GetProject(out); });
}
STDMETHODIMP CDistribConfig::SetProject(BSTR p) {
  return Forward(u"SetProject", [&](IZylDistData* d) { return d->SetProject(p); });
}
STDMETHODIMP CDistribConfig::GetOwnProject(BSTR* p) {
  MIRRICK_OUTS(p);
  *p = nullptr;
  MIRRICK_STRINGS_CALL(u"GetOwnProject", GetOwnProject(p), p);
}
STDMETHODIMP CDistribConfig::RenameServer(BSTR o, BSTR n) {
  return Forward(u"RenameServer", [&](IZylDistData* d) { return d->RenameServer(o, n); });
}
STDMETHODIMP CDistribConfig::RenameHost(BSTR o, BSTR n) {
  return Forward(u"RenameHost", [&](IZylDistData* d) { return d->RenameHost(o, n); });
}
STDMETHODIMP CDistribConfig::SetPlant(BSTR p) {
  return Forward(u"SetPlant", [&](IZylDistData* d) { return d->SetPlant(p); });
}
STDMETHODIMP CDistribConfig::GetPlant(VARIANT* out) {
  MIRRICK_OUTS(out);
  return Forward(u"GetPlant", [&](IZylDistData* d) { return d->GetPlant(out); });
}
STDMETHODIMP CDistribConfig::GetOwnPlant(BSTR* p) {
  MIRRICK_OUTS(p);
  *p = nullptr;
  MIRRICK_STRINGS_CALL(u"GetOwnPlant", GetOwnPlant(p), p);
}

}  // namespace zyl::mirrick
