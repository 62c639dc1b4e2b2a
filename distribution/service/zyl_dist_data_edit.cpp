// The changing methods of CZylDistData: each checks its arguments, makes
// the change on the other computer's object first when this one is a
// mirror, then changes the tables under the data lock, and lets a new entry
// write itself into the main file.
#include <functional>
#include <initializer_list>
#include <utility>

#include "distribution/service/dist_call_trace.h"
#include "distribution/service/ini_helper.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/oleaut/bstr.h"

namespace {

using Text = std::u16string;

Text FromBstr(BSTR s) { return TextOfBstr(s); }
Text Normal(BSTR s) { return CIniHelper::NormalForm(FromBstr(s)); }

bool AnyNull(std::initializer_list<BSTR> inputs) {
  for (BSTR s : inputs)
    if (s == nullptr) return true;
  return false;
}


}  // namespace

// Runs `call` on the mirrored object when there is one; its failure ends the
// method before anything changes here.
#define ZYL_FORWARD_TO_REMOTE(call)                    \
  do {                                                 \
    IZylDistData* remote = nullptr;                    \
    {                                                  \
      std::lock_guard<std::recursive_mutex> hold(lock_); \
      remote = remote_;                                \
      if (remote) remote->AddRef();                    \
    }                                                  \
    if (remote) {                                      \
      HRESULT remote_hr = remote->call;                \
      remote->Release();                               \
      if (FAILED(remote_hr)) return trace.Return(remote_hr); \
    }                                                  \
  } while (0)

HRESULT CZylDistData::AddServerType(BSTR szServerType) {
  DistCallTrace trace(u"AddServerType", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddServerType(szServerType));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text name = FromBstr(szServerType);
  if (types_.Lookup(name)) return trace.Return(S_OK);
  CFLProviderType::Ptr type = CFLProviderType::ParseLine(name + u"=");
  if (!types_.Add(type)) return trace.Return(E_FAIL);
  WriteNew(type);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveServerType(BSTR szServerType) {
  DistCallTrace trace(u"RemoveServerType", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveServerType(szServerType));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return trace.Return(types_.Remove(FromBstr(szServerType)) ? S_OK : E_FAIL);
}

HRESULT CZylDistData::WriteFirstLevelServer(BSTR szServerType, BSTR szServer, BSTR szDefaultServer,
                                            BSTR szCentralServer, BSTR szIID) {
  DistCallTrace trace(u"WriteFirstLevelServer", {{u"ServerType", szServerType},
                                             {u"Server", szServer},
                                             {u"DefaultServer", szDefaultServer},
                                             {u"CentralServer", szCentralServer},
                                             {u"IID", szIID}});
  if (AnyNull({szServerType, szServer, szIID})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(WriteFirstLevelServer(szServerType, szServer, szDefaultServer, szCentralServer, szIID));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  if (!server_hosts_.Lookup(FromBstr(szServer))) return trace.Return(E_FAIL);
  CFLProvider& provider = type->Provider();
  provider.SetServer(FromBstr(szServer));
  provider.SetDefault(FromBstr(szDefaultServer));
  provider.SetIID(FromBstr(szIID));
  Text central = FromBstr(szCentralServer);
  if (central.empty()) {
    provider.ClearCentralServers();
  } else {
    provider.AddCentralServer(central);
    if (provider.CentralServers().size() == 1) {
      std::vector<Text> prefixes;
      type->Prefixes().GetKeys(&prefixes);
      provider.SetCentralForPrefixes(prefixes);
    }
  }
  Text main = MainFile();
  if (!main.empty()) {
    provider.AddSourceFile(main);
    provider.Write();
  }
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddSecondLevelServer(BSTR szServerType, BSTR szServer) {
  DistCallTrace trace(u"AddSecondLevelServer", {{u"ServerType", szServerType}, {u"Server", szServer}});
  if (AnyNull({szServerType, szServer})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddSecondLevelServer(szServerType, szServer));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text server = Normal(szServer);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  if (!server_hosts_.Lookup(server)) return trace.Return(E_FAIL);
  for (const CSLProvider::Ptr& known : type->SecondLevel().All())
    if (CIniHelper::EqualNoCase(known->Provider(), server)) return trace.Return(S_OK);
  Text key = type->SecondLevel().NextFreeKey();
  if (key.empty()) return trace.Return(E_FAIL);
  CSLProvider::Ptr entry = CSLProvider::Create(type->Name(), key, server);
  if (!type->SecondLevel().Add(entry)) return trace.Return(E_FAIL);
  WriteNew(entry);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveSecondLevelServer(BSTR szServerType, BSTR szServer) {
  DistCallTrace trace(u"RemoveSecondLevelServer", {{u"ServerType", szServerType}, {u"Server", szServer}});
  if (AnyNull({szServerType, szServer})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveSecondLevelServer(szServerType, szServer));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  return trace.Return(type->SecondLevel().Remove(CIniHelper::Trim(FromBstr(szServer))) ? S_OK : E_FAIL);
}

HRESULT CZylDistData::RemoveAllSecondLevelServer(BSTR szServerType) {
  DistCallTrace trace(u"RemoveAllSecondLevelServer", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveAllSecondLevelServer(szServerType));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  type->SecondLevel().RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddRedundantHost(BSTR szMaster, BSTR szStandBy) {
  DistCallTrace trace(u"AddRedundantHost", {{u"Master", szMaster}, {u"StandBy", szStandBy}});
  if (AnyNull({szMaster, szStandBy})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddRedundantHost(szMaster, szStandBy));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text master = Normal(szMaster), standby = Normal(szStandBy);
  CRedundantHost::Ptr pair = CRedundantHost::Create(redundant_hosts_.NextFreeKey(), master, standby);
  if (CRedundantHost::Ptr known = redundant_hosts_.FindByHost(master))
    return trace.Return(known->IsSame(*pair) ? S_OK : E_FAIL);
  if (pair->Key().empty() || !redundant_hosts_.Add(pair)) return trace.Return(E_FAIL);
  WriteNew(pair);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveRedundantHost(BSTR szMaster) {
  DistCallTrace trace(u"RemoveRedundantHost", {{u"Master", szMaster}});
  if (szMaster == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveRedundantHost(szMaster));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  redundant_hosts_.RemoveByHost(CIniHelper::Trim(FromBstr(szMaster)));
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveAllRedundantHosts() {
  DistCallTrace trace(u"RemoveAllRedundantHosts", {});
  ZYL_FORWARD_TO_REMOTE(RemoveAllRedundantHosts());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  redundant_hosts_.RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddServerPrefix(BSTR szServerType, BSTR szPrefix, BSTR szServer) {
  DistCallTrace trace(u"AddServerPrefix", {{u"ServerType", szServerType}, {u"Prefix", szPrefix}, {u"Server", szServer}});
  if (AnyNull({szServerType, szPrefix, szServer})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddServerPrefix(szServerType, szPrefix, szServer));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text prefix = Normal(szPrefix), server = Normal(szServer);
  if (!server_hosts_.Lookup(server)) return trace.Return(E_INVALIDARG);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  if (CPrefix::Ptr known = type->Prefixes().Lookup(prefix, true))
    return trace.Return(CIniHelper::EqualNoCase(known->Server(), server) ? S_OK : E_FAIL);
  Text key = type->Prefixes().NextFreeKey();
  if (key.empty()) return trace.Return(E_FAIL);
  CPrefix::Ptr entry = CPrefix::Create(type->Name(), key, prefix, server);
  if (!type->Prefixes().Add(entry)) return trace.Return(E_FAIL);
  WriteNew(entry);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveServerPrefix(BSTR szServerType, BSTR szPrefix) {
  DistCallTrace trace(u"RemoveServerPrefix", {{u"ServerType", szServerType}, {u"Prefix", szPrefix}});
  if (AnyNull({szServerType, szPrefix})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveServerPrefix(szServerType, szPrefix));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  return trace.Return(type->Prefixes().Remove(FromBstr(szPrefix)) ? S_OK : E_FAIL);
}

HRESULT CZylDistData::RemoveAllServerPrefixes(BSTR szServerType) {
  DistCallTrace trace(u"RemoveAllServerPrefixes", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveAllServerPrefixes(szServerType));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  type->Prefixes().RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddServerHost(BSTR szServer, BSTR szMaster) {
  DistCallTrace trace(u"AddServerHost", {{u"Server", szServer}, {u"Master", szMaster}});
  if (AnyNull({szServer, szMaster})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddServerHost(szServer, szMaster));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text server = Normal(szServer), host = Normal(szMaster);
  if (CServerHost::Ptr known = server_hosts_.Lookup(server))
    return trace.Return(CIniHelper::EqualNoCase(known->Host(), host) ? S_OK : E_FAIL);
  Text key = server_hosts_.NextFreeKey();
  if (key.empty()) return trace.Return(E_FAIL);
  CServerHost::Ptr entry = CServerHost::Create(key, server, host);
  if (!server_hosts_.Add(entry)) return trace.Return(E_FAIL);
  WriteNew(entry);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveServerHost(BSTR szServer) {
  DistCallTrace trace(u"RemoveServerHost", {{u"Server", szServer}});
  if (szServer == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveServerHost(szServer));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return trace.Return(server_hosts_.Remove(FromBstr(szServer)) ? S_OK : E_FAIL);
}

HRESULT CZylDistData::RemoveAllServerHost() {
  DistCallTrace trace(u"RemoveAllServerHost", {});
  ZYL_FORWARD_TO_REMOTE(RemoveAllServerHost());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  server_hosts_.RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RenameServer(BSTR szOld, BSTR szNew) {
  DistCallTrace trace(u"RenameServer", {{u"Old", szOld}, {u"New", szNew}});
  if (AnyNull({szOld, szNew})) return E_INVALIDARG;
  if (CIniHelper::EqualNoCase(FromBstr(szOld), FromBstr(szNew))) return trace.Return(E_INVALIDARG);
  ZYL_FORWARD_TO_REMOTE(RenameServer(szOld, szNew));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  server_hosts_.RenameHost(FromBstr(szOld), FromBstr(szNew));
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RenameHost(BSTR szOld, BSTR szNew) {
  DistCallTrace trace(u"RenameHost", {{u"Old", szOld}, {u"New", szNew}});
  if (AnyNull({szOld, szNew})) return E_INVALIDARG;
  if (CIniHelper::EqualNoCase(FromBstr(szOld), FromBstr(szNew))) return trace.Return(E_INVALIDARG);
  ZYL_FORWARD_TO_REMOTE(RenameHost(szOld, szNew));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text old_name = FromBstr(szOld), new_name = FromBstr(szNew);
  server_hosts_.RenameHost(old_name, new_name);
  redundant_hosts_.RenameHost(old_name, new_name);
  preferred_.RenameHost(old_name, new_name);
  preferred2_.RenameHost(old_name, new_name);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddDistHost(BSTR szHost) {
  DistCallTrace trace(u"AddDistHost", {{u"Host", szHost}});
  if (szHost == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddDistHost(szHost));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text host = Normal(szHost);
  // A host listed already keeps its one line.
  std::vector<Text> hosts;
  dist_hosts_.GetHosts(&hosts);
  for (const Text& known : hosts)
    if (known == CIniHelper::Upper(host)) return trace.Return(S_OK);
  Text key = dist_hosts_.NextFreeKey();
  if (key.empty()) return trace.Return(E_FAIL);
  CDistHost::Ptr entry = CDistHost::ParseLine(key + u"=" + host);
  if (!entry || !dist_hosts_.Add(entry)) return trace.Return(E_FAIL);
  WriteNew(entry);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveDistHost(BSTR szHost) {
  DistCallTrace trace(u"RemoveDistHost", {{u"Host", szHost}});
  if (szHost == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemoveDistHost(szHost));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return trace.Return(dist_hosts_.Remove(FromBstr(szHost)) ? S_OK : E_FAIL);
}

HRESULT CZylDistData::RemoveAllDistHosts() {
  DistCallTrace trace(u"RemoveAllDistHosts", {});
  ZYL_FORWARD_TO_REMOTE(RemoveAllDistHosts());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  dist_hosts_.RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddPreferredServer(BSTR bstrPreferredServer, BSTR bstrHost1, BSTR bstrHost2,
                                         BSTR bstrSymbolName) {
  DistCallTrace trace(u"AddPreferredServer", {{u"PreferredServer", bstrPreferredServer},
                                          {u"Host1", bstrHost1},
                                          {u"Host2", bstrHost2},
                                          {u"SymbolName", bstrSymbolName}});
  if (bstrPreferredServer == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddPreferredServer(bstrPreferredServer, bstrHost1, bstrHost2, bstrSymbolName));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CPreferredServer::Ptr rule = CPreferredServer::Create(preferred_.NextFreeKey(), Normal(bstrPreferredServer),
                                                        Normal(bstrHost1), Normal(bstrHost2), Normal(bstrSymbolName));
  if (CPreferredServer::Ptr known = preferred_.FindSame(*rule))
    return trace.Return(CIniHelper::EqualNoCase(known->Preferred(), rule->Preferred()) ? S_OK : E_FAIL);
  if (rule->Key().empty() || !preferred_.Add(rule)) return trace.Return(E_FAIL);
  WriteNew(rule);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::AddPreferredServer2(BSTR bstrClient, BSTR bstrPreferredServer) {
  DistCallTrace trace(u"AddPreferredServer2", {{u"Client", bstrClient}, {u"PreferredServer", bstrPreferredServer}});
  if (AnyNull({bstrClient, bstrPreferredServer})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(AddPreferredServer2(bstrClient, bstrPreferredServer));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text client = Normal(bstrClient), preferred = Normal(bstrPreferredServer);
  if (CPreferredServer2::Ptr known = preferred2_.Find(client))
    return trace.Return(CIniHelper::EqualNoCase(known->Preferred(), preferred) ? S_OK : E_FAIL);
  Text key = preferred2_.NextFreeKey();
  if (key.empty()) return trace.Return(E_FAIL);
  CPreferredServer2::Ptr rule = CPreferredServer2::ParseLine(key + u"=" + client + u" " + preferred);
  if (!preferred2_.Add(rule)) return trace.Return(E_FAIL);
  WriteNew(rule);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemovePreferredServer(BSTR bstrPreferredServer, BSTR bstrHost1, BSTR bstrHost2,
                                            BSTR bstrSymbolName) {
  DistCallTrace trace(u"RemovePreferredServer", {{u"PreferredServer", bstrPreferredServer},
                                             {u"Host1", bstrHost1},
                                             {u"Host2", bstrHost2},
                                             {u"SymbolName", bstrSymbolName}});
  if (AnyNull({bstrPreferredServer, bstrHost1, bstrHost2, bstrSymbolName})) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemovePreferredServer(bstrPreferredServer, bstrHost1, bstrHost2, bstrSymbolName));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  bool removed = preferred_.Remove(CIniHelper::Trim(FromBstr(bstrHost1)), CIniHelper::Trim(FromBstr(bstrHost2)),
                                   CIniHelper::Trim(FromBstr(bstrSymbolName)));
  return trace.Return(removed ? S_OK : E_FAIL);
}

HRESULT CZylDistData::RemovePreferredServer2(BSTR bstrClient) {
  DistCallTrace trace(u"RemovePreferredServer2", {{u"Client", bstrClient}});
  if (bstrClient == nullptr) return E_INVALIDARG;
  ZYL_FORWARD_TO_REMOTE(RemovePreferredServer2(bstrClient));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return trace.Return(preferred2_.Remove(FromBstr(bstrClient)) ? S_OK : E_FAIL);
}

HRESULT CZylDistData::RemoveAllPreferredServer() {
  DistCallTrace trace(u"RemoveAllPreferredServer", {});
  // The other computer is asked before the data lock is taken, as in every
  // other changing method: a slow computer then stalls no lookup here.
  ZYL_FORWARD_TO_REMOTE(RemoveAllPreferredServer());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  preferred_.RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::RemoveAllPreferredServer2() {
  DistCallTrace trace(u"RemoveAllPreferredServer2", {});
  ZYL_FORWARD_TO_REMOTE(RemoveAllPreferredServer2());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  preferred2_.RemoveAll();
  return trace.Return(S_OK);
}

HRESULT CZylDistData::SetSpecial(const char16_t* method, BSTR value, int which) {
  DistCallTrace trace(method, {{u"Value", value}});
  if (value == nullptr) return trace.Return(E_POINTER);
  if (SysStringLen(value) == 0) return trace.Return(E_INVALIDARG);
  switch (which) {
    case 0: ZYL_FORWARD_TO_REMOTE(SetDefaultArea(value)); break;
    case 1: ZYL_FORWARD_TO_REMOTE(SetPlant(value)); break;
    default: ZYL_FORWARD_TO_REMOTE(SetProject(value)); break;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Text normal = Normal(value);
  Text main = MainFile();
  switch (which) {
    case 0: areas_.SetDefault(normal, main); break;
    case 1: plants_.SetName(normal, main); break;
    default: projects_.SetName(normal, main); break;
  }
  return trace.Return(S_OK);
}

HRESULT CZylDistData::SetDefaultArea(BSTR szDefArea) { return SetSpecial(u"SetDefaultArea", szDefArea, 0); }
HRESULT CZylDistData::SetPlant(BSTR bstrPlant) { return SetSpecial(u"SetPlant", bstrPlant, 1); }
HRESULT CZylDistData::SetProject(BSTR szProject) { return SetSpecial(u"SetProject", szProject, 2); }
