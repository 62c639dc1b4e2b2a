#include "distribution/service/server_host.h"

#include <set>

#include "distribution/service/dist_arrays.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"
#include "platform/base/errors.h"
#include "platform/oleaut/variant.h"

CServerHost::Ptr CServerHost::Create(const std::u16string& key, const std::u16string& server,
                                     const std::u16string& host) {
  auto entry = std::make_shared<CServerHost>();
  entry->key_ = key;
  entry->server_ = CIniHelper::NormalForm(server);
  entry->host_ = CIniHelper::NormalForm(host);
  return entry;
}

CServerHost::Ptr CServerHost::ParseLine(std::u16string_view line) {
  std::u16string key;
  std::vector<std::u16string> tokens;
  if (!CIniHelper::SplitLine(line, &key, &tokens) || tokens.size() != 2) return nullptr;
  auto entry = std::make_shared<CServerHost>();
  entry->key_ = key;
  entry->server_ = tokens[0];
  entry->host_ = tokens[1];
  return entry;
}

CServerHost::Ptr CServerHost::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  auto entry = std::make_shared<CServerHost>();
  item.Attribute("server", &entry->server_);
  item.Attribute("host", &entry->host_);
  return entry;
}

std::u16string CServerHost::Server() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return server_;
}

std::u16string CServerHost::Host() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return host_;
}

bool CServerHost::IsSame(const CServerHost& other) const {
  return CIniHelper::EqualNoCase(Server(), other.Server()) && CIniHelper::EqualNoCase(Host(), other.Host());
}

bool CServerHost::MergeFrom(const CServerHost& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsSame(other)) return false;
  MergeFilesFrom(other);
  return true;
}

bool CServerHost::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return WriteValue(u"CServerHost", u"ServerHosts",
                    CIniHelper::BracketForWrite(server_) + u" " + CIniHelper::BracketForWrite(host_));
}

bool CServerHost::Delete() { return DeleteFromFiles(u"CServerHost", u"ServerHosts"); }

void CServerHost::SetHost(const std::u16string& host) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (host == host_) return;
  host_ = host;
  Write();
}

void CServerHost::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"ServerHost", {{u"server", &server_}, {u"host", &host_}});
}

bool CServerHosts::Add(const CServerHost::Ptr& entry) {
  if (!entry) return false;
  return table_.Add(CIniHelper::NormalForm(entry->Server()), entry);
}

CServerHost::Ptr CServerHosts::Lookup(const std::u16string& server) const {
  return table_.Find(CIniHelper::NormalForm(server));
}

bool CServerHosts::Remove(const std::u16string& server) {
  return table_.Remove(CIniHelper::NormalForm(server));
}

bool CServerHosts::RenameHost(const std::u16string& old_host, const std::u16string& new_host) {
  std::lock_guard<std::recursive_mutex> hold(table_.lock());
  bool any = false;
  for (const auto& entry : table_.All())
    if (CIniHelper::EqualNoCase(entry->Host(), old_host)) {
      entry->SetHost(new_host);
      any = true;
    }
  return any;
}

std::u16string CServerHosts::NextFreeKey() const {
  std::vector<std::u16string> keys;
  for (const auto& entry : table_.All()) keys.push_back(entry->Key());
  return NextFreeDcfKey(keys, 6, u"Server");
}

void CServerHosts::GetServers(std::vector<std::u16string>* servers) const {
  for (const std::u16string& key : table_.MapKeys()) servers->push_back(key);
}

void CServerHosts::GetAllHosts(std::vector<std::u16string>* hosts) const {
  std::set<std::u16string> seen;
  for (const auto& entry : table_.All()) {
    std::u16string host = CIniHelper::Upper(entry->Host());
    if (seen.insert(host).second) hosts->push_back(host);
  }
}

bool CServerHosts::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, u"ServerHosts", [&](std::u16string_view line) {
    auto entry = CServerHost::ParseLine(line);
    if (!entry) return true;
    entry->AddSourceFile(file);
    return Add(entry);
  });
}

void CServerHosts::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("ServerHosts");
  for (const DistXmlNode& item : collection.Children("ServerHost")) Add(CServerHost::FromXML(item));
}

HRESULT CServerHosts::ToSafeArray(VARIANT* out, const std::u16string& local_computer) const {
  std::vector<std::vector<std::u16string>> rows;
  for (const auto& entry : table_.All()) {
    std::u16string host = CIniHelper::NormalForm(entry->Host());
    if (host == u"LOCALHOST") host = CIniHelper::Upper(local_computer);
    rows.push_back({entry->Server(), host});
  }
  if (rows.empty()) return S_FALSE;
  return MakeDistTable(rows, 2, out);
}

CDistHost::Ptr CDistHost::ParseLine(std::u16string_view line) {
  auto entry = std::make_shared<CDistHost>();
  size_t eq = line.find(u'=');
  if (eq != std::u16string_view::npos && eq > 0) {
    entry->key_ = CIniHelper::Trim(line.substr(0, eq));
    entry->host_ = CIniHelper::Upper(CIniHelper::Trim(line.substr(eq + 1)));
  }
  return entry;
}

CDistHost::Ptr CDistHost::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  auto entry = std::make_shared<CDistHost>();
  item.Attribute("host", &entry->host_);
  return entry;
}

std::u16string CDistHost::Host() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return host_;
}

bool CDistHost::MergeFrom(const CDistHost& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (host_.empty() && !other.host_.empty()) host_ = other.host_;
  MergeFilesFrom(other);
  return true;
}

bool CDistHost::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return WriteValue(u"CDistHost", u"DistributionHosts", host_);
}

bool CDistHost::Delete() { return DeleteFromFiles(u"CDistHost", u"DistributionHosts"); }

void CDistHost::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, u"DistributionHost", {{u"host", &host_}});
}

bool CDistHosts::Add(const CDistHost::Ptr& entry) {
  if (!entry) return false;
  return table_.Add(CIniHelper::Upper(entry->Host()), entry);
}

bool CDistHosts::Remove(const std::u16string& host) {
  return table_.Remove(CIniHelper::Upper(CIniHelper::Trim(host)));
}

std::u16string CDistHosts::NextFreeKey() const {
  std::vector<std::u16string> keys;
  for (const auto& entry : table_.All()) keys.push_back(entry->Key());
  return NextFreeDcfKey(keys, 6, u"Server");
}

void CDistHosts::GetHosts(std::vector<std::u16string>* hosts) const {
  for (const std::u16string& key : table_.MapKeys()) hosts->push_back(key);
}

bool CDistHosts::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, u"DistributionHosts", [&](std::u16string_view line) {
    auto entry = CDistHost::ParseLine(line);
    entry->AddSourceFile(file);
    return Add(entry);
  });
}

void CDistHosts::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild("DistributionHosts");
  for (const DistXmlNode& item : collection.Children("DistributionHost")) Add(CDistHost::FromXML(item));
}
