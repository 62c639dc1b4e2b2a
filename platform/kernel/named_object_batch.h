// NamedObjectBatch: several named objects of one scope made, opened or
// closed in a row by one thread under one hold of the scope's lock.
//
// Every creation, opening and closing of a named object takes the lock of
// its scope (the directory of "Global\" or of local names) and checks the
// directory, its lock file and its record table again. A thread that makes
// the objects of one channel one after another takes the lock once instead:
// while the batch lives, objects of the batch's scope made, opened or closed
// on this thread use the lock it holds and what it checked when it began,
// and only its first creation looks for files left by killed holders. A
// creation that follows one which opened a live object (a channel another
// process made) looks the name up before it makes the file.
// Other threads and processes wait for the batch to end before they make,
// open or close objects of that scope, so a batch is short: it does nothing
// but such calls, waits for nothing and touches no other scope (a thread
// that held two scopes could deadlock with another that does the same).
//
// A batch that cannot take the lock (the scope directory cannot be opened)
// does nothing: each object then goes its usual way and reports its own
// failure. A batch within a batch of the same thread does nothing. Objects
// of the process's instance only: after ZYL_ROOT names another instance,
// objects go their usual way.
#pragma once

#include "platform/base/types.h"

namespace zyl::platform {

struct ThreadBatch;

class NamedObjectBatch {
 public:
  // `name`: any object name of the scope ("Global\..." or a local name).
  explicit NamedObjectBatch(const WCHAR* name);
  ~NamedObjectBatch();
  NamedObjectBatch(const NamedObjectBatch&) = delete;
  NamedObjectBatch& operator=(const NamedObjectBatch&) = delete;

 private:
  ThreadBatch* batch_ = nullptr;  // owned; null when the batch does nothing
};

}  // namespace zyl::platform
