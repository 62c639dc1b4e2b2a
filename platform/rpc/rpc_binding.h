// Binding handles and client associations of the RPC runtime (internal).
//
// A Binding is what an RPC_BINDING_HANDLE points at: its string-binding parts
// and, for client bindings, the association its calls use. A
// ClientAssociation is one TCP connection to a server with its reader thread,
// which routes every frame to the call it belongs to by call number; the
// calling threads do everything else (callbacks run on them).
//
// Owners: the handle owns its Binding (RpcBindingFree); an association is
// shared by its binding, the calls in progress and the client context handles
// made on it, and ends (reader joined) when the last of them lets go.
// Locks: Binding::lock guards the association pointer; the association's
// lock guards its call table; a call slot's lock guards its frame queue.
// Never two of them at once, and none while a frame is written.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rpc/rpc_wire.h"

namespace zyl::rpc {

// One waiting client call (or nothing of it when its association is gone).
struct CallSlot {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Frame> frames;
  bool failed = false;
  bool cancelled = false;
};

class ClientAssociation {
 public:
  // Connects; null with *status set when the server cannot be reached.
  static std::shared_ptr<ClientAssociation> Open(ULONG address, USHORT port, RPC_STATUS* status);
  explicit ClientAssociation(int fd);
  ~ClientAssociation();

  ULONG Register(CallSlot* slot);
  void Unregister(ULONG call);
  bool broken() const { return broken_.load(); }
  void Close() { connection_.Shutdown(); }
  Connection& connection() { return connection_; }

 private:
  void ReaderLoop();

  Connection connection_;
  std::mutex lock_;
  std::map<ULONG, CallSlot*> calls_;
  ULONG next_call_ = 1;
  std::atomic<bool> broken_{false};
  std::thread reader_;
};

struct Binding {
  std::mutex lock;
  std::u16string object_text, protseq, address, endpoint, options;
  GUID object{};
  std::shared_ptr<ClientAssociation> association;
};

// The live binding for a handle (null for anything else).
Binding* FindBinding(RPC_BINDING_HANDLE handle);
RPC_BINDING_HANDLE NewBinding(std::unique_ptr<Binding> binding);

}  // namespace zyl::rpc
