// CConnectionObject: the diagnosis library's state in one process: the table
// of modules, the link to the viewer's diagnosis memory, the trace-file
// settings and file, and the connection thread that carries out the viewer's
// commands.
//
// One per process, made when the library attaches and alive until the
// process ends (tests make their own). It owns the module objects, the link
// and the trace-file object, all on the library's private heap.
//
// Threads and locks:
//  - lock_ (recursive) guards the table, the link, the connection state and
//    every telegram send; any tracing thread takes it for one send. The
//    connection thread takes it to find modules, re-register, disconnect and
//    take the mailbox.
//  - file_lock_ guards the trace-file object and its settings: tracing
//    threads hand lines to the file under it, the connection thread replaces
//    or deletes the object under it. A trace with file tracing off does not
//    take it.
//  - the connection thread (DiagThreadProc) waits for the viewer's
//    announcement events, its mailbox event, the viewer's exit and thread
//    messages; it ends on WM_QUIT (Stop).
#pragma once

#include <atomic>
#include <map>

#include "diagnosis/base_tele.h"
#include "common/base/diagnosis_base.h"
#include "diagnosis/private_heap.h"
#include "diagnosis/shared_safe_file.h"
#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

namespace zyl::diag {

class CGlobalDiagnosis;
class CTraceFile;

struct TraceFileSettings {
  static constexpr size_t kDirectoryChars = 260;
  WCHAR directory[kDirectoryChars] = {};
  DWORD trace_to_file = 0;
  DWORD max_size_kb = 1024;
  DWORD files_to_retain = 2;
};

enum class ConnectionState : DWORD { kNotTried = 0, kConnected = 1, kNotConnected = 2 };

class CConnectionObject : public PrivateHeapObject {
 public:
  static constexpr DWORD kThreadStartWaitMs = 5000;

  // `exe_path`: the running program; its name without path and extension
  // names the process in the viewer and (upper-cased) its trace files.
  // Reads the trace-file settings.
  CConnectionObject(DWORD process_id, const WCHAR* exe_path);
  // Stops the connection thread and releases everything (tests; the
  // library's own object is never destroyed).
  ~CConnectionObject();
  CConnectionObject(const CConnectionObject&) = delete;
  CConnectionObject& operator=(const CConnectionObject&) = delete;

  // The factory: finds or creates the module's object (masks from the
  // registry), starts the connection thread once, sends the module telegram
  // and stores a non-null callback. Null only when the object cannot be made.
  CGlobalDiagnosis* Factory(const WCHAR* name, DiagnosisInfoCallbackA callback_a,
                            DiagnosisInfoCallbackW callback_w);

  // Sends a telegram; false when the process is not connected to a viewer
  // (opens the memory first when that was not tried yet).
  bool Send(const CBaseTele& tele);
  // Sends a module telegram for every module (reconnecting when unconnected).
  void ReRegister();
  void ViewerGone();
  bool TakeMailbox(MailboxCommand* out);
  CGlobalDiagnosis* FindModule(DWORD hash);

  // Carries out a viewer command after checking it: known command numbers
  // only, a known module for the module commands, value 0 for information
  // requests, module and value 0 for re-reading settings. Anything else is
  // refused with a line on the debugger output. False when refused.
  bool ExecuteCommand(DWORD command, DWORD module, DWORD value);

  // Trace files.
  void ReadSettings();
  void WriteLine(const WCHAR* module_name, const WCHAR* text);
  void WriteLineA(const WCHAR* module_name, const char* text);
  void Flush();
  DWORD FlushPeriod() const;

  // Ends the connection thread (bounded wait) and closes the trace file.
  void Shutdown(DWORD wait_ms);

  DWORD process_id() const { return process_id_; }
  DWORD thread_id() const { return thread_id_.load(); }
  ConnectionState state();
  DWORD viewer_pid() const { return viewer_pid_.load(); }
  DWORD dropped_total();
  const WCHAR* exe_name() const { return exe_name_; }
  TraceFileSettings settings();
  // The base path of the trace files ("" while file tracing is off).
  void TraceFileBase(WCHAR* out, size_t chars);

 private:
  static DWORD ThreadThunk(LPVOID self);
  DWORD Run();
  bool StartThreadLocked();
  void OpenMemoryLocked();
  void MakeBasePath(const WCHAR* directory, WCHAR* out, size_t chars) const;
  void ReadMasks(const WCHAR* name, CGlobalDiagnosis* object);
  // Sends the module telegram of `object` (its masks) under `name`.
  void SendModule(const WCHAR* name, CGlobalDiagnosis* object);

  using ModuleTable = std::map<LONG, CGlobalDiagnosis*, std::less<LONG>,
                               PrivateHeapAllocator<std::pair<const LONG, CGlobalDiagnosis*>>>;

  std::atomic<DWORD> thread_id_{0};
  CSharedSafeFile* link_ = nullptr;
  CTraceFile* trace_file_ = nullptr;
  const DWORD process_id_;
  ConnectionState state_ = ConnectionState::kNotTried;
  CRITICAL_SECTION lock_;
  ModuleTable modules_;
  CRITICAL_SECTION file_lock_;
  TraceFileSettings settings_;
  std::atomic<bool> file_on_{false};
  std::atomic<DWORD> viewer_pid_{0};
  HANDLE thread_ = nullptr;
  HANDLE thread_started_ = nullptr;
  WCHAR exe_name_[260] = {};
  DWORD dropped_before_ = 0;  // drops of earlier links
};

}  // namespace zyl::diag
