// Small helpers of the monitor's components.
#pragma once

#include "common/ipc/shm_table_base.h"
#include "platform/base/types.h"

namespace vigrem {

// A shared-memory table's mutex for one block of work.
class TableLock {
 public:
  explicit TableLock(zyl::CShmTableBase& table) : table_(table) { table_.Lock(); }
  ~TableLock() { table_.Unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  zyl::CShmTableBase& table_;
};

// Whether no process `pid` runs any more (0 never runs).
bool ProcessEnded(DWORD pid);

}  // namespace vigrem
