// Preferred servers. A rule of [PreferredServer] ("PreferredServerN=
// preferred host1 host2 [symbolic]") names the preferred host of a host
// pair (in either order) and optionally a symbolic name; the rules are kept
// in the order of adding and the first that matches answers. A client rule
// of [PreferredServer2] ("PreferredServer2_N=client preferred") names the
// preferred host of one client computer; keyed by the upper-case client, a
// later different rule of a client takes the place of the earlier one.
// Locks and references: see dist_table.h.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_table.h"

class DistXmlNode;

class CPreferredServer : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CPreferredServer>;
  CPreferredServer() = default;
  CPreferredServer(const CPreferredServer& other);
  static Ptr Create(const std::u16string& key, const std::u16string& preferred, const std::u16string& host1,
                    const std::u16string& host2, const std::u16string& symbolic);
  // Three or more value tokens; the symbolic name only with exactly four.
  static Ptr ParseLine(std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Preferred() const;
  std::u16string Host1() const;
  std::u16string Host2() const;
  std::u16string Symbolic() const;
  // An empty symbolic name matches every rule of the pair.
  bool Matches(const std::u16string& host1, const std::u16string& host2, const std::u16string& symbolic) const;
  bool IsSame(const CPreferredServer& other) const;
  bool MergeFrom(const CPreferredServer& other);
  bool Write();
  bool Delete();
  void SetPreferred(const std::u16string& host);
  void SetHost1(const std::u16string& host);
  void SetHost2(const std::u16string& host);
  void AppendXml(std::u16string* text) const;

 private:
  void SetField(std::u16string* field, const std::u16string& value);

  std::u16string preferred_;
  std::u16string host1_;
  std::u16string host2_;
  std::u16string symbolic_;
};

class CPreferredServers {
 public:
  CPreferredServer::Ptr Find(const std::u16string& host1, const std::u16string& host2,
                             const std::u16string& symbolic) const;
  bool Add(const CPreferredServer::Ptr& rule);
  // The first rule that IsSame as `rule` (same pair, same symbolic name).
  CPreferredServer::Ptr FindSame(const CPreferredServer& rule) const;
  bool Remove(const std::u16string& host1, const std::u16string& host2, const std::u16string& symbolic);
  void RemoveAll();
  // Copies of the rules, in list order.
  void GetAll(std::vector<CPreferredServer>* rules) const;
  bool RenameHost(const std::u16string& old_host, const std::u16string& new_host);
  std::u16string NextFreeKey() const;
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const;
  void FromXML(const DistXmlNode& node);

 private:
  mutable std::recursive_mutex lock_;
  std::vector<CPreferredServer::Ptr> rules_;
};

class CPreferredServer2 : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CPreferredServer2>;
  CPreferredServer2() = default;
  CPreferredServer2(const CPreferredServer2& other);
  // Never none: split at the first "=" and then at the first blank or tab;
  // the preferred host upper-cased.
  static Ptr ParseLine(std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Client() const;
  std::u16string Preferred() const;
  bool IsSame(const CPreferredServer2& other) const;
  bool MergeFrom(const CPreferredServer2& other);
  bool Write();
  bool Delete();
  void SetClient(const std::u16string& client);
  void SetPreferred(const std::u16string& host);
  void AppendXml(std::u16string* text) const;

 private:
  void SetField(std::u16string* field, const std::u16string& value);

  std::u16string client_;
  std::u16string preferred_;
};

class CPreferredServer2s {
 public:
  CPreferredServer2::Ptr Find(const std::u16string& client) const;
  bool Add(const CPreferredServer2::Ptr& rule);
  bool Remove(const std::u16string& client);
  void RemoveAll() { table_.RemoveAll(); }
  void GetAll(std::vector<CPreferredServer2>* rules) const;
  bool RenameHost(const std::u16string& old_name, const std::u16string& new_name);
  std::u16string NextFreeKey() const;
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const { table_.AppendXml(u"PreferredServer2s", text); }
  void FromXML(const DistXmlNode& node);

 private:
  DistKeyedTable<CPreferredServer2> table_;
};
