#include "distribution/service/prefix.h"

#include "distribution/service/dist_arrays.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"
#include "platform/base/errors.h"

CPrefix::Ptr CPrefix::Create(const std::u16string& type, const std::u16string& key,
                             const std::u16string& prefix, const std::u16string& server) {
  auto entry = std::make_shared<CPrefix>();
  entry->type_ = type;
  entry->key_ = key;
  entry->prefix_ = CIniHelper::NormalForm(prefix);
  entry->server_ = CIniHelper::NormalForm(server);
  return entry;
}

CPrefix::Ptr CPrefix::ParseLine(const std::u16string& type, std::u16string_view line) {
  std::u16string key;
  std::vector<std::u16string> tokens;
  if (!CIniHelper::SplitLine(line, &key, &tokens) || tokens.size() != 2) return nullptr;
  auto entry = std::make_shared<CPrefix>();
  entry->type_ = type;
  entry->key_ = key;
  entry->prefix_ = tokens[0];
  entry->server_ = tokens[1];
  return entry;
}

CPrefix::Ptr CPrefix::FromXML(const std::u16string& type, const DistXmlNode& item) {
  if (!item) return nullptr;
  auto entry = std::make_shared<CPrefix>();
  entry->type_ = type;
  item.Attribute("prefix", &entry->prefix_);
  item.Attribute("server", &entry->server_);
  return entry;
}

bool CPrefix::IsSame(const CPrefix& other) const {
  return CIniHelper::EqualNoCase(type_, other.type_) && CIniHelper::EqualNoCase(prefix_, other.prefix_) &&
         CIniHelper::EqualNoCase(Server(), other.Server());
}

bool CPrefix::MergeFrom(const CPrefix& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  MergeFilesFrom(other);
  return true;
}

bool CPrefix::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return WriteValue(u"CPrefix", type_ + u"-Prefix",
                    CIniHelper::BracketForWrite(prefix_) + u" " + CIniHelper::BracketForWrite(server_));
}

bool CPrefix::Delete() { return DeleteFromFiles(u"CPrefix", type_ + u"-Prefix"); }

void CPrefix::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"ServerPrefix", {{u"prefix", &prefix_}, {u"server", &server_}});
}

void CPrefixes::SetServerType(const std::u16string& type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  type_ = type;
}

bool CPrefixes::ReadSection(const std::u16string& file) {
  std::u16string type;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    type = type_;
  }
  return ReadDcfSection(file, type + u"-Prefix", [&](std::u16string_view line) {
    auto entry = CPrefix::ParseLine(type, line);
    if (!entry) return true;
    entry->AddSourceFile(file);
    return Add(entry);
  });
}

void CPrefixes::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("ServerPrefixes");
  for (const DistXmlNode& item : collection.Children("ServerPrefix")) Add(CPrefix::FromXML(type_, item));
}

CPrefix::Ptr CPrefixes::Lookup(std::u16string_view name, bool exact) const {
  return LookupNormal(CIniHelper::NormalForm(name), exact);
}

CPrefix::Ptr CPrefixes::LookupNormal(std::u16string_view normal, bool exact) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (exact) {
    auto found = map_.find(normal);
    return found == map_.end() ? nullptr : found->second;
  }
  std::u16string_view view(normal);
  for (const auto& [length, count] : lengths_) {
    if (length > view.size()) continue;
    auto found = map_.find(view.substr(0, length));
    if (found != map_.end()) return found->second;
  }
  return nullptr;
}

bool CPrefixes::Add(const CPrefix::Ptr& entry) {
  if (!entry) return false;
  std::u16string key = CIniHelper::Upper(entry->Prefix());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto found = map_.find(key);
  if (found != map_.end()) return found->second->MergeFrom(*entry);
  map_.emplace(key, entry);
  order_.emplace(key, entry);
  ++lengths_[key.size()];
  return true;
}

bool CPrefixes::Remove(const std::u16string& prefix) {
  std::u16string key = CIniHelper::Upper(CIniHelper::Trim(prefix));
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto found = map_.find(key);
  if (found == map_.end()) return false;
  CPrefix::Ptr entry = found->second;
  map_.erase(found);
  order_.erase(key);
  if (--lengths_[key.size()] == 0) lengths_.erase(key.size());
  entry->Delete();
  return true;
}

void CPrefixes::RemoveAll() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& [key, entry] : order_) entry->Delete();
  map_.clear();
  order_.clear();
  lengths_.clear();
}

void CPrefixes::GetKeys(std::vector<std::u16string>* keys) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& [key, entry] : order_) keys->push_back(key);
}

std::vector<CPrefix::Ptr> CPrefixes::All() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<CPrefix::Ptr> out;
  out.reserve(order_.size());
  for (const auto& [key, entry] : order_) out.push_back(entry);
  return out;
}

std::u16string CPrefixes::NextFreeKey() const {
  std::vector<std::u16string> keys;
  for (const auto& entry : All()) keys.push_back(entry->Key());
  return NextFreeDcfKey(keys, 6, u"Prefix");
}

bool CPrefixes::AddAll(const CPrefixes& other) {
  for (const auto& entry : other.All())
    if (!Add(entry)) return false;
  return true;
}

void CPrefixes::ToXML(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *text += u"<ServerPrefixes>\n";
  for (const auto& [key, entry] : order_) entry->AppendXml(text);
  *text += u"</ServerPrefixes>\n";
}

HRESULT CPrefixes::ToSafeArray(VARIANT* out) const {
  std::vector<std::vector<std::u16string>> rows;
  for (const auto& entry : All())
    rows.push_back({CIniHelper::NormalForm(entry->Prefix()), CIniHelper::NormalForm(entry->Server())});
  if (rows.empty()) return S_FALSE;
  return MakeDistTable(rows, 2, out);
}

size_t CPrefixes::Size() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return map_.size();
}
