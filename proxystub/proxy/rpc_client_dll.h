// CRPCClientDLL: the client access layer as one shared connection of the
// generic proxies sees it: it loads the layer's library by name, binds its
// seven CAL_ client functions (all of them, or the load fails), opens and
// closes one connection to the server's published class, sends telegrams
// and hands what the layer reports (data, connection lost) to its channel's
// receive callback.
//
// The layer's callback names a connection by a context id (a small number
// registered in a module-wide map) rather than by an address, so a callback
// that arrives after the object went finds nothing instead of freed memory.
//
// A connection that was lost is closed (CAL_Disconnect and the matching
// uninitialise) before the object connects again, so no lost handle stays
// open in the layer.
//
// Ownership: reference counted (starts at 1); the last Release disconnects
// and unloads the library. Threads: any; the channel lock guards the
// callback and channel pointers; connecting is serialised by the caller
// (COneRPC's connect lock); the module's context map has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/types.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class COneRPC;

// A message handed to the channel: a received telegram (kind 0, length,
// bytes owned by the layer for the call) or an event (its code, 0, null).
struct ClientMessage {
  uint64_t kind = 0;
  uint32_t length = 0;
  const void* data = nullptr;
};
// Event code of a lost connection.
inline constexpr uint64_t kEventConnectionLost = 4;

// The channel's receive callback: (null, value, message, channel) -> 1 when
// handled.
using ClientReceiveCallback = int (*)(void* reserved, uint32_t value, const ClientMessage* message,
                                      COneRPC* channel);

class CRPCClientDLL {
 public:
  CRPCClientDLL(uint32_t protocol, const std::u16string& server, const std::u16string& progid,
                uint16_t connection_type, const GUID& instance);

  ULONG AddRef() { return ++refs_; }
  ULONG Release();

  // The layer's protocol flag for a proxy's protocol number: 0 -> 1,
  // 1 -> 2, 2 -> 4, else 0.
  static uint16_t MapConnectionType(uint16_t type);
  bool Matches(uint32_t protocol, const std::u16string& server, const std::u16string& progid,
               uint16_t connection_type, const GUID& instance) const;
  // Loads the library and binds every function; false (and a trace) when
  // the library or any function is missing.
  bool Load();
  // Opens the connection; true when connected (false also when the layer
  // reported the connection lost before its connect returned).
  bool Connect();
  void Disconnect();
  // Sends one telegram; false when not connected or the layer refused it.
  bool Send(const void* data, uint32_t length, bool synchronous);
  int OnReceive(uint32_t value, const void* data, uint32_t length, uint64_t event);
  void SetCallback(ClientReceiveCallback callback, COneRPC* channel);
  // The attached channel with one reference, or null.
  COneRPC* GetChannel();
  // False from the moment the layer reports a loss, before the channel
  // hears of it.
  bool IsConnected() const { return connected_; }
  uint32_t connection_id() const { return connection_id_; }
  const std::u16string& server() const { return server_; }
  const std::u16string& progid() const { return progid_; }

  // The library that connections made from now on load ("Tibbert_x64.dll";
  // a test points it at another library).
  static void SetLayerLibrary(const std::u16string& name);

  // The layer's callback (given to CAL_Connect).
  static HRESULT LayerCallback(uint32_t handle, uint16_t event, uint64_t context, void* data, uint32_t length,
                               void* reserved1, void* reserved2);
  // The object registered under a context id, one reference added.
  static CRPCClientDLL* FromContext(uint32_t context);

 private:
  ~CRPCClientDLL();
  uint32_t RegisterContext();
  void UnregisterContext();
  void CloseHandleLocked();

  std::atomic<ULONG> refs_{1};
  const GUID instance_;
  const uint16_t connection_type_;
  const std::u16string progid_;
  const std::u16string server_;
  const uint32_t protocol_;

  std::mutex channel_mu_;
  COneRPC* channel_ = nullptr;  // one reference
  ClientReceiveCallback callback_ = nullptr;

  std::mutex layer_mu_;  // library, functions, handle
  HMODULE library_ = nullptr;
  PFN_CAL_ClientInitialize initialize_ = nullptr;
  PFN_CAL_ClientUnInitialize uninitialize_ = nullptr;
  PFN_CAL_Connect connect_ = nullptr;
  PFN_CAL_Disconnect disconnect_ = nullptr;
  PFN_CAL_ClientSendSync send_sync_ = nullptr;
  PFN_CAL_ClientSendAsync send_async_ = nullptr;
  PFN_CAL_ClientGetConnectionInfo connection_info_ = nullptr;
  uint64_t handle_ = kCalNoHandle;
  bool initialized_ = false;
  std::atomic<uint32_t> connection_id_{0};
  std::atomic<bool> connected_{false};
  // Losses the layer reported, so that a connect finds one that came before
  // it returned.
  std::atomic<uint32_t> losses_{0};
  std::atomic<uint32_t> context_{0};
};

}  // namespace zyl::ferrox
