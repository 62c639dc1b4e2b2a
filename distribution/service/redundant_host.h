// Redundant host pairs ([RedundantHosts]: "HostN=master standby"), kept in
// the order of adding. A pair is found through either host; a new pair is
// compared with the masters of the pairs there: the same two hosts (in any
// roles) only add their files, another pair that names such a master is
// refused. Locks and references: see dist_table.h.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "distribution/service/dist_entity.h"

class DistXmlNode;

class CRedundantHost : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CRedundantHost>;
  // Master and standby in normal form.
  static Ptr Create(const std::u16string& key, const std::u16string& master, const std::u16string& standby);
  // Exactly three tokens (key, master, standby) give a pair.
  static Ptr ParseLine(std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Master() const;
  std::u16string Standby() const;
  bool IsSame(const CRedundantHost& other) const;
  bool MergeFrom(const CRedundantHost& other);
  bool Write();
  bool Delete();
  void SetMaster(const std::u16string& host);
  void SetStandby(const std::u16string& host);
  void AppendXml(std::u16string* text) const;

 private:
  std::u16string master_;
  std::u16string standby_;
};

class CRedundantHosts {
 public:
  CRedundantHost::Ptr FindByHost(const std::u16string& host) const;
  bool Add(const CRedundantHost::Ptr& pair);
  bool RemoveByHost(const std::u16string& host);
  void RemoveAll();
  bool RenameHost(const std::u16string& old_host, const std::u16string& new_host);
  void GetMasters(std::vector<std::u16string>* masters) const;
  void GetAllHosts(std::vector<std::u16string>* hosts) const;
  std::vector<CRedundantHost::Ptr> All() const;
  std::u16string NextFreeKey() const;
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const;
  void FromXML(const DistXmlNode& node);

 private:
  // Rebuilds the index after the list or a pair's hosts changed.
  void Reindex();

  mutable std::recursive_mutex lock_;
  std::vector<CRedundantHost::Ptr> pairs_;
  // Upper-case host -> the first pair in list order that holds it.
  std::unordered_map<std::u16string, CRedundantHost::Ptr> by_host_;
};
