// CSharedSafeFile: one process's link to the diagnosis memory while a viewer
// runs: the mapped view, the memory's mutex, the viewer's write event and a
// handle on the viewer's process (used only to notice that it ended).
//
// Owned by the process's CConnectionObject, which serialises Open, Close and
// Write under its lock; ReadMailbox is called by the connection thread
// without that lock (the memory's mutex guards the mailbox). Every access to
// the memory holds the memory's mutex, which serialises the writers of all
// processes and the viewer.
//
// Writes never block for long: a writer waits at most kFullRingWaitMs for
// the mutex or for room in the ring, then drops the telegram and counts it;
// while it is dropping it waits only kDroppingMutexWaitMs for the mutex and
// not at all for room, until a write succeeds again; and the
// first telegram written after drops is preceded by a warning line telling
// how many were lost.
#pragma once

#include "diagnosis/base_tele.h"
#include "diagnosis/private_heap.h"
#include "platform/base/types.h"

namespace zyl::diag {

struct MailboxCommand {
  DWORD command = 0;
  DWORD module = 0;
  DWORD value = 0;
};

class CSharedSafeFile : public PrivateHeapObject {
 public:
  static constexpr DWORD kFullRingWaitMs = 200;
  static constexpr DWORD kDroppingMutexWaitMs = 10;
  static constexpr DWORD kMailboxMutexWaitMs = 2000;

  CSharedSafeFile() = default;
  ~CSharedSafeFile();
  CSharedSafeFile(const CSharedSafeFile&) = delete;
  CSharedSafeFile& operator=(const CSharedSafeFile&) = delete;

  // Opens the memory `memory_name` made by a running viewer. False when no
  // viewer runs (reported on the debugger output only for errors other than
  // "not found"). *viewer_pid receives the viewer's process id.
  bool Open(const WCHAR* memory_name, DWORD* viewer_pid);
  // Unmaps and closes every handle (each once); may be called again.
  void Close();
  // Copies the telegram into the ring. False when it was not written (no
  // view, viewer gone, mutex or ring not available in time, bad header).
  bool Write(const CBaseTele& tele);
  // Takes the mailbox when it holds a command for `own_pid` (and empties it).
  bool ReadMailbox(DWORD own_pid, MailboxCommand* out);

  // Telegrams dropped over the link's life.
  DWORD dropped_total() const { return dropped_total_; }

 private:
  enum class Acquired { kOwned, kViewerGone, kTimeout, kFailed };
  Acquired AcquireMutex(DWORD timeout_ms);
  void Drop();
  // Writes the note about dropped telegrams when room allows (mutex held).
  void WriteDropNote(const CBaseTele& tele);

  BYTE* view_ = nullptr;
  HANDLE mutex_ = nullptr;
  HANDLE mapping_ = nullptr;
  HANDLE write_event_ = nullptr;
  HANDLE viewer_process_ = nullptr;
  bool dropping_ = false;
  bool corrupt_reported_ = false;
  DWORD dropped_pending_ = 0;  // not yet reported in the ring
  DWORD dropped_total_ = 0;
};

}  // namespace zyl::diag
