#include "diagnosis/shared_safe_file.h"

#include <string>

#include "diagnosis/debug_output.h"
#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/diagnosis_ring.h"
#include "platform/base/error_text.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace zyl::diag {

namespace {

void CloseIf(HANDLE* h) {
  if (*h != nullptr) {
    CloseHandle(*h);
    *h = nullptr;
  }
}

}  // namespace

CSharedSafeFile::~CSharedSafeFile() { Close(); }

bool CSharedSafeFile::Open(const WCHAR* memory_name, DWORD* viewer_pid) {
  Close();
  std::u16string mutex_name(memory_name);
  mutex_name += u"MUT";
  mutex_ = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str());
  if (mutex_ == nullptr) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      const char* text = zyl::platform::SystemErrorText(error);
      DebugOutputFormatA("[Elsmere] CSharedSafeFile::Open - Failed: %d, %s\n", static_cast<int>(error),
                         text != nullptr ? text : "");
    }
    return false;
  }
  mapping_ = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, memory_name);
  if (mapping_ == nullptr) {
    CloseIf(&mutex_);
    return false;
  }
  // Exactly the memory's layout: a memory of another size (made by anything
  // but the viewer) is refused rather than written past its end.
  view_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMappingSize));
  if (view_ == nullptr) {
    const DWORD error = GetLastError();
    DebugOutputFormatA("[Elsmere] CSharedSafeFile::Open - the diagnosis memory has the wrong size: %d\n",
                       static_cast<int>(error));
    Close();
    return false;
  }
  write_event_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, kWriteEventName);
  // The viewer's id is read under the mutex like every other field.
  DWORD pid = 0;
  if (AcquireMutex(kMailboxMutexWaitMs) == Acquired::kOwned) {
    pid = LoadU32(view_, kOffViewerPid);
    ReleaseMutex(mutex_);
  }
  if (pid == 0) {
    // The memory outlived its viewer (other processes still hold it): there
    // is nobody to read.
    Close();
    return false;
  }
  *viewer_pid = pid;
  // Only to notice the viewer's end: synchronise access and nothing else.
  viewer_process_ = OpenProcess(SYNCHRONIZE, FALSE, pid);
  dropping_ = false;
  corrupt_reported_ = false;
  return true;
}

void CSharedSafeFile::Close() {
  if (view_ != nullptr) {
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  CloseIf(&mapping_);
  CloseIf(&mutex_);
  CloseIf(&write_event_);
  CloseIf(&viewer_process_);
}

CSharedSafeFile::Acquired CSharedSafeFile::AcquireMutex(DWORD timeout_ms) {
  // The viewer's end comes first: a wait-any takes the lowest signalled
  // entry, so a free mutex never hides a viewer that is gone.
  HANDLE handles[2];
  DWORD count = 0;
  if (viewer_process_ != nullptr) handles[count++] = viewer_process_;
  const DWORD mutex_index = count;
  handles[count++] = mutex_;
  const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
  if (r == WAIT_OBJECT_0 + mutex_index) return Acquired::kOwned;
  if (r == WAIT_ABANDONED_0 + mutex_index) {
    // A writer died holding it; the header is still consistent (a record is
    // published only by moving the write offset), but this attempt is lost.
    ReleaseMutex(mutex_);
    return Acquired::kFailed;
  }
  if (viewer_process_ != nullptr && r == WAIT_OBJECT_0) return Acquired::kViewerGone;
  if (r == WAIT_TIMEOUT) return Acquired::kTimeout;
  return Acquired::kFailed;
}

void CSharedSafeFile::Drop() {
  dropping_ = true;
  ++dropped_pending_;
  ++dropped_total_;
}

void CSharedSafeFile::WriteDropNote(const CBaseTele& tele) {
  WCHAR text[128];
  const int n = _snwprintf_s(text, 128, _TRUNCATE,
                             u"[Elsmere] %u telegrams dropped: the diagnosis memory was full",
                             dropped_pending_);
  CBaseTele note = CBaseTele::FromTextW(text, n > 0 ? static_cast<size_t>(n) : 0);
  note.SetModule(tele.module());
  note.SetProcess(tele.pid());
  note.SetValues(2, 0);
  DWORD offset = 0;
  if (RingReserve(view_, note.length(), &offset) != RingStatus::kOk) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  RingPut(view_, offset, note, now);
  dropped_pending_ = 0;
}

bool CSharedSafeFile::Write(const CBaseTele& tele) {
  if (view_ == nullptr) return false;
  // While dropping, a writer still waits briefly for the mutex (other
  // writers hold it for one copy) but not for room.
  const bool was_dropping = dropping_;
  const ULONGLONG deadline = GetTickCount64() + (was_dropping ? kDroppingMutexWaitMs : kFullRingWaitMs);
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    switch (AcquireMutex(remaining)) {
      case Acquired::kOwned:
        break;
      case Acquired::kViewerGone:
        return false;
      case Acquired::kTimeout:
      case Acquired::kFailed:
        Drop();
        return false;
    }
    if (dropped_pending_ != 0) WriteDropNote(tele);
    DWORD offset = 0;
    const RingStatus status = RingReserve(view_, tele.length(), &offset);
    if (status == RingStatus::kOk) {
      SYSTEMTIME time;
      GetLocalTime(&time);
      RingPut(view_, offset, tele, time);
      ReleaseMutex(mutex_);
      dropping_ = false;
      return true;
    }
    if (status == RingStatus::kCorrupt) {
      const DWORD write = LoadU32(view_, kOffWrite);
      const DWORD read = LoadU32(view_, kOffRead);
      const DWORD wrap = LoadU32(view_, kOffWrapMark);
      ReleaseMutex(mutex_);
      if (!corrupt_reported_) {
        corrupt_reported_ = true;
        DebugOutputFormatA(
            "[Elsmere] CSharedSafeFile::Write - inconsistent diagnosis memory (write %u, read %u, "
            "wrap %u, record %u bytes): telegram dropped\n",
            write, read, wrap, tele.length());
      }
      Drop();
      return false;
    }
    // Full: wake the viewer and give it the mutex to read.
    if (write_event_ != nullptr) SetEvent(write_event_);
    ReleaseMutex(mutex_);
    if (was_dropping || GetTickCount64() >= deadline) {
      Drop();
      return false;
    }
    Sleep(1);
  }
}

bool CSharedSafeFile::ReadMailbox(DWORD own_pid, MailboxCommand* out) {
  if (view_ == nullptr) return false;
  if (AcquireMutex(kMailboxMutexWaitMs) != Acquired::kOwned) return false;
  bool mine = false;
  if (LoadU32(view_, kOffMailTarget) == own_pid) {
    out->command = LoadU32(view_, kOffMailCommand);
    out->module = LoadU32(view_, kOffMailModule);
    out->value = LoadU32(view_, kOffMailValue);
    ClearMailbox(view_);
    mine = true;
  }
  ReleaseMutex(mutex_);
  return mine;
}

}  // namespace zyl::diag
