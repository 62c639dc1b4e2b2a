// The RPC client provider's connections: the connection map (connection
// handle to connection) and the thread map (receiver thread ID to
// connection), connect with its version probe, send, terminate and
// disconnect, and the provider-wide state.
//
// Owner: one per process (TheInstance). Threads: the caller's threads and
// the connections' receiver and watch threads. The instance lock guards both
// maps and the handle counter; it is left before a connection's thread lock
// is taken, and no server call is made under it.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "transport/rpc/provider_support.h"
#include "transport/rpc/trevick/receiver_thread.h"

namespace trevick {

class CCommunicationInstance {
 public:
  HRESULT Connect(LPCWSTR server, LPCWSTR endpoint, PalClientCallback callback,
                  PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                  ULONG64* connection);
  HRESULT ByteStreamToServer(DWORD connection, void* data, DWORD length);
  HRESULT Disconnect(DWORD connection);
  HRESULT GetConnectionInfo(DWORD connection, DWORD code, VARIANT* value);
  void TerminateReceiverThread(DWORD connection, DWORD milliseconds);
  void RemoveReceiverThread(DWORD connection);
  void RemoveFromThreadMap(DWORD thread_id, CReceiverThread* object);
  // The connection of a receiver thread, with a reference (null: none).
  CReceiverThread* FindByThread(DWORD thread_id);
  std::u16string ConnectionListText();

  std::atomic<PalAllocFunction> alloc{nullptr};
  std::atomic<PalFreeFunction> free_fn{nullptr};
  // Two bindings of the ping library: one for the connect, one for the
  // watch threads (each empty when the library lacks a needed function).
  rpcpal::PingBinding ping;
  rpcpal::PingBinding watch_ping;

 private:
  HRESULT GetRPCVersion(CReceiverThread* object);
  CReceiverThread* FindByHandle(DWORD connection);
  // Removes a connection from the connection map and hands over the map's reference.
  CReceiverThread* TakeConnection(DWORD connection);
  void ReleaseMessage(void* data);

  std::mutex lock_;
  std::unordered_map<DWORD, CReceiverThread*> connections_;
  std::unordered_map<DWORD, CReceiverThread*> threads_;
  DWORD next_handle_ = 1;
  std::mutex pair_lock_;
  bool pair_registered_ = false;
};

CCommunicationInstance& TheInstance();

}  // namespace trevick
