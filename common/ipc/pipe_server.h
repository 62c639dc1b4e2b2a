// zyl::CPipeServer: offers a pipe under a name, in one of two kinds:
//   - outbound (2): the server only writes; sendToAll goes to every connected
//     client (change notifications), also to one whose open the accept thread
//     has not taken yet: a client has every message sent after its open
//     returned. One accept thread.
//   - duplex (3): every connection has a thread of its own that reads requests
//     and hands them to onReceiveData; the owner answers on the same
//     connection with sendToClient. One thread per connection plus one waiting
//     for the next client.
//
// The owner makes, starts, stops and destroys it (stop before destruction;
// the destructor stops a server that was left running).
// Locks: the client lock (re-entrant) guards the client table and is held
// while writing to clients, so sends are serialised; the thread table has a
// lock of its own; the two are never held together. onReceiveData runs on
// connection threads, concurrently for different connections.
//
// Bounds: a request of bufferSize bytes or more ends that connection with a
// trace (the server keeps serving the others). sendToAll writes to every
// client first and only then waits for the writes that could not finish at
// once, all against one deadline, the pipe's time-out (kDefaultTimeoutMs):
// the other clients get the message at once, and one stalled reader costs a
// broadcast at most that time-out. A write that a client does not take
// within the time-out fails with 0x80070079 and cuts that client off, in
// either kind, with a trace (a duplex connection is disconnected and its
// thread removes it; an outbound one is removed), so that it holds up no
// later message; in outbound kind any failed write drops the client too.
// stop waits for the threads in groups of at most 60, 1000 ms + 100 ms per
// thread of the group.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/critical_section.h"
#include "common/ipc/pipe.h"
#include "common/ipc/pipe_server_client.h"
#include "common/ipc/sync_mutex.h"

namespace zyl {

class CPipeServer : public CPipe {
 public:
  enum Kind : DWORD { kOutbound = 2, kDuplex = 3 };
  static constexpr DWORD kDefaultBufferSize = 16384;
  static constexpr DWORD kDefaultMaxInstances = 255;
  static constexpr DWORD kDefaultTimeoutMs = 2000;

  CPipeServer();
  ~CPipeServer() override;
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  // S_FALSE when started, E_INVALIDARG for a null or over-long name, the
  // error when the first pipe instance cannot be made, else the result of
  // starting the first connection thread. The pipe can be opened as soon as
  // this returns S_OK.
  HRESULT start(const WCHAR* name, DWORD kind = kDuplex, DWORD maxInstances = kDefaultMaxInstances,
                DWORD bufferSize = kDefaultBufferSize);
  // Always S_OK; waits for the server's threads (bounded, see above).
  HRESULT stop();
  // 0x80070490 when `pipe` is no client of this server, 0x800700E9 when it
  // was cut off already; else S_OK or the write's error.
  HRESULT sendToClient(HANDLE pipe, const void* data, DWORD length);
  // S_OK whatever the single writes gave; clients whose write failed are cut
  // off (see the bounds above).
  HRESULT sendToAll(const void* data, DWORD length);
  // Connection thread of a duplex server: one request message.
  virtual HRESULT onReceiveData(HANDLE pipe, const void* pvData, DWORD cbBytes);
  // A hook nothing calls.
  virtual HRESULT onSend();

  bool isStarted() const { return m_bStarted; }
  // Clients connected now (for owners' diagnosis and tests).
  size_t clientCount() const;

 private:
  static DWORD ThreadEntry(void* start);
  // `instance`: a pipe instance made already, or INVALID_HANDLE_VALUE.
  HRESULT startConnectionThread(HANDLE instance = INVALID_HANDLE_VALUE);
  DWORD serverThreadAccessOutbound(HANDLE instance);
  DWORD serverThreadAccessDuplex(HANDLE instance);
  HANDLE createInstance(DWORD access);
  // Outbound kind: a new instance, recorded as m_listener.
  HANDLE createListener();
  void addClient(HANDLE instance);
  void removeClient(HANDLE instance);
  // The steps of one write under the client lock, with the result rules of
  // waitOverlapped: begin starts it (*pending when it could not finish at
  // once); finish waits for a pending one until m_dwTimeout after
  // `startTick` and ends it when it is still pending then; settle marks the
  // client after the result (see the bounds above).
  HRESULT beginWriteLocked(CPipeServerClient& client, const void* data, DWORD length, bool* pending);
  HRESULT finishWriteLocked(CPipeServerClient& client, DWORD startTick);
  void settleWriteLocked(CPipeServerClient& client, HRESULT result, DWORD length);

  DWORD m_dwBufferSize = kDefaultBufferSize;
  DWORD m_dwMaxInstances = kDefaultMaxInstances;
  DWORD m_dwTimeout = kDefaultTimeoutMs;
  WCHAR m_szPipeName[260] = {};
  HANDLE m_hStopEvent = nullptr;
  bool m_bStarted = false;
  DWORD m_dwKind = kDuplex;
  CCriticalSection m_clientLock;
  std::map<HANDLE, std::unique_ptr<CPipeServerClient>> m_clients;
  // Outbound kind: the instance the accept thread waits on for the next
  // client (under the client lock). sendToAll writes to it as well.
  std::unique_ptr<CPipeServerClient> m_listener;
  CSyncMutex m_syncMutex;
  std::mutex m_threadLock;
  std::unordered_map<DWORD, HANDLE> m_threads;
};

}  // namespace zyl
