// The crash-dump writer of the service programs: one process-wide facility
// that each program sets up once at start and undoes at an orderly end.
//
// On a fatal signal (access violation, bus error, arithmetic fault, illegal
// instruction, abort) the platform's crash handler writes a report into the
// dump folder, named
//   <folder>/<program>_<yyyyMMdd>_<HHmmss>[_PID=<pid>].dmp
// (UTC; <program> is the program file's base name), and then calls the
// unhandled-exception filter: CrashDumpExceptionFilter, which hands the
// exception on to the filter that was installed before the set-up.
//
// The report is a text report (signal, faulting address, process, thread
// and a backtrace), not a memory image of the process: memory images are
// left to the system's core dumps. A report never replaces another one: a
// second crash of the program within the same second gets "_2" (then "_3"
// ...) before ".dmp". The folder is made private to the program's user
// (0700) and every report is 0600.
//
// At set-up the program's own reports in the folder beyond the newest
// `keep` (by name, which is by time) are deleted (0 keeps them all); reports of other programs
// in the same folder are never touched.
//
// Threads: InitializeCrashDump and UninitializeCrashDump from the main
// thread at start and end; the filter runs on the crashing thread inside
// the signal handler and takes no lock.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/service/crash_handler.h"

namespace zyl::diagnosis {

// The folder "Diagnosis" beside the program file when it exists or can be
// made and is writable, else the instance's diagnosis folder.
std::u16string DefaultCrashDumpFolder();

// Sets the writer up: `folder` null = the program's own directory. True when
// set up; a second call after a successful one returns true and changes
// nothing (no second trimming). Every failing step leaves the process
// without the writer and answers false.
bool InitializeCrashDump(const WCHAR* folder, DWORD keep, bool with_process_id);

// The unhandled-exception filter installed by the set-up: the report is
// already written when it runs; answers what the previous filter answers,
// EXCEPTION_CONTINUE_SEARCH without one.
LONG CrashDumpExceptionFilter(EXCEPTION_POINTERS* exception_pointers);

// Reinstalls the previous filter and stops writing reports.
void UninitializeCrashDump();

// Whether the writer is set up.
bool CrashDumpIsSetUp();

}  // namespace zyl::diagnosis
