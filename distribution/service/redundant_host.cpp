#include "distribution/service/redundant_host.h"

#include <algorithm>
#include <set>

#include "distribution/service/dist_table.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"

CRedundantHost::Ptr CRedundantHost::Create(const std::u16string& key, const std::u16string& master,
                                           const std::u16string& standby) {
  auto pair = std::make_shared<CRedundantHost>();
  pair->key_ = key;
  pair->master_ = CIniHelper::NormalForm(master);
  pair->standby_ = CIniHelper::NormalForm(standby);
  return pair;
}

CRedundantHost::Ptr CRedundantHost::ParseLine(std::u16string_view line) {
  std::u16string key;
  std::vector<std::u16string> tokens;
  if (!CIniHelper::SplitLine(line, &key, &tokens) || tokens.size() != 2) return nullptr;
  auto pair = std::make_shared<CRedundantHost>();
  pair->key_ = key;
  pair->master_ = tokens[0];
  pair->standby_ = tokens[1];
  return pair;
}

CRedundantHost::Ptr CRedundantHost::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  auto pair = std::make_shared<CRedundantHost>();
  item.Attribute("master", &pair->master_);
  item.Attribute("standby", &pair->standby_);
  return pair;
}

std::u16string CRedundantHost::Master() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return master_;
}

std::u16string CRedundantHost::Standby() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return standby_;
}

bool CRedundantHost::IsSame(const CRedundantHost& other) const {
  std::u16string m = Master(), s = Standby(), om = other.Master(), os = other.Standby();
  return (CIniHelper::EqualNoCase(m, om) && CIniHelper::EqualNoCase(s, os)) ||
         (CIniHelper::EqualNoCase(m, os) && CIniHelper::EqualNoCase(s, om));
}

bool CRedundantHost::MergeFrom(const CRedundantHost& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  MergeFilesFrom(other);
  return true;
}

bool CRedundantHost::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return WriteValue(u"CRedundantHost", u"RedundantHosts", master_ + u" " + standby_);
}

bool CRedundantHost::Delete() { return DeleteFromFiles(u"CRedundantHost", u"RedundantHosts"); }

void CRedundantHost::SetMaster(const std::u16string& host) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (host == master_) return;
  master_ = host;
  Write();
}

void CRedundantHost::SetStandby(const std::u16string& host) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (host == standby_) return;
  standby_ = host;
  Write();
}

void CRedundantHost::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"RedundantHost", {{u"master", &master_}, {u"standby", &standby_}});
}

CRedundantHost::Ptr CRedundantHosts::FindByHost(const std::u16string& host) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto found = by_host_.find(CIniHelper::Upper(host));
  return found == by_host_.end() ? nullptr : found->second;
}

void CRedundantHosts::Reindex() {
  by_host_.clear();
  for (const auto& pair : pairs_) {
    by_host_.emplace(CIniHelper::Upper(pair->Master()), pair);
    by_host_.emplace(CIniHelper::Upper(pair->Standby()), pair);
  }
}

bool CRedundantHosts::Add(const CRedundantHost::Ptr& pair) {
  if (!pair) return false;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& known : pairs_) {
    std::u16string master = known->Master();
    if (CIniHelper::EqualNoCase(master, pair->Master()) || CIniHelper::EqualNoCase(master, pair->Standby()))
      return known->MergeFrom(*pair);
  }
  pairs_.push_back(pair);
  Reindex();
  return true;
}

bool CRedundantHosts::RemoveByHost(const std::u16string& host) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
    if (CIniHelper::EqualNoCase((*it)->Master(), host) || CIniHelper::EqualNoCase((*it)->Standby(), host)) {
      CRedundantHost::Ptr pair = *it;
      pairs_.erase(it);
      Reindex();
      pair->Delete();
      return true;
    }
  }
  return false;
}

void CRedundantHosts::RemoveAll() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& pair : pairs_) pair->Delete();
  pairs_.clear();
  by_host_.clear();
}

bool CRedundantHosts::RenameHost(const std::u16string& old_host, const std::u16string& new_host) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& pair : pairs_) {
    if (CIniHelper::EqualNoCase(pair->Master(), old_host)) {
      pair->SetMaster(new_host);
      Reindex();
      return true;
    }
    if (CIniHelper::EqualNoCase(pair->Standby(), old_host)) {
      pair->SetStandby(new_host);
      Reindex();
      return true;
    }
  }
  return false;
}

void CRedundantHosts::GetMasters(std::vector<std::u16string>* masters) const {
  for (const auto& pair : All()) masters->push_back(pair->Master());
}

void CRedundantHosts::GetAllHosts(std::vector<std::u16string>* hosts) const {
  std::set<std::u16string> seen;
  for (const auto& pair : All())
    for (const std::u16string& host : {pair->Master(), pair->Standby()}) {
      std::u16string upper = CIniHelper::Upper(host);
      if (seen.insert(upper).second) hosts->push_back(upper);
    }
}

std::vector<CRedundantHost::Ptr> CRedundantHosts::All() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return pairs_;
}

std::u16string CRedundantHosts::NextFreeKey() const {
  std::vector<std::u16string> keys;
  for (const auto& pair : All()) keys.push_back(pair->Key());
  return NextFreeDcfKey(keys, 4, u"Host");
}

bool CRedundantHosts::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, u"RedundantHosts", [&](std::u16string_view line) {
    auto pair = CRedundantHost::ParseLine(line);
    if (!pair) return true;
    pair->AddSourceFile(file);
    return Add(pair);
  });
}

void CRedundantHosts::ToXML(std::u16string* text) const {
  *text += u"<RedundantHosts>\n";
  for (const auto& pair : All()) pair->AppendXml(text);
  *text += u"</RedundantHosts>\n";
}

void CRedundantHosts::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("RedundantHosts");
  for (const DistXmlNode& item : collection.Children("RedundantHost")) Add(CRedundantHost::FromXML(item));
}
