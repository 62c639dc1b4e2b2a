// Areas, plants and projects: [Area], [Plant] and [Project] of the ".dcf"
// files, each line "key=value" one entry with its value kept as written
// (trimmed). One entry of each table is special: the default area (key
// "Default"), the own plant and the own project (key "Name").
//
// CArea, CPlant and CProject differ only in their names; they are one class
// template over a traits type. Tables: see dist_table.h (keyed by the key
// in upper case; the first non-empty value of a key wins; merging never
// refuses).
#pragma once

#include <memory>
#include <string>

#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_table.h"

class DistXmlNode;

template <typename Traits>
class CValueEntry : public CDistEntity {
 public:
  using Ptr = std::shared_ptr<CValueEntry>;
  // key = trimmed text before the first "=", value = trimmed text after it;
  // both empty for a line without "=" or beginning with it.
  static Ptr ParseLine(std::u16string_view line);
  // Attributes "key" and the value attribute; none without an element.
  static Ptr FromXML(const DistXmlNode& item);

  std::u16string Value() const;
  std::u16string MapKey() const;
  bool MergeFrom(const CValueEntry& other);
  bool Write();
  bool Delete();
  // Changes the value and writes the entry when the text differs.
  void SetValue(const std::u16string& value);
  void AppendXml(std::u16string* text) const;

 private:
  std::u16string value_;
};

struct AreaTraits {
  static constexpr const char16_t* kClass = u"CArea";
  static constexpr const char16_t* kSection = u"Area";
  static constexpr const char* kCollection = "Areas";
  static constexpr const char16_t* kCollectionW = u"Areas";
  static constexpr const char* kItem = "Area";
  static constexpr const char16_t* kItemW = u"Area";
  static constexpr const char* kValueAttribute = "area";
  static constexpr const char16_t* kValueAttributeW = u"area";
  static constexpr const char16_t* kSpecialKey = u"DEFAULT";
  static constexpr const char16_t* kSpecialLine = u"Default=";
};
struct PlantTraits {
  static constexpr const char16_t* kClass = u"CPlant";
  static constexpr const char16_t* kSection = u"Plant";
  static constexpr const char* kCollection = "Plants";
  static constexpr const char16_t* kCollectionW = u"Plants";
  static constexpr const char* kItem = "Plant";
  static constexpr const char16_t* kItemW = u"Plant";
  static constexpr const char* kValueAttribute = "plant";
  static constexpr const char16_t* kValueAttributeW = u"plant";
  static constexpr const char16_t* kSpecialKey = u"NAME";
  static constexpr const char16_t* kSpecialLine = u"Name=";
};
struct ProjectTraits {
  static constexpr const char16_t* kClass = u"CProject";
  static constexpr const char16_t* kSection = u"Project";
  static constexpr const char* kCollection = "Projects";
  static constexpr const char16_t* kCollectionW = u"Projects";
  static constexpr const char* kItem = "Project";
  static constexpr const char16_t* kItemW = u"Project";
  static constexpr const char* kValueAttribute = "project";
  static constexpr const char16_t* kValueAttributeW = u"project";
  static constexpr const char16_t* kSpecialKey = u"NAME";
  static constexpr const char16_t* kSpecialLine = u"Name=";
};

using CArea = CValueEntry<AreaTraits>;
using CPlant = CValueEntry<PlantTraits>;
using CProject = CValueEntry<ProjectTraits>;

template <typename Traits>
class CValueTable {
 public:
  using Entry = CValueEntry<Traits>;
  bool Add(const typename Entry::Ptr& entry);
  // Key upper-cased and trimmed.
  bool Remove(const std::u16string& key);
  void RemoveAll() { table_.RemoveAll(); }
  typename Entry::Ptr Find(const std::u16string& key) const;
  void GetValues(std::vector<std::u16string>* values) const;
  // Reads [section] of one file; never refuses a line.
  bool ReadSection(const std::u16string& file);
  void ToXML(std::u16string* text) const { table_.AppendXml(Traits::kCollectionW, text); }
  void FromXML(const DistXmlNode& node);
  // The special entry: its value, or empty.
  std::u16string GetSpecial() const;
  // Changes the special entry, or makes it (recording and writing into
  // `file` unless that is empty).
  void SetSpecial(const std::u16string& value, const std::u16string& file);

 private:
  DistKeyedTable<Entry> table_;
};

class CAreas : public CValueTable<AreaTraits> {
 public:
  std::u16string GetDefault() const { return GetSpecial(); }
  void SetDefault(const std::u16string& area, const std::u16string& file) { SetSpecial(area, file); }
};
class CPlants : public CValueTable<PlantTraits> {
 public:
  std::u16string GetName() const { return GetSpecial(); }
  void SetName(const std::u16string& plant, const std::u16string& file) { SetSpecial(plant, file); }
};
class CProjects : public CValueTable<ProjectTraits> {
 public:
  std::u16string GetName() const { return GetSpecial(); }
  void SetName(const std::u16string& project, const std::u16string& file) { SetSpecial(project, file); }
};

extern template class CValueEntry<AreaTraits>;
extern template class CValueEntry<PlantTraits>;
extern template class CValueEntry<ProjectTraits>;
extern template class CValueTable<AreaTraits>;
extern template class CValueTable<PlantTraits>;
extern template class CValueTable<ProjectTraits>;
