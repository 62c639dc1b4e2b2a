// CPALConnection: one HTTP session of the provider, named by a handle in the
// process's connection table (CPALConnPool). It opens the session with a
// first receive request, dispatches the PDUs its receives read (data to the
// caller's callback, -7 to a further receive, -2/-8/unknown codes to the end
// of that receive), queues the caller's messages on its operation queue and
// sends the shutdown PDU on disconnect.
//
// Lifetime: reference counted. The pool's entry holds one reference, a
// receive thread holds one while it dispatches a PDU, callers of Find hold
// one while they work. When the last one goes the destructor delivers the
// rundown (only when a session had been established) and tears the
// connection down: queue stopped and unregistered, receives stopped and
// unregistered. The rundown therefore comes on the thread that dropped the
// last reference (the caller's in PAL_Disconnect, the watchdog's after a
// time-out, or a receive thread when a callback ended the connection).
//
// Locks: the connection lock (CHttpConnection) guards the session state; the
// receive lock guards the receive map and is never held while waiting for a
// receive's thread. Callbacks are made with no lock held.
#pragma once

#include <atomic>
#include <map>

#include "common/base/ubx_critical_section.h"
#include "transport/http/client/data_receive.h"
#include "transport/http/client/http_connection.h"
#include "transport/http/client/operation_queue.h"
#include "transport/http/client/wait_objects.h"
#include "transport/common/pal_kit.h"

class CPALConnPool;

class CPALConnection : public CHttpConnection, public CDataReceiveTarget {
 public:
  CPALConnection(ULONG64 handle, const std::u16string& server_name, PalClientCallback callback,
                 PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context, CPALConnPool* pool);
  ~CPALConnection() override;

  // Nonzero when a session is established.
  DWORD Execute();
  void Close() override;
  void Shutdown();
  // False when the queue refused (the caller ends the connection); `data` is
  // released in every case. *complete tells whether the message went in whole.
  bool Send(void* data, DWORD length, bool* complete);
  DWORD AddReceive(CDataReceive* request);
  DWORD RemoveReceive(DWORD key);
  void RemoveAllReceives();
  void Rundown();
  HRESULT Data(const BYTE* data, DWORD length);
  bool OnDataReady(CParameterStream& stream) override;

  void FreeBuffer(void* block) override { zyl::pal::ReleaseSendBuffer(block, free_); }
  void* AllocBuffer(DWORD size) override { return alloc_(size); }

  PalAllocFunction AllocFunction() const { return alloc_; }
  PalFreeFunction FreeFunction() const { return free_; }
  ULONG64 Handle() const { return handle_; }
  CPALConnPool* Pool() const { return pool_; }

 private:
  CPALEvent connect_event_;
  CPALOperationQueue* queue_ = nullptr;  // its only reference is the watchdog's registration
  std::map<DWORD, CPALObjRef<CDataReceive>> receives_;
  ULONG64 context_;
  DWORD connect_timeout_;
  CPALConnPool* pool_;
  CUbxCriticalSection receive_lock_;
  bool closing_ ZYL_GUARDED_BY(receive_lock_) = false;
  PalClientCallback callback_;
  PalFreeFunction free_;
  PalAllocFunction alloc_;
  ULONG64 handle_;
  std::atomic<DWORD> next_key_{0};
};
