// CWebSession: one client session of the HTTP server provider. Its handle
// is its slot's handle in the session table and the client id of the PAL
// contract; it holds the web bridge's sink of the session's current
// long-running response (IWebPALSink) and supervises when it last sent.
//
// Threads: the bridge's calls (COM threads), Harbek's senders, the PAL
// thread and the watcher call it at once; the session lock guards sink,
// times and send count and is never held while the sink is called.
// Reference counted; the session table holds one reference.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "webpal.h"

class CWebSession {
 public:
  CWebSession(ULONG64 listen_handle, LONG handle, IWebPALSink* sink, std::u16string client_name);
  CWebSession(const CWebSession&) = delete;
  CWebSession& operator=(const CWebSession&) = delete;

  void AddRef() { ++references_; }
  void Release() {
    if (--references_ == 0) delete this;
  }

  ULONG64 ListenHandle() const { return listen_handle_; }
  LONG Handle() const { return handle_; }
  const std::u16string& ClientName() const { return client_name_; }
  std::string ClientNameA() const;

  // Hands one PDU to the sink; a success counts and notes the time.
  HRESULT SendAsyncResponse(LONG code, LONG value, LONG length, const BYTE* data);
  // Resume on a new response: the -6 answer goes to `sink` first, and only
  // when it took it does `sink` replace the old one.
  HRESULT Reconnect(IWebPALSink* sink);

  // For the watcher: the send count and the times.
  DWORD SendCount();
  DWORD LastSend();
  DWORD LastEcho();
  void SetLastEcho(DWORD tick);

 private:
  ~CWebSession();

  const ULONG64 listen_handle_;
  const LONG handle_;
  const std::u16string client_name_;
  std::mutex lock_;
  IWebPALSink* sink_;
  DWORD last_send_;
  DWORD last_echo_;
  DWORD send_count_ = 0;
  std::atomic<LONG> references_{1};
};

// The padding of the -6 answer: 1050 "x" and a zero byte.
inline constexpr LONG kConnectPaddingLength = 1051;
const BYTE* ConnectPadding();
