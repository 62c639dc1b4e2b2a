// Server hosts ([ServerHosts]: "ServerN=server host", the host on which a
// server runs; "LOCALHOST" stands for this computer) and distribution hosts
// ([DistributionHosts]: "ServerN=host", further computers of the project).
//
// CServerHosts is keyed by the server's normal form and refuses a second,
// different host for a server; CDistHosts is keyed by the upper-case host
// and never refuses. Locks and references: see dist_table.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_table.h"
#include "platform/base/types.h"

class DistXmlNode;
struct VARIANT;

class CServerHost : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CServerHost>;
  // Server and host in normal form.
  static Ptr Create(const std::u16string& key, const std::u16string& server, const std::u16string& host);
  // Exactly three tokens (key, server, host) give an entry.
  static Ptr ParseLine(std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Server() const;
  std::u16string Host() const;
  bool IsSame(const CServerHost& other) const;
  bool MergeFrom(const CServerHost& other);
  bool Write();
  bool Delete();
  void SetHost(const std::u16string& host);
  void AppendXml(std::u16string* text) const;

 private:
  std::u16string server_;
  std::u16string host_;
};

class CServerHosts {
 public:
  bool Add(const CServerHost::Ptr& entry);
  CServerHost::Ptr Lookup(const std::u16string& server) const;
  // The same for a name already in normal form.
  CServerHost::Ptr LookupNormal(std::u16string_view server) const { return table_.Find(server); }
  bool Remove(const std::u16string& server);
  void RemoveAll() { table_.RemoveAll(); }
  bool RenameHost(const std::u16string& old_host, const std::u16string& new_host);
  std::u16string NextFreeKey() const;
  void GetServers(std::vector<std::u16string>* servers) const;
  void GetAllHosts(std::vector<std::u16string>* hosts) const;
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const { table_.AppendXml(u"ServerHosts", text); }
  void FromXML(const DistXmlNode& node);
  // Rows (server as held, host in normal form; a host "LOCALHOST" in any
  // case given as `local_computer` in upper case). S_FALSE and the VARIANT
  // untouched when empty.
  HRESULT ToSafeArray(VARIANT* out, const std::u16string& local_computer) const;

 private:
  DistKeyedTable<CServerHost> table_;
};

class CDistHost : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CDistHost>;
  // key = trimmed text before the first "=", host = the rest trimmed and
  // upper-cased; both empty for a line without "=" or beginning with it.
  static Ptr ParseLine(std::u16string_view line);
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Host() const;
  bool MergeFrom(const CDistHost& other);
  bool Write();
  bool Delete();
  void AppendXml(std::u16string* text) const;

 private:
  std::u16string host_;
};

class CDistHosts {
 public:
  bool Add(const CDistHost::Ptr& entry);
  bool Remove(const std::u16string& host);
  void RemoveAll() { table_.RemoveAll(); }
  std::u16string NextFreeKey() const;
  // The upper-case hosts.
  void GetHosts(std::vector<std::u16string>* hosts) const;
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const { table_.AppendXml(u"DistributionHosts", text); }
  void FromXML(const DistXmlNode& node);

 private:
  DistKeyedTable<CDistHost> table_;
};
