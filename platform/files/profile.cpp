/*
 * Reads and writes sectioned key and value files; the profile_text functions handle the text, and
 * the code here handles files, buffers and the last error. Readers go through LoadParsed, which
 * keeps a few parsed files per thread and takes no lock. Writers go through ModifyFile, which
 * locks the directory, reads the file afresh, applies one edit and has ReplaceFile rename a new
 * file over the old one. A reader therefore opens either the old or the new file.
 */
#include "platform/files/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/files/path_map.h"
#include "platform/files/profile_text.h"

namespace {

namespace profile = zyl::platform::profile;

constexpr DWORD kMaxSectionBuffer = 32767;

// Closes the descriptor on every way out of a scope. A negative one is left alone, so the result
// of a failed open can be wrapped first and tested after. Two owners would close it twice, hence
// no copies.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file. False with the last error set when it cannot be
// read; a missing file is read as empty with *missing set.
bool ReadFileBytes(const std::string& path, std::string* bytes, bool* missing) {
  bytes->clear();
  *missing = false;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      *missing = true;
      // Not a failure, so the caller decides: ModifyFile may create the file, LoadParsed reports
      // ERROR_FILE_NOT_FOUND.
      return true;
    }
    zyl::platform::SetLastErrorFromErrno();
    return false;
  }
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      zyl::platform::SetLastErrorFromErrno();
      return false;
    }
    if (got == 0) return true;
    bytes->append(chunk, static_cast<size_t>(got));
  }
}

// The parsed text of the files this thread read last, used again while a
// file keeps its identity, size and times (a write replaces the file, so
// any write of any process is seen).
struct ParsedFile {
  std::string path;
  struct stat st {};
  std::u16string text;
  std::vector<profile::ParsedLine> lines;
};

// A write by ReplaceFile shows as another inode. Size and modification time show a change made in
// place, and the change time also catches one whose modification time was set back.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Null (last error set) when the file is missing or unreadable.
const ParsedFile* LoadParsed(LPCWSTR file) {
  constexpr size_t kCached = 4;
  // One cache per thread, so no lock is needed. The returned pointer refers to a slot here and
  // holds only until later calls on this thread reuse that slot, so callers copy out what they
  // need before they return.
  thread_local ParsedFile cache[kCached];
  thread_local size_t next = 0;
  std::string path;
  if (!zyl::platform::MapName(file, &path)) return nullptr;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) SetLastError(ERROR_FILE_NOT_FOUND);
    else zyl::platform::SetLastErrorFromErrno();
    return nullptr;
  }
  for (ParsedFile& known : cache)
    if (known.path == path && SameFile(known.st, st)) {
      SetLastError(ERROR_SUCCESS);
      return &known;
    }
  std::string bytes;
  bool missing = false;
  if (!ReadFileBytes(path, &bytes, &missing)) return nullptr;
  if (missing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Kept only when the file did not change while it was read and was last
  // modified well before: a later change then has other times even where the
  // file system counts time coarsely.
  struct stat after {};
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t age_ms = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                   (static_cast<int64_t>(now.tv_nsec) - st.st_mtim.tv_nsec) / 1000000;
  // Equal results before and after the read tie the bytes to `st`. A file modified at 10.950 s and
  // read at 11.020 s has an age of 1000 - 930 = 70 ms and is not kept; a modification time in the
  // future gives a negative age and is not kept either.
  bool keep = stat(path.c_str(), &after) == 0 && SameFile(st, after) && age_ms > 100;
  ParsedFile& slot = cache[next++ % kCached];
  // The slot carries the result in both cases. An empty path only stops later calls from matching
  // it, so they read the file again.
  slot.path = keep ? path : std::string();
  slot.st = st;
  slot.text = profile::Decode(bytes).text;
  slot.lines = profile::ParseLines(slot.text);
  SetLastError(ERROR_SUCCESS);
  return &slot;
}

// Null becomes an empty view. The view points into the caller's string, which must outlive it.
std::u16string_view View(LPCWSTR s) {
  return s ? std::u16string_view(s, zyl::platform::WideLength(s)) : std::u16string_view();
}

// write may take only part of the bytes, so the loop goes on from `done`. On false, errno still
// holds the error for the caller.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// Replaces `path` by a file holding `bytes`: a new file beside it, renamed
// over it. `mode` is the permission of the new file.
bool ReplaceFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string dir;
  std::string base = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = path.substr(0, slash + 1);
    base = path.substr(slash + 1);
  }
  std::random_device random;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random());
    // Placed in the target's directory because rename cannot cross file systems. "/a/b.ini" gives
    // a name such as "/a/.b.ini.0000002a.tmp"; if it exists, O_EXCL refuses it and another suffix
    // is drawn.
    temp = dir + "." + base + suffix;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    zyl::platform::SetLastErrorFromErrno();
    return false;
  }
  Fd holder(fd);
  // The order matters: fsync puts the content on disk before rename gives it the final name, so
  // that a crash does not leave a half-written file there. fchmod ignores the umask, which is why
  // ModifyFile applies it to `mode` beforehand.
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || fsync(fd) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    // Must come before unlink, which may overwrite errno.
    zyl::platform::SetLastErrorFromErrno();
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Read, change and replace a file under the directory lock. `edit` changes
// the text and answers whether it changed; `create` says whether a missing
// file is to be made.
template <typename Edit>
BOOL ModifyFile(LPCWSTR file, bool create, Edit edit) {
  std::string path;
  if (!zyl::platform::MapName(file, &path)) return FALSE;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The directory is locked because the file itself gets replaced: a lock on it would stay with
  // the old inode, and a file not yet made has nothing to lock. Closing dir_fd on return releases
  // the lock. flock is advisory, so it orders only writers that take it too.
  Fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : zyl::platform::ErrorFromErrno(errno));
    return FALSE;
  }
  while (flock(dir_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      zyl::platform::SetLastErrorFromErrno();
      return FALSE;
    }
  }
  std::string bytes;
  bool missing = false;
  if (!ReadFileBytes(path, &bytes, &missing)) return FALSE;
  if (missing && !create) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  profile::Document doc = profile::Decode(bytes);
  bool changed = edit(&doc.text);
  // An unchanged text leaves the file and its times alone, so cached copies stay valid. A missing
  // file is written even if the edit reports no change.
  if (!changed && !missing) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  mode_t mode = 0664;
  struct stat st {};
  // An existing file keeps its permissions. A new one gets 0664 less the umask: with umask 022
  // that is 0644.
  if (!missing && stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  if (!ReplaceFile(path, profile::Encode(doc), mode)) return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Returns -1 for anything but a hex digit. Lower case is accepted too, although
// WritePrivateProfileStructW writes upper case.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR file) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size > kMaxSectionBuffer) size = kMaxSectionBuffer;
  std::u16string lines;
  const ParsedFile* parsed = section != nullptr ? LoadParsed(file) : nullptr;
  if (parsed != nullptr) lines = profile::SectionLinesOf(parsed->lines, View(section));
  return profile::CopyList(lines, buffer, size);
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR buffer,
                               DWORD size, LPCWSTR file) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const ParsedFile* parsed = LoadParsed(file);
  if (section == nullptr)
    return profile::CopyList(parsed ? profile::SectionNamesOf(parsed->lines) : u"", buffer, size);
  if (key == nullptr)
    return profile::CopyList(parsed ? profile::KeyNamesOf(parsed->lines, View(section)) : u"", buffer, size);
  std::u16string_view answer;
  const profile::ParsedLine* entry = parsed ? profile::FindEntry(parsed->lines, View(section), View(key)) : nullptr;
  bool found = entry != nullptr;
  if (found) {
    answer = entry->value;
    // Drops one pair of equal quotes; the length test leaves a lone quote as it is. Only a value
    // found in the file is unquoted, while the default text loses its trailing blanks instead.
    if (answer.size() >= 2 && (answer.front() == u'"' || answer.front() == u'\'') && answer.back() == answer.front())
      answer = answer.substr(1, answer.size() - 2);
  }
  if (!found) {
    answer = View(default_value);
    while (!answer.empty() && answer.back() == u' ') answer.remove_suffix(1);
  }
  DWORD n = static_cast<DWORD>(answer.size());
  // Cuts the answer to leave room for the terminator: 5 characters in a buffer of 4 give 3
  // characters, a zero and the result 3.
  if (n >= size) n = size - 1;
  std::copy(answer.begin(), answer.begin() + n, buffer);
  buffer[n] = 0;
  return n;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  if (section == nullptr || file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string_view sec = View(section);
  // A null key removes the section and a null value the key; neither creates a missing file. The
  // lambdas may capture views by reference because ModifyFile runs them before it returns.
  if (key == nullptr)
    return ModifyFile(file, false, [&](std::u16string* t) { return profile::DeleteSection(t, sec); });
  std::u16string_view k = View(key);
  if (value == nullptr)
    return ModifyFile(file, false, [&](std::u16string* t) { return profile::DeleteKey(t, sec, k); });
  std::u16string_view v = View(value);
  return ModifyFile(file, true, [&](std::u16string* t) { return profile::SetValue(t, sec, k, v); });
}

BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR file) {
  if (key == nullptr || data == nullptr) return WritePrivateProfileStringW(section, key, nullptr, file);
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string value;
  value.reserve(2 * size + 2);
  unsigned sum = 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (UINT i = 0; i < size; ++i) {
    value.push_back(kHex[bytes[i] >> 4]);
    value.push_back(kHex[bytes[i] & 15]);
    sum += bytes[i];
  }
  // The low byte of the sum ends the value: the bytes 12 FF add up to 0x111, so "12FF11" is
  // stored.
  value.push_back(kHex[(sum >> 4) & 15]);
  value.push_back(kHex[sum & 15]);
  return WritePrivateProfileStringW(section, key, value.c_str(), file);
}

BOOL GetPrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR file) {
  if (section == nullptr || key == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ParsedFile* parsed = LoadParsed(file);
  if (parsed == nullptr) return FALSE;
  const profile::ParsedLine* entry = profile::FindEntry(parsed->lines, View(section), View(key));
  if (entry == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::u16string_view value = entry->value;
  // Two digits for each byte and two for the checksum: size 2 needs exactly 6, so data stored with
  // another size is refused.
  if (value.size() != 2 * static_cast<size_t>(size) + 2) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  std::string decoded(size + 1, '\0');
  for (size_t i = 0; i <= size; ++i) {
    int hi = HexDigit(value[2 * i]), lo = HexDigit(value[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    decoded[i] = static_cast<char>(hi * 16 + lo);
  }
  unsigned sum = 0;
  for (UINT i = 0; i < size; ++i) sum += static_cast<unsigned char>(decoded[i]);
  // For "12FF11" the sum 0x111 masks to 0x11 and equals the last decoded byte. `data` is written
  // only after this check, so a failed call leaves it unchanged.
  if ((sum & 0xFF) != static_cast<unsigned char>(decoded[size])) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::copy(decoded.begin(), decoded.begin() + size, static_cast<char*>(data));
  return TRUE;
}
