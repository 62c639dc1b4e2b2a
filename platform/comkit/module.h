// Module: the lock count of one COM server (an in-process library or a
// local server program).
//
// Every live object and class object of the server, and every
// IClassFactory::LockServer(TRUE), holds one lock; DllCanUnloadNow answers
// from the count. A local server installs a handler that runs when the last
// lock goes, to end the program.
//
// Ownership: one Module per server, owned by the server (a static object of
// the library or program). Threads: any thread; the count is atomic and the
// handler is called on the thread that gave up the last lock, outside any
// lock of this class.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/types.h"

namespace zyl::com {

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Both return the new count.
  ULONG Lock();
  ULONG Unlock();
  ULONG LockCount() const { return locks_.load(); }
  // S_OK when nothing holds the server, else S_FALSE.
  HRESULT CanUnloadNow() const { return LockCount() == 0 ? S_OK : S_FALSE; }

  // Runs `handler` each time the count drops to 0 (a local server ends its
  // message loop there). Set before objects are handed out.
  void SetLastUnlockHandler(std::function<void()> handler);
  // Runs `observer` after every Lock (true) and Unlock (false) with the new
  // count, on the caller's thread, before Lock returns; a server that must
  // do work on its first lock (and may make the caller wait for it) sets
  // one before objects are handed out.
  void SetLockObserver(std::function<void(bool locked, ULONG count)> observer);
  // Runs the handler although locks remain: the server's clients are all
  // gone, and what still holds it is the server's own or was never given
  // back by a client that died.
  void EndWithoutClients();

 private:
  std::atomic<ULONG> locks_{0};
  std::mutex handler_lock_;  // guards handler_
  std::function<void()> handler_;
  std::function<void(bool, ULONG)> observer_;  // guarded by handler_lock_
};

}  // namespace zyl::com
