#include "platform/instance/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

constexpr const char* kDefaultRoot = "/var/lib/zyl";

bool GroupByName(const char* name, gid_t* gid) {
  std::vector<char> buffer(4096);
  struct group entry;
  struct group* result = nullptr;
  while (true) {
    int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (result == nullptr) return false;
  *gid = result->gr_gid;
  return true;
}

std::atomic<GroupLookup> group_lookup{&GroupByName};

// The answer of the name service for one setting of ZYL_GROUP (empty when
// unset): the product group, or none when neither that group nor "zyl"
// exists. Answers are never freed: readers walk the list without a lock
// (a fork child inherits them as they are), and a process sees only a few
// settings. `generation` drops the answers of an earlier lookup function.
struct GroupAnswer {
  std::string setting;
  unsigned generation;
  bool found;
  gid_t gid;
  const GroupAnswer* next;
};
std::atomic<const GroupAnswer*> group_answers{nullptr};
std::atomic<unsigned> group_generation{0};

const GroupAnswer* ResolveProductGroup(const char* setting, unsigned generation) {
  const GroupLookup lookup = group_lookup.load();
  auto* answer = new GroupAnswer{setting, generation, false, 0, nullptr};
  if (*setting) answer->found = lookup(setting, &answer->gid);
  if (!answer->found) answer->found = lookup("zyl", &answer->gid);
  answer->next = group_answers.load();
  while (!group_answers.compare_exchange_weak(answer->next, answer)) {
  }
  return answer;
}

// Creates one directory level; an existing directory is accepted. `set_group`
// marks the instance's own directories (not the parents above the root): they
// get the product group and lose write access for others. Without `may_make`
// a missing level is ERROR_PATH_NOT_FOUND and nothing is made.
bool MakeOne(const std::string& path, mode_t mode, bool set_group, bool may_make = true) {
  if (may_make && mkdir(path.c_str(), mode) == 0) {
    if (set_group) {
      // Only root (or a member of the group) may hand the directory to the
      // product group; otherwise it keeps the process's group.
      if (chown(path.c_str(), static_cast<uid_t>(-1), ProductGroupId()) != 0) errno = 0;
    }
    if (chmod(path.c_str(), mode) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
    return true;
  }
  if (may_make && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (!may_make && errno == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    SetLastErrorFromErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (set_group && (st.st_mode & S_IWOTH) != 0 && st.st_uid == geteuid()) {
    chmod(path.c_str(), st.st_mode & 07777 & ~S_IWOTH);
  }
  return true;
}

// The instance roots this process has found or made, each with the
// directory it was then. Never destroyed: threads that outlive main still
// report and release things at exit.
struct UsedRoots {
  std::mutex lock;
  std::unordered_map<std::string, InstanceRootIdentity::Directory> paths;  // guarded by lock
};
UsedRoots& Used() {
  static UsedRoots* used = new UsedRoots;
  return *used;
}

// The longest root this process used that `path` is or lies below: its
// length and directory; length 0 when there is none.
struct UsedRoot {
  size_t length = 0;
  InstanceRootIdentity::Directory directory;
};
UsedRoot UsedRootOf(const std::string& path) {
  UsedRoots& used = Used();
  std::lock_guard<std::mutex> guard(used.lock);
  UsedRoot found;
  if (used.paths.empty()) return found;
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const size_t length = end == std::string::npos ? path.size() : end;
    const auto it = used.paths.find(path.substr(0, length));
    if (it != used.paths.end()) found = {length, it->second};
    if (end == std::string::npos) return found;
  }
}

// A directory right below the root. The product group may write some of
// them (run/ above all): a link planted in place of one is refused.
std::string Sub(const char* name, mode_t mode) {
  const std::string root = InstanceRoot();
  if (!EnsureInstanceRoot(root)) return std::string();
  std::string path = root + "/" + name;
  // One level: a root removed meanwhile is not made again as a parent.
  if (!MakeOne(path, mode, true)) return std::string();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::string();
  }
  return path;
}

}  // namespace

std::string InstanceRoot() {
  const char* env = std::getenv("ZYL_ROOT");
  std::string root = (env && *env) ? env : kDefaultRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool EnsureDirectory(const std::string& path, mode_t mode) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // An instance root this process used is never made again, neither as a
  // parent nor itself, and another directory in its place is another
  // instance; the levels above the root are there while it is.
  const UsedRoot root = UsedRootOf(path);
  if (root.length != 0) {
    InstanceRootIdentity::Directory now;
    if (!now.Read(path.substr(0, root.length)) || !(now == root.directory)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    if (root.length == path.size()) return MakeOne(path, mode, true, false);
  }
  const size_t root_length = root.length;
  // Parents first (plain 0755 directories, as mkdir -p would make them).
  for (size_t pos = path.find('/', root_length + 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (!MakeOne(parent, 0755, false)) return false;
  }
  return MakeOne(path, mode, true);
}

bool EnsureInstanceRoot(const std::string& root) {
  if (!EnsureDirectory(root, 0755)) return false;
  InstanceRootIdentity::Directory directory;
  if (!directory.Read(root)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  UsedRoots& used = Used();
  std::lock_guard<std::mutex> guard(used.lock);
  // The first directory stays: EnsureDirectory compared the root with it.
  used.paths.emplace(root, directory);
  return true;
}

bool InstanceRootIdentity::Directory::Read(const std::string& path) {
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
    return false;
  dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  ino = st.stx_ino;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  born_sec = born ? st.stx_btime.tv_sec : 0;
  born_nsec = born ? st.stx_btime.tv_nsec : 0;
  return true;
}

bool InstanceRootIdentity::Take() {
  root_ = InstanceRoot();
  taken_ = directory_.Read(root_);
  return taken_;
}

bool InstanceRootIdentity::Gone() const {
  Directory now;
  return !taken_ || !now.Read(root_) || !(now == directory_);
}

namespace {

// Whether an opened directory level may be used (see OpenInstanceDirectory).
bool TrustedLevel(const struct stat& st, uid_t root_owner) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != root_owner) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ProductGroupId() && st.st_gid != getegid()) return false;
  return true;
}

}  // namespace

namespace {

// Opens the instance root (made when missing). The root itself is
// configuration, not something a group member plants. -1 with the last
// error set.
int OpenRoot(struct stat* st) {
  const std::string root = InstanceRoot();
  if (!EnsureInstanceRoot(root)) return -1;
  const int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fstat(dir, st) != 0) {
    SetLastErrorFromErrno();
    if (dir >= 0) close(dir);
    return -1;
  }
  return dir;
}

// Walks `levels` down from `dir` (taken over: closed here) as
// OpenInstanceDirectory describes; `root_owner` is the owner of the
// instance root. Missing levels are made when `make`, else the walk fails
// with ERROR_FILE_NOT_FOUND.
int WalkLevels(int dir, uid_t root_owner, const DirectoryLevel* levels, size_t count, bool make = true) {
  struct stat st;
  for (size_t i = 0; i < count; ++i) {
    const DirectoryLevel& level = levels[i];
    bool made = false;
    if (!make) {
      // Looked up below.
    } else if (mkdirat(dir, level.name, level.mode) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      SetLastErrorFromErrno();
      close(dir);
      return -1;
    }
    int next = openat(dir, level.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // ELOOP / ENOTDIR: a link or something else planted in its place.
      const int e = errno;
      close(dir);
      if (e == ELOOP || e == ENOTDIR) {
        SetLastError(ERROR_ACCESS_DENIED);
      } else {
        SetLastErrorFromErrno();
      }
      return -1;
    }
    close(dir);
    dir = next;
    if (made) {
      // Through the descriptor: the name may have been replaced meanwhile.
      if (fchown(dir, static_cast<uid_t>(-1), ProductGroupId()) != 0) errno = 0;
      fchmod(dir, level.mode);
    }
    if (fstat(dir, &st) != 0 || !TrustedLevel(st, root_owner)) {
      close(dir);
      SetLastError(ERROR_ACCESS_DENIED);
      return -1;
    }
  }
  return dir;
}

constexpr const char* kDefaultMemoryCandidates[] = {"/dev/shm", "/run/shm", nullptr};
std::atomic<const char* const*> memory_candidates{kDefaultMemoryCandidates};

constexpr char kStoreIdName[] = ".kobj-id";
constexpr size_t kStoreIdChars = 32;

// The first memory file system of the candidates that may hold a store:
// tmpfs, a directory of root's, sticky where others than root may write
// (nobody can then remove or rename the store). -1 when there is none;
// *path: its path.
int OpenMemoryFileSystem(std::string* path) {
  for (const char* const* name = memory_candidates.load(); *name != nullptr; ++name) {
    const int fd = open(*name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct statfs fs;
    struct stat st;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC && fstat(fd, &st) == 0 &&
        st.st_uid == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0)) {
      *path = *name;
      return fd;
    }
    close(fd);
  }
  return -1;
}

// Reads the store id of the runtime directory `run`; false when it has none
// or one that is not the instance's (a file that others may write, or whose
// owner is not trusted).
bool ReadStoreId(int run, uid_t root_owner, bool check, std::string* id) {
  const int fd = openat(run, kStoreIdName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char text[kStoreIdChars];
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  (!check || ((st.st_mode & 022) == 0 &&
                              (st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == root_owner))) &&
                  read(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text);
  close(fd);
  if (!ok) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  id->assign(text, sizeof text);
  return true;
}

// The store id of the runtime directory `run`, made when it has none: the
// first process to link its file in place wins, the others read that one.
// False with the last error set.
bool StoreId(int run, uid_t root_owner, std::string* id) {
  if (ReadStoreId(run, root_owner, true, id)) return true;
  unsigned char bytes[kStoreIdChars / 2];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    SetLastErrorFromErrno();
    return false;
  }
  char text[kStoreIdChars + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  // The draft is named by its own id: no other thread or process writes
  // it, so the file linked in place holds exactly the id read back below.
  char draft[64];
  std::snprintf(draft, sizeof draft, "%s.%s", kStoreIdName, text);
  const int fd = openat(run, draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (fchown(fd, static_cast<uid_t>(-1), ProductGroupId()) != 0) errno = 0;
  fchmod(fd, 0640);
  const bool written = write(fd, text, kStoreIdChars) == static_cast<ssize_t>(kStoreIdChars);
  close(fd);
  // A complete file or none appears under the name.
  if (written) linkat(run, draft, run, kStoreIdName, 0);
  unlinkat(run, draft, 0);
  if (ReadStoreId(run, root_owner, true, id)) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

std::string StoreName(const struct stat& root, const std::string& id) {
  char text[96];
  std::snprintf(text, sizeof text, "zyl-kobj-%llx-%llx-%s", static_cast<unsigned long long>(root.st_dev),
                static_cast<unsigned long long>(root.st_ino), id.c_str());
  return text;
}

}  // namespace

int OpenInstanceDirectory(const DirectoryLevel* levels, size_t count) {
  struct stat st;
  const int dir = OpenRoot(&st);
  if (dir < 0) return -1;
  return WalkLevels(dir, st.st_uid, levels, count);
}

int OpenObjectScopeDirectory(const char* scope, bool make, std::string* path, bool* in_memory) {
  struct stat root_st;
  const int root = OpenRoot(&root_st);
  if (root < 0) return -1;
  std::string memory_path;
  const int memory = OpenMemoryFileSystem(&memory_path);
  if (memory < 0) {
    *in_memory = false;
    const DirectoryLevel levels[] = {{"run", 0770}, {"kobj", 02771}, {scope, 02771}};
    const int dir = WalkLevels(root, root_st.st_uid, levels, 3);
    if (dir >= 0) *path = InstanceRoot() + "/run/kobj/" + scope;
    return dir;
  }
  *in_memory = true;
  const DirectoryLevel run_level[] = {{"run", 0770}};
  const int run = WalkLevels(root, root_st.st_uid, run_level, 1);
  std::string id;
  bool have_id = false;
  if (run >= 0 && make) {
    have_id = StoreId(run, root_st.st_uid, &id);
  } else if (run >= 0) {
    have_id = ReadStoreId(run, root_st.st_uid, true, &id);
    if (!have_id) SetLastError(ERROR_FILE_NOT_FOUND);
  }
  if (run >= 0) close(run);
  if (!have_id) {
    close(memory);
    return -1;
  }
  const std::string store = StoreName(root_st, id);
  // The memory file system is everybody's: the store level is trusted by
  // the rule of the instance's own levels, measured against the root's owner.
  const DirectoryLevel levels[] = {{store.c_str(), 02771}, {scope, 02771}};
  const int dir = WalkLevels(memory, root_st.st_uid, levels, 2, make);
  if (dir >= 0) *path = memory_path + "/" + store + "/" + scope;
  return dir;
}

std::string MemoryObjectStorePath(const std::string& root) {
  std::string memory_path;
  const int memory = OpenMemoryFileSystem(&memory_path);
  if (memory < 0) return std::string();
  std::string path;
  const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (root_fd >= 0 && fstat(root_fd, &st) == 0) {
    const int run = openat(root_fd, "run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string id;
    if (run >= 0 && ReadStoreId(run, st.st_uid, false, &id)) path = memory_path + "/" + StoreName(st, id);
    if (run >= 0) close(run);
  }
  if (root_fd >= 0) close(root_fd);
  close(memory);
  return path;
}

void SetMemoryStoreCandidatesForTesting(const char* const* candidates) {
  memory_candidates.store(candidates != nullptr ? candidates : kDefaultMemoryCandidates);
}

std::string RuntimeDir() { return Sub("run", 0770); }

std::string ComDir() {
  const DirectoryLevel levels[] = {{"run", 0770}, {"com", 02770}};
  const int dir = OpenInstanceDirectory(levels, 2);
  if (dir < 0) return std::string();
  close(dir);
  return InstanceRoot() + "/run/com";
}
std::string TraceDir() { return Sub("trace", 0770); }
std::string DiagnosisDir() { return Sub("diagnosis", 0770); }
std::string KeysDir() { return Sub("keys", 0700); }
std::string CertsDir() { return Sub("certs", 0750); }
std::string DumpDir() { return Sub("dump", 0770); }
std::string ConfigDir() { return Sub("config", 0750); }
std::string LogDir() { return Sub("log", 0770); }

std::string RegistryPath() {
  std::string root = InstanceRoot();
  if (!EnsureInstanceRoot(root)) return std::string();
  return root + "/registry.db";
}

bool CreateInstanceLayout() {
  return !RuntimeDir().empty() && !TraceDir().empty() && !DiagnosisDir().empty() &&
         !KeysDir().empty() && !CertsDir().empty() && !DumpDir().empty() &&
         !RegistryPath().empty();
}

gid_t ProductGroupId() {
  const char* env = std::getenv("ZYL_GROUP");
  const char* setting = env ? env : "";
  const unsigned generation = group_generation.load();
  const GroupAnswer* answer = group_answers.load();
  while (answer != nullptr && (answer->generation != generation || answer->setting != setting))
    answer = answer->next;
  // Two threads may both ask the name service the first time: both get the
  // same answer.
  if (answer == nullptr) answer = ResolveProductGroup(setting, generation);
  // The process's group is not kept: it changes with setegid.
  return answer->found ? answer->gid : getegid();
}

GroupLookup SetGroupLookupForTesting(GroupLookup lookup) {
  const GroupLookup previous = group_lookup.exchange(lookup ? lookup : &GroupByName);
  group_generation.fetch_add(1);
  return previous;
}

}  // namespace zyl::platform
