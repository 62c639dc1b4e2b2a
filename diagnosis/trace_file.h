// CTraceFile: the trace log of one process on disk, a ring of files
// "<base path>_<n>.log" (n = 1 .. files to retain), UTF-16LE text without a
// byte-order mark, one line per trace line: a head with the local date and
// time and the module name, the line, "\r\n". A file is closed and the next
// one of the ring begun when it reaches the size limit; the newest file is the
// one after which the last-write times stop rising.
//
// Owned by the process's CConnectionObject (created while file tracing is
// on). Lines come from every tracing thread, flushes and settings from the
// connection thread; one critical section serialises them. No heap
// allocation per line.
#pragma once

#include "diagnosis/private_heap.h"
#include "platform/base/types.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/thread/critical_section.h"

namespace zyl::diag {

class CTraceFile : public PrivateHeapObject {
 public:
  static constexpr size_t kMaxBasePath = 600;

  // `base_path`: the log directory with a separator and the program's name.
  explicit CTraceFile(const WCHAR* base_path);
  ~CTraceFile();
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;

  // Appends one line (opening the file first when none is open); rotates
  // when the file reached the size limit. A line that cannot be written is
  // lost; the next one tries to open the file again.
  void Write(const WCHAR* module_name, const WCHAR* text);
  // Flushes the file's buffers to disk when something was written since.
  void Flush();
  // Closes the file and takes new limits: size_kb x 1024 bytes (at least
  // 10240) and `files_to_retain` files (at least 2); files above a lowered
  // number are deleted; the next write looks for the newest file again.
  void ApplySettings(DWORD size_kb, DWORD files_to_retain);
  void Close();

  // "<base>_<index>.log" into `out` (kMaxBasePath + 16 characters).
  static void FileName(const WCHAR* base_path, DWORD index, WCHAR* out);

 private:
  void OpenLocked();
  void RotateLocked();
  void CloseLocked();
  void NameOf(DWORD index, WCHAR* out) const { FileName(base_path_, index, out); }

  CRITICAL_SECTION lock_;
  WCHAR base_path_[kMaxBasePath];
  HANDLE file_;
  DWORD bytes_ = 0;
  DWORD limit_ = 1024 * 1024;
  DWORD index_ = 0;
  DWORD retain_ = 2;
  bool unflushed_ = false;
  SECURITY_DESCRIPTOR descriptor_{};  // no access list
  SECURITY_ATTRIBUTES attributes_{};
  bool have_descriptor_ = false;
};

}  // namespace zyl::diag
