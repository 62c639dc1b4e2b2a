/* The Win32, COM and OLE Automation functions of the ZYL platform that
 * applications of the access layers use, for C and C++ (pkg-config package
 * zyl-platform). Every function here is exported with C linkage under its
 * Win32 name, so a program in any language may also bind it by name
 * (dlsym(library, "CoInitializeEx")).
 *
 *   library                  functions
 *   libzylplat_apartment.so  CoInitializeEx, CoInitialize, CoUninitialize,
 *                            CoCreateInstance
 *   libzylplat_base.so       CoTaskMemAlloc, CoTaskMemFree, LocalAlloc,
 *                            LocalFree, GetLastError, SetLastError,
 *                            FormatMessageW, FormatMessageA, CloseHandle,
 *                            DuplicateHandle, Sleep, SleepEx, GetTickCount,
 *                            GetTickCount64, GetCurrentProcessId
 *   libzylplat_kernel.so     CreateEventW, CreateEventA, CreateEventExW,
 *                            OpenEventW, OpenEventA, SetEvent, ResetEvent,
 *                            PulseEvent, CreateMutexW, CreateMutexA,
 *                            OpenMutexW, OpenMutexA, ReleaseMutex,
 *                            CreateSemaphoreW, CreateSemaphoreA,
 *                            OpenSemaphoreW, OpenSemaphoreA, ReleaseSemaphore,
 *                            WaitForSingleObject, WaitForSingleObjectEx,
 *                            WaitForMultipleObjects, WaitForMultipleObjectsEx,
 *                            SignalObjectAndWait, GetCurrentThreadId
 *   libzylplat_thread.so     CreateThread, ExitThread, GetExitCodeThread,
 *                            GetThreadId, OpenThread, ResumeThread,
 *                            SuspendThread, SetThreadPriority,
 *                            GetThreadPriority, SwitchToThread
 *   libzylplat_oleaut.so     SysAllocString, SysAllocStringLen,
 *                            SysFreeString, SysStringLen
 *   libzylplat_registry.so   RegOpenKeyExW, RegCreateKeyExW, RegCloseKey,
 *                            RegGetValueW, RegSetValueExW
 *
 * Strings are UTF-16 (WCHAR: char16_t in C++, a 16-bit unsigned integer in
 * C; write u"text" in both). Every program and library works in the machine
 * instance named by the environment variable ZYL_ROOT (default
 * /var/lib/zyl): its registry, named objects and COM registrations.
 *
 * Threads: a thread that calls COM (and the server access layer's
 * CAL_StartListen) first joins an apartment with CoInitializeEx and leaves it
 * with CoUninitialize, one call for each successful initialisation. */
#ifndef ZYL_SDK_WIN32_H
#define ZYL_SDK_WIN32_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Types and constants. A translation unit that has the platform's own
 * definitions defines ZYL_WIN32_TYPES_DEFINED first; only the function
 * declarations below are then read, and the compiler checks them against
 * the platform's. */
#ifndef ZYL_WIN32_TYPES_DEFINED

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef uint64_t ULONGLONG;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
typedef WCHAR OLECHAR;
typedef WCHAR* BSTR; /* length-prefixed; see SysAllocString */
typedef void* LPVOID;
typedef void* HANDLE; /* a kernel object: event, mutex, semaphore, thread */
typedef void* HLOCAL;
typedef void* HKEY;
typedef LONG LSTATUS;
typedef DWORD REGSAM;

typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

typedef struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

/* A thread's start function: its result is the thread's exit code. */
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

/* IUnknown: the first three slots of every COM interface. In C an
 * interface pointer points at a pointer to its table of functions, each
 * taking the interface pointer first: p->lpVtbl->Release(p). */
#ifdef __cplusplus
}  /* extern "C" */
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
extern "C" {
#else
typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
  HRESULT (*QueryInterface)(IUnknown* self, const IID* riid, void** object);
  ULONG (*AddRef)(IUnknown* self);
  ULONG (*Release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl* lpVtbl;
};
#endif

#define TRUE 1
#define FALSE 0

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_HANDLE ((HRESULT)0x80070006u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_MORE_DATA 234u
#define WAIT_TIMEOUT 258u
#define ERROR_NOT_OWNER 288u
#define ERROR_TOO_MANY_POSTS 298u
#define ERROR_MR_MID_NOT_FOUND 317u
#define ERROR_INVALID_FLAGS 1004u

/* Waits: the index of the signalled object is added to WAIT_OBJECT_0
 * (WAIT_ABANDONED_0 for a mutex whose owner ended without releasing it). */
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED_0 0x80u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
#define CREATE_SUSPENDED 0x00000004u
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

/* Pseudo handles of the calling process and thread (not to be closed). */
static inline HANDLE GetCurrentProcess(void) { return (HANDLE)(LONG_PTR)-1; }
static inline HANDLE GetCurrentThread(void) { return (HANDLE)(LONG_PTR)-2; }

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u

#define HKEY_CURRENT_USER ((HKEY)(LONG_PTR)(LONG)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(LONG_PTR)(LONG)0x80000002u)
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define REG_SZ 1u
#define REG_DWORD 4u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_ANY 0x0000FFFFu

#endif /* ZYL_WIN32_TYPES_DEFINED */

/* A GUID argument is `const GUID&` in C++ and `const GUID*` in C; both
 * pass the address. */
#ifdef __cplusplus
#define ZYL_REFGUID const GUID&
#else
#define ZYL_REFGUID const GUID*
#endif

/* ---- memory (libzylplat_base) ---- */

/* Blocks that COM functions hand over are allocated with CoTaskMemAlloc;
 * the receiver frees them with CoTaskMemFree (null is allowed). */
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
/* Blocks of the Local heap (FORMAT_MESSAGE_ALLOCATE_BUFFER hands one over):
 * LocalAlloc returns null with ERROR_NOT_ENOUGH_MEMORY; LocalFree returns
 * null on success, else its argument (ERROR_INVALID_HANDLE). */
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

/* ---- errors (libzylplat_base) ---- */

/* Each thread has its own last-error value; a function that fails sets it
 * (its description says when), a function that succeeds may leave it. */
DWORD GetLastError(void);
void SetLastError(DWORD error);
/* The text of a message: FORMAT_MESSAGE_FROM_SYSTEM (`message_id` a Win32
 * code, or an HRESULT of the Win32 facility; English text ending in "\r\n")
 * or FORMAT_MESSAGE_FROM_STRING (the text `source`, with inserts %1..%99
 * taken from `arguments`). The text goes into `buffer` (`size` characters
 * with the terminator; else 0 and ERROR_INSUFFICIENT_BUFFER) or, with
 * FORMAT_MESSAGE_ALLOCATE_BUFFER, into a block the function allocates and
 * stores at *(WCHAR**)buffer: the caller frees it with LocalFree. Returns the
 * characters stored without the terminator; 0 on failure
 * (ERROR_MR_MID_NOT_FOUND for an unknown code). */
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     WCHAR* buffer, DWORD size, va_list* arguments);
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char* buffer, DWORD size, va_list* arguments);

/* ---- handles, time (libzylplat_base) ---- */

/* Every handle a Create/Open/Duplicate function returns belongs to the
 * caller, who closes it once with CloseHandle (FALSE with
 * ERROR_INVALID_HANDLE for a handle that is not open). An object lives
 * while a handle to it is open (a named object: while any process has
 * one). */
BOOL CloseHandle(HANDLE handle);
/* Within the calling process only: both process handles are
 * GetCurrentProcess(). */
BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process,
                     HANDLE* target_handle, DWORD desired_access, BOOL inherit_handle,
                     DWORD options);
/* Sleep(0) yields; Sleep(INFINITE) never returns. SleepEx returns 0. */
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
/* Milliseconds of a monotonic clock; GetTickCount wraps after 49.7 days
 * (compare by unsigned subtraction). */
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
DWORD GetCurrentProcessId(void);

/* ---- events, mutexes, semaphores, waits (libzylplat_kernel) ---- */

/* A null `name` makes an unnamed object. A named object is shared by every
 * process of the instance: Create opens it when it exists (the handle is
 * returned and GetLastError() is ERROR_ALREADY_EXISTS). Null on failure
 * (GetLastError: ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ...); Open
 * functions give ERROR_FILE_NOT_FOUND for a name that does not exist. The
 * security attributes may be null; handles are not inherited. */
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    const WCHAR* name);
HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    const char* name);
/* `flags`: CREATE_EVENT_MANUAL_RESET, CREATE_EVENT_INITIAL_SET. */
HANDLE CreateEventExW(SECURITY_ATTRIBUTES* attributes, const WCHAR* name, DWORD flags,
                      DWORD desired_access);
HANDLE OpenEventW(DWORD desired_access, BOOL inherit_handle, const WCHAR* name);
HANDLE OpenEventA(DWORD desired_access, BOOL inherit_handle, const char* name);
/* A set manual-reset event releases every waiter until ResetEvent; an
 * auto-reset event releases one waiter and is reset by that. PulseEvent
 * releases the threads waiting now and leaves the event reset. FALSE with
 * ERROR_INVALID_HANDLE for a handle that is not an event. */
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);
/* Recursive mutexes owned by a thread; a mutex whose owner ends is
 * abandoned (the next waiter gets WAIT_ABANDONED_0 and owns it).
 * ReleaseMutex: FALSE with ERROR_NOT_OWNER from a thread that does not own
 * it. */
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, const WCHAR* name);
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, const char* name);
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, const WCHAR* name);
HANDLE OpenMutexA(DWORD desired_access, BOOL inherit_handle, const char* name);
BOOL ReleaseMutex(HANDLE mutex);
/* Counts between 0 and a maximum; ReleaseSemaphore adds `release_count`
 * (FALSE with ERROR_TOO_MANY_POSTS, count unchanged, past the maximum) and
 * stores the count before it in *previous_count when that is not null. */
HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* attributes, LONG initial_count, LONG maximum_count,
                        const WCHAR* name);
HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* attributes, LONG initial_count, LONG maximum_count,
                        const char* name);
HANDLE OpenSemaphoreW(DWORD desired_access, BOOL inherit_handle, const WCHAR* name);
HANDLE OpenSemaphoreA(DWORD desired_access, BOOL inherit_handle, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);
/* Waits until the object (events, mutexes, semaphores, threads) is
 * signalled or `milliseconds` (INFINITE: no limit) pass: WAIT_OBJECT_0 (+
 * the index of the object for several; with `wait_all` when all are),
 * WAIT_ABANDONED_0 (+ index), WAIT_TIMEOUT, or WAIT_FAILED with the error in
 * GetLastError() (ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER for a count
 * of 0 or above 1024). Waiting consumes an auto-reset event, a semaphore
 * count, a mutex's ownership. There are no APCs: an alertable wait is an
 * ordinary one. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);
/* Signals `to_signal` (sets an event, releases a mutex or one semaphore
 * count), then waits for `to_wait_on`; when the signal fails, nothing is
 * waited for. */
DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait_on, DWORD milliseconds,
                          BOOL alertable);
DWORD GetCurrentThreadId(void);

/* ---- threads (libzylplat_thread) ---- */

/* Starts `start(parameter)` on a new thread (stack_size 0: the default;
 * flags: CREATE_SUSPENDED) and returns its handle (the caller's: close it;
 * it is signalled when the thread ends) and, when `thread_id` is not null,
 * its id. Null on failure. A thread that calls COM joins an apartment
 * first. */
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, DWORD* thread_id);
/* Ends the calling thread with that exit code. */
void ExitThread(DWORD exit_code);
/* STILL_ACTIVE while the thread runs. */
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
DWORD GetThreadId(HANDLE thread);
HANDLE OpenThread(DWORD desired_access, BOOL inherit_handle, DWORD thread_id);
/* The previous suspend count, or (DWORD)-1 on failure. ResumeThread starts
 * a thread created with CREATE_SUSPENDED; SuspendThread of a running thread
 * fails with ERROR_NOT_SUPPORTED. */
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL SwitchToThread(void);

/* ---- COM (libzylplat_apartment) ---- */

/* Joins the calling thread to the multithreaded apartment
 * (COINIT_MULTITHREADED) or a single-threaded one (COINIT_APARTMENTTHREADED).
 * S_OK; S_FALSE when the thread was already in that apartment (it still
 * needs its CoUninitialize); RPC_E_CHANGED_MODE when it is in the other kind
 * (no CoUninitialize then); E_INVALIDARG for a non-null reserved pointer or
 * unknown flags. */
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
HRESULT CoInitialize(LPVOID reserved); /* CoInitializeEx(reserved, COINIT_APARTMENTTHREADED) */
/* Leaves the apartment; once for every successful CoInitializeEx. */
void CoUninitialize(void);
/* Creates an object of a registered class and returns its interface `riid`
 * in *object (the caller owns that reference: Release it). S_OK;
 * CO_E_NOTINITIALIZED on a thread outside COM; REGDB_E_CLASSNOTREG for a
 * class the instance does not know; E_NOINTERFACE; the server's start
 * failure. */
HRESULT CoCreateInstance(ZYL_REFGUID clsid, IUnknown* outer, DWORD context, ZYL_REFGUID riid,
                         LPVOID* object);

/* ---- strings of OLE Automation (libzylplat_oleaut) ---- */

/* BSTRs: the caller owns every BSTR these return (null when out of memory)
 * and frees it with SysFreeString; a null BSTR is the empty string. */
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT characters);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

/* ---- the instance's registry (libzylplat_registry) ---- */

/* Results are Win32 error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a
 * key or value that does not exist, ERROR_MORE_DATA when the caller's buffer
 * is too small (its size then holds the bytes needed). Opened and created
 * keys belong to the caller, who closes them with RegCloseKey. */
LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD options, REGSAM desired, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* sub_key, DWORD reserved, WCHAR* key_class,
                        DWORD options, REGSAM desired, const SECURITY_ATTRIBUTES* security,
                        HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
/* Reads a value of `key` or of its `sub_key` (null: the key itself) into
 * the caller's buffer; `flags` (RRF_RT_*) say which types are accepted. */
LSTATUS RegGetValueW(HKEY key, const WCHAR* sub_key, const WCHAR* value_name, DWORD flags,
                     DWORD* type, void* data, DWORD* data_size);
LSTATUS RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD data_size);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_WIN32_H */
