// CPALConnPool: the process's table of connections by handle. Handles are
// 32-bit numbers from one counter that starts at 0xB0000 (the first
// connection is 0xB0001); every connect attempt that gets past its argument
// checks draws one. Each entry holds one reference of its connection.
//
// One per process, made at library load (it starts the watchdog) and
// destroyed at unload. Lock: guards the map only; connections are never
// released or destroyed while it is held. Any thread.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "common/base/ubx_critical_section.h"
#include "transport/pal_provider.h"

class CPALConnection;

class CPALConnPool {
 public:
  static constexpr ULONG64 kNoConnection = 0xFFFFFFFFu;

  CPALConnPool();
  virtual ~CPALConnPool();

  static void CreateProcessWide();
  static void DestroyProcessWide();
  static CPALConnPool* ProcessWide();

  DWORD NextHandle() { return ++next_; }
  // Draws a handle into *handle when it holds kNoConnection, constructs the
  // connection and enters it; answers it with one reference for the caller.
  CPALConnection* Create(const std::u16string& server_name, PalClientCallback callback, PalAllocFunction alloc,
                         PalFreeFunction free_fn, ULONG64 context, ULONG64* handle);
  // The connection with one more reference, or null.
  CPALConnection* Find(ULONG64 handle);
  bool Contains(ULONG64 handle);
  // Takes the entry out and releases its reference outside the lock.
  bool Remove(ULONG64 handle);

 private:
  std::atomic<DWORD> next_{0xB0000};
  std::map<ULONG64, CPALConnection*> connections_;
  CUbxCriticalSection lock_;
};
