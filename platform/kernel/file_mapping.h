// File mappings backed by memory ("paging file"), unnamed or named, and their
// views.
//
// A named mapping is a file of the instance's kernel-object namespace
// (named_object.h): its data follows the 4096-byte header page, so views of
// it in different processes share the same pages, and it lives while a
// process holds a handle or a view of it (the kernel drops the holder locks
// of a dead process). An unnamed mapping is a memfd. A view keeps its
// mapping alive after the handle is closed, as on Windows.
//
// Any thread may call these; the view table has one mutex.
//
// Differences from Windows: mapping a file handle (anything but
// INVALID_HANDLE_VALUE) fails with ERROR_NOT_SUPPORTED; PAGE_EXECUTE_* are
// refused with ERROR_INVALID_PARAMETER; SEC_* flags other than SEC_COMMIT are
// refused likewise; access masks of OpenFileMapping are not enforced per
// handle beyond read/write versus read-only views.
#pragma once

#include "platform/base/types.h"

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define SEC_COMMIT 0x08000000u

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCWSTR name);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name);
HANDLE OpenFileMappingW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD desired_access, BOOL inherit_handle, LPCSTR name);
// `offset` must be a multiple of 65536 (ERROR_MAPPED_ALIGNMENT); `bytes` 0
// maps from the offset to the end. A view beyond the mapping's size fails with
// ERROR_INVALID_PARAMETER, write access to a read-only mapping with
// ERROR_ACCESS_DENIED.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                       SIZE_T bytes, LPVOID base_address);
// `base` must be an address MapViewOfFile returned (ERROR_INVALID_ADDRESS).
BOOL UnmapViewOfFile(LPCVOID base);
BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);
