// The post-mortem trace ring: AddTrace appends event records to a fixed ring
// of 5000 32-bit words in the library's static data, to be read from a memory
// dump after a failure.
//
// Layout: words 0-3 the begin mark (0xAAAAAAAA, 0xAAAAAAAA, "   BEGIN"),
// words 4-7 zero, words 8-4995 entries of four words {(thread id << 16) +
// event code, value, low 32 bits of the performance counter, sequence number
// from 0}, words 4996-4999 the end mark (0xBBBBBBBB, 0xBBBBBBBB, "     END").
// After each entry the word at the next write position is 0xBBBBBBBB, which
// marks the newest end; the position wraps from word 4996 back to word 8, so
// the ring keeps the latest 1247 entries.
//
// One ring per process, set up on the first call (safe against concurrent
// first calls) and never freed; a critical section serialises the writers.
// Any thread.
#pragma once

#include "platform/base/types.h"

inline constexpr DWORD kTraceRingWords = 5000;
inline constexpr DWORD kTraceRingFirstEntry = 8;
inline constexpr DWORD kTraceRingEndMark = 4996;
inline constexpr DWORD kTraceRingNewest = 0xBBBBBBBBu;

extern "C" {

void AddTrace(WORD event_code, DWORD value);

// The ring itself (kTraceRingWords words), for readers of this process.
const DWORD* QvGetTraceRing(void);

}  // extern "C"
