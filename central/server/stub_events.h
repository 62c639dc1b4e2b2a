// Helpers shared by the event threads of the data path (protocol listener,
// server stub): building QvEEvent records, reading the fields of a
// QvEMessage, and the loop that takes events from a thread's queue.
//
// Stateless; any thread.
#pragma once

#include <cstdint>

#include "central/access/channel/qve_message.h"
#include "central/server/physical_connection.h"
#include "platform/base/types.h"
#include "platform/kernel/wait.h"
#include "common/base/work_queue.h"

inline bool IsSignalled(HANDLE event) {
  return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

inline QvEEvent* NewQvEEvent(uint32_t kind, uint16_t protocol_id, ULONG64 listen_handle,
                             DWORD pal_id, uint32_t reply_to) {
  auto* e = new QvEEvent;
  e->Kind = kind;
  e->ProtocolID = protocol_id;
  e->ListenHandle = listen_handle;
  e->PALConnectID = pal_id;
  e->ReplyToID = reply_to;
  return e;
}

// An event that later telegrams of its connection wait behind (see
// COnePhysPALConnection's receive order). The event's Reserved field holds
// the connection, with a reference and one count of its pending events,
// until the event is freed: handled, refused or cleared with its queue.
inline void CountEventOf(QvEEvent* event, COnePhysPALConnection* connection) {
  if (event == nullptr || connection == nullptr) return;
  connection->AddRef();
  connection->AddPendingEvent();
  event->Reserved = connection;
}

inline COnePhysPALConnection* CountedConnectionOf(const QvEEvent& event) {
  return static_cast<COnePhysPALConnection*>(event.Reserved);
}

// Frees an event (with free_contents also its message) and ends its count.
inline void FreeStubEvent(QvEEvent* event, bool free_contents) {
  if (event == nullptr) return;
  if (COnePhysPALConnection* connection = CountedConnectionOf(*event)) {
    event->Reserved = nullptr;
    connection->EndPendingEvent();
    connection->Release();
  }
  QvEFreeEvent(event, free_contents);
}

struct StubEventFree {
  void operator()(QvEEvent* event) const { FreeStubEvent(event, true); }
};

// The queue of an event thread; events still queued are freed with their
// contents when it is cleared or destroyed.
class CQvEEventQueue : public CWorkQueue<QvEEvent, StubEventFree> {};
using StubEventPtr = CQvEEventQueue::Item;

inline uint16_t MsgIdOf(const QvEMessage& m) { return static_cast<uint16_t>(m.KindWord & 0xFFFF); }
inline uint16_t ConnectIdOf(const QvEMessage& m) { return static_cast<uint16_t>(m.KindWord >> 16); }
inline uint32_t SendIdOf(const QvEMessage& m) { return m.SendWord >> 16; }
inline uint32_t SendToOf(const QvEMessage& m) {
  return static_cast<uint32_t>(m.DestHighID) << 16 | m.DestLowID;
}

// Takes events from `queue` (up to 16 at a time, in order) until `stop` is
// set, and hands each to `handle(event)`, which answers true when it passed
// the event's message on (the event is then freed without it). An event
// is freed, and its count ended, only after it was handled. The stop
// event is tested after every event; the rest of a group is then freed
// with its contents. Events left in the queue stay there.
template <typename Handler>
void RunQvEEventQueue(HANDLE stop, CQvEEventQueue* queue, Handler handle) {
  constexpr uint16_t kBatch = 16;
  const HANDLE waits[2] = {stop, queue->GetEvent()};
  for (;;) {
    // Unbounded: the thread ends through its stop event.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    for (;;) {
      StubEventPtr taken[kBatch];
      const uint16_t n = queue->PopMany(kBatch, taken);
      if (n == 0) break;
      for (uint16_t i = 0; i < n; ++i) {
        const bool handed_on = handle(taken[i].get());
        if (handed_on) FreeStubEvent(taken[i].release(), false);
        taken[i].reset();
        // The rest of the group goes with `taken`.
        if (IsSignalled(stop)) return;
      }
    }
  }
}
