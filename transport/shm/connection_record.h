// The provider's record of one connection: CClientInfo on the listener side
// (one per connected client), CServerInfo on the client side (one per
// outgoing connection). Held by shared pointers: the owner's map holds one
// reference, a caller takes another under the map lock and uses the record
// after leaving it, so a record can be removed while still in use.
//
// Threads: the traffic counters are guarded by `lock`; the other fields are
// set before the record enters its map.
#pragma once

#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "transport/pal_provider.h"
#include "transport/common/traffic_counter.h"

namespace gorlin {

struct TrafficRecord {
  std::mutex lock;
  TrafficCounter sent;
  TrafficCounter received;

  void CountSent(DWORD length) {
    std::lock_guard<std::mutex> guard(lock);
    sent.Count(length);
  }
  void CountReceived(DWORD length) {
    std::lock_guard<std::mutex> guard(lock);
    received.Count(length);
  }
  // The connection's block of the information page.
  std::string StatusBlock();
};

struct CClientInfo {
  explicit CClientInfo(DWORD number) : connection(number) {}
  const DWORD connection;
  bool notified = false;  // the connect callback returned normally
  TrafficRecord traffic;
};

struct CServerInfo {
  CServerInfo(DWORD number, PalClientCallback callback_fn, PalAllocFunction alloc_fn,
              PalFreeFunction free_function, ULONG64 caller_context)
      : connection(number), callback(callback_fn), alloc(alloc_fn), free_fn(free_function),
        context(caller_context) {}
  const DWORD connection;
  const PalClientCallback callback;
  const PalAllocFunction alloc;
  const PalFreeFunction free_fn;
  const ULONG64 context;
  TrafficRecord traffic;
};

}  // namespace gorlin
