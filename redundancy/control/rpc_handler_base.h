// CRPCHandlerBase: the redundancy control's RPC endpoint without the
// redundancy logic: the server wrapper (for the partner and every
// redundancy state server), the client wrapper (towards the partner's
// server), the RPC thread on which every received message is decoded and
// handled in arrival order, and the encoding of what is sent.
//
// Ownership: the module owns the handler; the handler owns both wrappers
// (the server wrapper is shared with the multi-client send threads).
// Threads: the wrappers' receive callbacks run on the RPC library's threads
// and only copy and queue; ServerHandler and ClientHandler run on the RPC
// thread; sends may come from any thread. The partner identifiers are
// atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/mc_map.h"
#include "redundancy/control/rpc_handler_owner.h"
#include "redundancy/rpc/rpc_base_class.h"

class CRPCClientDLL;
class CRPCServerDLL;

namespace zyl::redundancy {

// Message kinds on the RPC links.
enum : DWORD {
  RPC_IS_MC = 0,
  RPC_IS_PARTNER = 1,
  RPC_IS_MC_VERSION = 2,
  RPC_IS_RS_VERSION = 3,
};

// Thread messages to the main thread.
constexpr UINT WM_ANSWER_CLIENT = 0x8002;

// No link.
constexpr DWORD kNoRpcLink = static_cast<DWORD>(-1);

// One received message or event as the handlers get it: texts (kinds 0 and
// 1) decoded, other data as received.
struct RPCMessage {
  DWORD id = 0;
  DWORD kind = 0;
  bool has_data = false;
  std::u16string text;
  std::vector<BYTE> bytes;
};

class CRPCHandlerBase {
 public:
  CRPCHandlerBase(const std::u16string& partner_name, IRPCHandlerOwner* owner);
  virtual ~CRPCHandlerBase();
  CRPCHandlerBase(const CRPCHandlerBase&) = delete;
  CRPCHandlerBase& operator=(const CRPCHandlerBase&) = delete;

  // Starts the RPC thread.
  virtual bool Start();
  // Ends the RPC thread (waits for it to finish what it is handling).
  virtual void Shutdown();
  virtual bool StartClient();
  virtual bool StartServer();
  virtual bool ConnectPartner() = 0;
  virtual BOOL ServerHandler(const RPCMessage& message) = 0;
  virtual BOOL ClientHandler(const RPCMessage& message) = 0;

  bool RPCThreadRunning() const { return running_.load(); }
  DWORD partner_server_id() const { return partner_server_id_.load(); }
  DWORD partner_client_id() const { return partner_client_id_.load(); }
  const std::u16string& partner_name() const { return partner_name_; }

  // Sends `message` to a client of the server wrapper, encoded in the
  // UTF-16 form when `unicode`.
  bool Send2Client(const OutMessage& message, DWORD client, bool unicode);
  // Sends `message` on the client link to the partner's server.
  bool Send2Server(const OutMessage& message, bool unicode);

 protected:
  // The wrappers; tests put doubles in their place.
  virtual std::shared_ptr<CRPCServerDLL> CreateServer();
  virtual std::unique_ptr<CRPCClientDLL> CreateClient();
  // Queues a message for the RPC thread; false when it does not run.
  bool Queue(bool from_server, std::unique_ptr<RPCMessage> message);
  void Trace(DWORD level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  IRPCHandlerOwner* const owner_;
  const std::u16string partner_name_;
  std::atomic<DWORD> partner_server_id_{kNoRpcLink};
  std::atomic<DWORD> partner_client_id_{kNoRpcLink};
  std::shared_ptr<CRPCServerDLL> server_;
  std::unique_ptr<CRPCClientDLL> client_;

 private:
  static BOOL RPC_Server_Callback_Proc(DWORD id, const RPCDataRecord* record, void* user);
  static BOOL RPC_Client_Callback_Proc(DWORD id, const RPCDataRecord* record, void* user);
  void RPCThread();
  bool SendEncoded(CRPCBaseClass* wrapper, const OutMessage& message, DWORD id, bool unicode);

  struct Item {
    bool from_server;
    std::unique_ptr<RPCMessage> message;
  };
  std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  std::deque<Item> queue_;
  bool quit_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace zyl::redundancy
