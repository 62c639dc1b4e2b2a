// CShmCommServer: the server half of a shared-memory request/reply channel
// (layout and names in common/ipc/shm_central_client.h): it creates the
// block, its mutex and its two events, and one worker thread serves the
// requests strictly one after another, handing each to onReceiveShmData.
//
// Everything in the block is written by other processes: the worker copies
// the request out of the block before it looks at it, bounds its length by
// the channel's maximum, and sets only acknowledge events whose names have
// the channel's form and carry the requester's process id.
//
// Owned by the program for its whole run. initShmServer and closeShmServer
// from one thread; onReceiveShmData and setReply run on the worker.
#pragma once

#include <atomic>
#include <vector>

#include "common/ipc/shm_central_client.h"
#include "platform/base/types.h"

namespace vigrem {

class CShmCommServer {
 public:
  // How long closeShmServer waits for the worker before it reports
  // E_UNEXPECTED (it then waits on until the worker has ended).
  static constexpr DWORD kStopWaitMs = 500;

  CShmCommServer();
  virtual ~CShmCommServer();
  CShmCommServer(const CShmCommServer&) = delete;
  CShmCommServer& operator=(const CShmCommServer&) = delete;

  // 0x80070055 when already started, E_INVALIDARG for a bad name or size,
  // 0x800700B7 when another process serves this name (its server answers a
  // request), else 0 or the error. A block of the name that no server
  // answers on (its server ended while clients held it) is served from then
  // on: with the clients' bounds, finding that out takes at most about 10 s.
  HRESULT initShmServer(const WCHAR* name, int maxRequest, int maxReply);
  // 0, or E_UNEXPECTED when the worker did not end within kStopWaitMs.
  HRESULT closeShmServer();
  // The reply of the current request (worker only).
  void setReply(const void* data, DWORD length, HRESULT result);

 protected:
  // One request: the copied request bytes (at most the maximum request).
  virtual void onReceiveShmData(const void* data, DWORD length);
  // The process id the current requester wrote into the block and repeated
  // in its acknowledge event's name (worker only, during onReceiveShmData).
  DWORD requesterProcessId() const { return m_dwRequester; }

 private:
  static DWORD ThreadEntry(void* self);
  void serverThread();
  // The acknowledge event's name from the block when it has the channel's
  // form and names the requesting process; false otherwise.
  bool acknowledgeName(WCHAR* name) const;
  void closeObjects();

  HANDLE m_hMapping = nullptr;
  HANDLE m_hDataEvent = nullptr;
  HANDLE m_hReadyEvent = nullptr;
  std::atomic<bool> m_bStop{false};
  HANDLE m_hMutex = nullptr;
  zyl::ShmCommHeader* m_pView = nullptr;
  DWORD m_dwThreadId = 0;
  HANDLE m_hThread = nullptr;
  DWORD m_dwMaxRequest = 0;
  DWORD m_dwMaxReply = 0;
  DWORD m_dwRequester = 0;
  std::vector<uint8_t> m_request;
};

// Whether `name` reads "Global\ShmCurACKEvent-0x<hex digits>-<pid>" with
// the decimal process id `pid`.
bool IsAcknowledgeEventName(const WCHAR* name, DWORD pid);

}  // namespace vigrem
