#include "platform/service/service_status_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/instance/instance.h"
#include "platform/kernel/thread_id.h"

namespace zyl::platform {
namespace {

constexpr std::uint32_t kMagic = 0x5A535653;  // "ZSVS"
constexpr std::uint32_t kVersion = 1;

struct StoredRecord {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t fields[7];
  std::int32_t pid;
  std::uint64_t start_time;
};

std::string StatusPath(std::u16string_view name) {
  std::string dir = ServiceStateDir();
  std::string stem = ServiceFileStem(name);
  if (dir.empty() || stem.empty()) return {};
  return dir + "/" + stem + ".status";
}

}  // namespace

bool IsValidServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char16_t c : name) {
    if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F) return false;
  }
  std::string utf8;
  return Utf16ToUtf8(name, &utf8);
}

std::string ServiceStateDir() {
  std::string run = RuntimeDir();
  if (run.empty()) return {};
  std::string dir = run + "/services";
  if (!EnsureDirectory(dir, 0770)) return {};
  return dir;
}

std::string ServiceFileStem(std::u16string_view name) {
  if (!IsValidServiceName(name)) return {};
  std::u16string upper(name);
  for (char16_t& c : upper) c = towupper(c);
  std::string utf8;
  if (!Utf16ToUtf8(upper, &utf8)) return {};
  // Keep the stem a safe single path component of bounded length.
  std::string stem;
  for (unsigned char c : utf8) {
    if (c == '.' && stem.empty()) {
      stem += "%2E";
    } else {
      stem += static_cast<char>(c);
    }
  }
  if (stem.size() > 180) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : utf8) hash = (hash ^ c) * 1099511628211ull;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(hash));
    stem = stem.substr(0, 160) + suffix;
  }
  return stem;
}

bool ProcessStartTime(pid_t pid, std::uint64_t* start_time) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The command name may hold blanks and parentheses: fields start after
  // the last ')'.
  char* p = std::strrchr(buffer, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // Field 3 is the state; field 22 is the start time.
  int field = 3;
  while (*p != '\0' && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (field != 22) return false;
  char* end = nullptr;
  unsigned long long value = std::strtoull(p, &end, 10);
  if (end == p) return false;
  *start_time = value;
  return true;
}

bool IsSameProcessAlive(pid_t pid, std::uint64_t start_time) {
  std::uint64_t actual = 0;
  return ProcessStartTime(pid, &actual) && actual == start_time;
}

bool ReadServiceStatus(std::u16string_view name, ServiceStatusRecord* record) {
  std::string path = StatusPath(name);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  StoredRecord stored{};
  char extra;
  ssize_t n = ::read(fd, &stored, sizeof stored);
  ssize_t more = n == static_cast<ssize_t>(sizeof stored) ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof stored) || more != 0) return false;
  if (stored.magic != kMagic || stored.version != kVersion) return false;
  DWORD state = stored.fields[1];
  if (state < SERVICE_STOPPED || state > SERVICE_PAUSED || stored.pid < 0) return false;
  SERVICE_STATUS& s = record->status;
  s.dwServiceType = stored.fields[0];
  s.dwCurrentState = stored.fields[1];
  s.dwControlsAccepted = stored.fields[2];
  s.dwWin32ExitCode = stored.fields[3];
  s.dwServiceSpecificExitCode = stored.fields[4];
  s.dwCheckPoint = stored.fields[5];
  s.dwWaitHint = stored.fields[6];
  record->pid = stored.pid;
  record->start_time = stored.start_time;
  return true;
}

ServiceStatusRecord EffectiveServiceStatus(std::u16string_view name, DWORD service_type) {
  ServiceStatusRecord record;
  if (!ReadServiceStatus(name, &record)) {
    record = ServiceStatusRecord{};
    record.status.dwServiceType = service_type;
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    return record;
  }
  bool alive = record.pid > 0 && IsSameProcessAlive(record.pid, record.start_time);
  if (!alive) {
    if (record.status.dwCurrentState != SERVICE_STOPPED) {
      record.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      record.status.dwServiceSpecificExitCode = 0;
    }
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwControlsAccepted = 0;
    record.status.dwCheckPoint = 0;
    record.status.dwWaitHint = 0;
    record.pid = 0;
    record.start_time = 0;
  } else if (record.status.dwCurrentState == SERVICE_STOPPED) {
    record.pid = 0;
  }
  return record;
}

bool IsServiceActive(const ServiceStatusRecord& record) {
  return record.status.dwCurrentState != SERVICE_STOPPED;
}

bool WriteServiceStatus(std::u16string_view name, const ServiceStatusRecord& record) {
  std::string path = StatusPath(name);
  if (path.empty()) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  StoredRecord stored{};
  stored.magic = kMagic;
  stored.version = kVersion;
  const SERVICE_STATUS& s = record.status;
  stored.fields[0] = s.dwServiceType;
  stored.fields[1] = s.dwCurrentState;
  stored.fields[2] = s.dwControlsAccepted;
  stored.fields[3] = s.dwWin32ExitCode;
  stored.fields[4] = s.dwServiceSpecificExitCode;
  stored.fields[5] = s.dwCheckPoint;
  stored.fields[6] = s.dwWaitHint;
  stored.pid = record.pid;
  stored.start_time = record.start_time;

  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u", static_cast<int>(::getpid()),
                static_cast<unsigned>(GetCurrentThreadId()));
  std::string temp = path + suffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  ssize_t n = ::write(fd, &stored, sizeof stored);
  int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof stored)) {
    ::unlink(temp.c_str());
    SetLastError(n < 0 ? ErrorFromErrno(write_errno) : ERROR_WRITE_FAULT);
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    SetLastErrorFromErrno();
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void RemoveServiceStatus(std::u16string_view name) {
  std::string path = StatusPath(name);
  if (!path.empty()) ::unlink(path.c_str());
}

ServiceStartLock::ServiceStartLock(std::u16string_view name) {
  std::string dir = ServiceStateDir();
  std::string stem = ServiceFileStem(name);
  if (dir.empty() || stem.empty()) return;
  std::string path = dir + "/" + stem + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return;
  // Held only for the few milliseconds of a start; the holder cannot block
  // on anything else while holding it.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

ServiceStartLock::~ServiceStartLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zyl::platform
