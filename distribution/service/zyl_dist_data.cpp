/*
 * Holds one configuration in tables and answers the COM lookups on them. The tables are filled
 * from the .dcf files of a folder or from the XML form that ToXML writes; dynamic providers add
 * entries and take them away afterwards. A typical lookup goes from provider type and prefix to a
 * server name, then to its host and to that host's partner in a redundant pair. The Multi lookups
 * repeat the single ones and collect a result per element. lock_ is recursive because methods that
 * hold it call others that take it again.
 */
#include "distribution/service/zyl_dist_data.h"

#include <initializer_list>
#include <utility>

#include "distribution/service/dist_arrays.h"
#include "distribution/service/dist_call_trace.h"
#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"
#include "platform/files/file_attributes.h"
#include "platform/files/find_file.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/computer_name.h"

namespace {

using Text = std::u16string;

Text FromBstr(BSTR s) { return TextOfBstr(s); }

// The caller owns the new string. An empty text gives an allocated empty BSTR, which differs from
// the null that ClearOut leaves.
void SetOut(BSTR* out, const Text& text) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Runs before a lookup can fail, so that a failed search does not hand back the client's stale
// pointer. The old value is overwritten, not freed.
void ClearOut(std::initializer_list<BSTR*> outs) {
  for (BSTR* out : outs)
    if (out != nullptr) *out = nullptr;
}

// size goes in as the buffer length with room for the null and comes back without it: for PC01 it
// returns as 4. A failure gives an empty name.
Text LocalComputerName() {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return Text();
  return Text(name, size);
}


bool AnyNull(std::initializer_list<const void*> pointers) {
  for (const void* p : pointers)
    if (p == nullptr) return true;
  return false;
}

// A list as the methods hand it out: VT_EMPTY and `empty_result` when there
// is nothing.
HRESULT ListOrEmpty(const std::vector<Text>& items, VARIANT* out, HRESULT empty_result) {
  if (items.empty()) return empty_result;
  return MakeDistList(items, out);
}

HRESULT TableOrEmpty(const std::vector<std::vector<Text>>& rows, size_t columns, VARIANT* out,
                     HRESULT empty_result) {
  // The code for an empty table is the method's choice and part of what clients see:
  // GetRedundantHosts passes S_FALSE, GetPreferredServers S_OK.
  if (rows.empty()) return empty_result;
  return MakeDistTable(rows, columns, out);
}

// The frame of a method without string arguments that answers a VARIANT:
// entry and exit traces, E_POINTER, VT_EMPTY, the data lock.
template <typename Body>
HRESULT AnswerVariant(const char16_t* method, std::recursive_mutex& lock, VARIANT* out, Body body) {
  DistCallTrace trace(method, {});
  if (out == nullptr) return trace.Return(E_POINTER);
  // Sets VT_EMPTY without freeing an old value, so the client must pass a variant that owns
  // nothing.
  VariantInit(out);
  std::lock_guard<std::recursive_mutex> hold(lock);
  return trace.Return(body(out));
}

// The BSTR elements of a VT_ARRAY|VT_BSTR input (those of its first
// dimension); false for any other input.
bool ArrayElements(const VARIANT& input, std::vector<BSTR>* elements) {
  if (input.vt != (VT_ARRAY | VT_BSTR) || input.parray == nullptr || SafeArrayGetDim(input.parray) < 1)
    return false;
  SAFEARRAY* array = input.parray;
  ULONG n = array->rgsabound[0].cElements;
  BSTR* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) return false;
  // Copies the pointers, not the strings: the elements still belong to the client's array, must
  // not be freed here and last only as long as it does.
  elements->assign(data, data + n);
  SafeArrayUnaccessData(array);
  return true;
}

// Results of a Multi lookup: lists of n texts and the errors.
struct MultiResult {
  // texts[k][i] is the string of output list k for input i, errors[i] the result for input i. The
  // object owns the strings until HandOut gives them away.
  explicit MultiResult(size_t n, size_t lists) : texts(lists, std::vector<BSTR>(n, nullptr)), errors(n, S_OK) {}
  std::vector<std::vector<BSTR>> texts;
  std::vector<LONG> errors;

  HRESULT HandOut(std::initializer_list<VARIANT*> outs, VARIANT* errors_out) {
    size_t k = 0;
    for (VARIANT* out : outs) {
      SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(errors.size()));
      if (array == nullptr) return E_OUTOFMEMORY;
      BSTR* data = nullptr;
      SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
      // The swap moves ownership into the array and leaves the array's null in texts, so the
      // destructor frees no string twice. If a later array cannot be created, the strings not yet
      // moved are still freed there.
      for (size_t i = 0; i < errors.size(); ++i) std::swap(data[i], texts[k][i]);
      SafeArrayUnaccessData(array);
      out->vt = VT_ARRAY | VT_BSTR;
      out->parray = array;
      ++k;
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(errors.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    LONG* data = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    bool failed = false;
    for (size_t i = 0; i < errors.size(); ++i) {
      data[i] = errors[i];
      failed = failed || FAILED(errors[i]);
    }
    SafeArrayUnaccessData(array);
    errors_out->vt = VT_ARRAY | VT_I4;
    errors_out->parray = array;
    // Of three inputs with only the second failing, errors holds S_OK, the failure and S_OK, and
    // the call answers S_FALSE. That passes SUCCEEDED, so clients must look at the errors element
    // by element.
    return failed ? S_FALSE : S_OK;
  }
  ~MultiResult() {
    for (auto& list : texts)
      for (BSTR text : list) SysFreeString(text);
  }
};

}  // namespace

CZylDistData::~CZylDistData() {
  if (remote_ != nullptr) {
    // Release answers the count that remains; above 0 somebody else still holds the remote object,
    // which is traced and otherwise left alone.
    ULONG left = remote_->Release();
    if (left > 0)
      DistTrace(kDistTraceWarning, kDistLevelCalls,
                u"CZylDistData::d'tor - m_pIZylDistDataRemote remaining ref count: %d", static_cast<int>(left));
  }
}

// ---- Files

HRESULT CZylDistData::ReadFromDirectory(const std::u16string& directory, const std::u16string& main_file) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The list is read in order, and on a first load its first file becomes MainFile(). A given
  // main_file leads it even when the search finds no .dcf at all.
  std::vector<Text> list;
  if (!main_file.empty()) list.push_back(main_file);
  Text main_name;
  if (main_file.empty()) {
    Text dir = directory;
    while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
    size_t slash = dir.find_last_of(u"\\/");
    main_name = slash == Text::npos ? dir : dir.substr(slash + 1);
  }
  bool main_found = false;
  Text pattern = directory + u"\\*.dcf";
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      Text name(data.cFileName);
      Text full = directory + u"\\" + name;
      // It already leads the list and would be read twice without this check. The full texts are
      // compared, so main_file must be spelled as directory, backslash and name; upper or lower
      // case does not matter.
      if (!main_file.empty() && CIniHelper::EqualNoCase(full, main_file)) continue;
      // The search pattern can also match longer extensions through short 8.3 names, so the ending
      // is checked again. The length test keeps size() - 4 from wrapping around.
      if (name.size() < 4 || !CIniHelper::EqualNoCase(std::u16string_view(name).substr(name.size() - 4), u".dcf"))
        continue;
      if (main_file.empty() && !main_found &&
          CIniHelper::EqualNoCase(std::u16string_view(name).substr(0, name.size() - 4), main_name)) {
        main_found = true;
        list.insert(list.begin(), full);
      } else {
        list.push_back(full);
      }
    } while (FindNextFileW(search, &data));
    FindClose(search);
  }
  DistTrace(kDistTraceInfo, kDistLevelCalls,
            u"CZylDistData::ReadFromDirectory - Dir:%s, MainFile:%s, Number of dcf files:%d", directory.c_str(),
            main_file.c_str(), static_cast<int>(list.size()));
  // Only possible without a main_file. A folder that cannot be searched ends here too, since it
  // yields no names.
  if (list.empty()) {
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    DistTrace(kDistTraceError, kDistLevelCalls, u"CZylDistData::ReadFromDirectory - Dir:%s, MainFile:%s, FAILED:0x%X",
              directory.c_str(), main_file.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  for (const Text& file : list) {
    // The first file that fails ends the call; the files before it stay loaded and listed, while
    // the failing one is not listed.
    HRESULT hr = ReadIniFile(file);
    if (FAILED(hr)) return hr;
    files_.push_back(file);
  }
  return S_OK;
}

HRESULT CZylDistData::ReadIniFile(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  DistTrace(kDistTraceInfo, kDistLevelFiles, u"CZylDistData::ReadIniFile - %s", path.c_str());
  bool ok = server_hosts_.ReadSection(path);
  // ReadSection stands to the left of && so that the remaining tables are read even after one has
  // failed; with ok in front, a single failure would skip all that follow.
  ok = redundant_hosts_.ReadSection(path) && ok;
  ok = preferred_.ReadSection(path) && ok;
  ok = preferred2_.ReadSection(path) && ok;
  ok = dist_hosts_.ReadSection(path) && ok;
  ok = projects_.ReadSection(path) && ok;
  ok = plants_.ReadSection(path) && ok;
  ok = areas_.ReadSection(path) && ok;
  ok = types_.ReadSection(path) && ok;
  return ok ? S_OK : E_FAIL;
}

std::vector<std::u16string> CZylDistData::Files() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return files_;
}

std::u16string CZylDistData::MainFile() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The first entry is the main file through the order that ReadFromDirectory builds; the answer
  // is empty when no file was read.
  return files_.empty() ? Text() : files_.front();
}

void CZylDistData::SetRemote(IZylDistData* remote) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // AddRef comes before Release: if the same object is set again, its count cannot drop to zero
  // between the two calls. Null just lets the old object go.
  if (remote != nullptr) remote->AddRef();
  if (remote_ != nullptr) remote_->Release();
  remote_ = remote;
}

void CZylDistData::CollectHosts(std::vector<std::u16string>* hosts) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  server_hosts_.GetAllHosts(hosts);
  redundant_hosts_.GetAllHosts(hosts);
  dist_hosts_.GetHosts(hosts);
}

// ---- XML form

void CZylDistData::WriteXmlBody(std::u16string* text) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *text += u"<Files>\n";
  // LoadFromXML does not read the file list back, so an object filled from XML keeps files_ as it
  // was.
  for (const Text& file : files_) AppendXmlItem(text, u"File", {{u"path", &file}});
  *text += u"</Files>\n";
  // The tables written here and those read in LoadFromXML must stay the same set; one missing on
  // either side would be lost on the way.
  types_.ToXML(text);
  server_hosts_.ToXML(text);
  redundant_hosts_.ToXML(text);
  dist_hosts_.ToXML(text);
  plants_.ToXML(text);
  areas_.ToXML(text);
  projects_.ToXML(text);
  preferred_.ToXML(text);
  preferred2_.ToXML(text);
}

bool CZylDistData::LoadFromXML(const std::u16string& xml) {
  HRESULT hr;
  std::unique_ptr<DistXmlDocument> doc = DistXmlDocument::Parse(xml, &hr);
  // Parsing and the test of the root come before the lock, so a bad text changes nothing and does
  // not hold up other calls.
  if (!doc) {
    DistTrace(kDistTraceError, kDistLevelCalls, u"CZylDistData::LoadFromXML - not well-formed XML (%d chars)",
              static_cast<int>(xml.size()));
    return false;
  }
  DistXmlNode root = doc->Root();
  if (!root.IsNamed("DistData")) {
    DistTrace(kDistTraceError, kDistLevelCalls, u"CZylDistData::LoadFromXML - no DistData element");
    return false;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  types_.FromXML(root);
  server_hosts_.FromXML(root);
  redundant_hosts_.FromXML(root);
  dist_hosts_.FromXML(root);
  plants_.FromXML(root);
  areas_.FromXML(root);
  projects_.FromXML(root);
  preferred_.FromXML(root);
  preferred2_.FromXML(root);
  // True says that the text parsed and had the right root; how the single tables fared is not
  // reported.
  return true;
}

// ---- Dynamic providers

HRESULT CZylDistData::AddDynamicProvider(const CDynamicProvider& provider) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A provider becomes one server host entry and one prefix entry of its type. An unknown type, a
  // server name in use or a prefix in use refuses it before anything has changed.
  CFLProviderType::Ptr type = types_.Lookup(provider.Type());
  if (!type) return E_FAIL;
  const Text server = CIniHelper::Trim(provider.ConfigName());
  if (server_hosts_.Lookup(server)) return E_FAIL;
  if (type->Prefixes().Lookup(provider.Prefix(), true)) return E_FAIL;
  CServerHost::Ptr host = CServerHost::Create(Text(), server, provider.Host());
  if (!host || !server_hosts_.Add(host)) return E_FAIL;
  CPrefix::Ptr prefix = CPrefix::Create(type->Name(), Text(), provider.Prefix(), server);
  if (!prefix || !type->Prefixes().Add(prefix)) {
    // A refused provider leaves nothing behind.
    server_hosts_.Remove(server);
    return E_FAIL;
  }
  return S_OK;
}

void CZylDistData::RemoveDynamicProvider(const CDynamicProvider& provider) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(provider.Type());
  if (!type) return;
  // Trimmed in the same way as in AddDynamicProvider, which stored the entries under the trimmed
  // name.
  const Text server = CIniHelper::Trim(provider.ConfigName());
  // Only the entries the provider made: a configured prefix of the same
  // name names another server.
  CPrefix::Ptr prefix = type->Prefixes().Lookup(provider.Prefix(), true);
  if (prefix && prefix->Server() == server) type->Prefixes().Remove(provider.Prefix());
  CServerHost::Ptr host = server_hosts_.Lookup(server);
  if (host) server_hosts_.Remove(server);
}

HRESULT CZylDistData::ToXML(BSTR* bstrXML) {
  DistCallTrace trace(u"ToXML", {});
  if (bstrXML == nullptr) return trace.Return(E_POINTER);
  Text text = u"<DistData>\n";
  WriteXmlBody(&text);
  text += u"</DistData>\n";
  SetOut(bstrXML, text);
  return trace.Return(S_OK);
}

// ---- Lookups

HRESULT CZylDistData::HostsOfServer(const std::u16string& server, std::u16string* host1, std::u16string* host2,
                                    bool* found) {
  // Takes no lock itself; the lookups here call it with lock_ held.
  return HostsOfNormalServer(CIniHelper::NormalForm(server), host1, host2, found);
}

// host1 is the host of the server's own entry, host2 its partner in the redundant pair, whichever
// side that is: with master A and standby B, a server on B gives host1 B and host2 A. Without a
// pair host2 stays empty. An unknown server is no error but sets found to false. The name must
// already be in normal form, as it is not converted here.
HRESULT CZylDistData::HostsOfNormalServer(std::u16string_view server, std::u16string* host1,
                                          std::u16string* host2, bool* found) {
  host1->clear();
  host2->clear();
  CServerHost::Ptr entry = server_hosts_.LookupNormal(server);
  *found = entry != nullptr;
  if (!entry) return S_OK;
  Text host = entry->Host();
  *host1 = CIniHelper::NormalForm(host);
  if (CRedundantHost::Ptr pair = redundant_hosts_.FindByHost(host))
    *host2 = CIniHelper::NormalForm(CIniHelper::EqualNoCase(host, pair->Master()) ? pair->Standby() : pair->Master());
  return S_OK;
}

// Needs lock_ held and the outputs cleared beforehand: for an unknown server it returns without
// touching them.
HRESULT CZylDistData::LookupServerLocked(const std::u16string& server, BSTR* host1, BSTR* host2) {
  Text h1, h2;
  bool found = false;
  HostsOfServer(server, &h1, &h2, &found);
  if (!found) return E_INVALIDARG;
  SetOut(host1, h1);
  SetOut(host2, h2);
  return S_OK;
}

HRESULT CZylDistData::LookupServer(BSTR szName, BSTR* szHost1, BSTR* szHost2) {
  DistCallTrace trace(u"LookupServer", {{u"Name", szName}});
  if (szName == nullptr) return E_INVALIDARG;
  if (AnyNull({szHost1, szHost2})) return trace.Return(E_POINTER);
  ClearOut({szHost1, szHost2});
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return trace.Return(LookupServerLocked(FromBstr(szName), szHost1, szHost2));
}

HRESULT CZylDistData::LookupPrefix(BSTR szPrefix, BSTR szServerType, BSTR* szServer, BSTR* szHost1,
                                   BSTR* szHost2) {
  DistCallTrace trace(u"LookupPrefix", {{u"Prefix", szPrefix}, {u"ServerType", szServerType}});
  if (szPrefix == nullptr || szServerType == nullptr) return E_INVALIDARG;
  if (AnyNull({szServer, szHost1, szHost2})) return trace.Return(E_POINTER);
  ClearOut({szServer, szHost1, szHost2});
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(std::u16string_view(szServerType, SysStringLen(szServerType)));
  if (!type) return trace.Return(E_INVALIDARG);
  std::u16string_view prefix(szPrefix, SysStringLen(szPrefix));
  // Looked for anywhere in the text and before @default, so a prefix with both gives E_ABORT, a
  // code that no other case of this method uses. An unknown server type has been refused by then.
  if (prefix.find(u"@local") != std::u16string_view::npos) return trace.Return(E_ABORT);
  // Serves both @default and a prefix without an entry, so an unknown prefix alone is no error.
  // E_INVALIDARG comes back when the type has no default server or that server has no host entry.
  auto use_default = [&]() -> HRESULT {
    Text default_server = type->Provider().Default();
    if (default_server.empty()) return E_INVALIDARG;
    SetOut(szServer, default_server);
    return LookupServerLocked(default_server, szHost1, szHost2);
  };
  if (prefix.find(u"@default") != std::u16string_view::npos) return trace.Return(use_default());
  // Cuts the leading part of a three-part prefix: in A::B::P, first is 1 and another :: follows at
  // 4, so 3 characters go and B::P is looked up. B::P itself has only one separator and stays
  // whole, as does a text that begins with ::.
  size_t first = prefix.find(u"::");
  if (first != std::u16string_view::npos && first > 0 && prefix.find(u"::", first + 2) != std::u16string_view::npos)
    prefix.remove_prefix(first + 2);
  Text normal = CIniHelper::NormalForm(prefix);
  CPrefix::Ptr entry = type->Prefixes().LookupNormal(normal, true);
  // The lookup with true has precedence; the one with false is tried only when the first finds
  // nothing.
  if (!entry) entry = type->Prefixes().LookupNormal(normal, false);
  if (!entry) return trace.Return(use_default());
  Text server = CIniHelper::NormalForm(entry->Server());
  Text h1, h2;
  bool found = false;
  // found is not tested: a prefix whose server has no host entry answers S_OK with the server name
  // and empty hosts, whereas LookupServer answers E_INVALIDARG for such a server.
  HostsOfNormalServer(server, &h1, &h2, &found);
  SetOut(szServer, server);
  SetOut(szHost1, h1);
  SetOut(szHost2, h2);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::LookupPrefixMulti(BSTR szServerType, VARIANT vtPrefixes, VARIANT* pvtServers,
                                        VARIANT* pvtHost1s, VARIANT* pvtHost2s, VARIANT* pvtErrors) {
  DistCallTrace trace(u"LookupPrefixMulti", {{u"ServerType", szServerType}});
  std::vector<BSTR> prefixes;
  if (szServerType == nullptr || !ArrayElements(vtPrefixes, &prefixes)) return E_INVALIDARG;
  if (AnyNull({pvtServers, pvtHost1s, pvtHost2s, pvtErrors})) return trace.Return(E_POINTER);
  for (VARIANT* out : {pvtServers, pvtHost1s, pvtHost2s, pvtErrors}) VariantInit(out);
  // Three lists in the order servers, first hosts, second hosts; HandOut must get its outputs in
  // that same order.
  MultiResult result(prefixes.size(), 3);
  // A failure stays with its element: a null prefix gets E_INVALIDARG at its place and the loop
  // goes on.
  for (size_t i = 0; i < prefixes.size(); ++i)
    result.errors[i] = LookupPrefix(prefixes[i], szServerType, &result.texts[0][i], &result.texts[1][i],
                                    &result.texts[2][i]);
  return trace.Return(result.HandOut({pvtServers, pvtHost1s, pvtHost2s}, pvtErrors));
}

HRESULT CZylDistData::LookupServerMulti(VARIANT vtServers, VARIANT* pvtHost1s, VARIANT* pvtHost2s,
                                        VARIANT* pvtErrors) {
  DistCallTrace trace(u"LookupServerMulti", {});
  std::vector<BSTR> servers;
  if (!ArrayElements(vtServers, &servers)) return E_INVALIDARG;
  if (AnyNull({pvtHost1s, pvtHost2s, pvtErrors})) return trace.Return(E_POINTER);
  for (VARIANT* out : {pvtHost1s, pvtHost2s, pvtErrors}) VariantInit(out);
  MultiResult result(servers.size(), 2);
  for (size_t i = 0; i < servers.size(); ++i)
    result.errors[i] = LookupServer(servers[i], &result.texts[0][i], &result.texts[1][i]);
  return trace.Return(result.HandOut({pvtHost1s, pvtHost2s}, pvtErrors));
}

HRESULT CZylDistData::LookupDefaultServer(BSTR szServerType, BSTR* szServer, BSTR* szHost1, BSTR* szHost2) {
  DistCallTrace trace(u"LookupDefaultServer", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  if (AnyNull({szServer, szHost1, szHost2})) return trace.Return(E_POINTER);
  ClearOut({szServer, szHost1, szHost2});
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  Text server = type->Provider().Default();
  if (server.empty()) return trace.Return(E_INVALIDARG);
  // The server goes out in normal form here, while the default answer of LookupPrefix gives it as
  // stored.
  SetOut(szServer, CIniHelper::NormalForm(server));
  return trace.Return(LookupServerLocked(server, szHost1, szHost2));
}

HRESULT CZylDistData::LookupCentralServer(BSTR szServerType, BSTR szPrefix, BSTR* szServer, BSTR* szHost1,
                                          BSTR* szHost2) {
  DistCallTrace trace(u"LookupCentralServer", {{u"ServerType", szServerType}, {u"Prefix", szPrefix}});
  if (szServerType == nullptr) return E_INVALIDARG;
  if (AnyNull({szServer, szHost1, szHost2})) return trace.Return(E_POINTER);
  ClearOut({szServer, szHost1, szHost2});
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  Text server = type->Provider().GetCentralServer(FromBstr(szPrefix));
  Text host1, host2;
  if (CServerHost::Ptr entry = server_hosts_.Lookup(server)) {
    host1 = entry->Host();
    // Puts the master first whichever side the server is on, unlike HostsOfNormalServer: with
    // master A and standby B, a server on B gives host1 A and host2 B.
    if (CRedundantHost::Ptr pair = redundant_hosts_.FindByHost(host1)) {
      host1 = pair->Master();
      host2 = pair->Standby();
    }
  }
  // Reached even when the server has no host entry: the hosts are then empty and the call still
  // succeeds.
  SetOut(szServer, server);
  SetOut(szHost1, CIniHelper::NormalForm(host1));
  SetOut(szHost2, CIniHelper::NormalForm(host2));
  return trace.Return(S_OK);
}

HRESULT CZylDistData::LookupLocalServerPrefix(BSTR szServerType, BSTR* spzPrefix) {
  DistCallTrace trace(u"LookupLocalServerPrefix", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  if (spzPrefix == nullptr) return trace.Return(E_POINTER);
  *spzPrefix = nullptr;
  // Stands when the type is known but none of its prefixes leads to this computer.
  HRESULT hr = E_FAIL;
  Text answer;
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) {
    hr = E_INVALIDARG;
  } else {
    Text computer = LocalComputerName();
    for (const CPrefix::Ptr& entry : type->Prefixes().All()) {
      Text server = entry->Server();
      if (server.rfind(u".pck", 0) == 0) continue;
      CServerHost::Ptr host = server_hosts_.Lookup(server);
      if (!host) continue;
      Text name = host->Host();
      // The comparison is exact, without normal form, so upper and lower case count. The first
      // matching prefix ends the search.
      if (name == u"LOCALHOST" || name == computer) {
        // Colons at the end are cut off: an entry P1:: is answered as P1.
        answer = CIniHelper::Upper(entry->Prefix());
        while (!answer.empty() && answer.back() == u':') answer.pop_back();
        SetOut(spzPrefix, answer);
        hr = S_OK;
        break;
      }
    }
  }
  DistTrace(kDistTraceInfo, kDistLevelCalls, u"CZylDistData::LookupLocalServerPrefix - type: %s -> prefix: %s , hr:0x%08x",
            FromBstr(szServerType).c_str(), hr == S_OK ? answer.c_str() : u"-", static_cast<unsigned>(hr));
  return trace.Return(hr);
}

HRESULT CZylDistData::GetAreaOfServer(BSTR szServerType, BSTR szServer, BSTR* szArea) {
  DistCallTrace trace(u"GetAreaOfServer", {{u"ServerType", szServerType}, {u"Server", szServer}});
  if (szServerType == nullptr || szServer == nullptr) return E_INVALIDARG;
  if (szArea == nullptr) return trace.Return(E_POINTER);
  *szArea = nullptr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  Text area;
  Text server = FromBstr(szServer);
  // The first prefix entry that names the server decides, even when it has no area part. A normal
  // form of A::P gives the area A; P alone, or a server that no prefix names, gives an empty area
  // with S_OK.
  for (const CPrefix::Ptr& entry : type->Prefixes().All()) {
    if (!CIniHelper::EqualNoCase(entry->Server(), server)) continue;
    Text prefix = CIniHelper::NormalForm(entry->Prefix());
    size_t sep = prefix.find(u"::");
    if (sep != Text::npos) area = prefix.substr(0, sep);
    break;
  }
  SetOut(szArea, area);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::ReadFirstLevelServer(BSTR szServerType, BSTR* szDefaultServer, BSTR* szCentralServer,
                                           BSTR* szIID, BSTR* szHost, BSTR* szServer) {
  DistCallTrace trace(u"ReadFirstLevelServer", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  if (AnyNull({szDefaultServer, szCentralServer, szIID, szHost, szServer})) return trace.Return(E_POINTER);
  ClearOut({szDefaultServer, szCentralServer, szIID, szHost, szServer});
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  const CFLProvider& provider = type->Provider();
  Text server = provider.Server();
  // A server without a host entry leaves only szHost empty; past the argument checks, an unknown
  // type is the one case that fails.
  CServerHost::Ptr host = server_hosts_.Lookup(server);
  SetOut(szDefaultServer, provider.Default());
  SetOut(szCentralServer, provider.GetCentralServer(Text()));
  SetOut(szIID, provider.IID());
  SetOut(szHost, host ? host->Host() : Text());
  SetOut(szServer, server);
  return trace.Return(S_OK);
}

HRESULT CZylDistData::GetSecondLevelServer(BSTR szServerType, VARIANT* retval) {
  DistCallTrace trace(u"GetSecondLevelServer", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  if (retval == nullptr) return trace.Return(E_POINTER);
  VariantInit(retval);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  std::vector<std::vector<Text>> rows;
  std::vector<Text> servers;
  type->SecondLevel().GetValues(&servers);
  for (const Text& server : servers) {
    Text h1, h2;
    bool found = false;
    HostsOfServer(server, &h1, &h2, &found);
    // Names without a host entry are dropped: of three servers with one unknown, two rows come
    // back. With no row left the answer is S_OK and VT_EMPTY.
    if (found) rows.push_back({server, h1, h2});
  }
  return trace.Return(TableOrEmpty(rows, 3, retval, S_OK));
}

HRESULT CZylDistData::GetServerTypes(VARIANT* retval) {
  return AnswerVariant(u"GetServerTypes", lock_, retval, [&](VARIANT* out) {
    std::vector<Text> names;
    types_.GetNames(&names);
    return ListOrEmpty(names, out, S_OK);
  });
}

HRESULT CZylDistData::GetServerPrefixes(BSTR szServerType, VARIANT* retval) {
  DistCallTrace trace(u"GetServerPrefixes", {{u"ServerType", szServerType}});
  if (szServerType == nullptr) return E_INVALIDARG;
  if (retval == nullptr) return trace.Return(E_POINTER);
  VariantInit(retval);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CFLProviderType::Ptr type = types_.Lookup(FromBstr(szServerType));
  if (!type) return trace.Return(E_INVALIDARG);
  return trace.Return(type->Prefixes().ToSafeArray(retval));
}

HRESULT CZylDistData::GetRedundantHosts(VARIANT* retval) {
  return AnswerVariant(u"GetRedundantHosts", lock_, retval, [&](VARIANT* out) {
    std::vector<std::vector<Text>> rows;
    for (const auto& pair : redundant_hosts_.All())
      rows.push_back({CIniHelper::NormalForm(pair->Master()), CIniHelper::NormalForm(pair->Standby())});
    return TableOrEmpty(rows, 2, out, S_FALSE);
  });
}

HRESULT CZylDistData::GetServerHost(VARIANT* retval) {
  DistCallTrace trace(u"GetServerHost", {});
  if (retval == nullptr) return trace.Return(E_POINTER);
  VariantInit(retval);
  return trace.Return(server_hosts_.ToSafeArray(retval, LocalComputerName()));
}

HRESULT CZylDistData::GetDistHosts(VARIANT* retval) {
  return AnswerVariant(u"GetDistHosts", lock_, retval, [&](VARIANT* out) {
    std::vector<Text> hosts;
    dist_hosts_.GetHosts(&hosts);
    std::vector<std::vector<Text>> rows;
    // Rows of one column, so clients get a table as from GetRedundantHosts and not a plain list.
    for (const Text& host : hosts) rows.push_back({CIniHelper::NormalForm(host)});
    return TableOrEmpty(rows, 1, out, S_FALSE);
  });
}

HRESULT CZylDistData::GetPreferredServer(BSTR bstrHost1, BSTR bstrHost2, BSTR bstrSymbolName,
                                         BSTR* bstrPreferredServer) {
  DistCallTrace trace(u"GetPreferredServer",
                  {{u"Host1", bstrHost1}, {u"Host2", bstrHost2}, {u"SymbolName", bstrSymbolName}});
  if (bstrHost1 == nullptr || bstrHost2 == nullptr) return E_INVALIDARG;
  if (bstrPreferredServer == nullptr) return trace.Return(E_POINTER);
  *bstrPreferredServer = nullptr;
  // An empty host is refused like a null one, while a missing rule gives E_FAIL below, so clients
  // can tell a bad question from the lack of a preference.
  if (SysStringLen(bstrHost1) == 0 || SysStringLen(bstrHost2) == 0) return trace.Return(E_INVALIDARG);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CPreferredServer::Ptr rule = preferred_.Find(FromBstr(bstrHost1), FromBstr(bstrHost2), FromBstr(bstrSymbolName));
  if (!rule) return trace.Return(E_FAIL);
  SetOut(bstrPreferredServer, CIniHelper::NormalForm(rule->Preferred()));
  return trace.Return(S_OK);
}

HRESULT CZylDistData::GetPreferredServer2(BSTR bstrClient, BSTR bstrHost1, BSTR bstrHost2,
                                          BSTR* bstrPreferredServer) {
  DistCallTrace trace(u"GetPreferredServer2", {{u"Client", bstrClient}, {u"Host1", bstrHost1}, {u"Host2", bstrHost2}});
  if (bstrClient == nullptr) return E_INVALIDARG;
  if (bstrPreferredServer == nullptr) return trace.Return(E_POINTER);
  *bstrPreferredServer = nullptr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A rule for the client wins over the rules for host pairs; the two hosts are not looked at then
  // and may even be null.
  if (CPreferredServer2::Ptr rule = preferred2_.Find(FromBstr(bstrClient))) {
    Text preferred = rule->Preferred();
    SetOut(bstrPreferredServer,
           CIniHelper::EqualNoCase(preferred, u"???") ? Text() : CIniHelper::NormalForm(preferred));
    return trace.Return(S_OK);
  }
  // Asks the rules for host pairs without a symbol name. This takes lock_ a second time on the
  // same thread, which the recursive mutex allows.
  return trace.Return(GetPreferredServer(bstrHost1, bstrHost2, nullptr, bstrPreferredServer));
}

HRESULT CZylDistData::GetPreferredServers(VARIANT* pvaData) {
  return AnswerVariant(u"GetPreferredServers", lock_, pvaData, [&](VARIANT* out) {
    std::vector<CPreferredServer> rules;
    preferred_.GetAll(&rules);
    // The columns are first host, second host, symbolic name and preferred server; the rows carry
    // no headings, so clients depend on this order.
    std::vector<std::vector<Text>> rows;
    for (const CPreferredServer& rule : rules)
      rows.push_back({CIniHelper::NormalForm(rule.Host1()), CIniHelper::NormalForm(rule.Host2()),
                      CIniHelper::NormalForm(rule.Symbolic()), CIniHelper::NormalForm(rule.Preferred())});
    return TableOrEmpty(rows, 4, out, S_OK);
  });
}

HRESULT CZylDistData::GetPreferredServers2(VARIANT* pvaData) {
  return AnswerVariant(u"GetPreferredServers2", lock_, pvaData, [&](VARIANT* out) {
    std::vector<CPreferredServer2> rules;
    preferred2_.GetAll(&rules);
    std::vector<std::vector<Text>> rows;
    for (const CPreferredServer2& rule : rules)
      rows.push_back({CIniHelper::NormalForm(rule.Client()), CIniHelper::NormalForm(rule.Preferred())});
    return TableOrEmpty(rows, 2, out, S_OK);
  });
}

HRESULT CZylDistData::GetDefaultArea(BSTR* szDefArea) {
  DistCallTrace trace(u"GetDefaultArea", {});
  if (szDefArea == nullptr) return trace.Return(E_POINTER);
  *szDefArea = nullptr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A missing default area is a failure and not an empty text. The area goes out as stored,
  // without normal form.
  Text area = areas_.GetDefault();
  if (area.empty()) return trace.Return(E_FAIL);
  SetOut(szDefArea, area);
  return trace.Return(S_OK);
}

namespace {

// GetPlant and GetProject: every value of the table in normal form.
template <typename Table>
HRESULT NormalValues(const char16_t* method, const Table& table, std::recursive_mutex& lock, VARIANT* out) {
  return AnswerVariant(method, lock, out, [&](VARIANT* list) {
    std::vector<Text> values;
    table.GetValues(&values);
    // Changes the copies that GetValues filled, so the table keeps its own spelling.
    for (Text& value : values) value = CIniHelper::NormalForm(value);
    return ListOrEmpty(values, list, S_OK);
  });
}

// GetOwnPlant and GetOwnProject: the special entry in normal form.
template <typename Table>
HRESULT NormalName(const char16_t* method, const Table& table, std::recursive_mutex& lock, BSTR* out) {
  DistCallTrace trace(method, {});
  if (out == nullptr) return trace.Return(E_POINTER);
  std::lock_guard<std::recursive_mutex> hold(lock);
  // An empty name is not singled out: the answer is S_OK whatever GetName gives, unlike
  // GetDefaultArea.
  SetOut(out, CIniHelper::NormalForm(table.GetName()));
  return trace.Return(S_OK);
}

}  // namespace

HRESULT CZylDistData::GetPlant(VARIANT* pvaPlant) { return NormalValues(u"GetPlant", plants_, lock_, pvaPlant); }
HRESULT CZylDistData::GetOwnPlant(BSTR* pbstrPlant) { return NormalName(u"GetOwnPlant", plants_, lock_, pbstrPlant); }
HRESULT CZylDistData::GetProject(VARIANT* rProject) { return NormalValues(u"GetProject", projects_, lock_, rProject); }
HRESULT CZylDistData::GetOwnProject(BSTR* szProject) {
  return NormalName(u"GetOwnProject", projects_, lock_, szProject);
}
