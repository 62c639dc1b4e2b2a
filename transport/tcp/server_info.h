// CServerInfo: the client's record of one outgoing connection: the caller's
// callback, free function and context, the server's name, address and port,
// the handshake wait and traffic. Reference counted; the client's map holds
// one reference, every lookup another. The rundown event is signalled when
// the record leaves the map because the connection ended and when it is
// destroyed, so a handshake wait ends at once on a lost connection.
#pragma once

#include <atomic>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "transport/pal_provider.h"
#include "transport/common/traffic_counter.h"

class CServerInfo {
 public:
  CServerInfo(DWORD handle, PalClientCallback callback, PalFreeFunction free_fn, ULONG64 context);
  virtual ~CServerInfo();
  void AddRef();
  void Release();

  // Waits for the handshake result, the rundown event or the time-out.
  HRESULT WaitHandshake(DWORD timeout_ms);
  void HandshakeCompleted(HRESULT result);
  // While PAL_Connect runs, a lost connection gives no PAL_RUNDOWN.
  void SetConnecting(bool connecting) { waiting_ = connecting; }
  void SignalRundown();
  // PAL_RUNDOWN for a connection whose handshake completed (or had none).
  void NotifyRundown();
  HRESULT ReceivedData(void* data, DWORD length);

  const DWORD handle;
  const PalClientCallback callback;
  const PalFreeFunction free_fn;
  const ULONG64 context;
  std::u16string server_name;
  std::string address_text;
  DWORD port = 0;
  std::u16string user_name;
  std::u16string encryption;
  DWORD product_version = 0;
  DWORD os_version = 0;
  TrafficCounter sent;
  TrafficCounter received;

 private:
  volatile LONG references_ = 1;
  std::atomic<HRESULT> handshake_result_{S_OK};
  std::atomic<bool> waiting_{false};
  HANDLE handshake_event_;
  HANDLE rundown_event_;
};
