// The machine instance: one directory tree that is one "computer" of the
// system.
//
// The root (env ZYL_ROOT, read on every call, default /var/lib/zyl) holds the
// registry store, the runtime directory (sockets, lock files), trace and
// diagnosis folders, keys, certificates and crash dumps. Several instances on
// one machine never share anything but the kernel. The directory functions
// create what is missing on demand, with the product group as group and
// modes that never let other users write (keys are readable by the owner
// only); they return the path, or an empty string with the last error set
// when the directory cannot be made.
//
// The root itself is made on demand only by a process that has not used it
// yet: once a process has found or made a root, that root's removal (or
// another directory put at its path) is the end of the instance for it, and
// nothing it does afterwards (a release, a status report, a log line at its
// end, a lookup) makes the root or anything below it again: such calls fail
// with ERROR_PATH_NOT_FOUND. Each process remembers the roots it has used
// and the directory each was (a handful; one per test in a test program).
//
// All functions may be called from any thread; apart from the product group
// and the roots used (above) they hold no state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zyl::platform {

// The instance root (no trailing slash).
std::string InstanceRoot();

// <root>/run, mode 0770: sockets, lock files, shared-memory files.
std::string RuntimeDir();
// <root>/registry.db: the registry store's database file (the root is made
// on demand; the file itself is made by the registry).
std::string RegistryPath();
// <root>/run/com, mode 02770 and the product group (made through
// OpenInstanceDirectory): the COM endpoints, class registrations and
// activation locks of the instance's processes. The set-group-id bit gives
// everything made in it the product group, so that every member can reach
// them whatever group the process that made them runs in. Empty, with the
// last error set, when it cannot be made or is not trustworthy.
std::string ComDir();
// <root>/trace, mode 0770.
std::string TraceDir();
// <root>/diagnosis, mode 0770.
std::string DiagnosisDir();
// <root>/keys, mode 0700: private keys and the machine key.
std::string KeysDir();
// <root>/certs, mode 0750.
std::string CertsDir();
// <root>/dump, mode 0770: crash reports.
std::string DumpDir();
// <root>/config, mode 0750: the instance's configuration files (what the
// system's code finds in the Windows directory).
std::string ConfigDir();
// <root>/log, mode 0770: the event log and the services' output.
std::string LogDir();

// Makes the instance root `root` when it is missing and this process has
// not used it before (see above); true when it is there now. False with
// ERROR_PATH_NOT_FOUND when a root this process used has been removed, or
// with the last error of the failed making.
bool EnsureInstanceRoot(const std::string& root);

// The instance root as a process found it, for telling later whether the
// instance has been removed: the root's directory is gone, or another
// directory has taken its path (told apart by device, inode and, where the
// file system keeps one, birth time: the inode number of a removed root is
// soon given to the next directory made). A copyable value; no state is
// shared.
class InstanceRootIdentity {
 public:
  // The identity of the current root (InstanceRoot()); false when the root
  // does not exist.
  bool Take();
  // Whether the root taken is gone (also when Take failed or never ran).
  bool Gone() const;
  const std::string& root() const { return root_; }

  // One directory, as told apart from another that later takes its path.
  struct Directory {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t born_sec = 0;  // 0 where the file system keeps no birth time
    uint32_t born_nsec = 0;
    bool operator==(const Directory& other) const {
      return dev == other.dev && ino == other.ino && born_sec == other.born_sec && born_nsec == other.born_nsec;
    }
    // False when `path` is no directory.
    bool Read(const std::string& path);
  };

 private:
  std::string root_;
  Directory directory_;
  bool taken_ = false;
};

// Creates every directory above (the instance layout). False with the last
// error set when one cannot be made.
bool CreateInstanceLayout();

// The group that owns the instance's files: the group named by env ZYL_GROUP,
// else the group "zyl" when it exists, else the process's (effective) group.
// The name service is asked once per process for each value of ZYL_GROUP
// (one miss can cost hundreds of microseconds): a group made later is seen
// by processes started later. Lock-free; a fork child keeps the answers.
gid_t ProductGroupId();

// Looks a group up by name: true with *gid set when it exists.
using GroupLookup = bool (*)(const char* name, gid_t* gid);
// For tests: replaces the name-service lookup behind ProductGroupId (null
// restores it) and forgets the answers so far. Returns the previous one.
GroupLookup SetGroupLookupForTesting(GroupLookup lookup);

// One directory level below the instance root, with the mode it is made with.
struct DirectoryLevel {
  const char* name;
  mode_t mode;
};

// Opens <root>/<levels...> for use with the *at() calls, walking it one level
// at a time from the root without following symbolic links, and making
// missing levels with their mode and the product group. Every level must be a
// directory owned by root, by the caller or by the owner of the root, that
// others cannot write and whose group, if it may write, is the product group
// or the caller's: a link or a foreign directory planted by a member of the
// product group is refused instead of followed. Returns the directory's
// descriptor (the caller closes it), or -1 with the last error set
// (ERROR_ACCESS_DENIED for a refused level).
int OpenInstanceDirectory(const DirectoryLevel* levels, size_t count);

// The store of the instance's named kernel objects (platform/kernel's
// named_object.h): the directory that holds one directory per scope.
// Objects stand for kernel objects, which live in memory: when the first of
// a short, fixed list of memory file systems (/dev/shm, /run/shm) is tmpfs,
// owned by root and sticky wherever others may write, the store is the
// directory "zyl-kobj-<dev>-<ino>-<id>" there: the device and inode of the
// root, and an id of 32 random hex digits that the first process makes once
// in <root>/run/.kobj-id (mode 0640, product group): readable by the
// instance's users only, so that nobody else can foresee the name and take
// it first. Otherwise the store is <root>/run/kobj. Either way the choice
// follows from the root and the system alone, so every process of the
// instance makes the same one.
//
// Opens the directory `scope` of the store (making missing levels, the
// store's with mode 02771 and the product group; without `make`, a memory
// store's missing level is ERROR_FILE_NOT_FOUND: it holds no object, and a
// look for one leaves nothing behind), every level trusted by
// the rule of OpenInstanceDirectory (measured against the owner of the
// root). A link, a file or a foreign directory in place of a level is
// refused with -1 and ERROR_ACCESS_DENIED, as on the disk: a process that
// moved to the other store instead would not see the objects of those that
// did not. *path: the scope directory's path; *in_memory: whether it lies
// in the memory store (which its users remove when empty).
int OpenObjectScopeDirectory(const char* scope, bool make, std::string* path, bool* in_memory);

// The path of the memory store of the instance at `root` without making
// anything; empty when there is none (no memory file system, or no id made
// yet). For removing an instance together with its store.
std::string MemoryObjectStorePath(const std::string& root);

// For tests: the memory file systems looked for (a list ended by null;
// null restores the system's list). Read at each opening of a store.
void SetMemoryStoreCandidatesForTesting(const char* const* candidates);

// Makes `path` a directory with exactly `mode` (umask ignored) and the product
// group unless it exists already; an existing directory keeps its owner but
// loses write access for others. Creates missing parents of `path` with mode
// 0755. False with the last error set on failure.
bool EnsureDirectory(const std::string& path, mode_t mode);

}  // namespace zyl::platform
