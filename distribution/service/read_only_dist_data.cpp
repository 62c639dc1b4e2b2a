#include "distribution/service/read_only_dist_data.h"

#include "platform/base/errors.h"

IZylDistData* CReadOnlyDistData::Create(IZylDistData* shared) {
  HRESULT hr = S_OK;
  auto* view = zyl::com::Object<CReadOnlyDistData>::New(nullptr, &hr);
  if (view == nullptr) return nullptr;
  shared->AddRef();
  view->shared_ = shared;
  return view;
}

CReadOnlyDistData::~CReadOnlyDistData() {
  if (shared_ != nullptr) shared_->Release();
}

HRESULT CReadOnlyDistData::GetServerTypes(VARIANT* retval) {
  return shared_->GetServerTypes(retval);
}

HRESULT CReadOnlyDistData::AddServerType(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveServerType(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::ReadFirstLevelServer(BSTR szServerType, BSTR* szDefaultServer, BSTR* szCentralServer, BSTR* szIID, BSTR* szHost, BSTR* szServer) {
  return shared_->ReadFirstLevelServer(szServerType, szDefaultServer, szCentralServer, szIID, szHost, szServer);
}

HRESULT CReadOnlyDistData::WriteFirstLevelServer(BSTR, BSTR, BSTR, BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::LookupCentralServer(BSTR szServerType, BSTR szPrefix, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) {
  return shared_->LookupCentralServer(szServerType, szPrefix, szServer, szHost1, szHost2);
}

HRESULT CReadOnlyDistData::GetSecondLevelServer(BSTR szServerType, VARIANT* retval) {
  return shared_->GetSecondLevelServer(szServerType, retval);
}

HRESULT CReadOnlyDistData::AddSecondLevelServer(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveSecondLevelServer(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllSecondLevelServer(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetRedundantHosts(VARIANT* retval) {
  return shared_->GetRedundantHosts(retval);
}

HRESULT CReadOnlyDistData::AddRedundantHost(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveRedundantHost(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllRedundantHosts() {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::LookupPrefix(BSTR szPrefix, BSTR szServerType, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) {
  return shared_->LookupPrefix(szPrefix, szServerType, szServer, szHost1, szHost2);
}

HRESULT CReadOnlyDistData::LookupPrefixMulti(BSTR szServerType, VARIANT vtPrefixes, VARIANT* pvtServers, VARIANT* pvtHost1s, VARIANT* pvtHost2s, VARIANT* pvtErrors) {
  return shared_->LookupPrefixMulti(szServerType, vtPrefixes, pvtServers, pvtHost1s, pvtHost2s, pvtErrors);
}

HRESULT CReadOnlyDistData::LookupLocalServerPrefix(BSTR szServerType, BSTR* spzPrefix) {
  return shared_->LookupLocalServerPrefix(szServerType, spzPrefix);
}

HRESULT CReadOnlyDistData::GetServerPrefixes(BSTR szServerType, VARIANT* retval) {
  return shared_->GetServerPrefixes(szServerType, retval);
}

HRESULT CReadOnlyDistData::AddServerPrefix(BSTR, BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveServerPrefix(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllServerPrefixes(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::LookupServer(BSTR szName, BSTR* szHost1, BSTR* szHost2) {
  return shared_->LookupServer(szName, szHost1, szHost2);
}

HRESULT CReadOnlyDistData::LookupServerMulti(VARIANT vtServers, VARIANT* pvtHost1s, VARIANT* pvtHost2s, VARIANT* pvtErrors) {
  return shared_->LookupServerMulti(vtServers, pvtHost1s, pvtHost2s, pvtErrors);
}

HRESULT CReadOnlyDistData::LookupDefaultServer(BSTR szServerType, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) {
  return shared_->LookupDefaultServer(szServerType, szServer, szHost1, szHost2);
}

HRESULT CReadOnlyDistData::GetServerHost(VARIANT* retval) {
  return shared_->GetServerHost(retval);
}

HRESULT CReadOnlyDistData::AddServerHost(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveServerHost(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllServerHost() {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RenameServer(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RenameHost(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetDistHosts(VARIANT* retval) {
  return shared_->GetDistHosts(retval);
}

HRESULT CReadOnlyDistData::AddDistHost(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveDistHost(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllDistHosts() {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetPreferredServer(BSTR bstrHost1, BSTR bstrHost2, BSTR bstrSymbolName, BSTR* bstrPreferredServer) {
  return shared_->GetPreferredServer(bstrHost1, bstrHost2, bstrSymbolName, bstrPreferredServer);
}

HRESULT CReadOnlyDistData::GetPreferredServer2(BSTR bstrClient, BSTR bstrHost1, BSTR bstrHost2, BSTR* bstrPreferredServer) {
  return shared_->GetPreferredServer2(bstrClient, bstrHost1, bstrHost2, bstrPreferredServer);
}

HRESULT CReadOnlyDistData::GetPreferredServers(VARIANT* pvaData) {
  return shared_->GetPreferredServers(pvaData);
}

HRESULT CReadOnlyDistData::GetPreferredServers2(VARIANT* pvaData) {
  return shared_->GetPreferredServers2(pvaData);
}

HRESULT CReadOnlyDistData::AddPreferredServer(BSTR, BSTR, BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::AddPreferredServer2(BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemovePreferredServer(BSTR, BSTR, BSTR, BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemovePreferredServer2(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllPreferredServer() {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::RemoveAllPreferredServer2() {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetDefaultArea(BSTR* szDefArea) {
  return shared_->GetDefaultArea(szDefArea);
}

HRESULT CReadOnlyDistData::SetDefaultArea(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetAreaOfServer(BSTR szServerType, BSTR szServer, BSTR* szArea) {
  return shared_->GetAreaOfServer(szServerType, szServer, szArea);
}

HRESULT CReadOnlyDistData::GetPlant(VARIANT* pvaPlant) {
  return shared_->GetPlant(pvaPlant);
}

HRESULT CReadOnlyDistData::SetPlant(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetOwnPlant(BSTR* pbstrPlant) {
  return shared_->GetOwnPlant(pbstrPlant);
}

HRESULT CReadOnlyDistData::GetProject(VARIANT* rProject) {
  return shared_->GetProject(rProject);
}

HRESULT CReadOnlyDistData::SetProject(BSTR) {
  return E_ACCESSDENIED;
}

HRESULT CReadOnlyDistData::GetOwnProject(BSTR* szProject) {
  return shared_->GetOwnProject(szProject);
}

HRESULT CReadOnlyDistData::ToXML(BSTR* bstrXML) {
  return shared_->ToXML(bstrXML);
}
