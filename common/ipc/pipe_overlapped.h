// zyl::CPipeOverlapped: one OVERLAPPED block with its event, for the pipe
// classes' overlapped reads, writes and connects.
//
// Made from an event handle or none: with none it creates a manual-reset,
// non-signalled event of its own and closes it when destroyed; an event given
// by the caller is used and never closed by the block. Owned by the one
// thread or client record that issues its operations; no locking.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CPipeOverlapped : public OVERLAPPED {
 public:
  explicit CPipeOverlapped(HANDLE event = nullptr);
  ~CPipeOverlapped();
  CPipeOverlapped(const CPipeOverlapped&) = delete;
  CPipeOverlapped& operator=(const CPipeOverlapped&) = delete;

  HANDLE event() const { return hEvent; }

 private:
  bool m_ownsEvent;
};

}  // namespace zyl
