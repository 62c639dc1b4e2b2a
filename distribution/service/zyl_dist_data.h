// CZylDistData: the distribution configuration of one directory of ".dcf"
// files (or the mirror of another computer's configuration), behind
// IZylDistData: its tables, reading the files, the lookups of the
// multiplexers, the changes of the configuration tools, and its XML form.
//
// Files: a directory's ".dcf" files are read once (ReadFromDirectory); the
// main file - the one named like the directory, else the first found - is
// read first and receives new entries. Every change goes into the tables
// and, through the entries, into the files that hold them; a mirror
// (SetRemote) has no files and makes every change on the other computer's
// object first.
//
// Threads: a free-threaded object; any thread calls any method. A
// re-entrant data lock serialises the methods (the Multi lookups and
// LookupLocalServerPrefix take it per element or not at all); the tables'
// locks are taken after it. Every method traces its entry and its result.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "distribution/service/area.h"
#include "distribution/service/dynamic_provider.h"
#include "distribution/service/fl_provider.h"
#include "distribution/service/preferred_server.h"
#include "distribution/service/redundant_host.h"
#include "distribution/service/server_host.h"
#include "platform/comkit/object.h"
#include "zyldistservice.h"

class CZylDistData : public zyl::com::ObjectRoot, public IZylDistData {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IZylDistData>>;

  // For the repository. `directory` without its trailing backslash;
  // `main_file` empty or the full path of the main file. 0x80070002 when
  // there is no file; else the result of the first file that fails.
  HRESULT ReadFromDirectory(const std::u16string& directory, const std::u16string& main_file);
  // S_OK, or E_FAIL when an entry of the file conflicts or is refused.
  HRESULT ReadIniFile(const std::u16string& path);
  // Fills an empty object from a document written by ToXML; false (and the
  // tables empty) for a text that is not well-formed or has no "DistData"
  // root.
  bool LoadFromXML(const std::u16string& xml);
  // A dynamic provider as a server of its type: S_OK, or E_FAIL (nothing
  // changed) when its type is not configured, its configuration name is a
  // server already or its prefix is taken.
  HRESULT AddDynamicProvider(const CDynamicProvider& provider);
  // Takes out what AddDynamicProvider entered; what is not there is passed
  // over.
  void RemoveDynamicProvider(const CDynamicProvider& provider);
  // The body of the XML form (files and tables), under the data lock.
  void WriteXmlBody(std::u16string* text);
  // The object of the other computer that this one mirrors (one reference).
  void SetRemote(IZylDistData* remote);
  // Every host the server hosts, redundant pairs and distribution hosts name.
  void CollectHosts(std::vector<std::u16string>* hosts);
  std::vector<std::u16string> Files() const;

  // IZylDistData
  HRESULT GetServerTypes(VARIANT* retval) override;
  HRESULT AddServerType(BSTR szServerType) override;
  HRESULT RemoveServerType(BSTR szServerType) override;
  HRESULT ReadFirstLevelServer(BSTR szServerType, BSTR* szDefaultServer, BSTR* szCentralServer, BSTR* szIID,
                               BSTR* szHost, BSTR* szServer) override;
  HRESULT WriteFirstLevelServer(BSTR szServerType, BSTR szServer, BSTR szDefaultServer, BSTR szCentralServer,
                                BSTR szIID) override;
  HRESULT LookupCentralServer(BSTR szServerType, BSTR szPrefix, BSTR* szServer, BSTR* szHost1,
                              BSTR* szHost2) override;
  HRESULT GetSecondLevelServer(BSTR szServerType, VARIANT* retval) override;
  HRESULT AddSecondLevelServer(BSTR szServerType, BSTR szServer) override;
  HRESULT RemoveSecondLevelServer(BSTR szServerType, BSTR szServer) override;
  HRESULT RemoveAllSecondLevelServer(BSTR szServerType) override;
  HRESULT GetRedundantHosts(VARIANT* retval) override;
  HRESULT AddRedundantHost(BSTR szMaster, BSTR szStandBy) override;
  HRESULT RemoveRedundantHost(BSTR szMaster) override;
  HRESULT RemoveAllRedundantHosts() override;
  HRESULT LookupPrefix(BSTR szPrefix, BSTR szServerType, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) override;
  HRESULT LookupPrefixMulti(BSTR szServerType, VARIANT vtPrefixes, VARIANT* pvtServers, VARIANT* pvtHost1s,
                            VARIANT* pvtHost2s, VARIANT* pvtErrors) override;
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
  HRESULT RemovePreferredServer(BSTR bstrPreferredServer, BSTR bstrHost1, BSTR bstrHost2,
                                BSTR bstrSymbolName) override;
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
  CZylDistData() = default;
  ~CZylDistData() override;

 private:
  // The server's host (empty when the server has none) and its partner.
  HRESULT HostsOfServer(const std::u16string& server, std::u16string* host1, std::u16string* host2,
                        bool* found);
  HRESULT HostsOfNormalServer(std::u16string_view server, std::u16string* host1, std::u16string* host2,
                              bool* found);
  HRESULT LookupServerLocked(const std::u16string& server, BSTR* host1, BSTR* host2);
  // The main file, or empty for an object without files.
  std::u16string MainFile() const;
  // Records the main file in a new entry and lets it write itself.
  template <typename Entry>
  void WriteNew(const Entry& entry);
  HRESULT SetSpecial(const char16_t* method, BSTR value, int which);

  mutable std::recursive_mutex lock_;
  CFLProviderTypes types_;
  CServerHosts server_hosts_;
  CRedundantHosts redundant_hosts_;
  CPreferredServers preferred_;
  CPreferredServer2s preferred2_;
  CDistHosts dist_hosts_;
  CProjects projects_;
  CPlants plants_;
  CAreas areas_;
  IZylDistData* remote_ = nullptr;
  std::vector<std::u16string> files_;
};

template <typename Entry>
void CZylDistData::WriteNew(const Entry& entry) {
  std::u16string main = MainFile();
  if (main.empty()) return;
  entry->AddSourceFile(main);
  entry->Write();
}
