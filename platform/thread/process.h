// Processes as kernel objects: OpenProcess, exit codes, termination and
// CreateProcess for the programs the system starts.
//
// A process handle refers to a process object of the handle table that wraps
// a pidfd. The object is Waitable: one watcher thread of the process (started
// on first use) sleeps in epoll on the pidfds of every process that some
// handle refers to, and signals the object for good when its process ends.
// All handles to one live process share one pidfd. Children started with
// CreateProcess are reaped by the watcher, also when their handles were
// closed before they ended. Any thread may call these functions.
//
// Deliberate differences from Windows:
//   - Exit codes: a child started here reports the code it passed to exit();
//     a process ended by TerminateProcess from this process reports the code
//     given there; a child ended by another signal reports 128 + the signal
//     number. Of a process that is no child of this process the exit code is
//     unknown: GetExitCodeProcess reports STILL_ACTIVE while it runs and fails
//     with ERROR_NOT_SUPPORTED after it ended (unless this process ended it
//     with TerminateProcess). A child that this process did not start with
//     CreateProcess is looked at without being reaped.
//   - Access rights are checked by GetExitCodeProcess (PROCESS_QUERY_*),
//     TerminateProcess (PROCESS_TERMINATE); waits do not check SYNCHRONIZE.
//     OpenProcess itself grants whatever is asked; Linux permissions decide
//     whether TerminateProcess can signal the process (ERROR_ACCESS_DENIED).
//   - CreateProcess: the program is looked up as given (drive and backslash
//     names mapped as the files area maps them); a bare name is searched in
//     the directory of the running executable and then in PATH; a ".exe"
//     ending is dropped when the file does not exist with it. The thread
//     handle returned is a placeholder for the main thread: it becomes
//     signalled when the process ends, and its id is the process id (the
//     Linux main thread's id); it serves waits and CloseHandle only (the
//     thread functions reject it with ERROR_INVALID_HANDLE). STARTUPINFO is accepted and not used (the
//     child shares this process's standard input and output); handle
//     inheritance does not exist (our handles are not file descriptors):
//     the child gets the standard input, output and error and no other
//     descriptor of this process.
//     CREATE_SUSPENDED and DEBUG_* flags fail with ERROR_NOT_SUPPORTED;
//     CREATE_NEW_PROCESS_GROUP puts the child into a new process group; the
//     console and priority-class flags are accepted and ignored.
#pragma once

#include "platform/base/access_rights.h"

#include "platform/base/handle_table.h"
#include "platform/base/types.h"
#include "platform/kernel/thread_id.h"

#ifndef PROCESS_TERMINATE
#define PROCESS_TERMINATE 0x0001u
#endif
#ifndef PROCESS_CREATE_THREAD
#define PROCESS_CREATE_THREAD 0x0002u
#endif
#ifndef PROCESS_VM_READ
#define PROCESS_VM_READ 0x0010u
#endif
#ifndef PROCESS_DUP_HANDLE
#define PROCESS_DUP_HANDLE 0x0040u
#endif
#ifndef PROCESS_CREATE_PROCESS
#define PROCESS_CREATE_PROCESS 0x0080u
#endif
#ifndef PROCESS_SET_INFORMATION
#define PROCESS_SET_INFORMATION 0x0200u
#endif
#ifndef PROCESS_QUERY_INFORMATION
#define PROCESS_QUERY_INFORMATION 0x0400u
#endif
#ifndef PROCESS_QUERY_LIMITED_INFORMATION
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#endif
#ifndef PROCESS_ALL_ACCESS
#define PROCESS_ALL_ACCESS 0x001FFFFFu
#endif

#ifndef DEBUG_PROCESS
#define DEBUG_PROCESS 0x00000001u
#endif
#ifndef DEBUG_ONLY_THIS_PROCESS
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#endif
#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004u
#endif
#ifndef DETACHED_PROCESS
#define DETACHED_PROCESS 0x00000008u
#endif
#ifndef CREATE_NEW_CONSOLE
#define CREATE_NEW_CONSOLE 0x00000010u
#endif
#ifndef NORMAL_PRIORITY_CLASS
#define NORMAL_PRIORITY_CLASS 0x00000020u
#endif
#ifndef IDLE_PRIORITY_CLASS
#define IDLE_PRIORITY_CLASS 0x00000040u
#endif
#ifndef HIGH_PRIORITY_CLASS
#define HIGH_PRIORITY_CLASS 0x00000080u
#endif
#ifndef CREATE_NEW_PROCESS_GROUP
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#endif
#ifndef CREATE_UNICODE_ENVIRONMENT
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#endif
#ifndef CREATE_DEFAULT_ERROR_MODE
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#endif
#ifndef CREATE_NO_WINDOW
#define CREATE_NO_WINDOW 0x08000000u
#endif

#ifndef STARTF_USESHOWWINDOW
#define STARTF_USESHOWWINDOW 0x00000001u
#endif
#ifndef STARTF_USESTDHANDLES
#define STARTF_USESTDHANDLES 0x00000100u
#endif

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
using PPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Fails with ERROR_INVALID_PARAMETER for a process id that does not exist.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
// Kills the process (SIGKILL); its exit code becomes `exit_code`. On
// GetCurrentProcess() it ends this process at once. ERROR_ACCESS_DENIED when
// the process has already ended.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetProcessId(HANDLE process);
// The path of the program the process runs, in `name` (capacity *size
// characters; *size gets the length without the terminator).
// Difference from Windows: the path is the Linux path of the executable
// (flags must be 0); ERROR_INSUFFICIENT_BUFFER when it does not fit;
// ERROR_ACCESS_DENIED when the process has ended or may not be inspected.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

// `command_line` may be modified by Windows; here it is only read. The
// environment block is "NAME=value\0...\0\0", UTF-16 with
// CREATE_UNICODE_ENVIRONMENT, else UTF-8; null inherits this process's
// environment.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes, LPSECURITY_ATTRIBUTES thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information);
BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes, LPSECURITY_ATTRIBUTES thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                    LPCSTR current_directory, LPSTARTUPINFOA startup_info,
                    LPPROCESS_INFORMATION process_information);
