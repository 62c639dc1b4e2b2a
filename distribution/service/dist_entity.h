// CDistEntity: what every entry of a distribution table has in common: the
// ".dcf" files that hold it, each with the key under which that file holds
// it, and the writing and deleting of that key with the profile functions,
// every file operation traced.
//
// Entries are shared through std::shared_ptr: a table holds one reference
// to each entry it stores, a lookup hands the caller another, so an entry
// stays valid after it left its table. The first source file is the one an
// entry writes itself into (under its own key); deleting removes from each
// file the key that file holds, so an entry read from two files under two
// keys leaves no line behind. Paths are compared character for character.
//
// Locks: each entry has a re-entrant lock, taken after its table's lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"

struct DistSourceFile {
  std::u16string path;
  std::u16string key;  // the key of the entry's line in that file
};

class CDistEntity {
 public:
  virtual ~CDistEntity() = default;

  // Records `path` with the entry's current key; false when recorded already.
  bool AddSourceFile(const std::u16string& path);
  std::vector<DistSourceFile> SourceFiles() const;
  std::u16string Key() const;

 protected:
  CDistEntity() = default;
  explicit CDistEntity(std::u16string key) : key_(std::move(key)) {}
  CDistEntity(const CDistEntity& other);

  // Records the other entry's files not yet recorded (with their keys).
  void MergeFilesFrom(const CDistEntity& other);
  // Writes key=value into [section] of the first source file and traces
  // "<name>::Write - Sec[...], Key:..., Val:..., SrcFile:..., result:n".
  // False without a source file (nothing traced) or when the write fails.
  bool WriteValue(const char16_t* name, const std::u16string& section, const std::u16string& value);
  // Deletes each file's key from [section], tracing every file; forgets
  // the files. The answer is that of the last file; false without files.
  bool DeleteFromFiles(const char16_t* name, const std::u16string& section);

  mutable std::recursive_mutex lock_;
  std::u16string key_;
  std::vector<DistSourceFile> files_;
};

// Formats and traces one line through the module's diagnosis object, when
// there is one.
void DistTrace(DWORD type, DWORD level, const char16_t* format, ...);
