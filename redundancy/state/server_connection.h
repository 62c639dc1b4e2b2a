// CServerConnection: the RPC connection of the redundancy state server to
// the redundancy control of one host, shared by every client request that
// names the host.
//
// It announces this computer (the version record, the name as ANSI text or
// as a UTF-16 telegram by the peer's version, the version again), takes the
// host's state messages and version records, keeps the host's state (RSEI)
// and application list, and posts every accepted state to its requests.
// Its retrigger thread, every SyncTimeout/2 ms, re-announces while requests
// wait for a state, gives up on an unanswered host after MaxSuppress rounds
// and reconnects after 18, regards a host that sent a version and then
// nothing for 15 s as disconnected (unless "Debug"), and reports itself idle
// to the main thread (WM_CLEANUP) once it has had no request for ServerTTL
// periods.
//
// Threads: the RPC library's threads run RPCCallback (copies and posts
// only), the RPC thread handles what it posted, the retrigger thread the
// periods; the module's COM threads call AddRequest, Startup,
// Announce2Server, InitialNotify, RemoveReq; request threads SetRetrigger
// and the reads. Locks: the state lock (recursive) guards the fields and
// both lists; the startup lock only the RPC client's creation and deletion.
// Taken after the module lock, never before it.
//
// Ownership: shared. The module's connection list holds one reference,
// each of its two threads another (and a request's thread one while it
// handles a record), so a thread that Close() leaves running past its limit
// still has its connection; the RPC client then goes with the last
// reference.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/types.h"

class CRPCClientDLL;
struct RPCDataRecord;

namespace zyl::redundancy::mossgrave {

class CClientRequest;
class CServiceModule;

// What a connection posts to its requests (one record shared by all).
struct ServerStateInfo {
  std::u16string host;
  bool has_list = false;
  std::u16string applications;
  int32_t state = -1;
  WORD flags = 0;
};

// Status flag bits.
constexpr WORD kAnnounced = 1;
constexpr WORD kAnswered = 2;

// Kinds of the messages on the RPC link.
constexpr DWORD kRpcIsMc = 0;
constexpr DWORD kRpcIsMcVersion = 2;
constexpr DWORD kRpcIsRsVersion = 3;

// Periods in a row without an answer before the link is dropped and
// connected again.
constexpr int kReconnectPeriods = 18;
// Silence after which a host that sent a version counts as disconnected.
constexpr DWORD kSilenceMs = 15000;

class CServerConnection : public std::enable_shared_from_this<CServerConnection> {
 public:
  // A connection with its RPC and retrigger threads running (not yet
  // connected).
  static std::shared_ptr<CServerConnection> Create(CServiceModule* module, const std::u16string& host);
  virtual ~CServerConnection();
  CServerConnection(const CServerConnection&) = delete;
  CServerConnection& operator=(const CServerConnection&) = delete;

  const std::u16string& host() const { return host_; }

  void Startup();
  void Shutdown();
  // Ends both threads, waiting at most 10 s for the retrigger thread and
  // 5 s for the RPC thread (a thread still running then is left to end on
  // its own, traced), then Shutdown() once both have ended. Called once,
  // by whoever took the connection out of the module's list.
  void Close();
  bool IsConnected();
  void LaunchConnect();
  bool Disconnect();
  bool SendData2Server();
  bool Announce2Server();
  bool AddRequest(CClientRequest* request);
  bool RemoveReq(CClientRequest* request);
  bool SetRetrigger(CClientRequest* request, bool add);
  bool InitialNotify(CClientRequest* request);
  void PostServerInfoToClientRequest(CClientRequest* request);

  // Reads under the state lock.
  std::recursive_mutex& state_lock() { return state_lock_; }
  int32_t state();
  WORD flags();
  bool reachable();
  size_t request_count();
  DWORD idle_count() const { return idle_count_.load(); }
  // The application list as it stands (empty when none).
  std::u16string applications();
  bool HasRequest(CClientRequest* request);

  // The RPC library's receive callback (user = the connection).
  static BOOL RPCCallback(DWORD id, const RPCDataRecord* record, void* user);

 private:
  CServerConnection(CServiceModule* module, const std::u16string& host);
  // A thread's start: runs Body with the handed-over reference, which it
  // drops before it tells the module that it has ended.
  template <void (CServerConnection::*Body)()>
  static DWORD ThreadMain(LPVOID handover);
  struct StatusRecord;
  void PostServerInfoToAll();  // under the state lock
  // One record of the present state to each of `requests`.
  void PostServerInfo(CClientRequest* const* requests, size_t count);
  void Lose(const char* why);  // under the state lock: state 0, requests told
  void RPCThread();
  void ReTrgThread();
  void RetriggerPeriod(int* wait_count, int* unreachable_count);
  void OnData(const std::u16string& text, DWORD bytes);
  BOOL Receive(const RPCDataRecord& record);

  CServiceModule* const module_;
  const std::u16string host_;
  std::string host8_;

  std::mutex startup_lock_;
  std::unique_ptr<CRPCClientDLL> client_;  // guarded by startup_lock_
  std::atomic<CRPCClientDLL*> client_ptr_{nullptr};
  bool started_ = false;

  std::recursive_mutex state_lock_;
  // In the order added; the sets say the same for a quick look-up (every
  // record of every request asks, with this lock held).
  std::vector<CClientRequest*> requests_;
  std::vector<CClientRequest*> retrigger_;
  std::unordered_set<CClientRequest*> request_set_;
  std::unordered_set<CClientRequest*> retrigger_set_;
  bool has_list_ = false;
  std::u16string applications_;
  int32_t state_ = -1;
  WORD flags_ = 0;
  std::atomic<DWORD> peer_version_{0};
  bool retrigger_wanted_ = false;
  bool reachable_ = false;
  std::atomic<DWORD> last_receive_{0};
  WORD patience_ = 0;
  std::atomic<DWORD> idle_count_{0};

  HANDLE stop_event_ = nullptr;
  HANDLE timer_ = nullptr;
  HANDLE rpc_running_ = nullptr;
  std::atomic<DWORD> rpc_thread_id_{0};
  HANDLE rpc_thread_ = nullptr;
  HANDLE retrigger_thread_ = nullptr;
};

}  // namespace zyl::redundancy::mossgrave
