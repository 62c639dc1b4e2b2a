// Process environment with Windows semantics, and the process id.
//
// Names are matched as on Windows, without regard to case: an exact match
// wins, otherwise the first variable whose name differs only in letter case.
// SetEnvironmentVariable replaces that variable (keeping its spelling) or
// adds a new one; a null value removes it. Values are UTF-8 in the C
// library's environment, so child processes see them.
// The functions serialise among themselves; code that calls setenv/getenv
// directly is outside that lock (the platform's own code never does).
#pragma once

#include "platform/base/types.h"

// Length without terminator when the value fits in `size` characters with
// its terminator; else the size needed including the terminator (buffer
// untouched). 0 with ERROR_ENVVAR_NOT_FOUND when there is no such variable
// (0 with ERROR_SUCCESS for an empty value).
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
// ERROR_INVALID_PARAMETER for a null or empty name or one containing '='.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
// Replaces each %NAME% by the variable's value; a reference to an unknown
// variable is kept as it is (percent signs included) and scanning goes on
// after it; a % without a closing one is copied, and of "%%" the first is
// copied while the second may open a reference. Returns the size needed including the
// terminator (in characters for W, bytes for A); when that exceeds `size`
// the buffer holds nothing useful. 0 and an error code on failure.
DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dest, DWORD size);
DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dest, DWORD size);

extern "C" {
DWORD GetCurrentProcessId();
}  // extern "C"
