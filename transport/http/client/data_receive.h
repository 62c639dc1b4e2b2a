// CDataReceive: one receive request of a session. On a thread of its own it
// sends the GET, then reads the response body PDU by PDU (CPduReader: header
// check, body) and hands each complete PDU to its connection's OnDataReady.
// The watchdog supervises it: busy from the answer of the GET on, re-armed by
// every complete PDU to ReceiveTimeout; when it expires (silence, the end or
// failure of the response, a broken PDU, or OnDataReady answering false) the
// receive is removed from its connection, and a connection left without
// receives is ended.
//
// Ownership: the connection's receive map and the watchdog registration hold
// references; the running thread holds one more until its body ends, so the
// object outlives its thread. The thread also holds a reference of the
// connection while it dispatches a PDU, so that a caller that ends the
// connection from inside a callback does not pull it away underneath.
//
// Threads: its own (GET, reads, dispatch); Stop and StopAndWait from any
// other thread (they close the request to release a blocked read); OnTimeout
// on the watchdog thread. StopAndWait on its own thread does not wait.
#pragma once

#include <atomic>
#include <memory>

#include "platform/base/types.h"
#include "transport/http/client/connection_request.h"
#include "transport/http/client/wait_objects.h"
#include "transport/http/client/watchdog.h"
#include "transport/http/pdu/parameter_stream.h"

class CPALConnection;
class CPALConnPool;

class CDataReceiveTarget {
 public:
  // True to go on reading the response, false to stop it.
  virtual bool OnDataReady(CParameterStream& stream) = 0;

 protected:
  ~CDataReceiveTarget() = default;
};

class CDataReceive : public CThread, public CWatchDogTarget {
 public:
  CDataReceive(CPALConnection* connection, bool resume);
  ~CDataReceive() override;

  // Starts the thread and waits until the GET has been answered; nonzero when
  // it was answered with status 200. 0 at once when the connection is closed.
  DWORD StartAndWait();
  void Stop();
  void StopAndWait();
  void OnTimeout() override;

  DWORD Key() const { return key_; }
  void SetKey(DWORD key) { key_ = key; }

 protected:
  void Run() override;

 private:
  void ReadResponse();

  bool self_referenced_ = false;
  std::atomic<DWORD> connect_result_{0};
  CPALEvent connected_;
  CPALConnectionRequest request_;
  CPALConnection* connection_;
  CPALConnPool* pool_;
  ULONG64 handle_;
  std::atomic<bool> running_{false};
  std::atomic<DWORD> thread_id_{0};
  DWORD key_ = 0;
};
