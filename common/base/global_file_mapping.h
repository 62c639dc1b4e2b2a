// CreateGlobalFileMapping: creates or opens a named, memory-backed file
// mapping that every process of the machine instance can open, for the
// shared-memory channels and tables of the central communication.
//
// It has the contract of CreateFileMappingW: a handle, or null with the
// thread's last error set; last error ERROR_ALREADY_EXISTS (183) when an
// existing mapping was opened. The "Global\" prefix names the instance-wide
// scope. Mappings are created with the caller's security attributes, and
// without any with the product group's rights (never world-writable).
//
// There is no second way to create a mapping: on this platform every process
// of an instance may create objects in the global scope (there are no
// sessions and no privilege for it), so a failure of the platform call is the
// final answer and is passed on unchanged rather than retried through a
// helper service or under a session-local name.
//
// Any thread may call it; it keeps no state.
#pragma once

#include "platform/base/types.h"

HANDLE CreateGlobalFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                               DWORD maximum_size_high, DWORD maximum_size_low, LPCWSTR name);
