// CDistribConfig: the in-process entry to the distribution configuration
// (class DistribConfig). It holds no configuration of its own: it binds to
// this computer's distribution service through the service broker and
// forwards the calls to the service's data object of the bound folder,
// adding the binding and rebinding, a default folder when none was loaded,
// output clean-up ("localhost" -> this computer's name, empty strings and
// empty tables) and the creation of first-level providers (GetServer,
// GetPrefixMap; see provider_type.h).
//
// Binding: Load (IPersistFile) turns the path into its universal form
// (unc_path.h), starts the service by activation when its running event is
// absent, and binds service and data object. An object never loaded binds
// on its first call to the folder another object of the process loaded
// last, else to the one the product configuration file names. A forwarded
// call that answers RPC_E_DISCONNECTED or
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) has lost its service (it was
// restarted): the object rebinds once to the process's last folder and the
// call is made once more. A data object that is a generic proxy is also
// checked for its connection before each call.
//
// Locks: `lock_` (recursive: fetching may load) guards the service and
// data pointers and serialises Load and every rebinding, so concurrent
// calls on one object rebind it once. The process-wide state (count,
// instance list, last folder, computer name) is guarded by one global lock,
// taken after `lock_` when both are held; `name_lock_` guards the file name
// and is taken last. Forwarded calls run outside every lock, each on its
// own reference to the data object.
//
// Threads: any (threading model Both).
#pragma once

#include <mutex>
#include <string>

#include "distconfig.h"
#include "distribution/config/mirrick_module.h"
#include "platform/com/object_interfaces.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/error_support.h"
#include "platform/comkit/object.h"
#include "zyldistservice.h"

namespace zyl::mirrick {

class CDistribConfig : public zyl::com::ObjectRoot,
                       public zyl::com::DualInterface<IDistributedConfiguration, kDistConfLibrary>,
                       public IDistConfAdmin,
                       public IDistConfAdmin2,
                       public IDistConfAdmin3,
                       public IDistConfMux,
                       public IDistConfMuxMulti,
                       public IPersistFile,
                       public zyl::com::DualInterface<IDistConfPreferredServer, kDistConfLibrary>,
                       public zyl::com::DualInterface<IDistConfPreferredServer2, kDistConfLibrary>,
                       public IDistConfArea,
                       public IDistConfProject,
                       public IDistConfRename,
                       public IDistConfPlant,
                       public zyl::com::SupportErrorInfo<IDistributedConfiguration, IDistConfAdmin, IDistConfAdmin2,
                                                         IDistConfAdmin3, IDistConfMux, IDistConfPreferredServer,
                                                         IDistConfPreferredServer2, IDistConfArea, IDistConfProject,
                                                         IDistConfRename, IDistConfPlant> {
 public:
  using Interfaces = zyl::com::InterfaceMap<
      zyl::com::Implements<IDistributedConfiguration>, zyl::com::ImplementsVia<IDispatch, IDistributedConfiguration>,
      zyl::com::Implements<IDistConfAdmin>, zyl::com::Implements<IDistConfAdmin2>,
      zyl::com::Implements<IDistConfAdmin3>, zyl::com::Implements<IDistConfMux>,
      zyl::com::Implements<IDistConfMuxMulti>, zyl::com::Implements<IPersistFile>,
      zyl::com::ImplementsVia<IPersist, IPersistFile>, zyl::com::Implements<IDistConfPreferredServer>,
      zyl::com::Implements<IDistConfPreferredServer2>, zyl::com::Implements<IDistConfArea>,
      zyl::com::Implements<IDistConfProject>, zyl::com::Implements<IDistConfRename>,
      zyl::com::Implements<IDistConfPlant>, zyl::com::Implements<ISupportErrorInfo>>;

  CDistribConfig();

  // The diagnosis page: instance count, last folder, computer name, the
  // rebindings of the process and the folder of each live object.
  static std::u16string InfoPage();
  // Rebindings after a lost service, in this process.
  static long Rebindings();
  // This computer's name as read by the first object (empty before).
  static std::u16string ComputerName();

  // IDistributedConfiguration
  STDMETHODIMP GetServer(BSTR serverType, IUnknown** server) override;
  // IDistConfAdmin
  STDMETHODIMP AddServerType(BSTR serverType) override;
  STDMETHODIMP RemoveServerType(BSTR serverType) override;
  STDMETHODIMP GetServerTypes(VARIANT* serverTypes) override;
  STDMETHODIMP GetSecondLevelServer(BSTR serverType, VARIANT* servers) override;
  STDMETHODIMP WriteFirstLevelServer(BSTR serverType, BSTR server, BSTR defaultServer, BSTR iid) override;
  STDMETHODIMP AddSecondLevelServer(BSTR serverType, BSTR server) override;
  STDMETHODIMP RemoveSecondLevelServer(BSTR serverType, BSTR server) override;
  STDMETHODIMP RemoveAllSecondLevelServer(BSTR serverType) override;
  STDMETHODIMP ReadFirstLevelServer(BSTR serverType, BSTR* defaultServer, BSTR* iid, BSTR* server) override;
  STDMETHODIMP AddRedundantHost(BSTR master, BSTR standby) override;
  STDMETHODIMP RemoveRedundantHost(BSTR master) override;
  STDMETHODIMP RemoveAllRedundantHosts() override;
  STDMETHODIMP GetRedundantHosts(VARIANT* hosts) override;
  STDMETHODIMP GetServerPrefixes(BSTR serverType, VARIANT* prefixes) override;
  STDMETHODIMP AddServerPrefix(BSTR serverType, BSTR prefix, BSTR server) override;
  STDMETHODIMP RemoveServerPrefix(BSTR serverType, BSTR prefix) override;
  STDMETHODIMP RemoveAllServerPrefixes(BSTR serverType) override;
  STDMETHODIMP AddServerHost(BSTR server, BSTR master) override;
  STDMETHODIMP RemoveServerHost(BSTR server) override;
  STDMETHODIMP RemoveAllServerHost() override;
  STDMETHODIMP GetServerHost(VARIANT* serverHosts) override;
  STDMETHODIMP AddDistHost(BSTR host) override;
  STDMETHODIMP RemoveDistHost(BSTR host) override;
  STDMETHODIMP RemoveAllDistHosts() override;
  STDMETHODIMP GetDistHosts(VARIANT* hosts) override;
  STDMETHODIMP Merge(IUnknown* other) override;
  STDMETHODIMP LookupDefaultServer(BSTR serverType, BSTR* server, BSTR* host1, BSTR* host2) override;
  // IDistConfAdmin2
  STDMETHODIMP WriteFirstLevelServer2(BSTR serverType, BSTR server, BSTR defaultServer, BSTR centralServer,
                                      BSTR iid) override;
  STDMETHODIMP ReadFirstLevelServer2(BSTR serverType, BSTR* defaultServer, BSTR* centralServer, BSTR* iid,
                                     BSTR* server) override;
  STDMETHODIMP LookupCentralServer(BSTR serverType, BSTR* server, BSTR* host1, BSTR* host2) override;
  // IDistConfAdmin3
  STDMETHODIMP LookupCentralServer3(BSTR serverType, BSTR prefix, BSTR* server, BSTR* host1, BSTR* host2) override;
  // IDistConfMux
  STDMETHODIMP LookupPrefix(BSTR prefix, BSTR serverType, BSTR* server, BSTR* host1, BSTR* host2) override;
  STDMETHODIMP LookupServer(BSTR serverName, BSTR* host1, BSTR* host2) override;
  STDMETHODIMP GetPrefixMap(BSTR serverType, IUnknown** map) override;
  STDMETHODIMP GetAreaOfServer(BSTR serverType, BSTR server, BSTR* area) override;
  // IDistConfMuxMulti
  STDMETHODIMP LookupPrefixMulti(BSTR serverType, VARIANT prefixes, VARIANT* servers, VARIANT* host1s,
                                 VARIANT* host2s, VARIANT* errors) override;
  STDMETHODIMP LookupServerMulti(VARIANT servers, VARIANT* host1s, VARIANT* host2s, VARIANT* errors) override;
  STDMETHODIMP LookupLocalServerPrefix(BSTR serverType, BSTR* prefix) override;
  // IPersistFile
  STDMETHODIMP GetClassID(CLSID* classId) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(LPCOLESTR fileName, DWORD mode) override;
  STDMETHODIMP Save(LPCOLESTR fileName, BOOL remember) override;
  STDMETHODIMP SaveCompleted(LPCOLESTR fileName) override;
  STDMETHODIMP GetCurFile(LPOLESTR* fileName) override;
  // IDistConfPreferredServer
  STDMETHODIMP AddPreferredServer(BSTR preferredServer, BSTR host1, BSTR host2, BSTR symbolName) override;
  STDMETHODIMP RemovePreferredServer(BSTR preferredServer, BSTR host1, BSTR host2, BSTR symbolName) override;
  STDMETHODIMP RemoveAllPreferredServer() override;
  STDMETHODIMP GetPreferredServer(BSTR host1, BSTR host2, BSTR symbolName, BSTR* preferredServer) override;
  STDMETHODIMP GetPreferredServers(VARIANT* servers) override;
  // IDistConfPreferredServer2
  STDMETHODIMP AddPreferredServer2(BSTR client, BSTR preferredServer) override;
  STDMETHODIMP RemovePreferredServer2(BSTR client) override;
  STDMETHODIMP GetPreferredServer2(BSTR client, BSTR host1, BSTR host2, BSTR* preferredServer) override;
  STDMETHODIMP GetPreferredServers2(VARIANT* servers) override;
  STDMETHODIMP RemoveAllPreferredServer2() override;
  // IDistConfArea
  STDMETHODIMP GetDefaultArea(BSTR* area) override;
  STDMETHODIMP SetDefaultArea(BSTR area) override;
  // IDistConfProject
  STDMETHODIMP GetProject(VARIANT* project) override;
  STDMETHODIMP SetProject(BSTR project) override;
  STDMETHODIMP GetOwnProject(BSTR* project) override;
  // IDistConfRename
  STDMETHODIMP RenameServer(BSTR oldName, BSTR newName) override;
  STDMETHODIMP RenameHost(BSTR oldName, BSTR newName) override;
  // IDistConfPlant
  STDMETHODIMP SetPlant(BSTR plant) override;
  STDMETHODIMP GetPlant(VARIANT* plant) override;
  STDMETHODIMP GetOwnPlant(BSTR* plant) override;

 protected:
  ~CDistribConfig() override;
  void FinalRelease() override;

 private:
  template <typename Call>
  HRESULT Forward(const char16_t* method, Call&& call);
  // The data object, bound first when none is held (one reference).
  HRESULT FetchData(zyl::com::ComPtr<IZylDistData>* data);
  // After `stale` answered a lost connection: rebinds unless another
  // thread has already replaced it, and gives the current data object.
  HRESULT RebindAfterLoss(IZylDistData* stale, zyl::com::ComPtr<IZylDistData>* data);
  // Binds service and data object to `unc`; lock_ is held.
  HRESULT BindLocked(const std::u16string& unc);
  void ReleaseBindingLocked();

  std::recursive_mutex lock_;
  zyl::com::ComPtr<IZylDistService> service_;  // guarded by lock_
  zyl::com::ComPtr<IZylDistData> data_;        // guarded by lock_
  zyl::com::ComPtr<IUnknown> generic_proxy_;   // data_'s IQvGenericProxy2 when it is one; lock_
  mutable std::mutex name_lock_;
  std::u16string file_name_;  // guarded by name_lock_
};

}  // namespace zyl::mirrick
