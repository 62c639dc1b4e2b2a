// zyl::CPipeClient: one connection to an existing pipe. It writes messages on
// the caller's thread and, in the reading modes, reads whole messages on a
// thread of its own and hands each one to onReceiveData, in order; when
// reading ends it calls onPipeError once and the thread ends.
//
// The owner (or a subclass) owns the object; connect/disconnect are called by
// one thread at a time and never from the two hooks (disconnect waits for the
// thread that runs them). send is not serialised with other senders. The
// read thread owns one read block for its whole life (no allocation per
// message). Reads are bounded by the read buffer size: a longer message ends
// reading with 0x800700EA.
#pragma once

#include <atomic>

#include "common/ipc/pipe.h"

namespace zyl {

class CPipeClient : public CPipe {
 public:
  enum Mode : DWORD { kRead = 1, kWrite = 2, kReadWrite = 3 };
  static constexpr DWORD kDefaultBufferSize = 16384;
  static constexpr DWORD kDisconnectWaitMs = 20000;

  CPipeClient();
  ~CPipeClient() override;
  CPipeClient(const CPipeClient&) = delete;
  CPipeClient& operator=(const CPipeClient&) = delete;

  // S_FALSE when connected already, E_INVALIDARG for a null or over-long
  // name, else S_OK or the error of the failing step (no retry).
  virtual HRESULT connect(const WCHAR* name, DWORD mode, DWORD bufferSize);
  // One write of the whole message: S_OK, E_FAIL, E_INVALIDARG when not
  // connected.
  virtual HRESULT send(const void* data, DWORD length);
  // callNamedPipe on the name of the last connect; not this connection.
  virtual LONG transact(const void* request, DWORD requestLength, void* reply, DWORD replyCapacity,
                        DWORD timeoutMs);
  // S_FALSE when not connected; S_OK / E_FAIL from closing the pipe.
  virtual HRESULT disconnect();
  virtual bool isConnected();
  // Read thread: once per message; pvData valid only during the call.
  virtual void onReceiveData(const void* pvData, DWORD nBytes);
  // Read thread: once, with the negative result that ended reading.
  virtual void onPipeError(HRESULT hr);

 protected:
  virtual DWORD readThread();

 private:
  static DWORD ReadThreadEntry(void* self);

  HANDLE m_hPipe = nullptr;
  HANDLE m_hReadEvent = nullptr;
  DWORD m_dwBufferSize = kDefaultBufferSize;
  HANDLE m_hReadThread = nullptr;
  DWORD m_dwReadThreadId = 0;
  WCHAR m_szPipeName[260] = {};
  std::atomic<bool> m_stopping{false};
};

}  // namespace zyl
