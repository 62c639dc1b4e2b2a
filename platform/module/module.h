// Dynamic libraries: LoadLibrary, GetProcAddress, FreeLibrary and module
// handles over the dynamic linker.
//
// Each deliverable is one shared library, lib<Name>.so, in the library
// directory (ZYL_LIB_DIR when set, else the directory this library was loaded
// from). Windows-style names map to it case-insensitively: "Elsmere_x64.dll",
// "ELSMERE.DLL", "Elsmere", "libElsmere.so" all name libElsmere.so; a "_x64" or
// "_x86" suffix and a ".dll" extension are dropped. A name with a directory is
// used as given, except that "<dir>/Name_x64.dll" means "<dir>/libName.so".
//
// Ownership: LoadLibrary, and GetModuleHandleExW without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, add one reference that one
// FreeLibrary gives back. HMODULE values are the dynamic linker's handles; the
// executable's handle (GetModuleHandle(nullptr)) is never unloaded.
//
// DllMain: a library may export
//   extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved);
// It is called with DLL_PROCESS_ATTACH (reserved = nullptr) when LoadLibrary
// takes the first reference, after the library's static constructors ran;
// FALSE fails the load with ERROR_DLL_INIT_FAILED after a DLL_PROCESS_DETACH
// call (as Windows does) and the library is unloaded. DLL_PROCESS_DETACH
// (reserved = nullptr) is called when FreeLibrary gives back the last
// reference, before the library's static destructors run. At a normal process
// exit (exit() or return from main) every library still holding references
// gets DLL_PROCESS_DETACH with reserved != nullptr, newest load first, from an
// atexit handler, i.e. before any shared library's static destructors; it is
// not unloaded then. _exit, abort and fatal signals call nothing (as
// TerminateProcess). DLL_THREAD_ATTACH/DETACH are never sent, which makes
// DisableThreadLibraryCalls a no-op. A library whose first reference comes
// from GetModuleHandleExW (it is running already) gets no DllMain calls for
// that reference.
//
// Differences from Windows: there are no ordinals (GetProcAddress with a value
// below 0x10000 fails with ERROR_PROC_NOT_FOUND); libraries that the dynamic
// linker loads as dependencies (at start-up or along with a library that
// LoadLibrary opens) get no DllMain call unless they are themselves loaded
// through LoadLibrary; the library directory is fixed at the first use; DONT_RESOLVE_DLL_REFERENCES and the
// LOAD_LIBRARY_AS_DATAFILE/IMAGE_RESOURCE flags are refused with
// ERROR_INVALID_PARAMETER.
//
// Threads: every function may be called from any thread; one process-wide
// recursive lock (the "loader lock") is held while DllMain runs, so DllMain
// may itself call these functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

using FARPROC = void (*)();
using DLLMAIN_ENTRY = BOOL (*)(HINSTANCE, DWORD, LPVOID);

HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

namespace zyl::platform {

// The directory searched for libraries named without a directory.
std::string_view LibraryDirectory();

// Keeps the system library `soname`, when it is loaded, loaded until the
// process ends, as if it had been loaded with RTLD_NODELETE: for a library
// that another one brings in and that leaves memory behind when it is
// unloaded. Does nothing when it is not loaded.
void KeepSystemLibraryLoaded(const char* soname);

// Maps a Windows-style library name (UTF-8) to the shared-library path that
// LoadLibrary would open; empty when no such file exists.
std::string ResolveLibraryName(std::string_view name);

// True when `address` lay in a library that FreeLibrary unloaded and no
// library loaded now holds it: code or static data that is gone, which
// nothing may call or read any more.
bool AddressOfUnloadedLibrary(const void* address);

}  // namespace zyl::platform
