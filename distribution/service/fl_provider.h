// Server types and their providers. [First-Level-Provider] lists the types
// (one key each); for a type T, [T-First] gives its first-level provider
// (keys "IID", "Server", "Default", "Central1"), [T-Second] its second-level
// providers in order ("ServerN=provider") and [T-Prefix] its prefixes
// (prefix.h). The sections of a type are read from the file whose
// [First-Level-Provider] names it.
//
// A type found in several files is one type as long as the files agree on
// its IID and server (and on a default server and prefixes where both give
// one); a conflict refuses the later file's type.
//
// Central archive servers: a provider knows a list of them; with exactly
// one, that one serves every prefix and is written as "Central1"; with
// more, a prefix finds its own through the prefix relations. Only the first
// is kept in the file: a provider with several writes "Central1" = the
// first and traces that the others live in memory only.
//
// Locks: table of types, then type, then its provider, list or prefixes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_table.h"
#include "distribution/service/prefix.h"

class DistXmlNode;

class CFLProvider : public CDistEntity {
 public:
  void ParseSection(const std::u16string& type, const std::vector<std::u16string>& lines);
  std::u16string GetCentralServer(const std::u16string& prefix) const;
  bool AddCentralServer(const std::u16string& server);
  void ClearCentralServers();
  void SetCentralForPrefixes(const std::vector<std::u16string>& prefixes);
  void SetServerType(const std::u16string& type);
  void SetServer(const std::u16string& server);
  void SetDefault(const std::u16string& server);
  void SetIID(const std::u16string& iid);
  bool Write();
  bool IsSame(const CFLProvider& other) const;
  bool MergeFrom(const CFLProvider& other);
  void ToXML(std::u16string* text) const;
  void FromXML(const DistXmlNode& type_element);

  std::u16string ServerType() const;
  std::u16string IID() const;
  std::u16string Server() const;
  std::u16string Default() const;
  std::vector<std::u16string> CentralServers() const;

 private:
  std::u16string type_;
  std::u16string iid_;
  std::u16string server_;
  std::u16string default_;
  std::vector<std::u16string> central_;
  std::map<std::u16string, std::u16string> relations_;
};

class CSLProvider : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CSLProvider>;
  static Ptr Create(const std::u16string& type, const std::u16string& key, const std::u16string& provider);
  // Exactly one value token gives an entry.
  static Ptr ParseLine(const std::u16string& type, std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Provider() const;
  bool IsSame(const CSLProvider& other) const;
  bool MergeFrom(const CSLProvider& other);
  bool Write();
  bool Delete();
  void AppendXml(std::u16string* text) const;

 private:
  std::u16string type_;
  std::u16string provider_;
};

class CSLProviders {
 public:
  void SetServerType(const std::u16string& type);
  bool ReadSection(const std::u16string& file);
  bool Add(const CSLProvider::Ptr& entry);
  bool Remove(const std::u16string& provider);
  void RemoveAll();
  bool AddAll(const CSLProviders& other);
  std::u16string NextFreeKey() const;
  void GetValues(std::vector<std::u16string>* providers) const;
  std::vector<CSLProvider::Ptr> All() const;
  void ToXML(std::u16string* text) const;
  void FromXML(const DistXmlNode& type_element);

 private:
  mutable std::recursive_mutex lock_;
  std::u16string type_;
  std::vector<CSLProvider::Ptr> entries_;
};

class CFLProviderType : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CFLProviderType>;
  // The name is the trimmed text before the first "=" (empty without one).
  static Ptr ParseLine(std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& element);

  // Reads [T-First], [T-Second] and [T-Prefix] of one file.
  bool ReadSections(const std::u16string& file);
  std::u16string Name() const;
  bool IsSame(const CFLProviderType& other) const;
  bool MergeFrom(const CFLProviderType& other);
  bool Write();
  bool Delete();
  void AppendXml(std::u16string* text) const;

  CFLProvider& Provider() { return provider_; }
  const CFLProvider& Provider() const { return provider_; }
  CSLProviders& SecondLevel() { return second_; }
  const CSLProviders& SecondLevel() const { return second_; }
  CPrefixes& Prefixes() { return prefixes_; }
  const CPrefixes& Prefixes() const { return prefixes_; }

 private:
  void SetName(const std::u16string& name);

  CFLProvider provider_;
  CSLProviders second_;
  CPrefixes prefixes_;
};

class CFLProviderTypes {
 public:
  // The type of the name's upper-case, trimmed form.
  CFLProviderType::Ptr Lookup(std::u16string_view type) const;
  bool Add(const CFLProviderType::Ptr& type);
  bool Remove(const std::u16string& type);
  void GetNames(std::vector<std::u16string>* names) const;
  std::vector<CFLProviderType::Ptr> All() const { return table_.All(); }
  // Reads [First-Level-Provider] of one file with every type's sections.
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const { table_.AppendXml(u"FirstLevelProviderTypes", text); }
  void FromXML(const DistXmlNode& node);

 private:
  DistKeyedTable<CFLProviderType> table_;
};
