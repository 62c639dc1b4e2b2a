// Thread-local storage slots (TlsAlloc/TlsGetValue/TlsSetValue/TlsFree).
//
// 1088 slots, as on Windows. A freshly allocated slot reads as null in every
// thread, also when it reuses the index of a freed slot (each slot carries a
// generation; values stored under an older generation are not seen). Values
// are not destroyed at thread end: they are the caller's pointers. Lock-free
// reads and writes; TlsAlloc/TlsFree take a short process-wide lock.
#pragma once

#include "platform/base/types.h"

#ifndef TLS_OUT_OF_INDEXES
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#endif
#ifndef TLS_MINIMUM_AVAILABLE
#define TLS_MINIMUM_AVAILABLE 64
#endif

// TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when all slots are taken.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
// Null with ERROR_INVALID_PARAMETER for an index that is not allocated;
// otherwise the value with the last error set to ERROR_SUCCESS.
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
