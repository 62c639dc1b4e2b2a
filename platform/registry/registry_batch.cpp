/*
 * Opens a batch on the current instance's store and ends an opened one once: by Commit(), or by a
 * rollback in the destructor.
 */
#include "platform/registry/registry_batch.h"

#include "platform/base/errors.h"
#include "platform/registry/registry_store.h"

namespace zyl::platform {

RegistryBatch::RegistryBatch() {
  store_ = RegistryStore::ForCurrentInstance(&status_);
  if (!store_) return;
  status_ = store_->BeginBatch();
  open_ = status_ == ERROR_SUCCESS;
}

RegistryBatch::~RegistryBatch() {
  if (open_) store_->EndBatch(false);
}

DWORD RegistryBatch::Commit() {
  // A second Commit() finds status_ still zero and returns ERROR_INVALID_FUNCTION.
  if (!open_) return status_ ? status_ : ERROR_INVALID_FUNCTION;
  open_ = false;
  return store_->EndBatch(true);
}

}  // namespace zyl::platform
