// CReadOnlyDistData: the data object as a client on another computer sees
// it when the service lets such clients read only: every lookup and list
// is answered by the shared data object, every change with E_ACCESSDENIED.
//
// Ownership: a COM object holding one reference on the shared object.
// Threads: any; it keeps no state of its own.
#pragma once

#include "platform/comkit/object.h"
#include "zyldistservice.h"

class CReadOnlyDistData : public zyl::com::ObjectRoot, public IZylDistData {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IZylDistData>>;

  // A view of `shared` with one reference for the caller; null without
  // memory.
  static IZylDistData* Create(IZylDistData* shared);

  HRESULT GetServerTypes(VARIANT* retval) override;
  HRESULT AddServerType(BSTR szServerType) override;
  HRESULT RemoveServerType(BSTR szServerType) override;
  HRESULT ReadFirstLevelServer(BSTR szServerType, BSTR* szDefaultServer, BSTR* szCentralServer, BSTR* szIID, BSTR* szHost, BSTR* szServer) override;
  HRESULT WriteFirstLevelServer(BSTR szServerType, BSTR szServer, BSTR szDefaultServer, BSTR szCentralServer, BSTR szIID) override;
  HRESULT LookupCentralServer(BSTR szServerType, BSTR szPrefix, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) override;
  HRESULT GetSecondLevelServer(BSTR szServerType, VARIANT* retval) override;
  HRESULT AddSecondLevelServer(BSTR szServerType, BSTR szServer) override;
  HRESULT RemoveSecondLevelServer(BSTR szServerType, BSTR szServer) override;
  HRESULT RemoveAllSecondLevelServer(BSTR szServerType) override;
  HRESULT GetRedundantHosts(VARIANT* retval) override;
  HRESULT AddRedundantHost(BSTR szMaster, BSTR szStandBy) override;
  HRESULT RemoveRedundantHost(BSTR szMaster) override;
  HRESULT RemoveAllRedundantHosts() override;
  HRESULT LookupPrefix(BSTR szPrefix, BSTR szServerType, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) override;
  HRESULT LookupPrefixMulti(BSTR szServerType, VARIANT vtPrefixes, VARIANT* pvtServers, VARIANT* pvtHost1s, VARIANT* pvtHost2s, VARIANT* pvtErrors) override;
  HRESULT LookupLocalServerPrefix(BSTR szServerType, BSTR* spzPrefix) override;
  HRESULT GetServerPrefixes(BSTR szServerType, VARIANT* retval) override;
  HRESULT AddServerPrefix(BSTR szServerType, BSTR szPrefix, BSTR szServer) override;
  HRESULT RemoveServerPrefix(BSTR szServerType, BSTR szPrefix) override;
  HRESULT RemoveAllServerPrefixes(BSTR szServerType) override;
  HRESULT LookupServer(BSTR szName, BSTR* szHost1, BSTR* szHost2) override;
  HRESULT LookupServerMulti(VARIANT vtServers, VARIANT* pvtHost1s, VARIANT* pvtHost2s, VARIANT* pvtErrors) override;
  HRESULT LookupDefaultServer(BSTR szServerType, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) override;
  HRESULT GetServerHost(VARIANT* retval) override;
  HRESULT AddServerHost(BSTR szServer, BSTR szMaster) override;
  HRESULT RemoveServerHost(BSTR szServer) override;
  HRESULT RemoveAllServerHost() override;
  HRESULT RenameServer(BSTR szOld, BSTR szNew) override;
  HRESULT RenameHost(BSTR szOld, BSTR szNew) override;
  HRESULT GetDistHosts(VARIANT* retval) override;
  HRESULT AddDistHost(BSTR szHost) override;
  HRESULT RemoveDistHost(BSTR szHost) override;
  HRESULT RemoveAllDistHosts() override;
  HRESULT GetPreferredServer(BSTR bstrHost1, BSTR bstrHost2, BSTR bstrSymbolName, BSTR* bstrPreferredServer) override;
  HRESULT GetPreferredServer2(BSTR bstrClient, BSTR bstrHost1, BSTR bstrHost2, BSTR* bstrPreferredServer) override;
  HRESULT GetPreferredServers(VARIANT* pvaData) override;
  HRESULT GetPreferredServers2(VARIANT* pvaData) override;
  HRESULT AddPreferredServer(BSTR bstrPreferredServer, BSTR bstrHost1, BSTR bstrHost2, BSTR bstrSymbolName) override;
  HRESULT AddPreferredServer2(BSTR bstrClient, BSTR bstrPreferredServer) override;
  HRESULT RemovePreferredServer(BSTR bstrPreferredServer, BSTR bstrHost1, BSTR bstrHost2, BSTR bstrSymbolName) override;
  HRESULT RemovePreferredServer2(BSTR bstrClient) override;
  HRESULT RemoveAllPreferredServer() override;
  HRESULT RemoveAllPreferredServer2() override;
  HRESULT GetDefaultArea(BSTR* szDefArea) override;
  HRESULT SetDefaultArea(BSTR szDefArea) override;
  HRESULT GetAreaOfServer(BSTR szServerType, BSTR szServer, BSTR* szArea) override;
  HRESULT GetPlant(VARIANT* pvaPlant) override;
  HRESULT SetPlant(BSTR bstrPlant) override;
  HRESULT GetOwnPlant(BSTR* pbstrPlant) override;
  HRESULT GetProject(VARIANT* rProject) override;
  HRESULT SetProject(BSTR szProject) override;
  HRESULT GetOwnProject(BSTR* szProject) override;
  HRESULT ToXML(BSTR* bstrXML) override;
 protected:
  CReadOnlyDistData() = default;
  ~CReadOnlyDistData() override;

 private:
  IZylDistData* shared_ = nullptr;  // one reference
};
