// COneRPC: the connection that all generic proxies of the process share
// for one (protocol, server, ProgID, connection type, instance CLSID). It
// owns the client-layer wrapper (CRPCClientDLL), sends the proxies'
// telegrams, ends the wait of the pending request a reply names on the
// layer's thread, hands other received telegrams to jobs on the shared
// thread pool (calls, releases and queries to the work object with their
// object id), queues one-way calls from the server on the receiving
// proxy's ordered queue, and tells every
// attached proxy and its advise sinks when the connection comes or goes.
//
// Received bytes are checked before use: a telegram shorter than its
// header is dropped (with a trace); the work objects' readers check the
// rest.
//
// Ownership: reference counted (starts at 1). The module map holds the
// first reference of the channel and of its client object while any proxy
// is attached; the last RemoveProxy takes them out, which disconnects the
// layer connection and unloads the library. Proxies in the list are not
// counted (each removes itself before it goes).
// Threads: the layer's callback threads, pool job threads, client threads.
// Locks: the module lock (the map; never held while connecting), then the
// proxy-list lock; the connect lock alone; the client lock alone.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/generic_thread_pool.h"
#include "proxystub/proxy/rpc_client_dll.h"

namespace zyl::ferrox {

class CGenericProxy;
class CProxyStubWorkBase;

class COneRPC {
 public:
  // The shared connection with one reference, connected, with `proxy`
  // attached and marked connected; null (proxy not attached) when no
  // connection could be made.
  static COneRPC* GetRPCConnection(uint32_t protocol, const std::u16string& server, const std::u16string& progid,
                                   uint16_t connection_type, const GUID& instance, CGenericProxy* proxy);
  // Connections in the module map (for tests and diagnosis).
  static size_t ConnectionCount();

  ULONG AddRef() { return ++refs_; }
  ULONG Release();

  void AddProxy(CGenericProxy* proxy);
  void RemoveProxy(CGenericProxy* proxy);
  bool Send(const void* data, size_t length, bool synchronous);
  void NotifyAll(int event, ULONG state, const VARIANT* value);
  // Marks the channel and every attached proxy; with `layer`, as not
  // connected when the layer's client object no longer counts as connected.
  void SetConnectedAll(bool connected, const CRPCClientDLL* layer = nullptr);
  // Marks `proxy` (attached) connected when the channel is; the channel's
  // state.
  bool MarkConnected(CGenericProxy* proxy);
  // A work object of any attached proxy; one reference.
  CProxyStubWorkBase* FindWork(const GUID& id);
  HRESULT GetConnectionId(ULONG* id);
  bool IsConnected() const { return connected_; }
  HRESULT ConnectNow();

 private:
  explicit COneRPC(CRPCClientDLL* client);
  ~COneRPC();
  CRPCClientDLL* GetClientObject();
  static int OnReceive(void* reserved, uint32_t value, const ClientMessage* message, COneRPC* channel);
  static void ReceivedTelegramJob(void* record);
  // A reply: ends its caller's wait on the layer's thread.
  void DeliverReplyHere(const uint8_t* data, size_t length, const GUID& request_id);
  void HandleReceived(const uint8_t* data, size_t length);

  std::atomic<ULONG> refs_{1};
  std::atomic<bool> connected_{false};
  std::mutex proxies_mu_;
  std::vector<CGenericProxy*> proxies_;
  std::mutex client_mu_;
  CRPCClientDLL* client_ = nullptr;  // one reference
  std::mutex connect_mu_;
  SharedPoolUse pool_;
};

}  // namespace zyl::ferrox
