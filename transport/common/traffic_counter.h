// TrafficCounter: packages, bytes and a rate updated every 10th package, for
// one direction of one connection record. Guarded by the record's owner lock.
#pragma once

#include "platform/base/types.h"
#include "platform/base/win_time.h"

struct TrafficCounter {
  ULONG64 packages = 0;
  ULONG64 bytes = 0;
  DWORD last_tick = 0;
  ULONG64 last_bytes = 0;
  double rate = 0.0;

  void Count(DWORD length) {
    ++packages;
    bytes += length;
    if (packages % 10 == 0) {
      const DWORD now = GetTickCount();
      const DWORD elapsed = now - last_tick;
      if (elapsed != 0) rate = static_cast<double>(bytes - last_bytes) * 1000.0 / elapsed;
      last_bytes = bytes;
      last_tick = now;
    }
  }
};
