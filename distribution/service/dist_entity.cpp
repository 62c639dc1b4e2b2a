/*
 * Implements the source file bookkeeping shared by the table entries, and the formatted tracing
 * used around it. Files are recorded first; writing then uses the front of the list, while
 * deleting walks all of it and empties it. Methods lock the entry themselves, and the re-entrant
 * lock lets derived classes call them while holding it.
 */
#include "distribution/service/dist_entity.h"

#include <cstdarg>

#include "common/base/diagnosis_base.h"
#include "distribution/service/dist_diagnosis.h"
#include "platform/base/format.h"
#include "platform/files/profile.h"

void DistTrace(DWORD type, DWORD level, const char16_t* format, ...) {
  CDiagnosisBase* diagnosis = DistDiagnosis();
  if (diagnosis == nullptr) return;
  va_list args;
  va_start(args, format);
  int needed = _vscwprintf(format, args);
  va_end(args);
  if (needed < 0) return;
  std::u16string text(static_cast<size_t>(needed) + 1, u'\0');
  // Measuring used up the argument list, so it is started again for the actual formatting.
  va_start(args, format);
  _vsnwprintf(text.data(), text.size(), format, args);
  va_end(args);
  // Drops the place kept for the terminating null.
  text.resize(static_cast<size_t>(needed));
  // The finished text goes through "%s", so a percent sign in a path or value is not taken as a
  // format.
  diagnosis->TraceW(type, level, u"%s", text.c_str());
}

// The lock itself is not copied; the new entry starts with its own.
CDistEntity::CDistEntity(const CDistEntity& other) {
  std::lock_guard<std::recursive_mutex> hold(other.lock_);
  key_ = other.key_;
  files_ = other.files_;
}

bool CDistEntity::AddSourceFile(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const DistSourceFile& file : files_)
    if (file.path == path) return false;
  files_.push_back({path, key_});
  return true;
}

std::vector<DistSourceFile> CDistEntity::SourceFiles() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return files_;
}

std::u16string CDistEntity::Key() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return key_;
}

void CDistEntity::MergeFilesFrom(const CDistEntity& other) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const DistSourceFile& file : other.files_) {
    bool known = false;
    for (const DistSourceFile& mine : files_) known = known || mine.path == file.path;
    // The file keeps the key it was recorded with, which may differ from key_ and is the one
    // DeleteFromFiles needs.
    if (!known) files_.push_back(file);
  }
}

bool CDistEntity::WriteValue(const char16_t* name, const std::u16string& section,
                             const std::u16string& value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (files_.empty()) return false;
  const std::u16string& file = files_.front().path;
  bool ok = WritePrivateProfileStringW(section.c_str(), key_.c_str(), value.c_str(), file.c_str()) != 0;
  DistTrace(ok ? kDistTraceInfo : kDistTraceError, kDistLevelFiles,
            u"%s::Write - Sec[%s], Key:%s, Val:%s, SrcFile:%s, result:%d", name, section.c_str(),
            key_.c_str(), value.c_str(), file.c_str(), ok ? 1 : 0);
  return ok;
}

bool CDistEntity::DeleteFromFiles(const char16_t* name, const std::u16string& section) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (files_.empty()) return false;
  bool ok = false;
  for (const DistSourceFile& file : files_) {
    // A null value makes the profile function remove the key's line.
    ok = WritePrivateProfileStringW(section.c_str(), file.key.c_str(), nullptr, file.path.c_str()) != 0;
    DistTrace(ok ? kDistTraceInfo : kDistTraceError, kDistLevelFiles,
              u"%s::Delete - Sec[%s], Key:%s, SrcFile:%s, result:%d", name, section.c_str(),
              file.key.c_str(), file.path.c_str(), ok ? 1 : 0);
  }
  // From here Write answers false until a file is recorded again.
  files_.clear();
  return ok;
}
