// Client side of the RPC runtime: bindings, associations, calls with the
// callbacks inside them, client context handles and cancellation.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"
#include "platform/rpc/rpc_binding.h"
#include "platform/thread/thread.h"

namespace zyl::rpc {

namespace {

// Keeps the process's live client bindings and runs remote calls over connections that several
// threads can share. RpcClientCall takes the binding's association or opens one, registers a
// CallSlot from its own stack, sends the request and then waits on that slot. The association's
// reader thread sorts incoming frames into slots by call number, while the calling thread runs the
// callbacks and picks up the result. RpcCancelThread reaches the same slot through a table keyed
// by thread id. Slots are borrowed pointers, so they must leave both tables before the call
// returns.
std::mutex g_bindings_lock;
std::set<Binding*> g_bindings;

// The call in progress of each thread, for RpcCancelThread.
struct ActiveCall {
  CallSlot* slot;
};
std::mutex g_active_lock;
// The pointers lead into the stacks of calling threads, so a slot found here may be used only
// while g_active_lock is held.
std::unordered_map<DWORD, ActiveCall> g_active;
// Threads cancelled while they had no call in progress. The next RpcClientCall of such a thread
// consumes the entry; being a set, two early cancels still cancel just one call.
std::unordered_set<DWORD> g_pending_cancel;
thread_local LONG t_cancel_timeout = RPC_C_CANCEL_INFINITE_TIMEOUT;

constexpr int kConnectTimeoutMs = 10000;

// Holding the association here keeps the connection open after RpcBindingFree, for as long as the
// context handle exists.
struct ClientContext {
  std::shared_ptr<void> association;
  ULONG64 token = 0;
};

void WriteGuid(RpcWriter& w, const GUID& g) { w.Bytes(&g, sizeof g); }

}  // namespace

std::shared_ptr<ClientAssociation> ClientAssociation::Open(ULONG address, USHORT port,
                                                           RPC_STATUS* status) {
  const int fd = ConnectTcp(address, port, kConnectTimeoutMs);
  if (fd < 0) {
    *status = RPC_S_SERVER_UNAVAILABLE;
    return nullptr;
  }
  *status = RPC_S_OK;
  return std::make_shared<ClientAssociation>(fd);
}

ClientAssociation::ClientAssociation(int fd) : connection_(fd) {
  // The thread starts in the constructor body, after every member has been initialised, because
  // ReaderLoop uses the connection, the lock and the call table at once.
  reader_ = std::thread([this] { ReaderLoop(); });
}

ClientAssociation::~ClientAssociation() {
  // The shutdown must precede the join: it ends the reader's blocking Receive, without which the
  // join could wait forever.
  connection_.Shutdown();
  if (reader_.joinable()) reader_.join();
}

ULONG ClientAssociation::Register(CallSlot* slot) {
  std::lock_guard<std::mutex> lock(lock_);
  ULONG call = next_call_++;
  // Call number 0 is skipped on wrap-around: after 0xFFFFFFFF the next call gets 1.
  if (next_call_ == 0) next_call_ = 1;
  calls_[call] = slot;
  // ReaderLoop sets broken_ and fails the registered slots under this same lock. A slot is
  // therefore either in the table for that pass or sees broken_ here; without this check a late
  // call would wait for an answer that cannot come.
  if (broken_.load()) {
    std::lock_guard<std::mutex> slot_lock(slot->lock);
    slot->failed = true;
  }
  return call;
}

void ClientAssociation::Unregister(ULONG call) {
  std::lock_guard<std::mutex> lock(lock_);
  calls_.erase(call);
}

// Runs on the association's own thread until Receive fails or an unexpected frame type arrives,
// then fails every call still registered.
void ClientAssociation::ReaderLoop() {
  Frame frame;
  while (connection_.Receive(&frame)) {
    const bool to_call = frame.type == FrameType::kResponse || frame.type == FrameType::kFault ||
                         frame.type == FrameType::kCallback;
    if (!to_call) break;  // a server sends nothing else
    // Held to the end of the iteration, including the notify. Unregister needs this lock, so the
    // slot on the caller's stack cannot vanish between the lookup and the wake-up.
    std::unique_lock<std::mutex> lock(lock_);
    auto it = calls_.find(frame.call);
    if (it == calls_.end()) {
      // Released first so that the table is not locked while the fault frame is written.
      lock.unlock();
      // A callback for a call that was cancelled or has ended: it fails.
      if (frame.type == FrameType::kCallback)
        connection_.Send(FrameType::kCallbackFault, frame.call, frame.number, RPC_S_CALL_FAILED);
      continue;
    }
    CallSlot* slot = it->second;
    {
      std::lock_guard<std::mutex> slot_lock(slot->lock);
      slot->frames.push_back(std::move(frame));
    }
    slot->changed.notify_all();
    // The old value was moved into the queue, so the next Receive starts from a fresh frame.
    frame = Frame();
  }
  // Also reached after an unexpected frame, when the socket is still open; the shutdown makes the
  // break final for both directions.
  connection_.Shutdown();
  std::lock_guard<std::mutex> lock(lock_);
  broken_.store(true);
  for (auto& entry : calls_) {
    {
      std::lock_guard<std::mutex> slot_lock(entry.second->lock);
      entry.second->failed = true;
    }
    entry.second->changed.notify_all();
  }
}

// Compares only the pointer value and never dereferences it, so a null or foreign handle yields
// null.
Binding* FindBinding(RPC_BINDING_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_bindings_lock);
  auto* binding = static_cast<Binding*>(handle);
  return g_bindings.count(binding) != 0 ? binding : nullptr;
}

RPC_BINDING_HANDLE NewBinding(std::unique_ptr<Binding> binding) {
  std::lock_guard<std::mutex> lock(g_bindings_lock);
  Binding* raw = binding.release();
  g_bindings.insert(raw);
  return raw;
}

}  // namespace zyl::rpc

using namespace zyl::rpc;

// The handle stays null on every failure after the argument check. No connection is made here; the
// first RpcClientCall opens it.
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* handle) {
  if (handle == nullptr) return RPC_S_INVALID_ARG;
  *handle = nullptr;
  RPC_WSTR object = nullptr, seq = nullptr, address = nullptr, endpoint = nullptr,
           options = nullptr;
  RPC_STATUS status =
      RpcStringBindingParseW(string_binding, &object, &seq, &address, &endpoint, &options);
  if (status != RPC_S_OK) return status;
  auto binding = std::make_unique<Binding>();
  binding->object_text = object;
  binding->protseq = seq;
  binding->address = address;
  binding->endpoint = endpoint;
  binding->options = options;
  RpcStringFreeW(&object);
  RpcStringFreeW(&seq);
  RpcStringFreeW(&address);
  RpcStringFreeW(&endpoint);
  RpcStringFreeW(&options);
  if (binding->protseq != u"ncacn_ip_tcp") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  for (char16_t c : binding->endpoint)
    if (c < u'0' || c > u'9') return RPC_S_INVALID_ENDPOINT_FORMAT;
  // The digit check above and the limit of five characters keep std::stoul from throwing. "65535"
  // passes, "65536" is refused by value and "100000" by length; an empty endpoint skips the
  // conversion and is resolved at call time.
  if (binding->endpoint.size() > 5 ||
      (!binding->endpoint.empty() &&
       std::stoul(zyl::platform::Utf16ToUtf8Lossy(binding->endpoint)) > 65535))
    return RPC_S_INVALID_ENDPOINT_FORMAT;
  if (!binding->object_text.empty() &&
      UuidFromStringW(const_cast<RPC_WSTR>(binding->object_text.c_str()), &binding->object) !=
          RPC_S_OK)
    return RPC_S_INVALID_STRING_UUID;
  *handle = NewBinding(std::move(binding));
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE handle, RPC_WSTR* string_binding) {
  Binding* b = FindBinding(handle);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lock(b->lock);
  return RpcStringBindingComposeW(
      const_cast<RPC_WSTR>(b->object_text.c_str()), const_cast<RPC_WSTR>(b->protseq.c_str()),
      const_cast<RPC_WSTR>(b->address.c_str()), const_cast<RPC_WSTR>(b->endpoint.c_str()),
      const_cast<RPC_WSTR>(b->options.c_str()), string_binding);
}

RPC_STATUS RpcBindingSetObject(RPC_BINDING_HANDLE handle, UUID* object_uuid) {
  Binding* b = FindBinding(handle);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lock(b->lock);
  // The binary and text forms change together under the lock: calls send the former,
  // RpcBindingToStringBindingW prints the latter. Null clears both.
  b->object = object_uuid != nullptr ? *object_uuid : GUID{};
  b->object_text = object_uuid != nullptr
                       ? zyl::platform::FormatGuid(b->object, zyl::platform::GuidForm::kPlainLower)
                       : std::u16string();
  return RPC_S_OK;
}

RPC_STATUS RpcBindingInqObject(RPC_BINDING_HANDLE handle, UUID* object_uuid) {
  Binding* b = FindBinding(handle);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (object_uuid == nullptr) return RPC_S_INVALID_ARG;
  std::lock_guard<std::mutex> lock(b->lock);
  *object_uuid = b->object;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingInqConnectedPeer(RPC_BINDING_HANDLE handle, ULONG* address, USHORT* port) {
  Binding* b = FindBinding(handle);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (address == nullptr || port == nullptr) return RPC_S_INVALID_ARG;
  std::shared_ptr<ClientAssociation> association;
  {
    std::lock_guard<std::mutex> lock(b->lock);
    // The copied pointer keeps the association, and with it the socket, alive during getpeername
    // even if another thread resets the binding.
    association = b->association;
  }
  if (!association || association->broken()) return RPC_S_NOT_CONNECTED;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(association->connection().fd(), reinterpret_cast<sockaddr*>(&peer),
                    &length) != 0 ||
      peer.sin_family != AF_INET)
    return RPC_S_NOT_CONNECTED;
  *address = peer.sin_addr.s_addr;
  *port = ntohs(peer.sin_port);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* handle) {
  if (handle == nullptr) return RPC_S_INVALID_ARG;
  Binding* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_bindings_lock);
    b = static_cast<Binding*>(*handle);
    // Erasing under the lock decides which of two concurrent frees wins; the loser gets
    // RPC_S_INVALID_BINDING and deletes nothing.
    if (g_bindings.erase(b) == 0) return RPC_S_INVALID_BINDING;
  }
  // Done outside the global lock, since dropping the last reference to an association joins its
  // reader thread.
  delete b;
  *handle = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingReset(RPC_BINDING_HANDLE handle) {
  Binding* b = FindBinding(handle);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  std::shared_ptr<ClientAssociation> association;
  {
    std::lock_guard<std::mutex> lock(b->lock);
    // Detaching the association makes the next call open a new one. Calls in progress hold their
    // own references and fail once the reader loop ends.
    association = std::move(b->association);
  }
  if (association) association->Close();
  return RPC_S_OK;
}

RPC_STATUS RpcClientCall(RPC_BINDING_HANDLE handle, RPC_IF_HANDLE iface, ULONG procedure,
                         const RpcBuffer& in, RpcBuffer* out,
                         std::shared_ptr<void>* association_used) {
  Binding* b = FindBinding(handle);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (iface == nullptr || out == nullptr) return RPC_S_INVALID_ARG;
  std::shared_ptr<ClientAssociation> association;
  GUID object{};
  {
    // Held through name resolution and connecting, so threads making their first calls together
    // end up sharing one connection. Other operations on this binding wait meanwhile.
    std::lock_guard<std::mutex> lock(b->lock);
    object = b->object;
    if (b->association && !b->association->broken()) {
      association = b->association;
    } else {
      ULONG address = 0;
      if (!ResolveNetworkAddress(b->address, &address)) return RPC_S_SERVER_UNAVAILABLE;
      USHORT port = 0;
      if (!b->endpoint.empty()) {
        port = static_cast<USHORT>(std::stoul(zyl::platform::Utf16ToUtf8Lossy(b->endpoint)));
      } else {
        // The endpoint map knows only the servers of this computer.
        const bool local = (ntohl(address) >> 24) == 127;
        if (!local || (!EndpointMapRead(iface->InterfaceId, b->object, &port) &&
                       !EndpointMapRead(iface->InterfaceId, GUID{}, &port)))
          return EPT_S_NOT_REGISTERED;
      }
      RPC_STATUS status = RPC_S_OK;
      b->association = ClientAssociation::Open(address, port, &status);
      if (!b->association) return status;
      association = b->association;
    }
  }
  // Set before anything is sent, so the caller receives the association even when the call then
  // fails.
  if (association_used != nullptr) *association_used = association;

  CallSlot slot;
  const ULONG call = association->Register(&slot);
  const DWORD thread = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(g_active_lock);
    g_active[thread] = ActiveCall{&slot};
    if (g_pending_cancel.erase(thread) != 0) slot.cancelled = true;
  }
  // Declared after the slot and so destroyed before it on every return path. Each removal takes
  // the lock under which other threads use the slot, so none can touch it afterwards.
  struct Cleanup {
    ClientAssociation* association;
    ULONG call;
    DWORD thread;
    ~Cleanup() {
      {
        std::lock_guard<std::mutex> lock(g_active_lock);
        g_active.erase(thread);
      }
      association->Unregister(call);
    }
  } cleanup{association.get(), call, thread};

  BYTE prefix[kRequestPrefixSize];
  RpcBuffer prefix_buffer;
  RpcWriter prefix_writer(&prefix_buffer);
  WriteGuid(prefix_writer, iface->InterfaceId);
  prefix_writer.U16(iface->MajorVersion);
  prefix_writer.U16(iface->MinorVersion);
  WriteGuid(prefix_writer, object);
  // The writer produced 16 + 2 + 2 + 16 = 36 bytes; kRequestPrefixSize must not exceed that, or
  // the copy would read past the buffer.
  std::memcpy(prefix, prefix_buffer.data(), sizeof prefix);
  if (!association->connection().Send(FrameType::kRequest, call, procedure, 0, prefix,
                                      sizeof prefix, in.data(), in.size())) {
    // Closing ends the reader loop, so other calls on this association fail too and the next call
    // reconnects.
    association->Close();
    return RPC_S_CALL_FAILED;
  }

  bool cancel_sent = false;
  std::chrono::steady_clock::time_point cancel_deadline{};
  for (;;) {
    Frame frame;
    bool cancel_now = false;
    {
      std::unique_lock<std::mutex> lock(slot.lock);
      for (;;) {
        // Queued frames come before failure and cancellation, so an answer that arrived just
        // before the connection broke is still delivered.
        if (!slot.frames.empty()) break;
        if (slot.failed) return RPC_S_CALL_FAILED;
        if (slot.cancelled && !cancel_sent) {
          cancel_now = true;
          break;
        }
        // The deadline is fixed when the cancel is sent. With a time-out of 5, callbacks served
        // meanwhile use up part of the 5 seconds rather than extending them.
        if (cancel_sent && t_cancel_timeout != RPC_C_CANCEL_INFINITE_TIMEOUT) {
          if (slot.changed.wait_until(lock, cancel_deadline) == std::cv_status::timeout &&
              slot.frames.empty())
            return RPC_S_CALL_CANCELLED;
        } else {
          // Unbounded by design: a call lasts until the server answers, the
          // connection ends or the call is cancelled.
          slot.changed.wait(lock);
        }
      }
      if (!cancel_now) {
        frame = std::move(slot.frames.front());
        slot.frames.pop_front();
      }
    }
    // The cancel frame is sent after the slot lock is released, and once only. The loop then goes
    // on, because the server may still answer or make callbacks.
    if (cancel_now) {
      cancel_sent = true;
      association->connection().Send(FrameType::kCancel, call, 0, 0);
      if (t_cancel_timeout == 0) return RPC_S_CALL_CANCELLED;
      if (t_cancel_timeout != RPC_C_CANCEL_INFINITE_TIMEOUT)
        cancel_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(t_cancel_timeout);
      continue;
    }
    switch (frame.type) {
      case FrameType::kResponse:
        *out = std::move(frame.body);
        return RPC_S_OK;
      case FrameType::kFault:
        // A fault carrying status 0 would read as RPC_S_OK, so it is turned into a failure.
        return frame.status != 0 ? static_cast<RPC_STATUS>(frame.status) : RPC_S_CALL_FAILED;
      case FrameType::kCallback: {
        RPC_STATUS status = RPC_S_PROCNUM_OUT_OF_RANGE;
        RpcBuffer reply;
        // With a CallbackCount of 3, numbers 0 to 2 are valid; a higher number or a null entry is
        // answered with a fault and the call goes on.
        if (frame.number < iface->CallbackCount && iface->Callbacks[frame.number] != nullptr) {
          RpcReader reader(frame.body.data(), frame.body.size());
          RpcWriter writer(&reply);
          // An exception leaving the stub would abandon the call with the server's callback
          // unanswered; it becomes a fault instead.
          try {
            status = iface->Callbacks[frame.number](reader, writer);
          } catch (...) {
            status = RPC_S_CALL_FAILED;
          }
        }
        if (status == RPC_S_OK)
          association->connection().Send(FrameType::kCallbackResponse, call, frame.number, 0,
                                         reply.data(), reply.size());
        else
          association->connection().Send(FrameType::kCallbackFault, call, frame.number,
                                         static_cast<ULONG>(status));
        break;
      }
      default:
        break;
    }
  }
}

void RpcClientContextIn(RpcWriter& out, void* context) {
  out.U64(context != nullptr ? static_cast<ClientContext*>(context)->token : 0);
}

bool RpcClientContextOut(RpcReader& in, const std::shared_ptr<void>& association, void** context) {
  ULONG64 token = 0;
  if (!in.U64(&token)) return false;
  // *context must be null or an object made here, since it may be deleted or written to below.
  auto* existing = static_cast<ClientContext*>(*context);
  if (token == 0) {
    delete existing;
    *context = nullptr;
    return true;
  }
  if (existing != nullptr) {
    // Only the token changes; the object keeps the association it was created with.
    existing->token = token;
    return true;
  }
  auto* made = new ClientContext;
  made->token = token;
  made->association = association;
  *context = made;
  return true;
}

void RpcSsDestroyClientContext(void** context) {
  if (context == nullptr) return;
  delete static_cast<ClientContext*>(*context);
  *context = nullptr;
}

RPC_STATUS RpcCancelThread(HANDLE thread) {
  const DWORD id = GetThreadId(thread);
  if (id == 0) return RPC_S_INVALID_ARG;
  // Held until after the notify: the call's cleanup needs this lock to remove its entry, so the
  // slot outlives its use here.
  std::lock_guard<std::mutex> lock(g_active_lock);
  auto it = g_active.find(id);
  if (it == g_active.end()) {
    g_pending_cancel.insert(id);
    return RPC_S_OK;
  }
  {
    std::lock_guard<std::mutex> slot_lock(it->second.slot->lock);
    it->second.slot->cancelled = true;
  }
  it->second.slot->changed.notify_all();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtSetCancelTimeout(LONG seconds) {
  // Any non-negative number of seconds is accepted; -1 means infinite and -2 is refused.
  if (seconds < 0 && seconds != RPC_C_CANCEL_INFINITE_TIMEOUT) return RPC_S_INVALID_ARG;
  t_cancel_timeout = seconds;
  return RPC_S_OK;
}
