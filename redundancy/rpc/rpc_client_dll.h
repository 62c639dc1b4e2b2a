// CRPCClientDLL: one RPC connection to a server through the RPC client
// library (file "Brandock.dll", RPCCLIENT_ functions bound by name). It
// connects on demand, keeps a connect thread that retries every 5 s while
// the connection is down, retries failed sends ("SendRetry" times,
// "SendRetryWait" ms apart) and hands received messages and connection
// events to the receive callback.
//
// Ownership: a library handle passed to the constructor stays the caller's
// (it must stay loaded while the wrapper lives); without one the wrapper
// loads and frees the library itself. What the library and the connect
// thread touch lives in a shared block (Link): when the destructor's bounded
// wait for the connect thread runs out, the thread keeps the block (and with
// it the instance and an own library) until it ends, and no longer reaches
// the wrapper or its callback.
//
// Threads: any thread may call any operation. Locks: the send lock (one send
// at a time), the connect lock (taken with a try: a second connect returns
// at once), the link's delivery lock (held while the callback runs and while
// the destructor cuts the link off). Order: connect lock, then delivery lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "redundancy/rpc/rpc_base_class.h"

class CRPCClientDLL : public CRPCBaseClass {
 public:
  // `library`: a loaded client library the caller keeps, or null (the
  // wrapper loads "Brandock.dll" itself).
  CRPCClientDLL(HMODULE library, DWORD protocol_mask, const WCHAR* remote_name, DWORD old_library,
                const WCHAR* interface_uuid);
  ~CRPCClientDLL() override;

  BOOL Connect() override;
  BOOL Disconnect() override;
  BOOL SetUserBinding() override;
  BOOL SetTraceMode(DWORD mode) override;
  BOOL SendData(const RPCDataRecord* record, DWORD connection, int flag) override;
  BOOL IsServer() override { return FALSE; }
  BOOL OnServerShutdown() override;
  virtual BOOL ReceiveData(DWORD connection, const BYTE* data, DWORD length, DWORD kind);

  BOOL LoadFunctions();
  BOOL IsConnected() const;
  void SetConnected(BOOL connected);
  BOOL CreateConnectThread();
  DWORD connection_id() const;
  // How long the destructor waits for the connect thread (300 s; tests
  // shorten it).
  void set_thread_wait_ms(DWORD ms) { thread_wait_ms_ = ms; }

  struct Link;

 private:
  struct Target;
  bool ShuttingDown();
  // Under the connect lock: the application name, the loaded library and
  // the connect arguments; false when there is nothing to try.
  bool PrepareConnect(Target* target);
  // A new connection: connected, handler procedures registered.
  void TakeConnection(DWORD connection);
  static DWORD ConnectThread(void* parameter);

  std::shared_ptr<Link> link_;
  std::mutex shutdown_lock_;
  bool shutdown_ = false;
  std::u16string application_;
  HANDLE connect_thread_ = nullptr;
  DWORD thread_created_ = 0;
  std::atomic<DWORD> last_connect_{0};
  std::mutex send_lock_;
  std::mutex thread_lock_;
  DWORD thread_wait_ms_ = 300000;
};
