// One connection of the RPC client provider: its binding, its receiver
// thread (which holds the long-running listen call and serves the server's
// callbacks) and its watch thread (which supervises the server and reports
// a lost server as a rundown).
//
// Owners: reference-counted; the connection map and the thread map of the
// communication instance, the receiver thread, the watch thread, a DC
// thread and each caller that looked the object up hold a reference.
// Threads: the caller's threads (send, disconnect), the receiver thread and
// the watch thread. `thread_lock` serialises sends, the version probe and
// the disconnect; `lock` guards the lent connect events; the rest is atomic
// or fixed before the receiver thread starts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/rpc/rpc.h"
#include "transport/pal_provider.h"
#include "transport/rpc/pal_rpc_interface.h"

namespace trevick {

inline constexpr const WCHAR* kConfigKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";
inline constexpr const WCHAR* kDebugKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL";

class CCommunicationInstance;

class CReceiverThread {
 public:
  CReceiverThread();
  virtual ~CReceiverThread();
  CReceiverThread(const CReceiverThread&) = delete;
  CReceiverThread& operator=(const CReceiverThread&) = delete;

  void AddRef() { references_.fetch_add(1); }
  void Release() {
    if (references_.fetch_sub(1) == 1) delete this;
  }

  // Sets the binding strings and makes the connection's binding (held for
  // the life of the connection, so that all its calls share one
  // association). False when the binding cannot be made.
  bool SetBinding(const std::u16string& network_address, const std::u16string& endpoint);
  void SetEndpoint(const std::u16string& endpoint);
  // While the server's port is unknown: takes the remote port of this
  // connection's established link to the server's address (never 135) as
  // the endpoint. Asks the RPC runtime, not the system's tables.
  void SetRemotePort();
  std::u16string Endpoint();
  void SetGlobalServerConnectionState(bool reachable);
  bool ServerReachable() const { return WaitForSingleObject(server_state_, 0) == WAIT_OBJECT_0; }

  // Receiver thread procedure and watch thread procedure.
  static DWORD ReceiverMain(LPVOID self);
  static DWORD WatchMain(LPVOID self);
  // The rundown report to the caller.
  void RPC_ServerRundownEx(bool abnormal);

  // Lent connect events (null outside the connect).
  void LendEvents(HANDLE succeeded, HANDLE failed);
  void SignalConnect(bool succeeded);
  void ForgetEvents();

  CCommunicationInstance* instance = nullptr;
  std::atomic<USHORT> client_id{palrpc::kNoClient};
  palrpc::RpcHandleRecord record{};
  std::atomic<DWORD> last_send_tick{0};
  std::atomic<bool> old_form{false};
  std::atomic<DWORD> failed_sends{0};
  DWORD receiver_thread_id = 0;
  HANDLE receiver_thread = nullptr;
  const HANDLE abnormal_end;        // auto reset
  const HANDLE regular_disconnect;  // auto reset
  std::atomic<DWORD> connection{0};
  std::atomic<bool> connect_aborted{false};
  palrpc::PCONTEXT_HANDLE_TYPE context = nullptr;
  std::atomic<DWORD> disconnect_requested{0};
  PalClientCallback callback = nullptr;
  ULONG64 callback_context = 0;
  DWORD server_address = 0;
  bool local = false;
  std::mutex thread_lock;
  std::atomic<DWORD> port{0};
  RPC_BINDING_HANDLE binding = nullptr;

 private:
  void WatchConnection();
  void Connect();
  std::mutex lock_;
  std::u16string strings_[5];
  palrpc::RpcBindStrings bind_strings_{};
  HANDLE succeeded_ = nullptr;
  HANDLE failed_ = nullptr;
  const HANDLE server_state_;  // manual reset
  std::atomic<LONG> references_{1};
};

// The binding of a handle record's first word (the connection handle).
RPC_BINDING_HANDLE FindRecordBinding(ULONG word1);

}  // namespace trevick
