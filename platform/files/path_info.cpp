/*
 * Builds path texts and answers questions about paths. Functions that return a text hand it to
 * CopyOut, which applies the buffer rule in one place. GetFullPathNameW works on the text alone,
 * apart from reading the current directory for relative names, while functions that touch the file
 * system first map the name to a Linux path. The state they share is the process's own: its
 * current directory and environment.
 */
#include "platform/files/path_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/path_map.h"
#include "platform/instance/instance.h"

namespace zyl::platform {
namespace {

// Windows buffer convention for a computed text.
DWORD CopyOut(const std::u16string& text, DWORD buffer_length, LPWSTR buffer) {
  // The two results cannot be confused: for "/tmp/" a buffer of 6 is filled and gives 5, while a
  // buffer of 5 stays untouched and gives 6. Success is a result below the buffer length.
  if (!buffer || buffer_length < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  // getcwd fails, for instance, when the directory has been removed; callers then still get an
  // absolute path.
  if (!getcwd(buffer.data(), buffer.size())) return u"/";
  return Utf8ToUtf16Lossy(buffer.data());
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

DWORD GetTempPathW(DWORD buffer_length, LPWSTR buffer) {
  const char* dir = nullptr;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    dir = std::getenv(name);
    if (dir && *dir) break;
    // An empty variable counts as unset; without this reset the last one would be used although
    // empty.
    dir = nullptr;
  }
  std::u16string path = Utf8ToUtf16Lossy(dir ? dir : "/tmp");
  if (path.empty() || !IsSeparator(path.back())) path += u'/';
  return CopyOut(path, buffer_length, buffer);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  std::string dir = zyl::platform::ConfigDir();
  if (dir.empty()) return 0;
  return CopyOut(Utf8ToUtf16Lossy(dir), size, buffer);
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR temp_file_name) {
  if (!path || !temp_file_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir;
  if (!MapPath(path, &dir)) return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  // Built from the caller's spelling and not from the mapped path, so a "C:\" directory gives back
  // a "C:\" name.
  std::u16string base(path);
  if (!base.empty() && !IsSeparator(base.back())) base += u'\\';
  for (int i = 0; prefix && prefix[i] && i < 3; ++i) base += prefix[i];
  auto form = [&](UINT number) {
    char hex[16];
    // No padding: path "/tmp", prefix "abcd" and number 0x1A2B give "/tmp\abc1A2B.TMP".
    std::snprintf(hex, sizeof(hex), "%X", number & 0xFFFFu);
    return base + Utf8ToUtf16Lossy(hex) + u".TMP";
  };
  if (unique != 0) {
    std::u16string name = form(unique);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    CopyOut(name, MAX_PATH, temp_file_name);
    return unique & 0xFFFFu;
  }
  // Shared by all threads. The seed only makes processes likely to start at different numbers;
  // uniqueness comes from O_EXCL below.
  static std::atomic<UINT> counter{static_cast<UINT>(getpid()) ^ static_cast<UINT>(time(nullptr))};
  for (int attempt = 0; attempt < 0x10000; ++attempt) {
    UINT number = counter.fetch_add(1) & 0xFFFFu;
    // 0 is skipped because a zero result means failure.
    if (number == 0) continue;
    std::u16string name = form(number);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::string mapped;
    if (!MapPath(name, &mapped)) return 0;
    // O_EXCL tests and creates in one step, so two callers cannot both get the name. EEXIST moves
    // on to the next number; any other error ends the search.
    int fd = open(mapped.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      CopyOut(name, MAX_PATH, temp_file_name);
      return number;
    }
    if (errno != EEXIST) {
      SetLastErrorFromErrno();
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string in(name);
  std::u16string root;  // "C:\" or "/"
  std::u16string rest;
  char16_t separator = u'/';
  if (in.size() >= 2 && in[1] == u':') {
    separator = u'\\';
    root = std::u16string(1, in[0] >= u'a' && in[0] <= u'z' ? in[0] - 0x20 : in[0]) + u":\\";
    rest = in.substr(2);  // drive-relative names count from the root: no per-drive directory
  } else if (in.size() >= 2 && IsSeparator(in[0]) && IsSeparator(in[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return 0;
  } else if (IsSeparator(in[0])) {
    root = u"/";
    rest = in;
  } else {
    std::u16string cwd = CurrentDirectory();
    root = u"/";
    rest = cwd + u"/" + in;
  }
  std::vector<std::u16string> parts;
  std::u16string part;
  bool trailing = false;
  // Ends one component: ".." removes the one before it and is dropped at the root, while "." and
  // the empty parts between doubled separators vanish. "c:dir\..\a.txt" keeps only "a.txt" and
  // becomes "C:\a.txt".
  auto flush = [&] {
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char16_t c : rest) {
    if (IsSeparator(c)) {
      flush();
      trailing = true;
    } else {
      part += c;
      trailing = false;
    }
  }
  flush();
  std::u16string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  // Without parts the root already ends in a separator.
  if (trailing && !parts.empty()) out += separator;
  DWORD rc = CopyOut(out, buffer_length, buffer);
  // CopyOut returns more than buffer_length when the text did not fit, so file_part is set only
  // for a filled buffer. A null buffer can come with a large length and needs its own test.
  if (file_part && rc < buffer_length && buffer) {
    *file_part = nullptr;
    // `out` ends with the last component here: "C:\a.txt" has 8 units and "a.txt" 5, so the
    // pointer is buffer + 3.
    if (!trailing && !parts.empty()) *file_part = buffer + (out.size() - parts.back().size());
  }
  return rc;
}

DWORD GetCurrentDirectoryW(DWORD buffer_length, LPWSTR buffer) {
  return CopyOut(CurrentDirectory(), buffer_length, buffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR name) {
  std::string path;
  if (!MapName(name, &path)) return FALSE;
  if (chdir(path.c_str()) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL PathFileExistsW(LPCWSTR name) {
  std::string path;
  struct stat st;
  if (!name || !MapPath(name, &path)) return FALSE;
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL PathFileExistsA(LPCSTR name) {
  std::string path;
  struct stat st;
  if (!name || !MapPathA(name, &path)) return FALSE;
  return stat(path.c_str(), &st) == 0 ? TRUE : FALSE;
}
