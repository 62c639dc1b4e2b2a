/*
 * Turns a Win32 pipe path into a directory and reads the server instances back from the file names
 * in it. ParsePipePath yields the bare name, OpenPipeDirectory maps that through PipeDirectoryKey
 * to a descriptor, and ListInstances and PathInDirectory work from a directory descriptor.
 * ListInstances learns state and settings from the names alone and opens no instance file, so
 * FormatInstanceName and ParseInstanceName must change together.
 */
#include "platform/pipe/pipe_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/instance/instance.h"

namespace zyl::platform {
namespace {

constexpr char16_t kPrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kPrefixLength = 9;
constexpr size_t kMaxBareName = 256;
constexpr size_t kMaxKey = 180;

// Signal 0 only probes. EPERM still proves that the process exists, under another user. The check
// for a positive pid comes first because kill gives zero and negative values a process-group
// meaning.
bool ProcessExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

bool ParsePipePath(LPCWSTR path, std::u16string* bare) {
  if (!path) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::u16string_view text(path);
  if (text.size() <= kPrefixLength) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  for (size_t i = 0; i < kPrefixLength; ++i) {
    char16_t a = text[i], b = kPrefix[i];
    // Only the caller's side is folded, so kPrefix must stay lower-case.
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (a != b) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
  }
  std::u16string_view rest = text.substr(kPrefixLength);
  if (rest.empty() || rest.size() > kMaxBareName) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  bare->assign(rest);
  return true;
}

// Names that differ only in case must reach the same directory, hence the lower-casing first.
// Escaping keeps the key a single path component: a backslash becomes %5C and a dot %2E, so
// neither a slash nor ".." can appear.
std::string PipeDirectoryKey(const std::u16string& bare) {
  std::u16string lower = bare;
  CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  std::string utf8 = Utf16ToUtf8Lossy(lower);
  std::string key;
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      key += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      key += hex;
    }
  }
  if (key.size() > kMaxKey) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016" PRIx64, hash);
    // The hash covers the whole escaped key, not just the part kept: 163 characters, '~' and 16
    // hex digits make exactly 180.
    key = key.substr(0, kMaxKey - 17) + tail;
  }
  return key;
}

int OpenPipeDirectory(const std::u16string& bare, bool create) {
  std::string runtime = RuntimeDir();
  if (runtime.empty()) return -1;
  std::string base = runtime + "/pipe";
  std::string path = base + "/" + PipeDirectoryKey(bare);
  if (create) {
    if (!EnsureDirectory(base, 0770) || !EnsureDirectory(path, 0770)) return -1;
  }
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
  return fd;
}

// The path resolves through this process's descriptor table, so `dirfd` must stay open while it is
// used.
std::string PathInDirectory(int dirfd, const std::string& file) {
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + file;
}

std::string FormatInstanceName(char state, pid_t pid, uint64_t seq, DWORD direction,
                               bool message_type, DWORD timeout_ms) {
  char name[96];
  // For example, L.1234.7.3M.50 is a listening instance of process 1234, sequence 7, direction 3,
  // message type, time-out 50.
  std::snprintf(name, sizeof name, "%c.%d.%" PRIu64 ".%u%c.%u", state, static_cast<int>(pid), seq,
                direction, message_type ? 'M' : 'B', timeout_ms);
  return name;
}

bool ParseInstanceName(const std::string& file, InstanceEntry* entry) {
  char state = 0, type = 0;
  int pid = 0;
  uint64_t seq = 0;
  unsigned direction = 0, timeout = 0;
  int used = 0;
  // %n is not counted in the result; comparing it with the length rejects trailing characters.
  if (std::sscanf(file.c_str(), "%c.%d.%" SCNu64 ".%u%c.%u%n", &state, &pid, &seq, &direction,
                  &type, &timeout, &used) != 6 ||
      static_cast<size_t>(used) != file.size())
    return false;
  if ((state != 'L' && state != 'B') || (type != 'M' && type != 'B') || direction < 1 ||
      direction > 3 || pid <= 0)
    return false;
  entry->state = state;
  entry->pid = pid;
  entry->seq = seq;
  entry->direction = direction;
  entry->message_type = type == 'M';
  entry->timeout_ms = timeout;
  entry->file = file;
  return true;
}

std::vector<InstanceEntry> ListInstances(int dirfd) {
  std::vector<InstanceEntry> out;
  // An O_PATH descriptor cannot be read, so the directory is opened again for reading.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (dirent* e = readdir(dir)) {
    InstanceEntry entry;
    if (!ParseInstanceName(e->d_name, &entry)) continue;
    if (!ProcessExists(entry.pid)) {
      unlinkat(dirfd, e->d_name, 0);
      continue;
    }
    out.push_back(std::move(entry));
  }
  // Also closes `fd`, which the stream has owned since fdopendir succeeded.
  closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const InstanceEntry& a, const InstanceEntry& b) {
    return a.state == 'L' && b.state != 'L';
  });
  return out;
}

}  // namespace zyl::platform
