#include "distribution/service/preferred_server.h"

#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"

namespace {
bool SamePair(const std::u16string& a1, const std::u16string& a2, const std::u16string& b1,
              const std::u16string& b2) {
  return (CIniHelper::EqualNoCase(a1, b1) && CIniHelper::EqualNoCase(a2, b2)) ||
         (CIniHelper::EqualNoCase(a1, b2) && CIniHelper::EqualNoCase(a2, b1));
}
}  // namespace

CPreferredServer::CPreferredServer(const CPreferredServer& other) : CDistEntity(other) {
  std::lock_guard<std::recursive_mutex> hold(other.lock_);
  preferred_ = other.preferred_;
  host1_ = other.host1_;
  host2_ = other.host2_;
  symbolic_ = other.symbolic_;
}

CPreferredServer::Ptr CPreferredServer::Create(const std::u16string& key, const std::u16string& preferred,
                                               const std::u16string& host1, const std::u16string& host2,
                                               const std::u16string& symbolic) {
  auto rule = std::make_shared<CPreferredServer>();
  rule->key_ = key;
  rule->preferred_ = preferred;
  rule->host1_ = host1;
  rule->host2_ = host2;
  rule->symbolic_ = symbolic;
  return rule;
}

CPreferredServer::Ptr CPreferredServer::ParseLine(std::u16string_view line) {
  std::u16string key;
  std::vector<std::u16string> tokens;
  if (!CIniHelper::SplitLine(line, &key, &tokens) || tokens.size() < 3) return nullptr;
  return Create(key, tokens[0], tokens[1], tokens[2], tokens.size() == 4 ? tokens[3] : std::u16string());
}

CPreferredServer::Ptr CPreferredServer::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  return Create(std::u16string(), item.AttributeOr("preferred"), item.AttributeOr("host1"),
                item.AttributeOr("host2"), item.AttributeOr("symbolic"));
}

std::u16string CPreferredServer::Preferred() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return preferred_;
}
std::u16string CPreferredServer::Host1() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return host1_;
}
std::u16string CPreferredServer::Host2() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return host2_;
}
std::u16string CPreferredServer::Symbolic() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return symbolic_;
}

bool CPreferredServer::Matches(const std::u16string& host1, const std::u16string& host2,
                               const std::u16string& symbolic) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!SamePair(host1_, host2_, host1, host2)) return false;
  return symbolic.empty() || CIniHelper::EqualNoCase(symbolic_, symbolic);
}

bool CPreferredServer::IsSame(const CPreferredServer& other) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return CIniHelper::EqualNoCase(symbolic_, other.Symbolic()) &&
         SamePair(host1_, host2_, other.Host1(), other.Host2());
}

bool CPreferredServer::MergeFrom(const CPreferredServer& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  MergeFilesFrom(other);
  return true;
}

bool CPreferredServer::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::u16string value = CIniHelper::BracketForWrite(preferred_) + u" " + CIniHelper::BracketForWrite(host1_) +
                         u" " + CIniHelper::BracketForWrite(host2_) + u" " +
                         CIniHelper::BracketForWrite(symbolic_);
  return WriteValue(u"CPreferredServer", u"PreferredServer", value);
}

bool CPreferredServer::Delete() { return DeleteFromFiles(u"CPreferredServer", u"PreferredServer"); }

void CPreferredServer::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"PreferredServer",
                {{u"host1", &host1_}, {u"host2", &host2_}, {u"symbolic", &symbolic_}, {u"preferred", &preferred_}});
}

CPreferredServer::Ptr CPreferredServers::Find(const std::u16string& host1, const std::u16string& host2,
                                              const std::u16string& symbolic) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& rule : rules_)
    if (rule->Matches(host1, host2, symbolic)) return rule;
  return nullptr;
}

bool CPreferredServers::Add(const CPreferredServer::Ptr& rule) {
  if (!rule) return false;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& known : rules_)
    if (known->IsSame(*rule)) return known->MergeFrom(*rule);
  rules_.push_back(rule);
  return true;
}

bool CPreferredServers::Remove(const std::u16string& host1, const std::u16string& host2,
                               const std::u16string& symbolic) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it)
    if ((*it)->Matches(host1, host2, symbolic)) {
      CPreferredServer::Ptr rule = *it;
      rules_.erase(it);
      rule->Delete();
      return true;
    }
  return false;
}

void CPreferredServers::RemoveAll() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& rule : rules_) rule->Delete();
  rules_.clear();
}

void CPreferredServers::GetAll(std::vector<CPreferredServer>* rules) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& rule : rules_) rules->push_back(*rule);
}

std::u16string CPreferredServers::NextFreeKey() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::u16string> keys;
  for (const auto& rule : rules_) keys.push_back(rule->Key());
  return NextFreeDcfKey(keys, 15, u"PreferredServer");
}

bool CPreferredServers::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, u"PreferredServer", [&](std::u16string_view line) {
    auto rule = CPreferredServer::ParseLine(line);
    if (!rule) return true;
    rule->AddSourceFile(file);
    return Add(rule);
  });
}

void CPreferredServers::ToXML(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *text += u"<PreferredServers>\n";
  for (const auto& rule : rules_) rule->AppendXml(text);
  *text += u"</PreferredServers>\n";
}

void CPreferredServers::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("PreferredServers");
  for (const DistXmlNode& item : collection.Children("PreferredServer")) Add(CPreferredServer::FromXML(item));
}

CPreferredServer2::CPreferredServer2(const CPreferredServer2& other) : CDistEntity(other) {
  std::lock_guard<std::recursive_mutex> hold(other.lock_);
  client_ = other.client_;
  preferred_ = other.preferred_;
}

CPreferredServer2::Ptr CPreferredServer2::ParseLine(std::u16string_view line) {
  auto rule = std::make_shared<CPreferredServer2>();
  size_t eq = line.find(u'=');
  if (eq == std::u16string_view::npos || eq == 0) return rule;
  rule->key_ = CIniHelper::Trim(line.substr(0, eq));
  std::u16string rest = CIniHelper::Trim(line.substr(eq + 1));
  size_t gap = rest.find_first_of(u" \t");
  if (gap != std::u16string::npos && gap > 0) {
    rule->client_ = CIniHelper::Trim(std::u16string_view(rest).substr(0, gap));
    rule->preferred_ = CIniHelper::Upper(CIniHelper::Trim(std::u16string_view(rest).substr(gap + 1)));
  }
  return rule;
}

CPreferredServer2::Ptr CPreferredServer2::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  auto rule = std::make_shared<CPreferredServer2>();
  item.Attribute("client", &rule->client_);
  item.Attribute("preferred", &rule->preferred_);
  return rule;
}

std::u16string CPreferredServer2::Client() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return client_;
}

std::u16string CPreferredServer2::Preferred() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return preferred_;
}

bool CPreferredServer2::IsSame(const CPreferredServer2& other) const {
  return CIniHelper::EqualNoCase(Client(), other.Client()) &&
         CIniHelper::EqualNoCase(Preferred(), other.Preferred());
}

bool CPreferredServer2::MergeFrom(const CPreferredServer2& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  MergeFilesFrom(other);
  return true;
}

bool CPreferredServer2::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return WriteValue(u"CPreferredServer2", u"PreferredServer2", client_ + u" " + preferred_);
}

bool CPreferredServer2::Delete() { return DeleteFromFiles(u"CPreferredServer2", u"PreferredServer2"); }

void CPreferredServer2::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"PreferredServer2", {{u"client", &client_}, {u"preferred", &preferred_}});
}

CPreferredServer2::Ptr CPreferredServer2s::Find(const std::u16string& client) const {
  return table_.Find(CIniHelper::Upper(CIniHelper::Trim(client)));
}

bool CPreferredServer2s::Add(const CPreferredServer2::Ptr& rule) {
  if (!rule) return false;
  std::u16string key = CIniHelper::Upper(rule->Client());
  std::lock_guard<std::recursive_mutex> hold(table_.lock());
  auto known = table_.Find(key);
  if (known && known->IsSame(*rule)) return known->MergeFrom(*rule);
  table_.Replace(key, rule);
  return true;
}

bool CPreferredServer2s::Remove(const std::u16string& client) {
  return table_.Remove(CIniHelper::Upper(CIniHelper::Trim(client)));
}

void CPreferredServer2s::GetAll(std::vector<CPreferredServer2>* rules) const {
  for (const auto& rule : table_.All()) rules->push_back(*rule);
}

std::u16string CPreferredServer2s::NextFreeKey() const {
  std::vector<std::u16string> keys;
  for (const auto& rule : table_.All()) keys.push_back(rule->Key());
  return NextFreeDcfKey(keys, 17, u"PreferredServer2_");
}

bool CPreferredServer2s::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, u"PreferredServer2", [&](std::u16string_view line) {
    auto rule = CPreferredServer2::ParseLine(line);
    rule->AddSourceFile(file);
    return Add(rule);
  });
}

void CPreferredServer2s::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("PreferredServer2s");
  for (const DistXmlNode& item : collection.Children("PreferredServer2")) Add(CPreferredServer2::FromXML(item));
}

void CPreferredServer::SetField(std::u16string* field, const std::u16string& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (*field == value) return;
  *field = value;
  Write();
}
void CPreferredServer::SetPreferred(const std::u16string& host) { SetField(&preferred_, host); }
void CPreferredServer::SetHost1(const std::u16string& host) { SetField(&host1_, host); }
void CPreferredServer::SetHost2(const std::u16string& host) { SetField(&host2_, host); }

bool CPreferredServers::RenameHost(const std::u16string& old_host, const std::u16string& new_host) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  bool any = false;
  for (const auto& rule : rules_) {
    if (CIniHelper::EqualNoCase(rule->Preferred(), old_host)) {
      rule->SetPreferred(new_host);
      any = true;
    }
    if (CIniHelper::EqualNoCase(rule->Host1(), old_host)) {
      rule->SetHost1(new_host);
      any = true;
    } else if (CIniHelper::EqualNoCase(rule->Host2(), old_host)) {
      rule->SetHost2(new_host);
      any = true;
    }
  }
  return any;
}

void CPreferredServer2::SetField(std::u16string* field, const std::u16string& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (*field == value) return;
  *field = value;
  Write();
}
void CPreferredServer2::SetClient(const std::u16string& client) { SetField(&client_, client); }
void CPreferredServer2::SetPreferred(const std::u16string& host) { SetField(&preferred_, host); }

bool CPreferredServer2s::RenameHost(const std::u16string& old_name, const std::u16string& new_name) {
  std::lock_guard<std::recursive_mutex> hold(table_.lock());
  bool any = false;
  for (const auto& rule : table_.All()) {
    if (CIniHelper::EqualNoCase(rule->Client(), old_name)) {
      rule->SetClient(new_name);
      any = true;
    }
    if (CIniHelper::EqualNoCase(rule->Preferred(), old_name)) {
      rule->SetPreferred(new_name);
      any = true;
    }
  }
  return any;
}

CPreferredServer::Ptr CPreferredServers::FindSame(const CPreferredServer& rule) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& known : rules_)
    if (known->IsSame(rule)) return known;
  return nullptr;
}
