// The send side of a session: every message leaves as one POST of one PDU,
// sent one at a time, in the order of the calls, by the connection's
// operation queue on a thread of its own.
//
// CPALDataSend: one POST ("ZylWebBridge/Nesbrin.dll?ID=" and the session
// text) carrying one PDU. Its constructor copies the caller's message into
// the PDU and releases the caller's buffer through the connection's free
// function at once, whatever happens to the operation afterwards.
// CPALDataSendSync: the same with a completion event (the shutdown PDU).
//
// CPALOperationQueue: the queue and its thread. A new operation is folded
// into the last waiting one when both have the same code, the new PDU is
// below 1024 bytes with exactly one entry and the waiting one below 8192
// bytes (so a waiting PDU can reach 9186 bytes); the one being sent has left
// the queue and is never a fold target. The queue is busy in the watchdog for
// each POST (SendTimeout) and idle between them; a failed POST stops the
// queue and lets it expire at once, which ends the connection. Stop also
// closes a POST in flight, so a teardown does not wait for it.
//
// Locks: the queue lock guards the list and the fold into its tail; POSTs run
// outside it, so pushes never wait for the network. Threads: any thread
// pushes; the queue's thread sends; the watchdog thread calls OnTimeout.
#pragma once

#include <atomic>

#include "platform/base/types.h"
#include "common/base/work_queue.h"
#include "common/base/ubx_critical_section.h"
#include "transport/http/client/http_request.h"
#include "transport/http/client/wait_objects.h"
#include "transport/http/client/watchdog.h"
#include "transport/http/pdu/parameter_stream.h"

class CPALConnection;
class CPALConnPool;

class CPALDataSend : public CHttpRequest {
 public:
  // `data` (may be null) belongs to the operation from the call on and is
  // released through the connection's free function before this returns.
  CPALDataSend(CPALConnection* connection, int32_t code, void* data, DWORD length);
  bool Execute() override;
  // Called on the last waiting operation with a new one; true when the new
  // one's entry was appended here (the new one is then dropped).
  bool TryMerge(CPALDataSend& next);
  // Whether the caller's message made it into the PDU.
  bool Complete() const { return complete_; }
  CParameterStream& Pdu() { return pdu_; }

 private:
  CParameterStream pdu_;
  bool complete_ = true;
};

class CPALDataSendSync : public CPALDataSend {
 public:
  CPALDataSendSync(CPALConnection* connection, int32_t code) : CPALDataSend(connection, code, nullptr, 0) {}
  bool Execute() override;
  void WaitSent() { sent_.Wait(30000); }

 private:
  CPALEvent sent_;
};

class CPALOperationQueue : public CThread, public CWatchDogTarget {
 public:
  explicit CPALOperationQueue(CPALConnection* connection);
  ~CPALOperationQueue() override;

  // False (warning trace) once the queue has been torn down.
  bool Push(CPALDataSend* operation);
  void Stop();
  void StopAndWait();
  void OnTimeout() override;

 protected:
  void Run() override;

 private:
  void Start();

  CUbxCriticalSection lock_;
  CWorkQueue<CPALDataSend, ReleaseReference> list_;  // each holding one reference
  std::atomic<bool> active_{false};
  bool torn_down_ = false;
  CPALDataSend* in_flight_ ZYL_GUARDED_BY(lock_) = nullptr;
  CPALConnPool* pool_;
  ULONG64 handle_;
};
