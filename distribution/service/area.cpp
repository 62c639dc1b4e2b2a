/*
 * Implements the key/value entries and their tables for areas, plants and projects once, as
 * templates over a traits type. Lines of a ".dcf" section or XML items become entries, which the
 * table stores under their upper-case key. Changes go back to the entry's first source file
 * through CDistEntity, so an entry without a source file lives in memory only. Where both locks
 * are needed, the table's is taken before the entry's.
 */
#include "distribution/service/area.h"

#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"

template <typename Traits>
typename CValueEntry<Traits>::Ptr CValueEntry<Traits>::ParseLine(std::u16string_view line) {
  // Only the first "=" splits the line: "A = b=c" gives key "A" and value "b=c".
  auto entry = std::make_shared<CValueEntry>();
  size_t eq = line.find(u'=');
  if (eq != std::u16string_view::npos && eq > 0) {
    entry->key_ = CIniHelper::Trim(line.substr(0, eq));
    entry->value_ = CIniHelper::Trim(line.substr(eq + 1));
  }
  return entry;
}

template <typename Traits>
typename CValueEntry<Traits>::Ptr CValueEntry<Traits>::FromXML(const DistXmlNode& item) {
  if (!item) return nullptr;
  auto entry = std::make_shared<CValueEntry>();
  item.Attribute("key", &entry->key_);
  item.Attribute(Traits::kValueAttribute, &entry->value_);
  return entry;
}

template <typename Traits>
std::u16string CValueEntry<Traits>::Value() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return value_;
}

template <typename Traits>
std::u16string CValueEntry<Traits>::MapKey() const {
  return CIniHelper::Upper(Key());
}

template <typename Traits>
bool CValueEntry<Traits>::MergeFrom(const CValueEntry& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A value already present is kept: "" merged with "X" becomes "X", while "Y" merged with "X"
  // stays "Y". The files are joined either way, so a later Delete reaches both.
  if (value_.empty() && !other.value_.empty()) value_ = other.value_;
  MergeFilesFrom(other);
  return true;
}

template <typename Traits>
bool CValueEntry<Traits>::Write() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return WriteValue(Traits::kClass, Traits::kSection, value_);
}

template <typename Traits>
bool CValueEntry<Traits>::Delete() {
  return DeleteFromFiles(Traits::kClass, Traits::kSection);
}

template <typename Traits>
void CValueEntry<Traits>::SetValue(const std::u16string& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (value == value_) return;
  value_ = value;
  // Write takes lock_ again, which works because the lock is re-entrant.
  Write();
}

template <typename Traits>
void CValueEntry<Traits>::AppendXml(std::u16string* text) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AppendXmlItem(text, Traits::kItemW, {{u"key", &key_}, {Traits::kValueAttributeW, &value_}});
}

template <typename Traits>
bool CValueTable<Traits>::Add(const typename Entry::Ptr& entry) {
  if (!entry) return false;
  return table_.Add(entry->MapKey(), entry);
}

template <typename Traits>
bool CValueTable<Traits>::Remove(const std::u16string& key) {
  return table_.Remove(CIniHelper::Upper(CIniHelper::Trim(key)));
}

template <typename Traits>
typename CValueTable<Traits>::Entry::Ptr CValueTable<Traits>::Find(const std::u16string& key) const {
  return table_.Find(CIniHelper::Upper(CIniHelper::Trim(key)));
}

template <typename Traits>
void CValueTable<Traits>::GetValues(std::vector<std::u16string>* values) const {
  for (const auto& entry : table_.All()) values->push_back(entry->Value());
}

template <typename Traits>
bool CValueTable<Traits>::ReadSection(const std::u16string& file) {
  return ReadDcfSection(file, Traits::kSection, [&](std::u16string_view line) {
    auto entry = Entry::ParseLine(line);
    // The file is recorded after parsing, because AddSourceFile stores the current key with it,
    // and before Add, so that a merge into an existing entry carries the file along.
    entry->AddSourceFile(file);
    return Add(entry);
  });
}

template <typename Traits>
void CValueTable<Traits>::FromXML(const DistXmlNode& node) {
  DistXmlNode collection = node.FirstChild(Traits::kCollection);
  if (!collection) return;
  // These entries get no source file, so Write and Delete answer false for them until one is
  // recorded.
  for (const DistXmlNode& item : collection.Children(Traits::kItem)) Add(Entry::FromXML(item));
}

template <typename Traits>
std::u16string CValueTable<Traits>::GetSpecial() const {
  // kSpecialKey is already in upper case, as the table's keys are, and needs no conversion.
  auto entry = table_.Find(Traits::kSpecialKey);
  return entry ? entry->Value() : std::u16string();
}

template <typename Traits>
void CValueTable<Traits>::SetSpecial(const std::u16string& value, const std::u16string& file) {
  // Held over lookup and insertion, so that two callers cannot both find the entry absent and each
  // make one.
  std::lock_guard<std::recursive_mutex> hold(table_.lock());
  if (auto entry = table_.Find(Traits::kSpecialKey)) {
    entry->SetValue(value);
    return;
  }
  auto entry = Entry::ParseLine(std::u16string(Traits::kSpecialLine) + value);
  if (Add(entry) && !file.empty()) {
    entry->AddSourceFile(file);
    entry->Write();
  }
}

// The header declares these instantiations extern and the member bodies are only here, so a new
// traits type needs its lines in both places.
template class CValueEntry<AreaTraits>;
template class CValueEntry<PlantTraits>;
template class CValueEntry<ProjectTraits>;
template class CValueTable<AreaTraits>;
template class CValueTable<PlantTraits>;
template class CValueTable<ProjectTraits>;
