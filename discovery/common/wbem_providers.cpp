#include "discovery/common/wbem_providers.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/net/net_links.h"
#include "platform/net/system_root.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/registry/computer_name.h"

namespace zyl::discovery {
namespace {

using Row = std::vector<WbemProperty>;

// ---- Values -----------------------------------------------------------------

VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}

VARIANT Text(const std::string& utf8) {
  VARIANT v;
  VariantInit(&v);
  const std::u16string wide = platform::Utf8ToUtf16Lossy(utf8);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return v;
}

// Empty texts are unknown values.
VARIANT TextOrNull(const std::string& utf8) { return utf8.empty() ? Null() : Text(utf8); }

VARIANT Number(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT Flag(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT Object(IWbemClassObject* object) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = object;
  return v;
}

VARIANT Bytes(const std::vector<uint8_t>& bytes) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (!array) return Null();
  for (LONG k = 0; k < static_cast<LONG>(bytes.size()); ++k) {
    BYTE b = bytes[static_cast<size_t>(k)];
    SafeArrayPutElement(array, &k, &b);
  }
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = array;
  return v;
}

std::string ComputerName() {
  WCHAR name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameW(name, &size)) return {};
  return platform::Utf16ToUtf8Lossy(name);
}

// "yyyymmddHHMMSS.000000+000" in UTC.
std::string CimDate(time_t seconds) {
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d.000000+000", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string Dmi(const char* file) { return platform::ReadSystemLine(std::string("/sys/class/dmi/id/") + file); }

// ---- Classes ----------------------------------------------------------------

bool IsListedLink(const platform::SystemLink& link) {
  return link.type != platform::kLinkTypeLoopback && !(link.flags & IFF_LOOPBACK);
}

std::string AdapterPath(const std::string& name) {
  return "Win32_NetworkAdapter.DeviceID=\"" + name + "\"";
}

std::vector<Row> NetworkAdapters() {
  std::vector<Row> rows;
  const std::string computer = ComputerName();
  for (const platform::SystemLink& link : platform::ReadSystemLinks()) {
    if (!IsListedLink(link)) continue;
    const bool up = (link.flags & IFF_UP) != 0;
    const bool has_mac = !link.address.empty() &&
                         link.address != std::vector<uint8_t>(link.address.size(), 0);
    const bool ether = link.type == platform::kLinkTypeEther;
    const LONG status = !up ? 0 : (link.carrier ? 2 : 7);
    rows.push_back(Row{
        {u"__CLASS", Text("Win32_NetworkAdapter")},
        {u"__RELPATH", Text(AdapterPath(link.name))},
        {u"__PATH", Text("\\\\" + computer + "\\root\\cimv2:" + AdapterPath(link.name))},
        {u"AdapterType", ether ? Text("Ethernet 802.3") : Null()},
        {u"AdapterTypeId", ether ? Number(0) : Null()},
        {u"Description", Text(link.name)},
        {u"DeviceID", Text(link.name)},
        {u"GUID", Text(platform::AdapterGuid(link.permanent_address, link.name))},
        {u"Index", Number(link.index)},
        {u"InterfaceIndex", Number(link.index)},
        {u"MACAddress", has_mac ? Text(platform::MacText(link.address)) : Null()},
        {u"Name", Text(link.name)},
        {u"NetConnectionID", Text(link.name)},
        {u"NetConnectionStatus", Number(status)},
        {u"NetEnabled", Flag(up)},
        {u"ServiceName", TextOrNull(link.driver)},
    });
  }
  return rows;
}

template <typename MakeRow>
std::vector<Row> DriverInstances(MakeRow make_row) {
  std::vector<Row> rows;
  for (const platform::SystemLink& link : platform::ReadSystemLinks())
    if (IsListedLink(link) && link.address.size() == 6) rows.push_back(make_row(link));
  return rows;
}

std::vector<Row> EthernetCurrentAddresses() {
  return DriverInstances([](const platform::SystemLink& link) {
    IWbemClassObject* address = MakeWbemObject(Row{
        {u"__CLASS", Text("MSNdis_NetworkAddress")},
        {u"Address", Bytes(link.address)},
    });
    return Row{
        {u"__CLASS", Text("MSNdis_EthernetCurrentAddress")},
        {u"InstanceName", Text(link.name)},
        {u"Active", Flag(true)},
        {u"NdisCurrentAddress", Object(address)},
    };
  });
}

std::vector<Row> MediaConnectStatus() {
  return DriverInstances([](const platform::SystemLink& link) {
    return Row{
        {u"__CLASS", Text("MSNdis_MediaConnectStatus")},
        {u"InstanceName", Text(link.name)},
        {u"Active", Flag(true)},
        {u"NdisMediaConnectStatus", Number(link.carrier ? 0 : 1)},
    };
  });
}

std::vector<Row> ComputerSystem() {
  return {Row{
      {u"__CLASS", Text("Win32_ComputerSystem")},
      {u"Manufacturer", TextOrNull(Dmi("sys_vendor"))},
      {u"Model", TextOrNull(Dmi("product_name"))},
      {u"Name", TextOrNull(ComputerName())},
  }};
}

std::vector<Row> ComputerSystemProduct() {
  return {Row{
      {u"__CLASS", Text("Win32_ComputerSystemProduct")},
      {u"IdentifyingNumber", TextOrNull(Dmi("product_serial"))},
      {u"Name", TextOrNull(Dmi("product_name"))},
      {u"UUID", TextOrNull(Dmi("product_uuid"))},
      {u"Vendor", TextOrNull(Dmi("sys_vendor"))},
      {u"Version", TextOrNull(Dmi("product_version"))},
  }};
}

std::vector<Row> BaseBoard() {
  return {Row{
      {u"__CLASS", Text("Win32_BaseBoard")},
      {u"Manufacturer", TextOrNull(Dmi("board_vendor"))},
      {u"Product", TextOrNull(Dmi("board_name"))},
      {u"SerialNumber", TextOrNull(Dmi("board_serial"))},
      {u"Version", TextOrNull(Dmi("board_version"))},
  }};
}

// "MM/DD/YYYY" of the DMI files as a CIM date.
VARIANT BiosDate(const std::string& text) {
  int month = 0, day = 0, year = 0;
  if (std::sscanf(text.c_str(), "%d/%d/%d", &month, &day, &year) != 3) return Null();
  char cim[32];
  std::snprintf(cim, sizeof(cim), "%04d%02d%02d000000.000000+000", year, month, day);
  return Text(cim);
}

std::vector<Row> Bios() {
  return {Row{
      {u"__CLASS", Text("Win32_BIOS")},
      {u"Manufacturer", TextOrNull(Dmi("bios_vendor"))},
      {u"ReleaseDate", BiosDate(Dmi("bios_date"))},
      {u"SMBIOSBIOSVersion", TextOrNull(Dmi("bios_version"))},
      {u"Version", TextOrNull(Dmi("bios_version"))},
  }};
}

// KEY=value or KEY="value" of os-release.
std::string OsRelease(const std::string& content, const std::string& key) {
  size_t at = 0;
  while (at < content.size()) {
    const size_t end = content.find('\n', at);
    const std::string line = content.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? content.size() : end + 1;
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

VARIANT InstallDate() {
  struct statx info {};
  const std::string root = platform::SystemRoot();
  if (statx(AT_FDCWD, root.c_str(), 0, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME))
    return Null();
  return Text(CimDate(static_cast<time_t>(info.stx_btime.tv_sec)));
}

std::vector<Row> OperatingSystem() {
  std::string release;
  if (!platform::ReadSystemFile("/etc/os-release", &release))
    platform::ReadSystemFile("/usr/lib/os-release", &release);
  const std::string pretty = OsRelease(release, "PRETTY_NAME");
  return {Row{
      {u"__CLASS", Text("Win32_OperatingSystem")},
      {u"Caption", TextOrNull(pretty)},
      {u"CSName", TextOrNull(ComputerName())},
      {u"InstallDate", InstallDate()},
      {u"Manufacturer", TextOrNull(OsRelease(release, "ID"))},
      {u"Name", TextOrNull(pretty)},
      {u"OSArchitecture", Text("64-bit")},
      {u"Version", TextOrNull(OsRelease(release, "VERSION_ID"))},
  }};
}

struct WbemClass {
  const char16_t* name_space;
  const char16_t* name;
  std::vector<Row> (*rows)();
};

const WbemClass kClasses[] = {
    {u"CIMV2", u"Win32_NetworkAdapter", NetworkAdapters},
    {u"CIMV2", u"Win32_ComputerSystem", ComputerSystem},
    {u"CIMV2", u"Win32_ComputerSystemProduct", ComputerSystemProduct},
    {u"CIMV2", u"Win32_BaseBoard", BaseBoard},
    {u"CIMV2", u"Win32_BIOS", Bios},
    {u"CIMV2", u"Win32_OperatingSystem", OperatingSystem},
    {u"WMI", u"MSNdis_EthernetCurrentAddress", EthernetCurrentAddresses},
    {u"WMI", u"MSNdis_MediaConnectStatus", MediaConnectStatus},
};

bool SameNoCase(const std::u16string& a, const char16_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// "CIMV2", "cimv2", "root\cimv2" name the same namespace.
std::u16string NamespaceName(const WCHAR* name_space) {
  std::u16string name(name_space ? name_space : u"");
  if (name.size() > 5 && _wcsnicmp(name.c_str(), u"root\\", 5) == 0) name = name.substr(5);
  return name;
}

// ---- WQL --------------------------------------------------------------------

struct Token {
  enum Kind { kEnd, kWord, kText, kNumber, kSymbol } kind = kEnd;
  std::u16string text;
};

bool Tokenize(const std::u16string& wql, std::vector<Token>* tokens) {
  size_t k = 0;
  while (k < wql.size()) {
    const char16_t c = wql[k];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      ++k;
    } else if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_') {
      size_t end = k;
      while (end < wql.size() && (std::isalnum(wql[end] < 0x80 ? static_cast<int>(wql[end]) : 0) || wql[end] == u'_'))
        ++end;
      tokens->push_back({Token::kWord, wql.substr(k, end - k)});
      k = end;
    } else if ((c >= u'0' && c <= u'9') || c == u'-') {
      size_t end = k + 1;
      while (end < wql.size() && wql[end] >= u'0' && wql[end] <= u'9') ++end;
      if (c == u'-' && end == k + 1) return false;
      tokens->push_back({Token::kNumber, wql.substr(k, end - k)});
      k = end;
    } else if (c == u'\'' || c == u'"') {
      const size_t end = wql.find(c, k + 1);
      if (end == std::u16string::npos) return false;
      tokens->push_back({Token::kText, wql.substr(k + 1, end - k - 1)});
      k = end + 1;
    } else if (c == u'!' || c == u'<') {
      const char16_t second = k + 1 < wql.size() ? wql[k + 1] : 0;
      if ((c == u'!' && second != u'=') || (c == u'<' && second != u'>')) return false;
      tokens->push_back({Token::kSymbol, u"!="});
      k += 2;
    } else if (c == u'=' || c == u'*' || c == u',') {
      tokens->push_back({Token::kSymbol, std::u16string(1, c)});
      ++k;
    } else {
      return false;
    }
  }
  tokens->push_back({});
  return true;
}

struct Condition {
  std::u16string property;
  bool equal = true;
  Token value;
};

struct Query {
  bool all = true;
  std::vector<std::u16string> properties;
  std::u16string class_name;
  std::vector<Condition> conditions;
};

bool IsWord(const Token& t, const char16_t* word) { return t.kind == Token::kWord && SameNoCase(t.text, word); }
bool IsSymbol(const Token& t, const char16_t* symbol) { return t.kind == Token::kSymbol && t.text == symbol; }

bool ParseQuery(const std::u16string& wql, Query* query) {
  std::vector<Token> t;
  if (!Tokenize(wql, &t)) return false;
  size_t k = 0;
  if (!IsWord(t[k++], u"SELECT")) return false;
  if (IsSymbol(t[k], u"*")) {
    ++k;
  } else {
    query->all = false;
    for (;;) {
      if (t[k].kind != Token::kWord) return false;
      query->properties.push_back(t[k++].text);
      if (!IsSymbol(t[k], u",")) break;
      ++k;
    }
  }
  if (!IsWord(t[k++], u"FROM") || t[k].kind != Token::kWord) return false;
  query->class_name = t[k++].text;
  if (IsWord(t[k], u"WHERE")) {
    ++k;
    for (;;) {
      Condition c;
      if (t[k].kind != Token::kWord) return false;
      c.property = t[k++].text;
      if (IsSymbol(t[k], u"=")) {
        c.equal = true;
      } else if (IsSymbol(t[k], u"!=")) {
        c.equal = false;
      } else {
        return false;
      }
      ++k;
      if (t[k].kind != Token::kText && t[k].kind != Token::kNumber && !IsWord(t[k], u"TRUE") &&
          !IsWord(t[k], u"FALSE") && !IsWord(t[k], u"NULL"))
        return false;
      c.value = t[k++];
      query->conditions.push_back(std::move(c));
      if (!IsWord(t[k], u"AND")) break;
      ++k;
    }
  }
  return t[k].kind == Token::kEnd;
}

const VARIANT* FindProperty(const Row& row, const std::u16string& name) {
  for (const auto& p : row)
    if (SameNoCase(p.first, name.c_str())) return &p.second;
  return nullptr;
}

// SQL rules: a null property, or a comparison with NULL, matches nothing.
bool Matches(const VARIANT& value, const Condition& c) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY || IsWord(c.value, u"NULL")) return false;
  bool same = false;
  if (value.vt == VT_BSTR && c.value.kind == Token::kText) {
    same = _wcsicmp(value.bstrVal ? value.bstrVal : u"", c.value.text.c_str()) == 0;
  } else if (value.vt == VT_I4 && c.value.kind == Token::kNumber) {
    same = std::to_string(value.lVal) == platform::Utf16ToUtf8Lossy(c.value.text);
  } else if (value.vt == VT_BOOL && c.value.kind == Token::kWord) {
    same = (value.boolVal != VARIANT_FALSE) == IsWord(c.value, u"TRUE");
  } else {
    return false;
  }
  return same == c.equal;
}

void ClearRow(Row* row) {
  for (auto& p : *row) VariantClear(&p.second);
  row->clear();
}

// ---- Methods ----------------------------------------------------------------

// The link name that "Win32_NetworkAdapter.DeviceID=\"name\"" names.
bool AdapterOfPath(std::u16string path, std::string* name) {
  if (path.rfind(u"\\\\", 0) == 0) {
    const size_t colon = path.find(u':');
    if (colon == std::u16string::npos) return false;
    path = path.substr(colon + 1);
  }
  const std::u16string prefix = u"Win32_NetworkAdapter.DeviceID=\"";
  if (path.size() < prefix.size() + 1 || _wcsnicmp(path.c_str(), prefix.c_str(), prefix.size()) != 0 ||
      path.back() != u'"')
    return false;
  const std::u16string id = path.substr(prefix.size(), path.size() - prefix.size() - 1);
  if (id.empty() || id.find(u'"') != std::u16string::npos) return false;
  *name = platform::Utf16ToUtf8Lossy(id);
  return true;
}

}  // namespace

bool IsKnownNamespace(const WCHAR* name_space) {
  const std::u16string name = NamespaceName(name_space);
  for (const WbemClass& c : kClasses)
    if (SameNoCase(name, c.name_space)) return true;
  return false;
}

HRESULT RunWqlQuery(const WCHAR* name_space, const WCHAR* wql, std::vector<IWbemClassObject*>* rows) {
  if (!wql || !rows) return WBEM_E_INVALID_PARAMETER;
  if (!IsKnownNamespace(name_space)) return WBEM_E_INVALID_NAMESPACE;
  Query query;
  if (!ParseQuery(wql, &query)) return WBEM_E_INVALID_QUERY;
  const std::u16string ns = NamespaceName(name_space);
  const WbemClass* found = nullptr;
  for (const WbemClass& c : kClasses)
    if (SameNoCase(ns, c.name_space) && SameNoCase(query.class_name, c.name)) found = &c;
  if (!found) return WBEM_E_INVALID_QUERY;
  std::vector<Row> all = found->rows();
  HRESULT hr = S_OK;
  for (Row& row : all) {
    bool keep = hr == S_OK;
    for (const Condition& c : query.conditions) {
      const VARIANT* value = FindProperty(row, c.property);
      if (!value) hr = WBEM_E_INVALID_QUERY;
      keep = keep && value && Matches(*value, c);
    }
    for (const std::u16string& wanted : query.properties)
      if (!FindProperty(row, wanted)) hr = WBEM_E_INVALID_QUERY;
    if (!keep || hr != S_OK) {
      ClearRow(&row);
      continue;
    }
    Row selected;
    for (auto& p : row) {
      bool chosen = query.all || p.first.rfind(u"__", 0) == 0;
      for (const std::u16string& wanted : query.properties) chosen = chosen || SameNoCase(p.first, wanted.c_str());
      if (chosen) {
        selected.push_back(std::move(p));
      } else {
        VariantClear(&p.second);
      }
    }
    row.clear();
    rows->push_back(MakeWbemObject(std::move(selected)));
  }
  if (hr != S_OK) {
    for (IWbemClassObject* object : *rows) object->Release();
    rows->clear();
  }
  return hr;
}

HRESULT RunWbemMethod(const WCHAR* name_space, const WCHAR* object_path, const WCHAR* method,
                      IWbemClassObject** out_parameters) {
  if (!object_path || !method) return WBEM_E_INVALID_PARAMETER;
  if (!SameNoCase(NamespaceName(name_space), u"CIMV2")) return WBEM_E_INVALID_NAMESPACE;
  std::string name;
  if (!AdapterOfPath(object_path, &name)) return WBEM_E_INVALID_OBJECT_PATH;
  const bool enable = _wcsicmp(method, u"Enable") == 0;
  if (!enable && _wcsicmp(method, u"Disable") != 0) return WBEM_E_INVALID_METHOD;
  bool listed = false;
  for (const platform::SystemLink& link : platform::ReadSystemLinks())
    listed = listed || (IsListedLink(link) && link.name == name);
  if (!listed) return WBEM_E_NOT_FOUND;
  if (platform::SystemRoot() != "/") return WBEM_E_NOT_SUPPORTED;
  const unsigned index = if_nametoindex(name.c_str());
  const DWORD result = index == 0 ? ERROR_NOT_FOUND : platform::SetLinkAdminState(static_cast<int>(index), enable);
  if (out_parameters)
    *out_parameters = MakeWbemObject(Row{{u"__CLASS", Text("__PARAMETERS")},
                                         {u"ReturnValue", Number(static_cast<LONG>(result))}});
  return S_OK;
}

}  // namespace zyl::discovery
