// Groups registry writes into one transaction.
//
// While a RegistryBatch lives, every registry write that the constructing
// thread makes to the current instance's store belongs to one transaction:
// Commit() makes them all visible at once (and wakes watchers once); a batch
// destroyed without Commit() undoes them all. Other threads of the process
// wait for the batch to end before they touch the store, and other processes
// wait for it (busy time-out) before they write. Used by tools that must
// apply a whole file or nothing.
#pragma once

#include <memory>

#include "platform/base/types.h"

namespace zyl::platform {

class RegistryStore;

class RegistryBatch {
 public:
  RegistryBatch();
  ~RegistryBatch();
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;

  // ERROR_SUCCESS when the batch began; otherwise writes are not grouped and
  // Commit() returns this error.
  DWORD status() const { return status_; }
  DWORD Commit();

 private:
  std::shared_ptr<RegistryStore> store_;
  DWORD status_ = 0;
  bool open_ = false;
};

}  // namespace zyl::platform
