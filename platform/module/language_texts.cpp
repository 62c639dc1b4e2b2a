/*
 * Load builds a file name from stem and abbreviation, finds it in the share folder, reads it whole
 * and hands the bytes to Parse, which fills the id-to-text map that Find searches. Both Load and
 * Parse empty the map first, so a failed call leaves no texts from an earlier language. Malformed
 * lines do not fail a parse; they only raise the skipped count.
 */
#include "platform/module/language_texts.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"

#ifndef ZYL_SHARE_FROM_LIB
// Must be a string literal, because ShareDirectory joins it to "/" at compile time. It is relative
// to the library directory: /opt/lib leads to /opt/lib/../share/zyl.
#define ZYL_SHARE_FROM_LIB "../share/zyl"
#endif

namespace zyl::platform {
namespace {

// The file name of the folder that matches `wanted` without regard to case.
std::string FindNoCase(const std::string& dir, const std::string& wanted) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* entry = readdir(d)) {
    // The scan goes on after a match in other case, since the exact spelling may still follow.
    // Without an exact one the last match read wins, and readdir promises no order.
    if (strcasecmp(entry->d_name, wanted.c_str()) == 0) {
      found = entry->d_name;
      if (found == wanted) break;  // the exact spelling first
    }
  }
  closedir(d);
  return found;
}

// Succeeds only with the complete file; after a failure `contents` may hold a partly filled
// buffer. The size is checked before memory is reserved for it.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= limit;
  if (ok) {
    contents->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (ok && done < contents->size()) {
      const ssize_t n = read(fd, contents->data() + done, contents->size() - done);
      // A read may return less than asked, so the loop continues at `done`. A result of 0 means
      // the file became shorter after fstat, which counts as failure.
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

// An unknown escape or a lone backslash at the end rejects the whole text. A path needs doubled
// backslashes: C:\temp would come out as "C:", a tab and "emp".
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case '\\': out->push_back('\\'); break;
      default: return false;
    }
  }
  return true;
}

bool ParseId(std::string_view text, UINT* id) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Five digits give at most 99999, so `value` cannot overflow before the range check. Leading
  // zeros count: "00042" is 42, but "000042" is refused.
  if (text.empty() || text.size() > 5) return false;
  UINT value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<UINT>(c - '0');
  }
  if (value > 0xFFFF) return false;
  *id = value;
  return true;
}

}  // namespace

std::string ShareDirectory() {
  const char* env = std::getenv("ZYL_SHARE_DIR");
  if (env != nullptr && *env != 0) return env;
  return std::string(LibraryDirectory()) + "/" ZYL_SHARE_FROM_LIB;
}

bool LanguageTexts::Load(std::u16string_view stem, std::u16string_view abbreviation) {
  texts_.clear();
  skipped_ = 0;
  std::string name;
  std::string abbreviation8;
  if (stem.empty() || abbreviation.empty() || !Utf16ToUtf8(stem, &name) ||
      !Utf16ToUtf8(abbreviation, &abbreviation8)) {
    return false;
  }
  name += abbreviation8 + ".lng";
  // A NUL would cut the name short at c_str() and so match a different file.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  const std::string dir = ShareDirectory();
  const std::string file = FindNoCase(dir, name);
  if (file.empty()) return false;
  std::string contents;
  if (!ReadSmallFile(dir + "/" + file, kMaxFileSize, &contents)) return false;
  return Parse(contents);
}

bool LanguageTexts::Parse(std::string_view contents) {
  texts_.clear();
  skipped_ = 0;
  if (contents.size() > kMaxFileSize) return false;
  if (contents.substr(0, 3) == "\xEF\xBB\xBF") contents.remove_prefix(3);
  std::string text;
  while (!contents.empty()) {
    const size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    // A last line without a line end has `end` == npos; it takes all that remains, which ends the
    // loop.
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Only the first '=' separates, so "12=a=b" gives id 12 the text "a=b", and "12=" gives it an
    // empty text.
    const size_t equals = line.find('=');
    UINT id = 0;
    std::u16string wide;
    if (equals == std::string_view::npos || !ParseId(line.substr(0, equals), &id) ||
        !Unescape(line.substr(equals + 1), &text) || !Utf8ToUtf16(text, &wide)) {
      ++skipped_;
      continue;
    }
    // emplace leaves an existing id alone; such a duplicate is not counted in skipped_.
    texts_.emplace(id, std::move(wide));
  }
  return true;
}

// The pointer leads into the map and is valid until the next Load or Parse.
const std::u16string* LanguageTexts::Find(UINT id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace zyl::platform
