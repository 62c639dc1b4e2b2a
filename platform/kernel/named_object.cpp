#include "platform/kernel/named_object.h"

#include "platform/instance/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/mapping_guard.h"
#include "platform/kernel/security_descriptor.h"

namespace zyl::platform {
namespace {

constexpr size_t kMaxObjectName = MAX_PATH;
constexpr int kSweepBatch = 32;

bool SetOfdLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// File name for an object name: bytes outside [A-Za-z0-9_-] are escaped as
// %XX; very long names are cut and completed by a hash of the whole name.
std::string EscapeName(std::string_view utf8) {
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    char buf[24];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, 160) + buf;
  }
  return out;
}

class ScopeLock {
 public:
  explicit ScopeLock(int dir) {
    // The directory is the product group's: a member must not be able to
    // make us create or lock a file elsewhere through a planted link.
    fd_ = openat(dir, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd_);
      fd_ = -1;
      errno = EACCES;
    }
    if (fd_ >= 0) {
      // No bound: holders keep it for a few file operations only, and the
      // kernel drops it when a holder dies.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ScopeLock() {
    if (fd_ >= 0) close(fd_);  // drops the flock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Where the last sweep of each scope directory stopped (by device and inode),
// so that each creation looks at a few more files and every file is visited
// again after a while.
struct SweepPositions {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, long> next;
};
SweepPositions& Positions() {
  static SweepPositions* positions = new SweepPositions;  // never destroyed
  return *positions;
}

// Removes the object file `name` of `dir` when nobody holds it any more (its
// last holder was killed before it could remove it). The caller holds the
// scope lock, so nobody is opening it meanwhile. True when it was removed.
bool RemoveIfUnheld(int dir, const char* name) {
  int fd = openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && SetOfdLock(fd, F_WRLCK))
    removed = unlinkat(dir, name, 0) == 0;
  close(fd);  // drops the lock
  return removed;
}

// Reads the next object file name of `listing` (skipping "." names) into
// *name; false at the end.
bool NextObjectName(DIR* listing, std::string* name) {
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    *name = entry->d_name;
    return true;
  }
  return false;
}

// Removes object files that nobody holds any more, looking at no more than
// kSweepBatch names per call. The caller holds the scope lock; `keep` is
// the name being created.
void SweepUnheld(int dir, const std::string& keep) {
  struct stat dst;
  if (fstat(dir, &dst) != 0) return;
  const auto id = std::make_pair(dst.st_dev, dst.st_ino);
  long position = 0;
  {
    std::lock_guard<std::mutex> guard(Positions().lock);
    position = Positions().next[id];
  }
  int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    close(listing_fd);
    return;
  }
  if (position != 0) seekdir(listing, position);
  bool at_end = true;
  for (int seen = 0; seen < kSweepBatch; ++seen) {
    errno = 0;
    dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (seen + 1 == kSweepBatch) at_end = false;
    if (entry->d_name[0] == '.' || keep == entry->d_name) continue;
    RemoveIfUnheld(dir, entry->d_name);
  }
  position = at_end ? 0 : telldir(listing);
  closedir(listing);
  std::lock_guard<std::mutex> guard(Positions().lock);
  Positions().next[id] = position;
}

}  // namespace

void NamedObject::Discard(bool remove_file) {
  if (base_) {
    UnguardSharedView(base_);
    munmap(base_, size_);
  }
  base_ = nullptr;
  if (remove_file) unlinkat(dir_, file_name_.c_str(), 0);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

NamedObject::~NamedObject() {
  if (fd_ >= 0) {
    ScopeLock lock(dir_);
    if (base_) {
      UnguardSharedView(base_);
      munmap(base_, size_);
    }
    struct stat st;
    if (fstatat(dir_, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_ && SetOfdLock(fd_, F_WRLCK)) {
      unlinkat(dir_, file_name_.c_str(), 0);  // we were the last holder
    }
    close(fd_);
  }
  if (dir_ >= 0) close(dir_);
}

std::unique_ptr<NamedObject> NamedObject::Acquire(const WCHAR* name, SyncKind kind, bool create,
                                                  uint64_t data_size,
                                                  const SECURITY_ATTRIBUTES* attributes,
                                                  void (*init)(ObjectState*, const void*),
                                                  const void* init_arg, bool* existed,
                                                  DWORD* error) {
  *existed = false;
  // The file holds the header page and the data: its size must fit off_t.
  if (data_size > static_cast<uint64_t>(INT64_MAX) - kNamedHeaderSize) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::u16string_view full(name, WideLength(name));
  if (full.size() > kMaxObjectName) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  std::string scope = "local";
  std::u16string_view rest = full;
  // The scope prefixes are matched without regard to case; the names
  // themselves are case-sensitive.
  auto has_prefix = [&rest](std::u16string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t a = rest[i], b = prefix[i];
      if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
      if (a != b) return false;
    }
    return true;
  };
  if (has_prefix(u"global\\")) {
    scope = "global";
    rest.remove_prefix(7);
  } else if (has_prefix(u"local\\")) {
    rest.remove_prefix(6);
  }
  if (rest.empty()) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  if (rest.find(u'\\') != std::u16string_view::npos) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  std::string utf8;
  if (!Utf16ToUtf8(rest, &utf8)) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  // The instance's runtime directory (its mode is the instance layout's),
  // then the object directories ("kobj" and the scope's: listed and written
  // by the product group only; others may pass through to objects whose own
  // permissions admit them). Walked level by level without following links.
  const DirectoryLevel levels[] = {{"run", 0770}, {"kobj", 02771}, {scope.c_str(), 02771}};
  std::unique_ptr<NamedObject> obj(new NamedObject);
  obj->dir_ = OpenInstanceDirectory(levels, 3);
  if (obj->dir_ < 0) {
    *error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  obj->file_name_ = EscapeName(utf8);
  obj->path_ = InstanceRoot() + "/run/kobj/" + scope + "/" + obj->file_name_;
  ScopeLock lock(obj->dir_);
  if (!lock.ok()) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  const int dir = obj->dir_;
  const char* file = obj->file_name_.c_str();
  if (create) SweepUnheld(dir, obj->file_name_);

  bool fresh = false;
  int fd = openat(dir, file, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    // Only a file that the platform made: a regular file with one name. A
    // hard link planted by a group member would make us truncate, chmod or
    // map another file.
    struct stat planted;
    if (fstat(fd, &planted) != 0 || !S_ISREG(planted.st_mode) || planted.st_nlink != 1) {
      close(fd);
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    if (SetOfdLock(fd, F_WRLCK)) {
      // Nobody holds it: the last holder died. It does not exist any more.
      if (!create) {
        unlinkat(dir, file, 0);
        close(fd);
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      DWORD err = ApplyObjectSecurity(fd, attributes);
      if (err != ERROR_SUCCESS || ftruncate(fd, 0) != 0) {
        if (err == ERROR_SUCCESS) err = ErrorFromErrno(errno);
        close(fd);
        *error = err;
        return nullptr;
      }
      fresh = true;
    }
  } else if (errno == ENOENT) {
    if (!create) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    fd = openat(dir, file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = ErrorFromErrno(errno);
      return nullptr;
    }
    DWORD err = ApplyObjectSecurity(fd, attributes);
    if (err != ERROR_SUCCESS) {
      unlinkat(dir, file, 0);
      close(fd);
      *error = err;
      return nullptr;
    }
    fresh = true;
  } else {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  obj->fd_ = fd;
  struct stat st;
  fstat(fd, &st);
  obj->dev_ = st.st_dev;
  obj->ino_ = st.st_ino;

  if (fresh) {
    obj->size_ = kNamedHeaderSize + data_size;
    if (ftruncate(fd, static_cast<off_t>(obj->size_)) != 0) {
      *error = errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
      obj->Discard(true);
      return nullptr;
    }
    obj->base_ = mmap(nullptr, obj->size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (obj->base_ == MAP_FAILED) {
      obj->base_ = nullptr;
      *error = ERROR_NOT_ENOUGH_MEMORY;
      obj->Discard(true);
      return nullptr;
    }
    GuardSharedView(obj->base_, obj->size_);
    ObjectState* state = obj->state();
    InitObjectState(state, kind, true);
    state->mapping_size = data_size;
    if (init) init(state, init_arg);
    SetOfdLock(fd, F_RDLCK);  // downgrade (or take) our holder lock
    *error = ERROR_SUCCESS;
    return obj;
  }

  // A live object: check its kind before anything else.
  if (static_cast<size_t>(st.st_size) < kNamedHeaderSize) {
    *error = ERROR_INVALID_HANDLE;
    obj->Discard(false);
    return nullptr;
  }
  void* header = mmap(nullptr, kNamedHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    obj->Discard(false);
    return nullptr;
  }
  const auto* state = static_cast<const ObjectState*>(header);
  // Read once: the header is shared with the other processes.
  const uint64_t existing_data = state->mapping_size;
  const bool ok = state->magic == kObjectStateMagic && state->kind == static_cast<uint32_t>(kind) &&
                  existing_data <= static_cast<uint64_t>(st.st_size) - kNamedHeaderSize;
  if (!ok || existing_data != 0) munmap(header, kNamedHeaderSize);
  if (!ok) {
    *error = ERROR_INVALID_HANDLE;
    obj->Discard(false);
    return nullptr;
  }
  obj->size_ = kNamedHeaderSize + existing_data;
  obj->base_ = existing_data == 0
                   ? header
                   : mmap(nullptr, obj->size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (obj->base_ == MAP_FAILED) {
    obj->base_ = nullptr;
    *error = ERROR_NOT_ENOUGH_MEMORY;
    obj->Discard(false);
    return nullptr;
  }
  GuardSharedView(obj->base_, obj->size_);
  SetOfdLock(fd, F_RDLCK);
  *existed = true;
  *error = ERROR_ALREADY_EXISTS;
  return obj;
}

size_t ReclaimUnheldObjects(size_t most_names) {
  size_t removed = 0;
  for (const char* scope : {"global", "local"}) {
    const DirectoryLevel levels[] = {{"run", 0770}, {"kobj", 02771}, {scope, 02771}};
    const int dir = OpenInstanceDirectory(levels, 3);
    if (dir < 0) continue;
    const int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
      if (listing_fd >= 0) close(listing_fd);
      close(dir);
      continue;
    }
    // Names are read without the scope lock and checked under it, a batch at
    // a time, so that creations and openings in between wait for one batch
    // at most.
    size_t seen = 0;
    bool more = true;
    std::vector<std::string> batch;
    while (more && seen < most_names) {
      batch.clear();
      std::string name;
      while (batch.size() < static_cast<size_t>(kSweepBatch) && seen < most_names &&
             (more = NextObjectName(listing, &name))) {
        batch.push_back(name);
        ++seen;
      }
      if (batch.empty()) break;
      ScopeLock lock(dir);
      if (!lock.ok()) break;
      for (const auto& file : batch) removed += RemoveIfUnheld(dir, file.c_str()) ? 1 : 0;
    }
    closedir(listing);
    close(dir);
  }
  return removed;
}

}  // namespace zyl::platform
