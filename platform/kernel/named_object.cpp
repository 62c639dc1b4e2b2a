#include "platform/kernel/named_object.h"

#include "platform/instance/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/mapping_guard.h"
#include "platform/kernel/security_descriptor.h"

namespace zyl::platform {
namespace {

constexpr size_t kMaxObjectName = MAX_PATH;
// How often the walk to a scope directory and the taking of its lock are
// made again when they meet a directory of the memory store that another
// process is removing.
constexpr int kStoreAttempts = 16;
// The size of a tmpfs directory that holds only the scope's lock file and
// record table (each entry counts 20 bytes).
constexpr off_t kEmptyScopeBytes = 4 * 20;
constexpr int kSweepBatch = 32;
// A file that the sweep found held is not looked at again before this: a
// process in the middle of many connections makes objects in quick
// succession, and most files of its scope are held.
constexpr std::chrono::milliseconds kHeldRecheck{1000};
constexpr size_t kSeenHeldKept = 4096;  // entries before expired ones are dropped
// Files found held that one sweep opens at most: at scale most files of a
// scope are held by live processes, and each look costs four system calls.
constexpr int kSweepHeldLooks = 4;

bool SetOfdLock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

constexpr uint32_t kTableMagic = 0x5a4b5254;  // "ZKRT"
constexpr char kTableName[] = ".records";
// The table grows and is mapped in chunks of 64 kB; each process maps the
// chunks it uses, and pays for the pages it touches only.
constexpr uint32_t kChunkSlots = 512;
constexpr size_t kChunkBytes = kChunkSlots * sizeof(RecordSlot);
constexpr size_t kMostChunks = 2048;  // 1M records (128 MB): beyond, objects keep own pages

}  // namespace

// The record table of one scope directory (the file ".records" in it): one
// 128-byte slot per named synchronisation object whose file has the
// table's permissions (the default ones), whose file then holds an
// ObjectLocator naming the slot. Objects with other permissions keep their
// record in their own file. A slot is freed wherever its
// object file is removed (last close, reclaim of a file whose holders died),
// always before the file goes, and slots that no file names are taken back
// before the table grows. Every slot and locator is checked before use: the table is
// writable by the product group.
//
// Threads: every call is made under the scope lock, which serialises the
// table's users of all processes (and of this one); the chunks stay mapped
// until the table is destroyed, after the last object that points into it.
class RecordTable {
 public:
  // Opens the table of `dir` (making it when `create`); null when there is
  // none or it cannot be used (a file not of the platform's making).
  static std::shared_ptr<RecordTable> Open(int dir, bool create) {
    int fd = openat(dir, kTableName,
                    O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0660);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      close(fd);
      return nullptr;
    }
    if (st.st_size == 0 && st.st_uid == geteuid()) {
      if (ApplyObjectSecurity(fd, nullptr) != ERROR_SUCCESS || fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
      }
    }
    // No more open than the objects whose records it would hold.
    if ((st.st_mode & 07777) != 0660) {
      close(fd);
      return nullptr;
    }
    std::shared_ptr<RecordTable> table(new RecordTable(fd, st));
    if (st.st_size == 0) {
      if (ftruncate(fd, kChunkBytes) != 0) return nullptr;
      auto* header = reinterpret_cast<TableHeader*>(table->Slot(0));
      if (header == nullptr) return nullptr;
      header->slot_size = sizeof(RecordSlot);
      header->chunk_slots = kChunkSlots;
      header->next = 1;
      header->magic = kTableMagic;
    }
    const auto* header = reinterpret_cast<const TableHeader*>(table->Slot(0));
    if (header == nullptr || header->magic != kTableMagic ||
        header->slot_size != sizeof(RecordSlot) || header->chunk_slots != kChunkSlots) {
      return nullptr;
    }
    return table;
  }

  ~RecordTable() {
    for (void* chunk : chunks_) {
      if (chunk == nullptr) continue;
      UnguardSharedView(chunk);
      munmap(chunk, kChunkBytes);
    }
    close(fd_);
  }
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  uint64_t ino() const { return ino_; }
  uint64_t dev() const { return dev_; }
  gid_t gid() const { return gid_; }
  uid_t uid() const { return uid_; }
  // Whether `dir`'s table file is still this one.
  bool StillAt(int dir) const {
    struct stat st;
    return fstatat(dir, kTableName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino_ &&
           st.st_dev == dev_;
  }

  // The slot `index`, its chunk mapped on first use; null when the file
  // does not reach it or its chunk was found shortened.
  RecordSlot* Slot(uint32_t index) {
    const size_t chunk = index / kChunkSlots;
    if (chunk >= kMostChunks) return nullptr;
    if (chunk >= chunks_.size()) chunks_.resize(chunk + 1, nullptr);
    if (chunks_[chunk] == nullptr) {
      struct stat st;
      if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < (chunk + 1) * kChunkBytes)
        return nullptr;
      void* p = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                     static_cast<off_t>(chunk * kChunkBytes));
      if (p == MAP_FAILED) return nullptr;
      madvise(p, kChunkBytes, MADV_RANDOM);
      GuardSharedView(p, kChunkBytes);
      chunks_[chunk] = p;
    }
    if (SharedViewDamaged(chunks_[chunk])) return nullptr;
    return static_cast<RecordSlot*>(chunks_[chunk]) + index % kChunkSlots;
  }

  // Takes a free slot for the object file (ino, dev) of directory `dir`,
  // growing the table when every slot is used; null when it cannot.
  RecordSlot* Take(int dir, uint64_t ino, uint64_t dev, uint32_t* index) {
    // The search goes on where the last one of any process stopped, so that
    // a process touches the pages of few other records.
    auto* header = reinterpret_cast<TableHeader*>(Slot(0));
    if (header == nullptr) return nullptr;
    for (int round = 0; round < 2; ++round) {
      const uint32_t count = SlotCount();
      for (uint32_t seen = 0; count > 1 && seen < count; ++seen) {
        const uint32_t next = header->next;  // shared: any value may be found
        const uint32_t i = next % count == 0 ? 1 : next % count;
        header->next = i + 1;
        RecordSlot* slot = Slot(i);
        if (slot == nullptr) break;
        if (slot->used == 0) {
          slot->ino = ino;
          slot->dev = dev;
          slot->used = 1;
          *index = i;
          return slot;
        }
      }
      // Full: first take back the slots whose files are gone (their
      // processes were killed between removing the file and freeing it).
      if (round == 0 && FreeOrphans(dir, count) > 0) continue;
      if (round == 0) {
        const size_t chunks = count / kChunkSlots;
        if (chunks >= kMostChunks || ftruncate(fd_, static_cast<off_t>((chunks + 1) * kChunkBytes)) != 0)
          return nullptr;
        header->next = count;
      }
    }
    return nullptr;
  }

  // Frees slot `index` if it still belongs to the object file (ino, dev)
  // in the generation `generation`.
  void Free(uint32_t index, uint32_t generation, uint64_t ino, uint64_t dev) {
    if (index == 0) return;
    RecordSlot* slot = Slot(index);
    if (slot == nullptr || slot->used != 1 || slot->generation != generation || slot->ino != ino ||
        slot->dev != dev)
      return;
    slot->state.magic = 0;
    slot->state.kind = 0;
    slot->generation = generation + 1;
    slot->used = 0;
  }

 private:
  RecordTable(int fd, const struct stat& st)
      : fd_(fd), ino_(st.st_ino), dev_(st.st_dev), gid_(st.st_gid), uid_(st.st_uid) {}

  uint32_t SlotCount() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    const uint64_t chunks = std::min<uint64_t>(static_cast<uint64_t>(st.st_size) / kChunkBytes, kMostChunks);
    return static_cast<uint32_t>(chunks * kChunkSlots);
  }

  // Frees the used slots among the first `count` that no object file of
  // `dir` names any more: its file is gone, or the file that now has its
  // inode number names another slot. Such slots are left only by a process
  // killed between taking a slot and writing its locator, or by files
  // removed by hand, so the files are looked into only when there are more
  // used slots than files. The number freed.
  size_t FreeOrphans(int dir, uint32_t count) {
    const int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
      if (listing_fd >= 0) close(listing_fd);
      return 0;
    }
    std::unordered_map<uint64_t, std::string> files;  // inode -> name
    while (const dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') files.emplace(entry->d_ino, entry->d_name);
    closedir(listing);
    size_t used = 0;
    for (uint32_t i = 1; i < count; ++i) {
      const RecordSlot* slot = Slot(i);
      if (slot == nullptr) break;
      used += slot->used != 0 ? 1 : 0;
    }
    if (used <= files.size()) return 0;
    size_t freed = 0;
    for (uint32_t i = 1; i < count; ++i) {
      RecordSlot* slot = Slot(i);
      if (slot == nullptr) break;
      if (slot->used == 0) continue;
      const auto file = files.find(slot->ino);
      if (file != files.end() && Names(dir, file->second, i, slot)) continue;
      Free(i, slot->generation, slot->ino, slot->dev);
      ++freed;
    }
    return freed;
  }

  // Whether the object file `name` of `dir` is the one of `slot` (`index`).
  static bool Names(int dir, const std::string& name, uint32_t index, const RecordSlot* slot) {
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    ObjectLocator locator;
    struct stat st;
    const bool names = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == slot->ino &&
                       static_cast<uint64_t>(st.st_dev) == slot->dev &&
                       pread(fd, &locator, sizeof locator, 0) == static_cast<ssize_t>(sizeof locator) &&
                       locator.magic == kLocatorMagic && locator.slot == index &&
                       locator.generation == slot->generation;
    close(fd);
    return names;
  }

  const int fd_;
  const uint64_t ino_, dev_;
  const gid_t gid_;
  const uid_t uid_;
  std::vector<void*> chunks_;  // by chunk index; null where not mapped yet
};

namespace {

// The scope of a name (0 = global, 1 = local), its prefix taken off `rest`.
// The scope prefixes are matched without regard to case; the names
// themselves are case-sensitive.
int SplitScope(std::u16string_view* rest) {
  auto has_prefix = [rest](std::u16string_view prefix) {
    if (rest->size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t a = (*rest)[i], b = prefix[i];
      if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
      if (a != b) return false;
    }
    return true;
  };
  if (has_prefix(u"global\\")) {
    rest->remove_prefix(7);
    return 0;
  }
  if (has_prefix(u"local\\")) rest->remove_prefix(6);
  return 1;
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

// Opens the scope's lock file ".lock" of `dir` (*st: what it is); -1 with
// errno set.
int OpenLockFile(int dir, struct stat* st) {
  // The directory is the product group's: a member must not be able to
  // make us create or lock a file elsewhere through a planted link.
  int fd = openat(dir, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
  // A lock file made under a narrow umask may be read-only to the group:
  // a lock needs no write access, so a member locks it read-only.
  if (fd < 0 && errno == EACCES) fd = openat(dir, ".lock", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
    close(fd);
    fd = -1;
    errno = EACCES;
  }
  if (fd >= 0 && st->st_uid == geteuid() && (st->st_mode & 0660) != 0660) fchmod(fd, 0660);
  return fd;
}

// Makes the object file `file` of `dir` with the object's security: its
// descriptor (*made: what the file is), or -1 with *error set (*exists when
// the name exists).
int MakeObjectFile(int dir, const char* file, const SECURITY_ATTRIBUTES* attributes, bool* exists,
                   DWORD* error, struct stat* made) {
  const int fd = openat(dir, file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *error = ErrorFromErrno(errno);
    return -1;
  }
  const DWORD err = ApplyObjectSecurity(fd, attributes, made);
  if (err != ERROR_SUCCESS) {
    unlinkat(dir, file, 0);
    close(fd);
    *error = err;
    return -1;
  }
  return fd;
}

// The id of the calling process without a system call: read once, and
// again in each child that fork makes.
std::atomic<pid_t> g_own_pid{0};
pid_t OwnPid() {
  static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, [] { g_own_pid.store(getpid(), std::memory_order_relaxed); });
    g_own_pid.store(getpid(), std::memory_order_relaxed);
    return true;
  }();
  (void)watched;
  return g_own_pid.load(std::memory_order_relaxed);
}

void LockExclusive(int fd) {
  // No bound: holders keep it for a few file operations only, and the
  // kernel drops it when a holder dies.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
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

// The scopes' directories of the process's current instance, opened once
// through the checked walk and kept; objects hold the directory they were
// made in, so that it stays open after an instance switch until they close.
struct KeptScopes {
  std::mutex lock;
  std::string root;
  std::shared_ptr<ScopeDirectory> scopes[2];
};
KeptScopes& Kept() {
  static KeptScopes* kept = [] {
    auto* made = new KeptScopes;  // never destroyed
    // A fork child must not inherit the lock taken by another thread.
    pthread_atfork([] { Kept().lock.lock(); }, [] { Kept().lock.unlock(); },
                   [] { Kept().lock.unlock(); });
    return made;
  }();
  return *kept;
}

}  // namespace

// The thread's batch (NamedObjectBatch, below): whether it holds the lock
// of `dir`; whether the record table and the sweep were done in it already
// (each asks once, true from the second time on); its directory for an
// object of `scope`.
static bool InBatch(const ScopeDirectory* dir);
static bool TableCheckedInBatch(const ScopeDirectory* dir);
static bool SweptInBatch(const ScopeDirectory* dir);
// Whether the thread's batch of `dir` last opened a live object through a
// create call; noted by each such call.
static bool MetExistingInBatch(const ScopeDirectory* dir);
static void NoteExistingInBatch(const ScopeDirectory* dir, bool existed);
static std::shared_ptr<ScopeDirectory> BatchDirectory(int scope);

// One scope directory (see the header): the trust of each level was checked
// once, when it was opened; afterwards only its identity is compared with
// what its path names, so that a directory removed, renamed or replaced
// underneath is walked and checked afresh instead of being used further.
class ScopeDirectory {
 public:
  ScopeDirectory(int fd, const struct stat& st, std::string path, bool in_memory)
      : fd_(fd), dev_(st.st_dev), ino_(st.st_ino), path_(std::move(path)), in_memory_(in_memory) {}
  ~ScopeDirectory() {
    if (listing_ != nullptr) closedir(listing_);
    if (lock_fd_ >= 0) close(lock_fd_);
    close(fd_);
  }
  ScopeDirectory(const ScopeDirectory&) = delete;
  ScopeDirectory& operator=(const ScopeDirectory&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool SameDirectory(const ScopeDirectory& other) const {
    return dev_ == other.dev_ && ino_ == other.ino_;
  }

  // The scope's record table (made when `create`); null when there is none
  // or it cannot be used. The caller holds the scope lock.
  std::shared_ptr<RecordTable> Table(bool create) {
    if (table_ && (TableCheckedInBatch(this) || table_->StillAt(fd_))) return table_;
    table_ = RecordTable::Open(fd_, create);
    return table_;
  }

  // Frees the table record that the object file `fd` (ino, dev) names, if
  // it names one of this scope's: the file is being removed. The caller
  // holds the scope lock.
  void ForgetRecord(int fd, uint64_t ino, uint64_t dev) {
    ObjectLocator locator;
    if (pread(fd, &locator, sizeof locator, 0) != static_cast<ssize_t>(sizeof locator) ||
        locator.magic != kLocatorMagic)
      return;
    const std::shared_ptr<RecordTable> table = Table(false);
    if (table && table->ino() == locator.table_ino && table->dev() == locator.table_dev)
      table->Free(locator.slot, locator.generation, ino, dev);
  }

  // Removes the object file `name` when nobody holds it any more (its last
  // holder was killed before it could remove it), freeing its record. The
  // caller holds the scope lock, so nobody is opening it meanwhile. True
  // when it was removed.
  bool RemoveIfUnheld(const char* name) {
    int fd = openat(fd_, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && SetOfdLock(fd, F_WRLCK)) {
      ForgetRecord(fd, st.st_ino, st.st_dev);
      removed = unlinkat(fd_, name, 0) == 0;
    }
    close(fd);  // drops the lock
    return removed;
  }

  // The scope lock through the lock file that the process keeps open (see
  // ScopeLock): true when it is held (UnlockKept gives it back); false
  // when the caller must lock through a file description of its own (a
  // forked child, whose kept description is its parent's too: a flock does
  // not exclude the holders of one description) or when the kept file is
  // no longer the one that ".lock" names (removed or replaced underneath).
  bool LockKept() {
    if (OwnPid() != opener_) return false;
    kept_lock_mutex_.lock();  // the threads of the process, one at a time
    if (lock_fd_ < 0) {
      struct stat st;
      lock_fd_ = OpenLockFile(fd_, &st);
      if (lock_fd_ < 0) {
        kept_lock_mutex_.unlock();
        return false;
      }
      lock_dev_ = st.st_dev;
      lock_ino_ = st.st_ino;
    }
    LockExclusive(lock_fd_);
    // A lock on a file that the name no longer leads to excludes nobody who
    // opens the name.
    struct stat named;
    if (fstatat(fd_, ".lock", &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == lock_dev_ &&
        named.st_ino == lock_ino_) {
      return true;
    }
    close(lock_fd_);  // drops the flock
    lock_fd_ = -1;
    kept_lock_mutex_.unlock();
    return false;
  }
  void UnlockKept() {
    flock(lock_fd_, LOCK_UN);
    kept_lock_mutex_.unlock();
  }
  // Whether the path still leads to this directory. What the path goes
  // through does not matter: only the descriptor is used, and it was checked.
  bool StillAtItsPath() const {
    struct stat st;
    return fstatat(AT_FDCWD, path_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
           st.st_ino == ino_;
  }

  // Removes object files that nobody holds any more, looking at no more
  // than kSweepBatch names (and opening no more than kSweepHeldLooks files
  // found held) per call and going on where the last call stopped, so that
  // every file is visited again after a while. The caller
  // holds the scope lock (which also guards the listing); `keep` is the name
  // being created.
  void SweepUnheld(const std::string& keep) {
    if (listing_ == nullptr) {
      const int listing_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (listing_fd < 0) return;
      listing_ = fdopendir(listing_fd);
      if (listing_ == nullptr) {
        close(listing_fd);
        return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (seen_held_.size() > prune_at_) {
      // Pruned when it has grown by half since the last time, so that a
      // scope with many held files is not walked through at every creation.
      for (auto it = seen_held_.begin(); it != seen_held_.end();)
        it = now - it->second >= kHeldRecheck ? seen_held_.erase(it) : std::next(it);
      prune_at_ = std::max(kSeenHeldKept, seen_held_.size() + seen_held_.size() / 2);
    }
    int held_looks = 0;
    for (int seen = 0; seen < kSweepBatch && held_looks < kSweepHeldLooks; ++seen) {
      const dirent* entry = readdir(listing_);
      if (entry == nullptr) {
        rewinddir(listing_);  // the next call starts again with a fresh listing
        return;
      }
      if (entry->d_name[0] == '.' || keep == entry->d_name || HeldHere(entry->d_ino) ||
          HeldRecently(entry->d_ino, now)) {
        continue;
      }
      if (!RemoveIfUnheld(entry->d_name)) {
        seen_held_[entry->d_ino] = now;
        ++held_looks;
      }
    }
  }

  // Removes the directory when it holds no object any more (a memory
  // store's only), and the store when that was its last scope. The caller
  // holds the scope lock; within a batch the batch's end does it
  // (`batch_end`), so that the batch's later steps still find the
  // directory. A process waiting for the lock meanwhile finds the lock
  // file gone when it gets it, and walks afresh (ScopeLock); one that opens
  // the lock's name first keeps the directory from being removed.
  void RemoveIfEmpty(bool batch_end = false) {
    if (!in_memory_ || (!batch_end && InBatch(this))) return;
    // A tmpfs directory's size counts its entries: "." and ".." and the
    // two files of the scope are all that an empty one holds.
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_size > kEmptyScopeBytes) return;
    const int listing_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
      if (listing_fd >= 0) close(listing_fd);
      return;
    }
    bool empty = true;
    while (const dirent* entry = readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && name != ".lock" && name != kTableName) empty = false;
    }
    closedir(listing);
    if (!empty || !StillAtItsPath()) return;
    table_.reset();
    unlinkat(fd_, kTableName, 0);
    // The lock file goes last: whoever waits for it now finds it gone.
    unlinkat(fd_, ".lock", 0);
    if (rmdir(path_.c_str()) == 0) {
      // Fails while the other scope is there.
      rmdir(path_.substr(0, path_.rfind('/')).c_str());
    }
  }

  // The files of this directory that objects of this process hold: the
  // sweep skips them without opening them (an open file's inode number
  // names no other file meanwhile).
  void Held(ino_t ino) {
    std::lock_guard<std::mutex> guard(held_lock_);
    ++held_[ino];
  }
  void Released(ino_t ino) {
    std::lock_guard<std::mutex> guard(held_lock_);
    auto it = held_.find(ino);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
  // Whether the sweep found the file held (or not removable) a moment ago:
  // it is looked at again once kHeldRecheck has passed. The caller holds the
  // scope lock.
  bool HeldRecently(ino_t ino, std::chrono::steady_clock::time_point now) const {
    const auto it = seen_held_.find(ino);
    return it != seen_held_.end() && now - it->second < kHeldRecheck;
  }
  bool HeldHere(ino_t ino) {
    std::lock_guard<std::mutex> guard(held_lock_);
    return held_.count(ino) != 0;
  }

  // The directory of `scope` ("global" = 0, "local" = 1) of the process's
  // instance: the kept one while it is still the instance's, else opened
  // through the checked walk (and kept). Null with the Win32 error in
  // *error when a level cannot be made or is not trusted, or (without
  // `make`) a level of the memory store is missing: ERROR_FILE_NOT_FOUND.
  static std::shared_ptr<ScopeDirectory> Of(int scope, DWORD* error, bool make = true) {
    const std::string root = InstanceRoot();
    KeptScopes& kept = Kept();
    std::shared_ptr<ScopeDirectory> dir;
    {
      std::lock_guard<std::mutex> guard(kept.lock);
      if (kept.root == root) dir = kept.scopes[scope];
    }
    if (dir && dir->StillAtItsPath()) return dir;
    const char* name = scope == 0 ? "global" : "local";
    // The levels' modes: the scope directory is listed and written by the
    // product group only; others may pass through to objects whose own
    // permissions admit them. A memory store's level can be removed by
    // another process between its making and the making of the scope below
    // it: the walk is then made again.
    std::string path;
    bool in_memory = false;
    int fd = -1;
    for (int attempt = 0; attempt < kStoreAttempts && fd < 0; ++attempt) {
      fd = OpenObjectScopeDirectory(name, make, &path, &in_memory);
      if (fd < 0 && (!make || (GetLastError() != ERROR_PATH_NOT_FOUND && GetLastError() != ERROR_FILE_NOT_FOUND)))
        break;
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      *error = fd < 0 && GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_PATH_NOT_FOUND;
      if (fd >= 0) close(fd);
      return nullptr;
    }
    dir = std::make_shared<ScopeDirectory>(fd, st, path, in_memory);
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.root != root) {
      kept.root = root;
      kept.scopes[0].reset();
      kept.scopes[1].reset();
    }
    kept.scopes[scope] = dir;
    return dir;
  }

 private:
  const int fd_;
  const dev_t dev_;
  const ino_t ino_;
  const std::string path_;
  const bool in_memory_;  // in the memory store, whose empty directories go
  DIR* listing_ = nullptr;  // the sweep's, read under the scope lock
  std::shared_ptr<RecordTable> table_;  // under the scope lock
  // The kept lock file (LockKept), opened by the process that made this
  // object; its descriptor and identity under kept_lock_mutex_.
  const pid_t opener_ = OwnPid();
  std::mutex kept_lock_mutex_;
  int lock_fd_ = -1;
  dev_t lock_dev_ = 0;
  ino_t lock_ino_ = 0;
  std::mutex held_lock_;
  std::unordered_map<ino_t, int> held_;  // inode -> objects of this process
  // inode -> when the sweep last found it held; under the scope lock.
  std::unordered_map<ino_t, std::chrono::steady_clock::time_point> seen_held_;
  size_t prune_at_ = kSeenHeldKept;  // seen_held_'s size that prunes it next
};

// The scope lock: an exclusive flock on the scope's ".lock" file, which
// serialises creation, opening and closing across processes. It is taken
// through the lock file that the process keeps open where it can (one file
// operation less per lock, and no opening of the name), else through a file
// description of its own, as every lock once was.
class ScopeLock {
 public:
  explicit ScopeLock(ScopeDirectory& dir) {
    if (InBatch(&dir)) {
      in_batch_ = true;  // the thread's batch holds it already
      return;
    }
    if (dir.LockKept()) {
      kept_ = &dir;
      return;
    }
    // The lock counts only while ".lock" names the file locked: the last
    // holder of an empty memory scope removes it with the directory.
    for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
      struct stat st;
      fd_ = OpenLockFile(dir.fd(), &st);
      if (fd_ < 0) return;  // errno ENOENT: the directory was removed
      LockExclusive(fd_);
      struct stat named;
      if (fstatat(dir.fd(), ".lock", &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino) {
        return;
      }
      close(fd_);
      fd_ = -1;
    }
    errno = ENOENT;
  }
  ~ScopeLock() {
    if (kept_ != nullptr) kept_->UnlockKept();
    if (fd_ >= 0) close(fd_);  // drops the flock
  }
  ScopeLock(const ScopeLock&) = delete;
  ScopeLock& operator=(const ScopeLock&) = delete;
  bool ok() const { return in_batch_ || kept_ != nullptr || fd_ >= 0; }

 private:
  bool in_batch_ = false;
  ScopeDirectory* kept_ = nullptr;
  int fd_ = -1;
};

// The thread's NamedObjectBatch (named_object_batch.h): the scope directory
// whose lock it holds, for this process only (a child forked meanwhile holds
// nothing), and what was checked once for the whole batch.
struct ThreadBatch {
  std::shared_ptr<ScopeDirectory> dir;
  int scope = -1;
  pid_t pid = 0;
  std::string root;
  std::unique_ptr<ScopeLock> lock;
  bool table_checked = false;
  bool swept = false;
  // The last create call of the batch opened a live object: the objects of
  // one batch (a channel's) are mostly all new or all made by another
  // process, so the next one is looked for before it is made.
  bool met_existing = false;
};
thread_local ThreadBatch* t_batch = nullptr;

namespace {

ThreadBatch* ActiveBatch(const ScopeDirectory* dir) {
  ThreadBatch* batch = t_batch;
  if (batch == nullptr || batch->pid != OwnPid() || batch->lock == nullptr) return nullptr;
  return dir == nullptr || batch->dir.get() == dir ? batch : nullptr;
}

}  // namespace

// Also for an object made through another ScopeDirectory of the same
// directory (kept again after an instance switch and back): the batch holds
// the lock of that very directory, which a second hold would wait for.
static bool InBatch(const ScopeDirectory* dir) {
  const ThreadBatch* batch = ActiveBatch(nullptr);
  return batch != nullptr && batch->dir->SameDirectory(*dir);
}

// Whether the step `done` was taken in the thread's batch of `dir` already;
// marks it taken. False outside a batch.
static bool DoneInBatch(const ScopeDirectory* dir, bool ThreadBatch::*done) {
  ThreadBatch* batch = ActiveBatch(dir);
  if (batch == nullptr) return false;
  const bool was = batch->*done;
  batch->*done = true;
  return was;
}

// The first look of the batch checks the table; nobody replaces it while the
// lock is held.
static bool TableCheckedInBatch(const ScopeDirectory* dir) {
  return DoneInBatch(dir, &ThreadBatch::table_checked);
}

static bool SweptInBatch(const ScopeDirectory* dir) { return DoneInBatch(dir, &ThreadBatch::swept); }

static bool MetExistingInBatch(const ScopeDirectory* dir) {
  const ThreadBatch* batch = ActiveBatch(dir);
  return batch != nullptr && batch->met_existing;
}

static void NoteExistingInBatch(const ScopeDirectory* dir, bool existed) {
  if (ThreadBatch* batch = ActiveBatch(dir)) batch->met_existing = existed;
}

static std::shared_ptr<ScopeDirectory> BatchDirectory(int scope) {
  const ThreadBatch* batch = ActiveBatch(nullptr);
  if (batch == nullptr || batch->scope != scope || batch->root != InstanceRoot()) return nullptr;
  return batch->dir;
}

NamedObjectBatch::NamedObjectBatch(const WCHAR* name) {
  if (t_batch != nullptr || name == nullptr) return;  // an outer batch serves
  std::u16string_view rest(name, WideLength(name));
  const int scope = SplitScope(&rest);
  DWORD error = ERROR_SUCCESS;
  auto batch = std::make_unique<ThreadBatch>();
  batch->dir = ScopeDirectory::Of(scope, &error);
  if (!batch->dir) return;  // each object then reports its own failure
  batch->scope = scope;
  batch->pid = OwnPid();
  batch->root = InstanceRoot();
  auto lock = std::make_unique<ScopeLock>(*batch->dir);
  if (!lock->ok()) return;
  batch->lock = std::move(lock);
  batch_ = batch.release();
  t_batch = batch_;
}

NamedObjectBatch::~NamedObjectBatch() {
  if (batch_ == nullptr) return;
  if (batch_->pid == OwnPid()) batch_->dir->RemoveIfEmpty(true);
  t_batch = nullptr;
  delete batch_;  // releases the lock
}

void NamedObject::Discard(bool remove_file) {
  if (own_page_) {
    UnguardSharedView(base_);
    munmap(base_, kNamedHeaderSize);
  }
  own_page_ = false;
  base_ = nullptr;
  if (table_) table_->Free(slot_, generation_, ino_, dev_);
  table_.reset();
  if (remove_file) unlinkat(dir_->fd(), file_name_.c_str(), 0);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

NamedObject::~NamedObject() {
  if (held_) dir_->Released(ino_);
  if (fd_ >= 0) {
    const int dir = dir_->fd();
    ScopeLock lock(*dir_);
    if (own_page_) {
      UnguardSharedView(base_);
      munmap(base_, kNamedHeaderSize);
    }
    // Whether we were the last holder first: most closes are not the last
    // one, and the name needs looking at only before it is removed.
    struct stat st;
    if (SetOfdLock(fd_, F_WRLCK) && fstatat(dir, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == dev_ && st.st_ino == ino_) {
      // We were the last holder.
      if (table_) table_->Free(slot_, generation_, ino_, dev_);
      unlinkat(dir, file_name_.c_str(), 0);
      close(fd_);
      if (lock.ok()) dir_->RemoveIfEmpty();
    } else {
      close(fd_);
    }
  }
}

namespace {

// Whether the fresh object file `fd` (`st`) admits exactly those whom the
// table admits: the same group with read and write for owner and group
// only, no access list of its own, and an owner who can use the table. Only
// then may its record live in the table, whatever descriptor (or none) it
// was made with.
bool SharesTablePermissions(int fd, const struct stat& st, const RecordTable& table) {
  if (st.st_gid != table.gid() || (st.st_mode & 07777) != 0660) return false;
  if (st.st_uid != table.uid() && st.st_uid != geteuid()) return false;
  return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 &&
         (errno == ENODATA || errno == ENOTSUP);
}

}  // namespace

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
  std::u16string_view rest = full;
  const int scope = SplitScope(&rest);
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
  const std::string file_name = EscapeName(utf8);
  for (int attempt = 1;; ++attempt) {
    bool gone = false;
    std::unique_ptr<NamedObject> obj = AcquireIn(scope, file_name, kind, create, data_size, attributes,
                                                 init, init_arg, existed, error, &gone);
    if (!gone || attempt == kStoreAttempts) return obj;
  }
}

std::unique_ptr<NamedObject> NamedObject::AcquireIn(int scope, const std::string& file_name,
                                                    SyncKind kind, bool create, uint64_t data_size,
                                                    const SECURITY_ATTRIBUTES* attributes,
                                                    void (*init)(ObjectState*, const void*),
                                                    const void* init_arg, bool* existed, DWORD* error,
                                                    bool* gone) {
  std::unique_ptr<NamedObject> obj(new NamedObject);
  obj->dir_ = BatchDirectory(scope);
  // An opening makes no directory: where there is none, there is no object.
  if (!obj->dir_) obj->dir_ = ScopeDirectory::Of(scope, error, create);
  if (!obj->dir_) return nullptr;
  obj->file_name_ = file_name;
  obj->path_ = obj->dir_->path() + "/" + obj->file_name_;
  const int dir = obj->dir_->fd();
  ScopeLock lock(*obj->dir_);
  if (!lock.ok()) {
    // A memory scope removed by its last holder meanwhile: walk afresh.
    *gone = errno == ENOENT;
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  // A failure here leaves nothing: the directory goes when it is empty.
  struct EmptyCheck {
    ScopeDirectory* dir;
    bool armed = true;
    ~EmptyCheck() {
      if (armed) dir->RemoveIfEmpty();
    }
  } empty_check{obj->dir_.get()};
  const char* file = obj->file_name_.c_str();

  bool fresh = false;
  int fd = -1;
  struct stat made = {};  // what a file made or started afresh here is
  if (create && !MetExistingInBatch(obj->dir_.get())) {
    // Most creations make a new file: trying that first looks the name up
    // once instead of twice. A name that exists (a live object, a file left
    // by a killed holder, or anything planted) is handled below; so is one
    // that the open below does not find.
    bool exists = false;
    fd = MakeObjectFile(dir, file, attributes, &exists, error, &made);
    if (fd >= 0) {
      fresh = true;
    } else if (!exists) {
      return nullptr;
    }
  }
  if (fd < 0) fd = openat(dir, file, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // What a live object's file is, taken once when it is opened.
  struct stat planted = {};
  if (fresh) {
    // Made above.
  } else if (fd >= 0) {
    // Only a file that the platform made: a regular file with one name. A
    // hard link planted by a group member would make us truncate, chmod or
    // map another file.
    if (fstat(fd, &planted) != 0 || !S_ISREG(planted.st_mode) || planted.st_nlink != 1) {
      close(fd);
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    if (SetOfdLock(fd, F_WRLCK)) {
      // Nobody holds it: the last holder died. It does not exist any more.
      obj->dir_->ForgetRecord(fd, planted.st_ino, planted.st_dev);
      if (!create) {
        unlinkat(dir, file, 0);
        close(fd);
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      DWORD err = ApplyObjectSecurity(fd, attributes, &made);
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
    // Not there: looked for first (MetExistingInBatch), or gone since it
    // was found (not under the scope lock: not ours).
    bool exists = false;
    fd = MakeObjectFile(dir, file, attributes, &exists, error, &made);
    if (fd < 0) return nullptr;
    fresh = true;
  } else {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  obj->fd_ = fd;
  const struct stat st = fresh ? made : planted;
  obj->dev_ = st.st_dev;
  obj->ino_ = st.st_ino;

  if (fresh) {
    obj->size_ = kNamedHeaderSize + data_size;
    if (ftruncate(fd, static_cast<off_t>(obj->size_)) != 0) {
      *error = errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
      obj->Discard(true);
      return nullptr;
    }
    // Where the record goes: a mapping's is read once by each opener and
    // stays in its file unmapped; an object whose file has the table's
    // permissions takes a slot of the scope's table; any other keeps its own
    // header page.
    ObjectState* state = nullptr;
    ObjectState local;
    if (kind == SyncKind::kMapping) {
      state = &local;
    } else {
      std::shared_ptr<RecordTable> table = obj->dir_->Table(true);
      uint32_t slot_index = 0;
      RecordSlot* slot = table && SharesTablePermissions(fd, st, *table)
                             ? table->Take(dir, obj->ino_, obj->dev_, &slot_index)
                             : nullptr;
      if (slot != nullptr) {
        obj->table_ = std::move(table);
        obj->slot_ = slot_index;
        obj->generation_ = slot->generation;
        state = &slot->state;
      }
    }
    if (state == nullptr) {
      obj->base_ = mmap(nullptr, kNamedHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (obj->base_ == MAP_FAILED) {
        obj->base_ = nullptr;
        *error = ERROR_NOT_ENOUGH_MEMORY;
        obj->Discard(true);
        return nullptr;
      }
      obj->own_page_ = true;
      // Its fault must not read ahead into the data (see MapViewOfFileEx).
      madvise(obj->base_, kNamedHeaderSize, MADV_RANDOM);
      GuardSharedView(obj->base_, kNamedHeaderSize);
      state = obj->state();
    }
    InitObjectState(state, kind, true);
    state->mapping_size = data_size;
    if (init) init(state, init_arg);
    if (kind == SyncKind::kMapping || obj->table_) {
      ObjectLocator locator = {};
      const void* first = state;
      size_t first_size = sizeof *state;
      if (obj->table_) {
        locator.magic = kLocatorMagic;
        locator.kind = static_cast<uint32_t>(kind);
        locator.slot = obj->slot_;
        locator.generation = obj->generation_;
        locator.table_ino = obj->table_->ino();
        locator.table_dev = obj->table_->dev();
        obj->base_ = state;
        first = &locator;
        first_size = sizeof locator;
      }
      if (pwrite(fd, first, first_size, 0) != static_cast<ssize_t>(first_size)) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        obj->Discard(true);
        return nullptr;
      }
    }
    SetOfdLock(fd, F_RDLCK);  // downgrade (or take) our holder lock
    obj->dir_->Held(obj->ino_);
    obj->held_ = true;
    // Only a creation that made a file looks at others: opening a live
    // object through a create call adds nothing that could be left over.
    if (!SweptInBatch(obj->dir_.get())) obj->dir_->SweepUnheld(obj->file_name_);
    NoteExistingInBatch(obj->dir_.get(), false);
    empty_check.armed = false;
    *error = ERROR_SUCCESS;
    return obj;
  }

  // A live object: check its kind before anything else.
  ObjectState first;
  if (static_cast<size_t>(st.st_size) < kNamedHeaderSize ||
      pread(fd, &first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) {
    *error = ERROR_INVALID_HANDLE;
    obj->Discard(false);
    return nullptr;
  }
  if (first.magic == kLocatorMagic) {
    // Its record is in the table: the slot must be the one made for this
    // very file, in this generation.
    ObjectLocator locator;
    std::memcpy(&locator, &first, sizeof locator);
    std::shared_ptr<RecordTable> table =
        locator.kind == static_cast<uint32_t>(kind) ? obj->dir_->Table(false) : nullptr;
    RecordSlot* slot = table && table->ino() == locator.table_ino && table->dev() == locator.table_dev
                           ? table->Slot(locator.slot)
                           : nullptr;
    if (slot == nullptr || locator.slot == 0 || slot->used != 1 ||
        slot->generation != locator.generation || slot->ino != obj->ino_ || slot->dev != obj->dev_ ||
        slot->state.magic != kObjectStateMagic || slot->state.kind != static_cast<uint32_t>(kind)) {
      *error = ERROR_INVALID_HANDLE;
      obj->Discard(false);
      return nullptr;
    }
    obj->table_ = std::move(table);
    obj->slot_ = locator.slot;
    obj->generation_ = locator.generation;
    obj->base_ = &slot->state;
    obj->size_ = kNamedHeaderSize;
  } else {
    const uint64_t existing_data = first.mapping_size;
    const bool ok = first.magic == kObjectStateMagic && first.kind == static_cast<uint32_t>(kind) &&
                    existing_data <= static_cast<uint64_t>(st.st_size) - kNamedHeaderSize;
    if (!ok) {
      *error = ERROR_INVALID_HANDLE;
      obj->Discard(false);
      return nullptr;
    }
    obj->size_ = kNamedHeaderSize + existing_data;
    if (kind != SyncKind::kMapping) {
      void* header = mmap(nullptr, kNamedHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (header == MAP_FAILED) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        obj->Discard(false);
        return nullptr;
      }
      madvise(header, kNamedHeaderSize, MADV_RANDOM);
      obj->base_ = header;
      obj->own_page_ = true;
      GuardSharedView(obj->base_, kNamedHeaderSize);
    }
  }
  SetOfdLock(fd, F_RDLCK);
  obj->dir_->Held(obj->ino_);
  obj->held_ = true;
  if (create) NoteExistingInBatch(obj->dir_.get(), true);
  empty_check.armed = false;
  *existed = true;
  *error = ERROR_ALREADY_EXISTS;
  return obj;
}

size_t ReclaimUnheldObjects(size_t most_names) {
  size_t removed = 0;
  for (int scope : {0, 1}) {
    DWORD error = ERROR_SUCCESS;
    const std::shared_ptr<ScopeDirectory> kept = ScopeDirectory::Of(scope, &error, false);
    if (!kept) continue;
    const int dir = kept->fd();
    const int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
      if (listing_fd >= 0) close(listing_fd);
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
      ScopeLock lock(*kept);
      if (!lock.ok()) break;
      for (const auto& file : batch) removed += kept->RemoveIfUnheld(file.c_str()) ? 1 : 0;
    }
    closedir(listing);
    ScopeLock lock(*kept);
    if (lock.ok()) kept->RemoveIfEmpty();
  }
  return removed;
}

}  // namespace zyl::platform
