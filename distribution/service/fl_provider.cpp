/*
 * Reads server types and their providers from ".dcf" sections or XML, keeps them in memory and
 * writes changes back. A line of the type list becomes a type object, its sections are read from
 * the same file into its provider, second-level list and prefixes, and only then does it enter the
 * table. The type's name must be set first, because it names the sections and is handed down to
 * the parts. Objects that agree are merged, and a part that disagrees refuses the merge. The
 * setters for server, default and IID also write to the first source file, while loading from XML
 * changes memory only.
 */
#include "distribution/service/fl_provider.h"

#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"
#include "platform/files/profile.h"

// ---- CFLProvider

void CFLProvider::ParseSection(const std::u16string& type, const std::vector<std::u16string>& lines) {
  // Values are added to what the object already holds: a repeated "IID", "Server" or "Default"
  // replaces the earlier one, while each filled "Central1" adds another server.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  type_ = type;
  for (const std::u16string& line : lines) {
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos || eq == 0) continue;
    std::u16string key = CIniHelper::Trim(std::u16string_view(line).substr(0, eq));
    // The value is everything behind the first "=", trimmed but not split into tokens, so "Server
    // = a=b" gives the server "a=b".
    std::u16string value = CIniHelper::Trim(std::u16string_view(line).substr(eq + 1));
    if (CIniHelper::EqualNoCase(key, u"IID")) {
      iid_ = value;
    } else if (CIniHelper::EqualNoCase(key, u"Server")) {
      server_ = value;
    } else if (CIniHelper::EqualNoCase(key, u"Default")) {
      default_ = value;
    } else if (CIniHelper::EqualNoCase(key, u"Central1") && !value.empty()) {
      central_.push_back(value);
    }
  }
}

// With exactly one central server the prefix is not looked at, so an empty or unknown one gets
// that server too. With none or several, the relations decide, and an empty string means that no
// server was found.
std::u16string CFLProvider::GetCentralServer(const std::u16string& prefix) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (central_.size() == 1) return central_.front();
  if (prefix.empty()) return std::u16string();
  // SetCentralForPrefixes enters upper-case keys, so the prefix asked for is trimmed and
  // upper-cased before the search.
  auto found = relations_.find(CIniHelper::Upper(CIniHelper::Trim(prefix)));
  return found == relations_.end() ? std::u16string() : found->second;
}

// False means that nothing was added: the name is empty or already in the list. The comparison is
// exact, including case.
bool CFLProvider::AddCentralServer(const std::u16string& server) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (server.empty()) return false;
  for (const std::u16string& known : central_)
    if (known == server) return false;
  central_.push_back(server);
  return true;
}

void CFLProvider::ClearCentralServers() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  central_.clear();
  // The relations name servers of the list just emptied, so they go with it.
  relations_.clear();
}

// Ties each prefix to the provider's single server while there is still only one. This matters
// after a merge: if one file gives server X with prefix P1 and another gives Y with P2, the merged
// provider holds X and Y, and the relations still lead P1 to X and P2 to Y.
void CFLProvider::SetCentralForPrefixes(const std::vector<std::u16string>& prefixes) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // An empty prefix yields a server only when the list holds exactly one; with none or several the
  // relations stay as they are. The nested call locks again, which the recursive mutex allows.
  std::u16string central = GetCentralServer(std::u16string());
  if (central.empty()) return;
  for (const std::u16string& prefix : prefixes) relations_[CIniHelper::Upper(prefix)] = central;
}

void CFLProvider::SetServerType(const std::u16string& type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  type_ = type;
}

void CFLProvider::SetServer(const std::u16string& server) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // An unchanged value must not touch the file. A changed one is kept in memory even when there is
  // no source file to write to.
  if (server == server_) return;
  server_ = server;
  Write();
}

void CFLProvider::SetDefault(const std::u16string& server) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (server == default_) return;
  default_ = server;
  Write();
}

void CFLProvider::SetIID(const std::u16string& iid) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (iid == iid_) return;
  iid_ = iid;
  Write();
}

// Writes the section to the first source file only; without one it returns false. All four keys
// are attempted even if an earlier one fails, and the result is true only when every write
// succeeded.
bool CFLProvider::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (files_.empty()) return false;
  std::u16string section = type_ + u"-First";
  const std::u16string& file = files_.front().path;
  bool iid = WritePrivateProfileStringW(section.c_str(), u"IID", iid_.c_str(), file.c_str()) != 0;
  bool server = WritePrivateProfileStringW(section.c_str(), u"Server", server_.c_str(), file.c_str()) != 0;
  DistTrace(iid && server ? kDistTraceInfo : kDistTraceError, kDistLevelFiles,
            u"CFLProvider::Write - Sec[%s], Key:Server, Val:%s, SrcFile:%s, result:%d", section.c_str(),
            server_.c_str(), file.c_str(), iid && server ? 1 : 0);
  // A null value removes the key from the file, so an empty default leaves no "Default=" line
  // behind. "IID" and "Server" are written even when empty.
  bool dflt = WritePrivateProfileStringW(section.c_str(), u"Default", default_.empty() ? nullptr : default_.c_str(),
                                         file.c_str()) != 0;
  // The file keeps one central archive server: the first.
  const char16_t* central = central_.empty() ? nullptr : central_.front().c_str();
  bool cas = WritePrivateProfileStringW(section.c_str(), u"Central1", central, file.c_str()) != 0;
  if (central_.size() > 1)
    DistTrace(kDistTraceWarning, kDistLevelFiles,
              u"CFLProvider::Write - Sec[%s], Key:Central1, Val:%s, SrcFile:%s: %d further central archive "
              u"servers are kept in memory only",
              section.c_str(), central, file.c_str(), static_cast<int>(central_.size() - 1));
  return iid && server && dflt && cas;
}

// Type, IID and server must agree without regard to case, but a default counts only when both
// sides have one. The relation therefore does not carry over: a provider without default is the
// same as one with default A and one with default B, though those two differ from each other.
bool CFLProvider::IsSame(const CFLProvider& other) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::lock_guard<std::recursive_mutex> hold_other(other.lock_);
  return CIniHelper::EqualNoCase(type_, other.type_) && CIniHelper::EqualNoCase(iid_, other.iid_) &&
         CIniHelper::EqualNoCase(server_, other.server_) &&
         (default_.empty() || other.default_.empty() || CIniHelper::EqualNoCase(default_, other.default_));
}

// The check comes before the first change, so a refused merge leaves this provider untouched.
bool CFLProvider::MergeFrom(const CFLProvider& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  // IsSame has already ruled out two different defaults, so only an empty one needs filling.
  if (default_.empty()) default_ = other.Default();
  for (const std::u16string& server : other.CentralServers()) AddCentralServer(server);
  {
    std::lock_guard<std::recursive_mutex> hold_other(other.lock_);
    // For a prefix known on both sides, the other provider's relation replaces this one's.
    for (const auto& [prefix, server] : other.relations_) relations_[prefix] = server;
  }
  MergeFilesFrom(other);
  return true;
}

// Appends to the text without clearing it. The server type is not part of this element; the
// enclosing type element carries it as its name.
void CFLProvider::ToXML(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *text += u"<FirstLevelProvider server=\"" + XmlEscape(server_) + u"\" iid=\"" + XmlEscape(iid_) +
           u"\" default=\"" + XmlEscape(default_) + u"\" >\n";
  *text += u"<CentralArchiveServers>\n";
  for (const std::u16string& server : central_) AppendXmlItem(text, u"CentralArchiveServer", {{u"server", &server}});
  *text += u"</CentralArchiveServers>\n<PrefixCasRelations>\n";
  for (const auto& [prefix, server] : relations_)
    AppendXmlItem(text, u"PrefixCasRelation", {{u"prefix", &prefix}, {u"cas", &server}});
  *text += u"</PrefixCasRelations>\n</FirstLevelProvider>\n";
}

// Without the element the provider stays as it is. Servers are appended to the list, so a freshly
// made provider is expected here, as CFLProviderType::FromXML supplies.
void CFLProvider::FromXML(const DistXmlNode& type_element) {
  DistXmlNode element = type_element.FirstChild("FirstLevelProvider");
  if (!element) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  server_ = element.AttributeOr("server");
  iid_ = element.AttributeOr("iid");
  default_ = element.AttributeOr("default");
  for (const DistXmlNode& item : element.FirstChild("CentralArchiveServers").Children("CentralArchiveServer"))
    central_.push_back(item.AttributeOr("server"));
  for (const DistXmlNode& item : element.FirstChild("PrefixCasRelations").Children("PrefixCasRelation")) {
    std::u16string prefix = item.AttributeOr("prefix"), cas = item.AttributeOr("cas");
    // A relation needs both halves; one with an empty prefix or server is dropped.
    if (!prefix.empty() && !cas.empty()) relations_[prefix] = cas;
  }
}

std::u16string CFLProvider::ServerType() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return type_;
}
std::u16string CFLProvider::IID() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return iid_;
}
std::u16string CFLProvider::Server() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return server_;
}
std::u16string CFLProvider::Default() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return default_;
}
// Hands out a copy, so the caller can walk the list without holding this lock, as MergeFrom does
// while adding to its own list.
std::vector<std::u16string> CFLProvider::CentralServers() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return central_;
}

// ---- CSLProvider, CSLProviders

CSLProvider::Ptr CSLProvider::Create(const std::u16string& type, const std::u16string& key,
                                     const std::u16string& provider) {
  auto entry = std::make_shared<CSLProvider>();
  entry->type_ = type;
  entry->key_ = key;
  entry->provider_ = provider;
  return entry;
}

CSLProvider::Ptr CSLProvider::ParseLine(const std::u16string& type, std::u16string_view line) {
  std::u16string key;
  std::vector<std::u16string> tokens;
  // A name with a blank must stand in brackets: "Server1=<My Host>" gives one token and an entry,
  // "Server1=My Host" gives two and none. An empty value gives no token and is refused as well.
  if (!CIniHelper::SplitLine(line, &key, &tokens) || tokens.size() != 1 || key.empty()) return nullptr;
  return Create(type, key, tokens[0]);
}

CSLProvider::Ptr CSLProvider::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  // The XML item carries only the provider name, so the entry has neither type nor key.
  return Create(std::u16string(), std::u16string(), item.AttributeOr("provider"));
}

std::u16string CSLProvider::Provider() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return provider_;
}

// Only the provider name counts, so the same name under "Server1" in one file and "Server3" in
// another is one entry. The getters lock one after the other, so the two locks are not held
// together here.
bool CSLProvider::IsSame(const CSLProvider& other) const {
  return CIniHelper::EqualNoCase(Provider(), other.Provider());
}

bool CSLProvider::MergeFrom(const CSLProvider& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  MergeFilesFrom(other);
  return true;
}

bool CSLProvider::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Bracketing makes a name with a blank read back as the single token ParseLine asks for.
  return WriteValue(u"CSLProvider", type_ + u"-Second", CIniHelper::BracketForWrite(provider_));
}

bool CSLProvider::Delete() { return DeleteFromFiles(u"CSLProvider", type_ + u"-Second"); }

void CSLProvider::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"SecondLevelProvider", {{u"provider", &provider_}});
}

void CSLProviders::SetServerType(const std::u16string& type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  type_ = type;
}

// The type is copied under the lock and the lock is released before the file is read; Add takes it
// again for each entry.
bool CSLProviders::ReadSection(const std::u16string& file) {
  std::u16string type;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    type = type_;
  }
  return ReadDcfSection(file, type + u"-Second", [&](std::u16string_view line) {
    auto entry = CSLProvider::ParseLine(type, line);
    // A line that gives no entry is passed over and reported as handled, not as a failure.
    if (!entry) return true;
    // The file is noted before Add because, for a known provider, this entry is only merged and
    // its source file has to reach the known one.
    entry->AddSourceFile(file);
    return Add(entry);
  });
}

// Keeps one entry per provider name in order of arrival. A known provider keeps its place and its
// key, and the new object is used only for the merge.
bool CSLProviders::Add(const CSLProvider::Ptr& entry) {
  if (!entry) return false;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& known : entries_)
    if (known->IsSame(*entry)) return known->MergeFrom(*entry);
  entries_.push_back(entry);
  return true;
}

bool CSLProviders::Remove(const std::u16string& provider) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (CIniHelper::EqualNoCase((*it)->Provider(), provider)) {
      // This reference keeps the entry alive after the erase, so that Delete can still run on it.
      CSLProvider::Ptr entry = *it;
      entries_.erase(it);
      entry->Delete();
      return true;
    }
  return false;
}

void CSLProviders::RemoveAll() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& entry : entries_) entry->Delete();
  entries_.clear();
}

// Works on a snapshot, so the other list is not locked while this one grows. New entries are
// shared by both lists, not copied. The first refusal ends the loop, and entries added before it
// stay.
bool CSLProviders::AddAll(const CSLProviders& other) {
  for (const auto& entry : other.All())
    if (!Add(entry)) return false;
  return true;
}

// The key is not reserved: until an entry with it is added, a second call can return the same one.
std::u16string CSLProviders::NextFreeKey() const {
  std::vector<std::u16string> keys;
  for (const auto& entry : All()) keys.push_back(entry->Key());
  return NextFreeDcfKey(keys, 6, u"Server");
}

void CSLProviders::GetValues(std::vector<std::u16string>* providers) const {
  for (const auto& entry : All()) providers->push_back(entry->Provider());
}

std::vector<CSLProvider::Ptr> CSLProviders::All() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return entries_;
}

void CSLProviders::ToXML(std::u16string* text) const {
  *text += u"<SecondLevelProvider>\n<SecondLevelProviders>\n";
  for (const auto& entry : All()) entry->AppendXml(text);
  *text += u"</SecondLevelProviders>\n</SecondLevelProvider>\n";
}

void CSLProviders::FromXML(const DistXmlNode& type_element) {
  // The same element name serves twice: the outer "SecondLevelProvider" wraps the list, and each
  // entry inside the list is a "SecondLevelProvider" again.
  DistXmlNode list = type_element.FirstChild("SecondLevelProvider").FirstChild("SecondLevelProviders");
  for (const DistXmlNode& item : list.Children("SecondLevelProvider")) Add(CSLProvider::FromXML(item));
}

// ---- CFLProviderType, CFLProviderTypes

void CFLProviderType::SetName(const std::u16string& name) {
  // All three parts need the type name before they read or write, since their sections are named
  // after it.
  key_ = name;
  provider_.SetServerType(name);
  second_.SetServerType(name);
  prefixes_.SetServerType(name);
}

// Always gives an object, even for a line without a usable name. The text behind the "=" is
// ignored; a type's data stand in its own sections.
CFLProviderType::Ptr CFLProviderType::ParseLine(std::u16string_view line) {
  auto type = std::make_shared<CFLProviderType>();
  size_t eq = line.find(u'=');
  type->SetName(eq != std::u16string_view::npos && eq > 0 ? CIniHelper::Trim(line.substr(0, eq))
                                                          : std::u16string());
  return type;
}

CFLProviderType::Ptr CFLProviderType::FromXML(const DistXmlNode& element) {
  if (!element) return nullptr;
  auto type = std::make_shared<CFLProviderType>();
  type->SetName(element.AttributeOr("name"));
  type->provider_.FromXML(element);
  type->second_.FromXML(element);
  type->prefixes_.FromXML(element);
  return type;
}

// The order matters: the central server comes from the first section and the prefix keys from the
// third, and only with both can the relations be set. A missing section does not make the call
// fail.
bool CFLProviderType::ReadSections(const std::u16string& file) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::u16string> lines;
  ReadDcfSection(file, key_ + u"-First", [&](std::u16string_view line) {
    // The view does not own its text, so each line is copied for use after the reading.
    lines.emplace_back(line);
    return true;
  });
  provider_.ParseSection(key_, lines);
  provider_.AddSourceFile(file);
  second_.ReadSection(file);
  prefixes_.ReadSection(file);
  std::vector<std::u16string> keys;
  prefixes_.GetKeys(&keys);
  provider_.SetCentralForPrefixes(keys);
  AddSourceFile(file);
  return true;
}

std::u16string CFLProviderType::Name() const { return Key(); }

// Only the name is compared here; whether IID and server agree is settled by the provider's own
// merge.
bool CFLProviderType::IsSame(const CFLProviderType& other) const {
  return CIniHelper::EqualNoCase(Name(), other.Name());
}

bool CFLProviderType::MergeFrom(const CFLProviderType& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  // The provider goes first because it detects conflicts of IID, server and default; if it
  // refuses, neither list is touched. A refusal by a later part does not undo the parts already
  // merged.
  bool merged = provider_.MergeFrom(other.provider_);
  if (merged) merged = second_.AddAll(other.second_);
  if (merged) merged = prefixes_.AddAll(other.prefixes_);
  MergeFilesFrom(other);
  return merged;
}

bool CFLProviderType::Write() {
  // The type's line matters only for its key, so a single blank stands as its value.
  return WriteValue(u"CFLProviderType", u"First-Level-Provider", u" ");
}

bool CFLProviderType::Delete() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (files_.empty()) return false;
  bool ok = false;
  for (const DistSourceFile& file : files_) {
    // Each file is addressed with the key recorded for it, because files may spell the same type
    // differently, for instance in case. The section names below are built from that same key.
    ok = WritePrivateProfileStringW(u"First-Level-Provider", file.key.c_str(), nullptr, file.path.c_str()) != 0;
    DistTrace(ok ? kDistTraceInfo : kDistTraceError, kDistLevelFiles,
              u"CFLProviderType::Delete - Sec[%s], Key:%s, SrcFile:%s, result:%d", u"First-Level-Provider",
              file.key.c_str(), file.path.c_str(), ok ? 1 : 0);
    for (const char16_t* suffix : {u"-First", u"-Second", u"-Prefix"}) {
      std::u16string section = file.key + suffix;
      WritePrivateProfileStructW(section.c_str(), nullptr, nullptr, 0, file.path.c_str());
    }
  }
  // With the list empty, a second call returns false and touches no file.
  files_.clear();
  return ok;
}

void CFLProviderType::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *text += u"<FirstLevelProviderType name=\"" + XmlEscape(key_) + u"\">\n";
  provider_.ToXML(text);
  second_.ToXML(text);
  prefixes_.ToXML(text);
  *text += u"</FirstLevelProviderType>\n";
}

CFLProviderType::Ptr CFLProviderTypes::Lookup(std::u16string_view type) const {
  return table_.Find(CIniHelper::UpperTrimmed(type));
}

bool CFLProviderTypes::Add(const CFLProviderType::Ptr& type) {
  if (!type) return false;
  // The table key is the upper-case name: a type "Abc" is stored under "ABC", where Lookup finds
  // it for " abc " too. ParseLine has already trimmed the names it gives.
  return table_.Add(CIniHelper::Upper(type->Name()), type);
}

bool CFLProviderTypes::Remove(const std::u16string& type) {
  return table_.Remove(CIniHelper::Upper(CIniHelper::Trim(type)));
}

void CFLProviderTypes::GetNames(std::vector<std::u16string>* names) const {
  for (const auto& type : table_.All()) names->push_back(type->Name());
}

bool CFLProviderTypes::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, u"First-Level-Provider", [&](std::u16string_view line) {
    auto type = CFLProviderType::ParseLine(line);
    // The sections are read before Add, so the table receives a type whose IID, server and lists
    // are in place and can be compared with one it already knows.
    type->ReadSections(file);
    return Add(type);
  });
}

void CFLProviderTypes::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("FirstLevelProviderTypes");
  // An element that yields no type gives null, which Add refuses, and the loop goes on.
  for (const DistXmlNode& item : collection.Children("FirstLevelProviderType")) Add(CFLProviderType::FromXML(item));
}
