// Crash reports of service programs.
//
// InstallCrashHandler arms handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT. On such a signal the handler writes one text report
//   <folder>/<program>_<yyyyMMdd>_<HHmmss>_<pid>.crash
// (the base name, the pid part and the extension are options)
// holding the signal, the faulting address, the thread id, the pid and a
// backtrace, then restores the default action and re-raises the signal, so
// the process still ends as it would have (and a core dump still follows
// where the system makes one). The handler uses async-signal-safe calls
// only; everything else (folder, names, the backtrace library, an alternate
// stack for the thread that installs it) is prepared at installation.
//
// The folder is the "dump" folder beside the program; when that cannot be
// made or written, <root>/dump. A report never replaces another: when the
// name is taken (two crashes in the same second, without the pid part), the
// report is named <...>_<HHmmss>[_<pid>]_<n><extension> with the first free
// n from 2. At installation the oldest reports of
// this program beyond `keep` are deleted (0 keeps all); reports of other
// programs are never touched.
//
// Install and remove from the main thread at start and end; the handler may
// run on any thread. A second crash while a report is being written (another
// thread) does not write a second report.
//
// SetUnhandledExceptionFilter is the seam for programs that want their own
// last word on a crash: the filter is called on the crashing thread, inside
// the signal handler, after the report is written, with an exception record
// translated from the signal (SIGSEGV/SIGBUS: EXCEPTION_ACCESS_VIOLATION or
// EXCEPTION_IN_PAGE_ERROR with the address, SIGFPE: the divide/overflow
// codes, SIGILL: EXCEPTION_ILLEGAL_INSTRUCTION, SIGABRT: STATUS_FATAL_APP_EXIT).
// EXCEPTION_EXECUTE_HANDLER ends the process at once with the exception code
// as exit code (cut to 8 bits by the system); any other answer goes on with
// the default action. Deliberate differences from Windows: the filter runs in
// a signal handler, so it must restrict itself to async-signal-safe work;
// EXCEPTION_CONTINUE_EXECUTION cannot resume and is treated as
// EXCEPTION_CONTINUE_SEARCH; ContextRecord is null (no register context).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/types.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define STATUS_FATAL_APP_EXIT 0x40000015u

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;
struct CONTEXT;  // never filled here
using PCONTEXT = CONTEXT*;
struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exception_info);

// Returns the filter it replaces (null for none). A null filter removes it.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

namespace zyl::platform {

struct CrashHandlerOptions {
  // Folder for reports; empty = the "dump" folder beside the program, or
  // <root>/dump when that is not writable.
  std::string folder;
  // Newest reports of this program kept at installation; 0 keeps all.
  unsigned keep = 0;
  // Name parts: <base_name>_<yyyyMMdd>_<HHmmss>[_<pid>]<extension>. An empty
  // base name is the program name, an empty extension ".crash". With
  // pid_label the pid part reads "_PID=<pid>".
  std::string base_name;
  std::string extension;
  bool pid_in_name = true;
  bool pid_label = false;
  // Mode of a folder the handler creates.
  mode_t folder_mode = 0770;
  // The folder (also an existing one) becomes 0700 and reports 0600, so
  // only the process's own user reads them; installation fails when the
  // folder belongs to another user.
  bool private_reports = false;
};

// True when armed. A second call while armed changes nothing and returns true.
bool InstallCrashHandler(const std::string& program_name, const CrashHandlerOptions& options = {});
// Stops writing reports; the previous signal dispositions come back unless
// an unhandled-exception filter is still set.
void RemoveCrashHandler();

// The folder reports go to for a program in `program_dir`: program_dir/dump
// when it exists or can be made and is writable, else <root>/dump.
std::string CrashReportFolder(const std::string& program_dir);

}  // namespace zyl::platform
