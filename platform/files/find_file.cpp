/*
 * Runs a directory search as a snapshot: Search reads and sorts the matching entries in one go,
 * Start puts them behind a new handle, and Next hands them out by index. The public functions
 * check or convert their arguments and copy an Entry into the caller's record through Fill.
 * Entries hold UTF-16 names, so the W and A variants share one search and a handle from either can
 * be continued with the other.
 */
#include "platform/files/find_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/files/file_attributes.h"
#include "platform/files/path_map.h"

namespace zyl::platform {
namespace {

struct Entry {
  std::u16string name;
  WIN32_FILE_ATTRIBUTE_DATA data;
};

// The entries are complete before the handle exists and do not change afterwards. `next` is the
// index of the entry to return next; it stops at entries.size(), and nothing guards it against two
// threads.
class FindObject final : public KernelObject {
 public:
  ObjectType type() const override { return ObjectType::kFindFile; }
  std::vector<Entry> entries;
  size_t next = 0;
};

// On a mismatch after a star, that star swallows one more character and the rest is tried again.
// For "a*c" on "abcc" the star first takes nothing, then "b", where one 'c' is left over, then
// "bc", and the last 'c' matches. Only the latest star is retried, since an earlier one gains
// nothing by taking more.
bool Match(const char16_t* p, const char16_t* n) {
  // Iterative '*' backtracking: remember the last star and the name position
  // it was tried at.
  const char16_t* star = nullptr;
  const char16_t* resume = nullptr;
  while (*n) {
    if (*p == u'*') {
      star = p++;
      resume = n;
    } else if (*p && (*p == u'?' || towupper(*p) == towupper(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == u'*') ++p;
  // The name is used up here, so a '?' or letter left in the pattern fails: "a?" does not match
  // "a".
  return *p == 0;
}

// The entry into a find record; the name is cut to MAX_PATH - 1 units.
template <class FindData, class Char>
void Fill(const Entry& e, std::basic_string_view<Char> name, FindData* out) {
  *out = FindData{};
  out->dwFileAttributes = e.data.dwFileAttributes;
  out->ftCreationTime = e.data.ftCreationTime;
  out->ftLastAccessTime = e.data.ftLastAccessTime;
  out->ftLastWriteTime = e.data.ftLastWriteTime;
  out->nFileSizeHigh = e.data.nFileSizeHigh;
  out->nFileSizeLow = e.data.nFileSizeLow;
  // copy_n writes no terminator; the zeroed record supplies it because the last unit is never
  // written.
  std::copy_n(name.data(), std::min(name.size(), static_cast<size_t>(MAX_PATH - 1)), out->cFileName);
}

void FillW(const Entry& e, WIN32_FIND_DATAW* out) { Fill<WIN32_FIND_DATAW, char16_t>(e, e.name, out); }

void FillA(const Entry& e, WIN32_FIND_DATAA* out) {
  Fill<WIN32_FIND_DATAA, char>(e, Utf16ToUtf8Lossy(e.name), out);
}

// Searches; the entries found, or false with the last error set.
bool Search(std::u16string_view pattern, std::vector<Entry>* found) {
  size_t cut = pattern.find_last_of(u"\\/");
  // The separator stays with the directory, so "/x*" searches "/" and not an empty name.
  // "C:\data\*.txt" splits into "C:\data\" and "*.txt".
  std::u16string dir_part = cut == std::u16string_view::npos ? u"." : std::u16string(pattern.substr(0, cut + 1));
  std::u16string name_part(cut == std::u16string_view::npos ? pattern : pattern.substr(cut + 1));
  // "X:name" searches the drive's root.
  if (cut == std::u16string_view::npos && pattern.size() >= 2 && pattern[1] == u':') {
    dir_part = std::u16string(pattern.substr(0, 2)) + u"\\";
    name_part = std::u16string(pattern.substr(2));
  }
  if (name_part.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Match alone would demand a dot in the name.
  if (name_part == u"*.*") name_part = u"*";
  std::string dir;
  if (!MapPath(dir_part, &dir)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return false;
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
  while (dirent* de = readdir(d)) {
    std::u16string name = Utf8ToUtf16Lossy(de->d_name);
    if (!Match(name_part.c_str(), name.c_str())) continue;
    // Built from the raw bytes: a name that is not valid UTF-8 would not convert back from `name`.
    std::string full = dir + de->d_name;
    struct stat st;
    // stat follows links; the lstat fallback keeps a link whose target is missing, with the link's
    // own data.
    if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) continue;  // vanished meanwhile
    Entry e{std::move(name), {}};
    FillAttributeData(full, st, &e.data);
    found->push_back(std::move(e));
  }
  if (found->empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::sort(found->begin(), found->end(),
            [](const Entry& a, const Entry& b) { return _wcsicmp(a.name.c_str(), b.name.c_str()) < 0; });
  return true;
}

HANDLE Start(std::u16string_view pattern, Entry* first) {
  auto object = std::make_shared<FindObject>();
  if (!Search(pattern, &object->entries)) return INVALID_HANDLE_VALUE;
  // Entry 0 goes out together with the handle, so Next begins at 1. Search succeeds only with at
  // least one entry.
  object->next = 1;
  *first = object->entries[0];
  HANDLE handle = InsertHandle(object);
  return handle ? handle : INVALID_HANDLE_VALUE;
}

bool Next(HANDLE search, Entry* out) {
  auto object = LookupHandleAs<FindObject>(search);
  if (!object) return false;
  if (object->next >= object->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  *out = object->entries[object->next++];
  return true;
}

}  // namespace

bool WildcardMatch(const char16_t* pattern, const char16_t* name) { return Match(pattern, name); }

}  // namespace zyl::platform

using namespace zyl::platform;

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Entry first;
  HANDLE handle = Start(pattern, &first);
  if (handle != INVALID_HANDLE_VALUE) FillW(first, data);
  return handle;
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  std::u16string wide;
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!Utf8ToUtf16(pattern, &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return INVALID_HANDLE_VALUE;
  }
  Entry first;
  HANDLE handle = Start(wide, &first);
  if (handle != INVALID_HANDLE_VALUE) FillA(first, data);
  return handle;
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
  Entry e;
  if (!Next(search, &e)) return FALSE;
  FillW(e, data);
  return TRUE;
}

BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data) {
  Entry e;
  if (!Next(search, &e)) return FALSE;
  FillA(e, data);
  return TRUE;
}

BOOL FindClose(HANDLE search) {
  if (!LookupHandleAs<FindObject>(search)) return FALSE;
  return RemoveHandle(search) ? TRUE : FALSE;
}
