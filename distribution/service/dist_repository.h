// CDistRepository: the process-wide cache of the distribution service. It
// hands every client the one data object (CZylDistData) of a project
// folder, shared by all clients of that folder and forgotten when the last
// of them goes; mirrors the configuration of a folder on another computer
// from that computer's distribution service; and keeps the dynamic
// providers that processes register here or other computers publish
// through discovery, entered into every data object.
//
// Paths: "" is the configured default directory; "\\host\share\rest" and
// "//host/share/rest" name a share of a computer (this one: its local path
// through the share table); anything else is a local path. A local path
// counts only when its resolved form (links, "." and ".." resolved) lies in
// one of the project roots; a folder or ".dcf" file of another computer
// only when that computer is one of the mirrored hosts. Both refusals
// answer E_ACCESSDENIED. A folder's key is its resolved path (a mirror's:
// "\\HOST\" and the path on that host), so two spellings of one folder meet
// and two folders that differ in case stay apart.
//
// Threads: any COM thread and the discovery event thread call it. Locks, in
// this order: the provider lock (the provider table; held while a provider
// is entered into every data object and while a new data object takes the
// providers), the table lock (the folder table and the discovery filter),
// an entry's lock (its clients and its load state), a data object's lock.
// The discovery filter is handed on under a lock of its own, before the
// table lock (the agent is another process).
// No lock is held while a folder is read or another computer is asked: a
// folder being loaded is an entry in the loading state, on which other
// requests for the same folder wait (bounded); requests for other folders
// go on.
//
// Ownership: one object per service process, owned by the module; it owns
// the entries, each entry one reference on its data object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "distribution/service/dynamic_provider.h"
#include "platform/base/types.h"
#include "zyldistservice.h"

class CZylDistData;

// Publishing this computer's providers and following other computers'.
class DistDiscovery {
 public:
  virtual ~DistDiscovery() = default;
  virtual HRESULT Publish(const std::u16string& name, const std::u16string& data, LONG* id) = 0;
  virtual void Withdraw(LONG id) = 0;
  // Follows the providers of the computers the filter names; an empty
  // filter ends the subscription.
  virtual void SetFilter(const std::u16string& filter) = 0;
};

struct RepositorySettings {
  // Resolved folders under which local configurations may be read.
  std::vector<std::u16string> project_roots;
  // Computers (upper case) whose configurations may be mirrored.
  std::vector<std::u16string> mirrored_hosts;
};

// Another computer's distribution service (one reference), or the failure.
using RemoteServiceGetter = std::function<HRESULT(const std::u16string& host, IZylDistService** service)>;

class CDistRepository {
 public:
  using ClientId = std::uintptr_t;

  // How long a request waits for another request's load of the same folder.
  static constexpr DWORD kLoadWaitMs = 120000;

  CDistRepository(RepositorySettings settings, RemoteServiceGetter remote, std::unique_ptr<DistDiscovery> discovery);
  virtual ~CDistRepository();
  CDistRepository(const CDistRepository&) = delete;
  CDistRepository& operator=(const CDistRepository&) = delete;

  // The data object of the path with one reference for the caller; the
  // client is recorded among the folder's clients.
  HRESULT GetDistData(const std::u16string& path, ClientId client, IZylDistData** data);
  // The client is gone: folders without clients are dropped.
  void RemoveClient(ClientId client);

  // S_OK and *id 0 for a description that gives no provider; else the
  // provider is published and entered into every data object, and *id is
  // its identifier.
  HRESULT RegisterProvider(const std::u16string& description, ClientId client, LONG* id);
  // Only the client that registered the provider takes it out (and its
  // discovery object is withdrawn); S_OK, or S_FALSE when the client has no
  // provider of that identifier.
  HRESULT UnregisterProvider(LONG id, ClientId client);
  // A discovery event for an object of another computer: 1 created, 3
  // removed; 2 and 4 to 9 change nothing; others E_NOTIMPL.
  HRESULT OnDiscoveryEvent(LONG event, LONG id, const std::u16string& computer, const std::u16string& data);

  // Appends the overview document of every cached folder.
  void ToXML(std::u16string* text);

  // The configured default directory from "BREVANT.CFG" (empty: none).
  static HRESULT ReadDefaultDirectory(std::u16string* directory);
  static std::u16string LocalComputerName();

  // What a path names (public for the tests).
  struct Resolved {
    bool remote = false;
    std::u16string host;       // remote: the computer (upper case)
    std::u16string directory;  // local: resolved folder; remote: the path asked for
    std::u16string main_file;  // local: the ".dcf" file asked for, or empty
    std::u16string key;
  };
  HRESULT Resolve(const std::u16string& path, Resolved* resolved) const;

 private:
  struct Entry;
  struct ProviderRecord {
    CDynamicProvider::Ptr provider;
    ClientId owner = 0;  // 0: published by another computer
  };
  using ProviderKey = std::pair<std::u16string, LONG>;  // (publishing computer, identifier)

  HRESULT Load(const Resolved& resolved, CZylDistData** data);
  HRESULT AddProvider(const ProviderKey& key, ProviderRecord record);
  void RemoveProvider(const ProviderKey& key);
  // Under the table lock: the filter of the computers the folders name.
  std::u16string ProviderFilterLocked() const;
  void UpdateSubscriptionLocked();
  // Hands the latest filter to the discovery, outside the table lock (the
  // agent is another process).
  void ApplySubscription();
  std::vector<CZylDistData*> ReadyDataLocked() const;

  const RepositorySettings settings_;
  const RemoteServiceGetter remote_;
  const std::unique_ptr<DistDiscovery> discovery_;
  const std::u16string local_name_;

  std::mutex providers_lock_;
  std::map<ProviderKey, ProviderRecord> providers_;

  mutable std::mutex table_lock_;
  std::map<std::u16string, std::shared_ptr<Entry>> table_;
  std::vector<std::u16string> order_;  // keys in the order the folders were loaded
  std::u16string filter_;

  std::mutex subscription_lock_;  // serialises ApplySubscription; taken before the table lock
  std::u16string applied_filter_;
};
