#include "commlib/trace_ring.h"

#include <cstring>

#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/thread/critical_section.h"

namespace {

// In the library's data so that a dump of the process holds it.
DWORD g_trace_ring[kTraceRingWords];

struct RingWriter {
  CRITICAL_SECTION lock;
  DWORD position = kTraceRingFirstEntry;
  DWORD sequence = 0;

  RingWriter() {
    InitializeCriticalSection(&lock);
    g_trace_ring[0] = g_trace_ring[1] = 0xAAAAAAAAu;
    std::memcpy(&g_trace_ring[2], "   BEGIN", 8);
    g_trace_ring[kTraceRingEndMark] = g_trace_ring[kTraceRingEndMark + 1] = kTraceRingNewest;
    std::memcpy(&g_trace_ring[kTraceRingEndMark + 2], "     END", 8);
  }
};

RingWriter& Writer() {
  // Built once, on the first call from any thread; never destroyed, so that
  // traces from static destructors still land.
  static RingWriter* writer = new RingWriter;
  return *writer;
}

}  // namespace

extern "C" void AddTrace(WORD event_code, DWORD value) {
  RingWriter& w = Writer();
  const DWORD head = (GetCurrentThreadId() << 16) + event_code;
  LARGE_INTEGER counter{};
  const DWORD ticks = QueryPerformanceCounter(&counter) ? static_cast<DWORD>(counter.QuadPart) : 0;
  EnterCriticalSection(&w.lock);
  DWORD* entry = &g_trace_ring[w.position];
  entry[0] = head;
  entry[1] = value;
  entry[2] = ticks;
  entry[3] = w.sequence++;
  w.position += 4;
  if (w.position >= kTraceRingEndMark) w.position = kTraceRingFirstEntry;
  g_trace_ring[w.position] = kTraceRingNewest;
  LeaveCriticalSection(&w.lock);
}

extern "C" const DWORD* QvGetTraceRing(void) {
  Writer();
  return g_trace_ring;
}
