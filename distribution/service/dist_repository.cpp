/*
 * Shares one loaded data object per distribution directory among the clients that ask for it. A
 * request is resolved to a key; the first caller for that key loads from disk or from another
 * computer's service while later ones wait, and the entry goes when its last client is removed.
 * Providers, registered here or announced by discovery, are handed to the ready objects, and the
 * hosts those objects name form the discovery filter. Where locks nest, the order is
 * providers_lock_, table_lock_, entry lock; subscription_lock_ comes before table_lock_. Loading
 * and SetFilter run with none of the table or entry locks held.
 */
#include "distribution/service/dist_repository.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "distribution/product_config.h"
#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/files/file_attributes.h"
#include "platform/files/path_info.h"
#include "platform/files/path_map.h"
#include "platform/files/profile.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/net/ip_helper.h"
#include "platform/net/winsock.h"
#include "platform/registry/share_info.h"

namespace {

using Text = std::u16string;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool EndsWithDcf(const Text& path) {
  return path.size() >= 4 && CIniHelper::EqualNoCase(std::u16string_view(path).substr(path.size() - 4), u".dcf");
}

// The part before the last separator.
Text Parent(const Text& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == Text::npos ? Text() : path.substr(0, slash);
}

// A profile value read whole (the buffer grows while a read fills it).
// Rows of a refusal or failure: traced once, here.
HRESULT Refuse(HRESULT hr, const char16_t* why, const Text& path) {
  // Returns the code it was given, so a check can trace and leave in one statement.
  DistTrace(kDistTraceError, kDistLevelCalls, u"CDistRepository::GetDistData(%s) refused: %s, hr=0x%08x",
            path.c_str(), why, static_cast<unsigned>(hr));
  return hr;
}

// Whether the host is an IPv4 address of one of this computer's interfaces
// (other computers may name this one by its address).
bool IsOwnAddress(const Text& host) {
  in_addr address{};
  // Anything but a dotted IPv4 address, such as a plain computer name, ends here with false.
  if (InetPtonW(AF_INET, host.c_str(), &address) != 1) return false;
  ULONG size = 0;
  // The first call has no buffer and is expected to fail; it only supplies the size needed.
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
  if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (table->table[i].dwAddr == address.s_addr) return true;
  return false;
}

}  // namespace

// One directory in the table. It starts as kLoading and changes once, to kReady or kFailed; `lock`
// guards the state and `changed` announces it. Callers hold it by shared_ptr, so waiters can still
// read the result after it has left the table.
struct CDistRepository::Entry {
  enum class State { kLoading, kReady, kFailed };
  ~Entry() {
    // Gives back the repository's own reference; callers that still hold the object through their
    // own references keep it alive.
    if (data != nullptr) data->Release();
  }
  std::mutex lock;
  std::condition_variable changed;
  State state = State::kLoading;
  HRESULT result = S_OK;
  CZylDistData* data = nullptr;  // one reference once ready
  // A set, so a client that asks several times counts once and a single RemoveClient ends its use.
  std::set<ClientId> clients;
  Text directory;
};

CDistRepository::CDistRepository(RepositorySettings settings, RemoteServiceGetter remote,
                                 std::unique_ptr<DistDiscovery> discovery)
    : settings_(std::move(settings)),
      remote_(std::move(remote)),
      discovery_(std::move(discovery)),
      local_name_(LocalComputerName()) {}

CDistRepository::~CDistRepository() {
  if (discovery_) discovery_->SetFilter(Text());
  // Records with owner 0 were announced by other computers, so only those registered through this
  // repository are withdrawn.
  for (auto& [key, record] : providers_)
    if (record.owner != 0 && discovery_) discovery_->Withdraw(key.second);
}

Text CDistRepository::LocalComputerName() {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size) || size == 0) {
    DistTrace(kDistTraceError, kDistLevelCalls,
              u"CDistRepository::GetHostName: GetComputerName failed with GLE=%d, can't work without it!\n",
              static_cast<int>(GetLastError()));
    return Text();
  }
  // On success `size` is the length without the terminating null. Upper case matters, because host
  // names are upper-cased before they are compared with this one.
  return CIniHelper::Upper(Text(name, size));
}

HRESULT CDistRepository::ReadDefaultDirectory(std::u16string* directory) {
  return zyl::distribution::ReadProductConfigPath(directory);
}

// Turns the given path into the directory to load and the key it is shared under. An empty path
// stands for the configured default. A UNC path to this computer is translated to the folder
// behind the share and then checked like any local path; one to another computer is taken only if
// that host is listed.
HRESULT CDistRepository::Resolve(const std::u16string& given, Resolved* out) const {
  Text path = given;
  if (path.empty()) {
    HRESULT hr = ReadDefaultDirectory(&path);
    if (FAILED(hr)) return Refuse(hr, u"no default directory", given);
    if (path.empty()) return Refuse(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), u"empty default directory", given);
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // The search starts behind the two leading separators: for "\\pc1\proj" host_end is 5 and the
    // host becomes "PC1".
    size_t host_end = path.find_first_of(u"\\/", 2);
    Text host = CIniHelper::Upper(path.substr(2, host_end == Text::npos ? Text::npos : host_end - 2));
    if (host.empty() || host_end == Text::npos) return Refuse(E_INVALIDARG, u"no share named", given);
    Text rest = path.substr(host_end + 1);
    if (host == local_name_ || host == u"LOCALHOST" || IsOwnAddress(host)) {
      size_t share_end = rest.find_first_of(u"\\/");
      Text share = rest.substr(0, share_end);
      Text sub = share_end == Text::npos ? Text() : rest.substr(share_end + 1);
      LPBYTE block = nullptr;
      NET_API_STATUS status = NetShareGetInfo(nullptr, share.c_str(), 2, &block);
      if (status != 0) {
        DistTrace(kDistTraceWarning, kDistLevelCalls,
                  u"CDistRepository::GetLocalDirectory - NetShareGetInfo(%ls,%ls) Failed: res:%d", host.c_str(),
                  share.c_str(), static_cast<int>(status));
        return HRESULT_FROM_WIN32(status);
      }
      // The path is copied before the block that holds it is freed. It then goes on to the
      // canonical form and the root check below, so a share gives no way round the project roots.
      path = reinterpret_cast<SHARE_INFO_2*>(block)->shi2_path;
      NetApiBufferFree(block);
      if (!sub.empty()) path += u"\\" + sub;
    } else {
      // The comparison is exact against the upper-cased host, so the settings must list their
      // hosts in upper case.
      bool listed = std::find(settings_.mirrored_hosts.begin(), settings_.mirrored_hosts.end(), host) !=
                    settings_.mirrored_hosts.end();
      if (!listed) return Refuse(E_ACCESSDENIED, u"computer not among the mirrored hosts", given);
      Text asked = path;
      while (asked.size() > host_end + 1 && IsSeparator(asked.back())) asked.pop_back();
      // A ".dcf" file and its folder share one key, while `directory` keeps the path as asked, for
      // the other computer to resolve.
      Text folder = EndsWithDcf(asked) ? Parent(asked) : asked;
      Text key = u"\\\\" + host;
      // Separators are made uniform, so "\\pc1/proj/a.dcf" and "\\PC1\proj\" both give the key
      // "\\PC1\proj". The case of the folder part is kept.
      for (char16_t c : folder.substr(host_end)) key += IsSeparator(c) ? u'\\' : c;
      out->remote = true;
      out->host = host;
      out->directory = asked;
      out->main_file.clear();
      out->key = key;
      return S_OK;
    }
  }
  Text canonical;
  if (!zyl::platform::CanonicalPath(path, &canonical)) {
    DWORD error = GetLastError();
    // The different ways of not finding the path are reported as one code, ERROR_FILE_NOT_FOUND;
    // other errors pass unchanged.
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_BAD_NETPATH)
      error = ERROR_FILE_NOT_FOUND;
    return Refuse(HRESULT_FROM_WIN32(error), u"no such folder or file", given);
  }
  bool inside = false;
  // The canonical path must be a root itself or continue it at a separator: with root "/srv/a",
  // "/srv/a/x" is inside but "/srv/ab" is not. Testing the canonical form keeps ".." parts from
  // leading out of a root.
  for (const Text& root : settings_.project_roots)
    inside = inside || canonical == root ||
             (canonical.size() > root.size() && canonical.compare(0, root.size(), root) == 0 &&
              (root.back() == u'/' || canonical[root.size()] == u'/'));
  if (!inside) return Refuse(E_ACCESSDENIED, u"outside the project roots", given);
  DWORD attributes = GetFileAttributesW(canonical.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Refuse(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"gone", given);
  out->remote = false;
  out->host.clear();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    out->directory = canonical;
    out->main_file.clear();
  } else {
    // For a file the folder is the key, so requests for the folder and for files in it meet in one
    // entry.
    out->directory = Parent(canonical);
    out->main_file = canonical;
  }
  out->key = out->directory;
  return S_OK;
}

// Makes a new data object and fills it from disk, or from the XML of the other computer's object.
// On success the caller receives the one reference; on failure the object is released and `data`
// stays untouched. Called without locks, as it may take long.
HRESULT CDistRepository::Load(const Resolved& resolved, CZylDistData** data) {
  HRESULT hr = S_OK;
  CZylDistData* made = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  if (made == nullptr) return hr;
  if (!resolved.remote) {
    hr = made->ReadFromDirectory(resolved.directory, resolved.main_file);
  } else {
    IZylDistService* service = nullptr;
    // Without a getter for remote services the load fails as if the class were not registered.
    hr = remote_ ? remote_(resolved.host, &service) : REGDB_E_CLASSNOTREG;
    IZylDistData* remote = nullptr;
    BSTR asked = SysAllocString(resolved.directory.c_str());
    // Each step runs only if the previous ones succeeded, so every outcome passes the frees and
    // releases below.
    if (SUCCEEDED(hr)) hr = service->GetDistData(asked, &remote);
    SysFreeString(asked);
    // A success without an object is turned into a failure, since the next step calls through the
    // pointer.
    if (SUCCEEDED(hr) && remote == nullptr) hr = E_POINTER;
    BSTR xml = nullptr;
    if (SUCCEEDED(hr)) hr = remote->ToXML(&xml);
    if (SUCCEEDED(hr) && !made->LoadFromXML(xml ? std::u16string(xml, SysStringLen(xml)) : std::u16string()))
      hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    SysFreeString(xml);
    if (SUCCEEDED(hr)) made->SetRemote(remote);
    if (remote != nullptr) remote->Release();
    if (service != nullptr) service->Release();
  }
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *data = made;
  return S_OK;
}

// Finds or loads the data for `path`, records the client and hands out a reference. The caller
// that inserts the entry becomes its loader; all others wait on that entry. On failure `*data`
// stays null.
HRESULT CDistRepository::GetDistData(const std::u16string& path, ClientId client, IZylDistData** data) {
  DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::GetDistData - from:%s", path.c_str());
  if (data == nullptr) return E_POINTER;
  *data = nullptr;
  Resolved resolved;
  HRESULT hr = Resolve(path, &resolved);
  if (FAILED(hr)) {
    DistTrace(kDistTraceError, kDistLevelCalls, u"CDistRepository::GetDistData(%s) failed. hr=0x%08x", path.c_str(),
              static_cast<unsigned>(hr));
    return hr;
  }
  // A folder dropped between its load and this client's arrival is asked
  // for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<Entry> entry;
    bool loader = false;
    {
      std::lock_guard<std::mutex> table(table_lock_);
      auto found = table_.find(resolved.key);
      if (found != table_.end()) {
        entry = found->second;
      } else {
        // Inserted while still kLoading, so that callers arriving during the load find it and wait
        // instead of loading a second time.
        entry = std::make_shared<Entry>();
        entry->directory = resolved.directory;
        table_.emplace(resolved.key, entry);
        loader = true;
      }
    }
    if (loader) {
      CZylDistData* made = nullptr;
      const DWORD start = GetTickCount();
      // No lock is held here, so requests for other directories go on during a slow load.
      hr = Load(resolved, &made);
      DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::GetDistData(%s) Client:0x%08x -> %s in %d ms.",
                resolved.directory.c_str(), static_cast<unsigned>(client),
                resolved.remote ? u"create from XML" : u"read from disk", static_cast<int>(GetTickCount() - start));
      if (SUCCEEDED(hr)) {
        // The providers known now go into the new object; those that come
        // later find it ready in the table.
        std::lock_guard<std::mutex> providers(providers_lock_);
        for (const auto& [key, record] : providers_) {
          // A refusal is only traced and the object is still handed out, unlike in AddProvider,
          // where one refusal undoes the whole addition.
          HRESULT taken = made->AddDynamicProvider(*record.provider);
          if (FAILED(taken))
            DistTrace(kDistTraceWarning, kDistLevelCalls,
                      u"CDistRepository::GetDistData(%s) provider %s (id %d) refused: 0x%08x",
                      resolved.directory.c_str(), record.provider->Name().c_str(), static_cast<int>(key.second),
                      static_cast<unsigned>(taken));
        }
        // providers_lock_ is still held. AddProvider takes it too, so a new provider is either in
        // providers_ before the loop above or finds this object ready; none falls between.
        std::lock_guard<std::mutex> table(table_lock_);
        {
          // This scope must end before UpdateSubscriptionLocked, which takes the same entry lock
          // again, and that lock is not re-entrant.
          std::lock_guard<std::mutex> hold(entry->lock);
          entry->data = made;
          entry->state = Entry::State::kReady;
          entry->clients.insert(client);
        }
        // Only ready entries get into order_, which is what lets ToXML use their data without
        // looking at the state.
        order_.push_back(resolved.key);
        UpdateSubscriptionLocked();
      } else {
        std::lock_guard<std::mutex> table(table_lock_);
        auto found = table_.find(resolved.key);
        // Taking the failed entry out lets the next request try a fresh load. Those already
        // waiting hold the entry themselves and read the failure from it.
        if (found != table_.end() && found->second == entry) table_.erase(found);
        std::lock_guard<std::mutex> hold(entry->lock);
        entry->state = Entry::State::kFailed;
        entry->result = hr;
      }
      entry->changed.notify_all();
      if (FAILED(hr)) break;
      ApplySubscription();
      // The caller gets a reference of its own beside the one the entry keeps.
      made->QueryInterface(IID_IZylDistData, reinterpret_cast<void**>(data));
      return S_OK;
    }
    {
      std::unique_lock<std::mutex> hold(entry->lock);
      // Waiting releases the entry lock, and the predicate covers both a load that finished
      // earlier and a spurious wake-up. After kLoadWaitMs this caller gives up with ERROR_TIMEOUT;
      // the load itself goes on and the client is not recorded.
      if (!entry->changed.wait_for(hold, std::chrono::milliseconds(kLoadWaitMs),
                                   [&] { return entry->state != Entry::State::kLoading; })) {
        hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        break;
      }
      if (entry->state == Entry::State::kFailed) {
        hr = entry->result;
        break;
      }
    }
    // The entry lock was released first, because the table lock has to be taken before it. In
    // between the entry may have been dropped, so the table is asked again; if it no longer holds
    // this very entry, the next attempt starts over.
    std::lock_guard<std::mutex> table(table_lock_);
    auto found = table_.find(resolved.key);
    if (found == table_.end() || found->second != entry) continue;
    std::lock_guard<std::mutex> hold(entry->lock);
    entry->clients.insert(client);
    DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::GetDistData(%s) Client:0x%08x -> found in map.",
              resolved.directory.c_str(), static_cast<unsigned>(client));
    entry->data->QueryInterface(IID_IZylDistData, reinterpret_cast<void**>(data));
    return S_OK;
  }
  // hr is still a success when every attempt met a dropped entry; that becomes E_FAIL.
  if (SUCCEEDED(hr)) hr = E_FAIL;
  DistTrace(kDistTraceError, kDistLevelCalls, u"CDistRepository::GetDistData(%s) failed. hr=0x%08x", path.c_str(),
            static_cast<unsigned>(hr));
  return hr;
}

// Takes the client out of every entry and drops the ready ones left without clients.
void CDistRepository::RemoveClient(ClientId client) {
  DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::RemoveClient(0x%08x)", static_cast<unsigned>(client));
  // Dropped entries are destroyed after the lock: a mirror's release of the
  // other computer's object is a remote call.
  std::vector<std::shared_ptr<Entry>> dropped;
  {
    std::lock_guard<std::mutex> table(table_lock_);
    for (auto it = table_.begin(); it != table_.end();) {
      std::shared_ptr<Entry> entry = it->second;
      bool drop = false;
      {
        std::lock_guard<std::mutex> hold(entry->lock);
        entry->clients.erase(client);
        // An entry still loading has no clients yet and must stay, as its loader will publish it;
        // hence the test for kReady.
        drop = entry->state == Entry::State::kReady && entry->clients.empty();
      }
      if (drop) {
        DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::RemoveClient(0x%08x) -> no more clients for \"%s\"",
                  static_cast<unsigned>(client), it->first.c_str());
        // order_ and table_ lose the key together, while it->first is still valid.
        order_.erase(std::remove(order_.begin(), order_.end(), it->first), order_.end());
        dropped.push_back(std::move(entry));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    if (!dropped.empty()) UpdateSubscriptionLocked();
  }
  // Runs after the table lock is released, because ApplySubscription takes it again.
  if (!dropped.empty()) ApplySubscription();
}

// Collects the ready objects in the order they were loaded. The caller must hold table_lock_ and
// must release each object, as the added reference keeps it valid after the lock is gone.
std::vector<CZylDistData*> CDistRepository::ReadyDataLocked() const {
  std::vector<CZylDistData*> out;
  for (const Text& key : order_) {
    auto found = table_.find(key);
    if (found == table_.end()) continue;
    std::lock_guard<std::mutex> hold(found->second->lock);
    if (found->second->state != Entry::State::kReady) continue;
    found->second->data->AddRef();
    out.push_back(found->second->data);
  }
  return out;
}

// Adds a provider to all ready objects or to none. S_FALSE means the key is already known and
// nothing was changed.
HRESULT CDistRepository::AddProvider(const ProviderKey& key, ProviderRecord record) {
  std::vector<CZylDistData*> objects;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> providers(providers_lock_);
    if (providers_.count(key) != 0) return S_FALSE;
    {
      std::lock_guard<std::mutex> table(table_lock_);
      // The table lock covers only the collecting; providers_lock_ stays held, so an object loaded
      // meanwhile cannot miss the provider.
      objects = ReadyDataLocked();
    }
    size_t taken = 0;
    for (; taken < objects.size(); ++taken) {
      hr = objects[taken]->AddDynamicProvider(*record.provider);
      if (FAILED(hr)) break;
    }
    if (FAILED(hr)) {
      // `taken` is the index of the object that refused: if the third refuses, it is 2 and objects
      // 0 and 1 are undone.
      for (size_t i = 0; i < taken; ++i) objects[i]->RemoveDynamicProvider(*record.provider);
      DistTrace(kDistTraceError, kDistLevelCalls,
                u"CDistRepository::AddDynamicProvider provider: %s with id: %d refused: 0x%08x",
                record.provider->Name().c_str(), static_cast<int>(key.second), static_cast<unsigned>(hr));
    } else {
      DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::AddDynamicProvider provider: %s with id: %d added.",
                record.provider->Name().c_str(), static_cast<int>(key.second));
      providers_.emplace(key, std::move(record));
    }
  }
  // Released outside the locks, since this may be the last reference to an object whose entry was
  // dropped meanwhile.
  for (CZylDistData* data : objects) data->Release();
  return hr;
}

void CDistRepository::RemoveProvider(const ProviderKey& key) {
  std::vector<CZylDistData*> objects;
  {
    std::lock_guard<std::mutex> providers(providers_lock_);
    auto found = providers_.find(key);
    if (found == providers_.end()) {
      DistTrace(kDistTraceError, kDistLevelCalls, u"CDistRepository::RemoveDynamicProvider provider id: %d not found.",
                static_cast<int>(key.second));
      return;
    }
    {
      std::lock_guard<std::mutex> table(table_lock_);
      objects = ReadyDataLocked();
    }
    // The record is erased only after this loop, because the objects are given the provider it
    // holds.
    for (CZylDistData* data : objects) data->RemoveDynamicProvider(*found->second.provider);
    DistTrace(kDistTraceInfo, kDistLevelCalls, u"CDistRepository::RemoveDynamicProvider provider: %s removed.",
              found->second.provider->Name().c_str());
    providers_.erase(found);
  }
  for (CZylDistData* data : objects) data->Release();
}

// Publishes a client's provider and adds it to the loaded data. A description without a provider
// is no error: the answer is S_OK with id 0.
HRESULT CDistRepository::RegisterProvider(const std::u16string& description, ClientId client, LONG* id) {
  if (id == nullptr) return E_POINTER;
  *id = 0;
  CDynamicProvider::Ptr provider = CDynamicProvider::FromDescription(description);
  if (!provider) {
    DistTrace(kDistTraceWarning, kDistLevelCalls, u"CDistRepository::RegisterProvider - no provider in the description");
    return S_OK;
  }
  if (!discovery_) return E_NOTIMPL;
  LONG made = 0;
  // Publishing comes first because it yields the id that forms the key; if adding then fails, the
  // publication is withdrawn.
  HRESULT hr = discovery_->Publish(provider->Name(), provider->DiscoveryData(), &made);
  if (FAILED(hr)) {
    DistTrace(kDistTraceError, 0x40, u"CDistRepository::CreateODIProvider provider: %s failed: 0x%08x",
              provider->Name().c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  DistTrace(kDistTraceInfo, 0x40, u"CDistRepository::CreateODIProvider provider: %s created.", provider->Name().c_str());
  hr = AddProvider({local_name_, made}, ProviderRecord{provider, client});
  // S_FALSE, the answer for a known key, counts as failure here and is returned as E_FAIL.
  if (hr != S_OK) {
    discovery_->Withdraw(made);
    return FAILED(hr) ? hr : E_FAIL;
  }
  *id = made;
  return S_OK;
}

HRESULT CDistRepository::UnregisterProvider(LONG id, ClientId client) {
  // The key carries this computer's name, so providers announced by other computers cannot be
  // reached here.
  const ProviderKey key{local_name_, id};
  {
    std::lock_guard<std::mutex> providers(providers_lock_);
    auto found = providers_.find(key);
    if (found == providers_.end()) {
      DistTrace(kDistTraceError, kDistLevelCalls, u"CDistRepository::RemoveDynamicProvider provider id: %d not found.",
                static_cast<int>(id));
      return S_FALSE;
    }
    if (found->second.owner != client) {
      DistTrace(kDistTraceError, kDistLevelCalls,
                u"CDistRepository::RemoveDynamicProvider provider id: %d belongs to another client (0x%08x).",
                static_cast<int>(id), static_cast<unsigned>(client));
      return E_ACCESSDENIED;
    }
  }
  // Called after the scope above has ended, as RemoveProvider locks providers_lock_ itself and
  // that mutex is not re-entrant.
  RemoveProvider(key);
  if (discovery_) discovery_->Withdraw(id);
  return S_OK;
}

HRESULT CDistRepository::OnDiscoveryEvent(LONG event, LONG id, const std::u16string& computer,
                                          const std::u16string& data) {
  DistTrace(kDistTraceInfo, 0x40, u"CDistRepository::OnReceiveODIEvent event: %d, param: %s", static_cast<int>(event),
            computer.c_str());
  const Text host = CIniHelper::Upper(computer);
  switch (event) {
    case 1: {
      if (host.empty() || host == local_name_) return S_OK;  // this computer's own are in the table
      CDynamicProvider::Ptr provider = CDynamicProvider::FromDescription(data);
      if (!provider) return S_OK;
      // A computer may announce providers only for itself; one that names a different host is
      // traced and left out.
      if (provider->Host() != host) {
        DistTrace(kDistTraceWarning, 0x40,
                  u"CDistRepository::OnReceiveODIEvent provider %s of host %s published by %s: not taken",
                  provider->Name().c_str(), provider->Host().c_str(), host.c_str());
        return S_OK;
      }
      // Owner 0 marks it as foreign, so the destructor does not withdraw it. The event is answered
      // with S_OK even if an object refuses the provider.
      AddProvider({host, id}, ProviderRecord{provider, 0});
      return S_OK;
    }
    case 3: {
      if (host.empty() || host == local_name_) return S_OK;
      RemoveProvider({host, id});
      return S_OK;
    }
    case 2: case 4: case 5: case 6: case 7: case 8: case 9:
      return S_OK;
    default:
      return E_NOTIMPL;
  }
}

// Builds the filter from the hosts named by the ready objects, or an empty text when none remain.
// The caller holds table_lock_.
std::u16string CDistRepository::ProviderFilterLocked() const {
  std::vector<Text> hosts;
  for (const Text& key : order_) {
    auto found = table_.find(key);
    if (found == table_.end()) continue;
    CZylDistData* data = nullptr;
    {
      std::lock_guard<std::mutex> hold(found->second->lock);
      if (found->second->state == Entry::State::kReady) data = found->second->data;
    }
    // The entry lock is already released, but the object stays alive: entries are dropped only
    // under table_lock_, which the caller holds.
    if (data != nullptr) data->CollectHosts(&hosts);
  }
  std::vector<Text> kept;
  for (const Text& host : hosts) {
    if (host.empty() || CIniHelper::EqualNoCase(host, u"LOCALHOST") || CIniHelper::EqualNoCase(host, local_name_))
      continue;
    // Hosts stay in order of first appearance: PC1, LOCALHOST, PC2, PC1 gives "PC1 PC2".
    if (std::find(kept.begin(), kept.end(), host) == kept.end()) kept.push_back(host);
  }
  Text list;
  for (const Text& host : kept) list += (list.empty() ? u"" : u" ") + host;
  list = CIniHelper::Trim(list);
  if (list.empty()) return Text();
  return u"<Filter><Type>ZylServiceProvider</Type><Computer>" + list + u"</Computer></Filter>";
}

void CDistRepository::UpdateSubscriptionLocked() { filter_ = ProviderFilterLocked(); }

void CDistRepository::ApplySubscription() {
  // Held through SetFilter, so calls go out one at a time. filter_ is read only after getting this
  // lock, so a thread that waited sends the newest filter and cannot put back an older one.
  std::lock_guard<std::mutex> subscription(subscription_lock_);
  Text filter;
  {
    std::lock_guard<std::mutex> table(table_lock_);
    filter = filter_;
  }
  // Loading or dropping a directory often leaves the hosts unchanged; then discovery is not
  // called.
  if (filter == applied_filter_) return;
  applied_filter_ = filter;
  if (discovery_) discovery_->SetFilter(filter);
}

void CDistRepository::ToXML(std::u16string* text) {
  // Held for the whole output, so no entry can be dropped while its data is being written.
  std::lock_guard<std::mutex> table(table_lock_);
  *text += u"<DistRepository>\n";
  for (const Text& key : order_) {
    auto found = table_.find(key);
    if (found == table_.end()) continue;
    std::shared_ptr<Entry> entry = found->second;
    *text += u"<DistData directory=\"" + XmlEscape(entry->directory, true) + u"\">\n";
    entry->data->WriteXmlBody(text);
    *text += u"</DistData>\n";
  }
  *text += u"</DistRepository>\n";
}
