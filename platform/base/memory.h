// Windows memory allocation: process and private heaps, Local/Global memory
// and the COM task allocator.
//
// Heaps: GetProcessHeap() is never destroyed; HeapCreate makes private heaps
// whose blocks all go with HeapDestroy, and whose maximum size (when not 0)
// is enforced. HEAP_ZERO_MEMORY zeroes new bytes (also the grown part on
// HeapReAlloc), HEAP_REALLOC_IN_PLACE_ONLY never moves a block.
// HEAP_NO_SERIALIZE is accepted (blocks are always safe to use from several
// threads). Deliberate difference: HEAP_GENERATE_EXCEPTIONS cannot raise a
// structured exception here; the call fails with null like without it.
//
// Local and Global memory are one allocator (as on Win32): a block from
// LocalAlloc may be freed with GlobalFree. LMEM_FIXED/GMEM_FIXED return the
// block's address; LMEM_MOVEABLE/GMEM_MOVEABLE return a handle that
// Local/GlobalLock turn into the address (lock counts are kept;
// Local/GlobalUnlock returns FALSE with NO_ERROR when the count reaches 0 and
// FALSE with ERROR_NOT_LOCKED when it was 0). A moveable block of 0 bytes is
// "discarded": locking it gives null. Realloc of a fixed block without
// *_MOVEABLE is in place only; a locked moveable block moves only when
// *_MOVEABLE is passed. *_MODIFY with *_MOVEABLE turns a fixed block into a
// moveable one. GMEM_DISCARDABLE, GMEM_NOCOMPACT and GMEM_NODISCARD are
// accepted and have no effect (nothing is ever discarded by the system).
//
// Every heap (and the Local/Global allocator) knows its live blocks: a
// pointer or handle that is not one of them (freed, foreign, garbage) is
// refused with an error instead of being dereferenced.
//
// CoTaskMem*: the C library's allocator; CoTaskMemFree(nullptr) does nothing
// and CoTaskMemRealloc(p, 0) frees p and returns null.
// All functions are thread-safe.
#pragma once

#include "platform/base/types.h"

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GROWABLE 0x00000002u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u
#define HEAP_CREATE_ENABLE_EXECUTE 0x00040000u

HANDLE GetProcessHeap();
HANDLE HeapCreate(DWORD options, SIZE_T initial_size, SIZE_T maximum_size);
BOOL HeapDestroy(HANDLE heap);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
// (SIZE_T)-1 for a block that is not one of the heap's.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_NOCOMPACT 0x0010u
#define LMEM_NODISCARD 0x0020u
#define LMEM_ZEROINIT 0x0040u
#define LMEM_MODIFY 0x0080u
#define LMEM_DISCARDABLE 0x0F00u
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define NONZEROLHND LMEM_MOVEABLE
#define NONZEROLPTR LMEM_FIXED

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_NOCOMPACT 0x0010u
#define GMEM_NODISCARD 0x0020u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GMEM_DISCARDABLE 0x0100u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE 0x2000u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)


extern "C" {
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
// Null on success; the argument with ERROR_INVALID_HANDLE on failure.
HLOCAL LocalFree(HLOCAL mem);
}  // extern "C"
SIZE_T LocalSize(HLOCAL mem);
LPVOID LocalLock(HLOCAL mem);
BOOL LocalUnlock(HLOCAL mem);

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
HGLOBAL GlobalFree(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);

extern "C" LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T bytes);
extern "C" void CoTaskMemFree(LPVOID memory);
