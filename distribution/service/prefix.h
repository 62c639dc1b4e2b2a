// Server prefixes of one server type ([T-Prefix]: "PrefixN=prefix server"):
// which server serves the items whose names begin with the prefix.
//
// CPrefixes is keyed by the upper-case prefix, one server per prefix. Its
// order - of the leading match, of every walk (keys, rows, XML) - is longest
// prefix first, then by prefix, so that of the prefixes TAG and TAGX the
// name TAGX_1 always finds TAGX. The leading match is an index: the name's
// beginnings of the lengths that some prefix has, longest first, are each
// looked up in the hash map, so its cost does not grow with the number of
// prefixes.
//
// Locks and references: see dist_table.h; every operation holds the
// collection's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_table.h"
#include "platform/base/types.h"

class DistXmlNode;
struct VARIANT;

class CPrefix : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CPrefix>;
  // Prefix and server in normal form; key and type as given.
  static Ptr Create(const std::u16string& type, const std::u16string& key, const std::u16string& prefix,
                    const std::u16string& server);
  // Exactly three tokens (key, prefix, server) give an entry.
  static Ptr ParseLine(const std::u16string& type, std::u16string_view line);
  static Ptr FromXML(const std::u16string& type, const DistXmlNode& item);

  // Both are set when the entry is made and never change.
  const std::u16string& Prefix() const { return prefix_; }
  const std::u16string& Server() const { return server_; }
  bool IsSame(const CPrefix& other) const;
  bool MergeFrom(const CPrefix& other);
  bool Write();
  bool Delete();
  void AppendXml(std::u16string* text) const;

 private:
  std::u16string type_;
  std::u16string prefix_;
  std::u16string server_;
};

class CPrefixes {
 public:
  void SetServerType(const std::u16string& type);
  bool ReadSection(const std::u16string& file);
  void FromXML(const DistXmlNode& node);
  // `name` brought into normal form; exact, or by the longest prefix that
  // begins it.
  CPrefix::Ptr Lookup(std::u16string_view name, bool exact) const;
  // The same for a name already in normal form.
  CPrefix::Ptr LookupNormal(std::u16string_view normal, bool exact) const;
  bool Add(const CPrefix::Ptr& entry);
  bool Remove(const std::u16string& prefix);
  void RemoveAll();
  // The upper-case prefixes, in the collection's order.
  void GetKeys(std::vector<std::u16string>* keys) const;
  // Every entry, in the collection's order.
  std::vector<CPrefix::Ptr> All() const;
  std::u16string NextFreeKey() const;
  bool AddAll(const CPrefixes& other);
  void ToXML(std::u16string* text) const;
  // Rows (prefix, server), both in normal form; S_FALSE and the VARIANT
  // untouched when empty.
  HRESULT ToSafeArray(VARIANT* out) const;
  size_t Size() const;

 private:
  // Longest first, then by text.
  struct LongestFirst {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
  };

  mutable std::recursive_mutex lock_;
  std::u16string type_;
  std::unordered_map<std::u16string, CPrefix::Ptr, DistKeyHash, DistKeyEqual> map_;
  std::map<std::u16string, CPrefix::Ptr, LongestFirst> order_;
  // Number of prefixes of each length, longest first.
  std::map<size_t, size_t, std::greater<size_t>> lengths_;
};
