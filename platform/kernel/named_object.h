// The namespace of named kernel objects of a machine instance (internal to
// the kernel area).
//
// Events, mutexes, semaphores, waitable timers and file mappings share one
// namespace per scope, as on Windows: "Global\X" lives in the directory
// "global" of the instance's object store, "Local\X" and a plain "X" in
// "local" (there are no sessions, so a plain name is the local one). The
// store lies on a memory file system where the machine has one, as kernel
// objects live in memory, else in $ZYL_ROOT/run/kobj (OpenObjectScopeDirectory
// in platform/instance says where and how every process finds the same one).
// ZYL_ROOT is read at every creation or opening, so two instances never meet.
// A scope directory of the memory store goes with its last object (and the
// store with its last scope), under the scope lock: its lock file is removed
// last, so that a process that waited for the lock finds the lock file gone
// and walks afresh, making the directories again. Each object is one file:
// a 4096-byte header page, followed by the data of a file mapping. Where the
// record (ObjectState: kind, futex word, state) lives depends on the object:
//  - an event, mutex, semaphore or timer whose file has the default
//    permissions (owner and product group read and write, no access list:
//    what no descriptor, a NULL DACL or the system's usual list give) keeps
//    it in a 128-byte slot of the scope's record table (the file ".records",
//    with those permissions, 32 records a page), and its header page holds
//    an ObjectLocator naming the slot, read once by each opener;
//  - one whose descriptor gives other permissions keeps it in its header
//    page, which every holder maps (the table would admit others);
//  - a file mapping's record stays in its header page, read once by each
//    opener and not mapped (views map the data).
// Nothing reads ahead: each process pays for the pages it touches only,
// also where the instance root lies on a disk. A table slot belongs to one
// object file (its inode) in one generation; an opener uses it only when
// locator and slot agree, and refuses the object with ERROR_INVALID_HANDLE
// otherwise. The slot is freed wherever the file is removed: by the last
// holder's close, and by the reclaim of a file whose holders died (below);
// a slot that no file names (its process was killed between taking it and
// writing the locator, or files were removed by hand) is taken back before
// the table grows.
//
// Lifetime as on Windows: every NamedObject (one per handle-table object)
// holds an open file description with a shared OFD lock on its file. Closing
// the last one, or the death of the last holding process (the kernel drops
// OFD locks then, SIGKILL included), leaves the file without locks. Creation,
// opening and closing run under an exclusive flock on the scope's ".lock"
// file; under it, a file on which an exclusive OFD lock can be taken has no
// holder: Open treats it as missing (and removes it), Create starts it afresh,
// and the closing holder removes it. Files whose last holder was killed are
// also reclaimed without anyone naming them again: each creation that makes
// a file looks at a few more files of its scope (a bounded batch, continuing where the last
// one stopped; files that this process holds, or found held less than a
// second ago, are passed over without opening them) and removes those that
// nobody holds, and the start of a service sweeps the scopes once
// (ReclaimUnheldObjects, bounded too).
//
// The run directory is writable by the product group (and the memory file
// system by everybody), so a member could plant links there: the scope
// directory is reached by walking each level
// without following links and checking its owner and mode
// (OpenInstanceDirectory), and every file below is opened relative to it,
// with O_NOFOLLOW, and used only when it is a regular file with one name.
// The walk is done once per process and instance: the scope directory's
// descriptor is kept (ScopeDirectory) and each object holds the one it was
// made in. Later creations only check that the directory's path still leads
// to the kept directory, and walk afresh when it does not (removed or
// replaced underneath, or ZYL_ROOT names another instance).
//
// The scope lock's file is kept open too, one description per process whose
// threads take turns through a mutex (a forked child, which shares its
// parent's description, and a process that finds the file replaced open
// the name for each lock instead).
//
// Thread-safe: all file-system work and every use of a record table
// (taking, freeing and checking slots, mapping its chunks) is serialised by
// the scope lock; the kept directories by a mutex of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/types.h"
#include "platform/kernel/named_object_batch.h"
#include "platform/kernel/sync_object.h"

namespace zyl::platform {

inline constexpr size_t kNamedHeaderSize = 4096;

// The layouts that the processes of an instance share (see the top).
// One record of a scope's record table: the state of one named event,
// mutex, semaphore or timer and the object file it belongs to. 32 share a
// page, where each object otherwise had a page of its own.
struct alignas(128) RecordSlot {
  ObjectState state;
  uint32_t used;        // 1 while an object file names this slot
  uint32_t generation;  // bumped at every free: a stale locator names nothing
  uint64_t ino;         // the object file's identity
  uint64_t dev;
};
static_assert(sizeof(RecordSlot) == 128, "records are laid out in 128-byte slots");

// Slot 0 of a table.
struct TableHeader {
  uint32_t magic;
  uint32_t slot_size;
  uint32_t chunk_slots;
  uint32_t next;  // where the search for a free slot goes on (a hint)
};
static_assert(sizeof(TableHeader) <= sizeof(RecordSlot), "the header fits slot 0");

// What the first bytes of an object file whose record lives in the table
// hold instead of the record. Its magic sits where a record keeps its own.
struct ObjectLocator {
  uint32_t unused;  // where a record keeps its futex word
  uint32_t magic;   // kLocatorMagic
  uint32_t kind;
  uint32_t slot;
  uint32_t generation;
  uint32_t reserved;
  uint64_t table_ino;
  uint64_t table_dev;
};
static_assert(offsetof(ObjectLocator, magic) == offsetof(ObjectState, magic),
              "locator and record are told apart by the same field");

inline constexpr uint32_t kLocatorMagic = 0x5a4b4f4c;  // "ZKOL"

class ScopeDirectory;
class RecordTable;

class NamedObject {
 public:
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  // The shared record of an event, mutex, semaphore or timer; null for a
  // file mapping, whose record is read once when it is opened.
  ObjectState* state() const { return static_cast<ObjectState*>(base_); }
  // The size of the data after the header page (file mappings), which only
  // views map.
  uint64_t data_size() const { return size_ - kNamedHeaderSize; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Creates (create = true) or opens the object `name` of `kind`.
  // `data_size` is the size of a new mapping's data (0 for other kinds);
  // `init` fills a fresh record after InitObjectState. On success *existed
  // tells whether a live object was opened. On failure returns nullptr with
  // the Win32 error in *error: ERROR_FILE_NOT_FOUND (open of a missing name),
  // ERROR_INVALID_HANDLE (the name belongs to another kind), ERROR_INVALID_NAME,
  // ERROR_FILENAME_EXCED_RANGE, ERROR_ACCESS_DENIED, ...
  static std::unique_ptr<NamedObject> Acquire(const WCHAR* name, SyncKind kind, bool create,
                                              uint64_t data_size,
                                              const SECURITY_ATTRIBUTES* attributes,
                                              void (*init)(ObjectState*, const void*),
                                              const void* init_arg, bool* existed, DWORD* error);

 private:
  NamedObject() = default;
  // Acquire in the scope directory of `scope` (file `file_name`); *gone
  // when that directory was removed underneath, so that a fresh walk may
  // succeed.
  static std::unique_ptr<NamedObject> AcquireIn(int scope, const std::string& file_name,
                                                SyncKind kind, bool create, uint64_t data_size,
                                                const SECURITY_ATTRIBUTES* attributes,
                                                void (*init)(ObjectState*, const void*),
                                                const void* init_arg, bool* existed, DWORD* error,
                                                bool* gone);
  // Unmaps and closes without the scope lock (the caller holds it).
  void Discard(bool remove_file);
  int fd_ = -1;
  std::shared_ptr<ScopeDirectory> dir_;  // the scope directory the object lives in
  void* base_ = nullptr;  // the record: in the own header page or a table slot
  bool own_page_ = false;  // base_ maps the file's header page
  std::shared_ptr<RecordTable> table_;  // holding the record, if it is there
  uint32_t slot_ = 0;                   // in table_
  uint32_t generation_ = 0;             // of the slot, when it was taken
  size_t size_ = 0;       // of the file: the header page and the data
  std::string path_;       // for messages
  std::string file_name_;  // within dir_
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool held_ = false;  // counted in dir_'s files held by this process
};

// Removes the object files of this process's instance (both scopes) that no
// process holds any more, looking at no more than `most_names` names per
// scope: the sweep for leftovers of killed processes that the service frame
// runs when a service starts, beside the small one of every creation.
// Returns the number of files removed.
size_t ReclaimUnheldObjects(size_t most_names);

}  // namespace zyl::platform
