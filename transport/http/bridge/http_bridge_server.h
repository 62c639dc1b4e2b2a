// CHttpBridgeServer: one long-running GET response of the web bridge and
// the IWebPALSink that the HTTP server provider writes its PDUs through.
// PDUs go out in the order the provider gave them: one asynchronous write
// at a time, the rest waiting in the response's CPSTMQueue; a -2 is written
// at once (synchronously) and closes the response; after ReconnectBytes
// bytes a -7 goes ahead of the waiting PDUs and asks the client for a new
// receive request. The response never carries more than its announced
// Content-Length. A PDU that would pass it is refused when it arrives
// (E_ABORT, which ends the session): at once when nothing is in flight,
// else when it would not fit behind the PDUs in flight and waiting; the
// response then takes nothing more and its connection ends after what it
// accepted. A PDU that a -7 pushed past the length is not written: the
// connection ends there and the provider's next PDU is refused.
//
// Lifetime: reference counted. The provider holds the reference that keeps
// the object while its session uses it, each outstanding write one more;
// the last Release hands the request back to the web server. The module
// keeps a registry of live objects (for the statistics, the diagnosis page
// and DisconnectAll).
//
// Threads: the provider's calls (COM threads), the web server's completion
// thread (WriteCallback) and the request that made it. The bridge lock
// guards the PDU in flight and the hand-over between OnAsyncResponse and
// WriteCallback; it is never held while waiting for a queue slot.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/webhost/http_extension.h"
#include "transport/http/bridge/pstm_queue.h"
#include "transport/http/pdu/parameter_stream.h"
#include "webpal.h"

class CHttpBridgeServer final : public IWebPALSink {
 public:
  // Makes the object for `ecb`, whose response announced `stream_length`
  // bytes, and connects it to the provider (new session for 0, else a
  // resume); null on failure (the request stays the caller's). The result
  // carries one reference for the caller.
  static CHttpBridgeServer* CreateBridge(EXTENSION_CONTROL_BLOCK* ecb, LONG server_handle, DWORD stream_length);
  // Cuts the provider's references to every live object (the extension ends).
  static void DisconnectAll();
  static LONG CurrentConnections();
  static LONG MaxConnections();
  static std::vector<std::string> ClientNames();

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP OnAsyncResponse(LONG code, LONG value, LONG length, UCHAR* data) override;

 private:
  explicit CHttpBridgeServer(DWORD stream_length);
  ~CHttpBridgeServer();

  static void WriteCallback(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes, DWORD error);
  void OnWriteCompleted(DWORD bytes, DWORD error);
  // Writes `pdu` (in flight) asynchronously; false when it could not start.
  bool StartWrite(CParameterStream* pdu);
  // Under the bridge lock: the bytes the response can still take after
  // what is written and the PDU in flight.
  uint64_t RoomBehindInFlight();
  void TraceFull(DWORD size) const;
  void CloseConnection();
  HRESULT Respond(LONG code, LONG value, LONG length, const UCHAR* data);
  HRESULT RegisterOrQueue(CParameterStream* pdu);
  void EndSession();

  std::atomic<ULONG> references_{0};
  EXTENSION_CONTROL_BLOCK* ecb_ = nullptr;
  CParameterStream* in_flight_ = nullptr;
  bool busy_ = false;  // a write is outstanding or being handed over
  bool full_ = false;  // a PDU was refused for the length: nothing more is accepted
  std::atomic<bool> closed_{false};
  CPSTMQueue queue_;
  std::mutex lock_;  // the bridge lock
  std::string client_name_;
  std::chrono::system_clock::time_point connect_time_;
  DWORD bytes_written_ = 0;   // since the last -7
  uint64_t total_written_ = 0;  // since the response began
  const DWORD stream_length_;  // the response's Content-Length
  const DWORD reconnect_bytes_;
  std::atomic<LONG> session_handle_{0};
};
