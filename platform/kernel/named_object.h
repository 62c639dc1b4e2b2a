// The namespace of named kernel objects of a machine instance (internal to
// the kernel area).
//
// Events, mutexes, semaphores, waitable timers and file mappings share one
// namespace per scope, as on Windows: "Global\X" lives in
// $ZYL_ROOT/run/kobj/global, "Local\X" and a plain "X" in .../local (there are
// no sessions, so a plain name is the local one). ZYL_ROOT is read at every
// creation or opening, so two instances never meet. Each object is one file:
// a 4096-byte header page holding the ObjectState record (kind, futex word,
// state), followed by the data of a file mapping. An object maps its header
// page alone (views map the data), and neither reads ahead: each process
// that maps an object pays for the pages it touches only, also where the
// instance root lies on a disk.
//
// Lifetime as on Windows: every NamedObject (one per handle-table object)
// holds an open file description with a shared OFD lock on its file. Closing
// the last one, or the death of the last holding process (the kernel drops
// OFD locks then, SIGKILL included), leaves the file without locks. Creation,
// opening and closing run under an exclusive flock on the scope's ".lock"
// file; under it, a file on which an exclusive OFD lock can be taken has no
// holder: Open treats it as missing (and removes it), Create starts it afresh,
// and the closing holder removes it. Files whose last holder was killed are
// also reclaimed without anyone naming them again: each creation looks at a
// few more files of its scope (a bounded batch, continuing where the last
// one stopped; files that this process holds, or found held less than a
// second ago, are passed over without opening them) and removes those that
// nobody holds, and the start of a service sweeps the scopes once
// (ReclaimUnheldObjects, bounded too).
//
// The run directory is writable by the product group, so a member could
// plant links there: the scope directory is reached by walking each level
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
// Thread-safe: all file-system work is serialised by the scope lock; the
// kept directories by a mutex of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/types.h"
#include "platform/kernel/sync_object.h"

namespace zyl::platform {

inline constexpr size_t kNamedHeaderSize = 4096;

class ScopeDirectory;

class NamedObject {
 public:
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  ObjectState* state() const { return static_cast<ObjectState*>(base_); }
  // The size of the data after the header page (file mappings), which only
  // views map: the object itself maps its header page alone.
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
  // Unmaps and closes without the scope lock (the caller holds it).
  void Discard(bool remove_file);
  int fd_ = -1;
  std::shared_ptr<ScopeDirectory> dir_;  // the scope directory the object lives in
  void* base_ = nullptr;  // the header page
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
