// A stand-in for the RPC client library: connects to the server double's
// socket for the bound endpoint, sends messages, waits for replies, and
// calls the registered handler procedures on its receiver thread (data the
// server pushes, server run-down when the server goes away).
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "commlib/rpc_library_api.h"
#include "commlib/tests/rpc_doubles/double_wire.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace zyl::rpc;

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(10);

struct Connection {
  uint32_t id = 0;
  int fd = -1;
  std::thread receiver;
  std::mutex write_lock;
  std::mutex lock;
  std::condition_variable changed;
  struct Handler {
    ClientHandlerProc proc = nullptr;
    void* user = nullptr;
  } handlers[8];
  std::map<uint32_t, std::optional<std::vector<uint8_t>>> pending;
  uint32_t next_call = 1;
  bool closed = false;  // Disconnect was called: no more handler calls
  bool dead = false;    // the stream ended

  int Call(uint16_t type, MessageHeader* header, DataDescriptor* data) {
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (closed || type >= 8) return 0;
      handler = handlers[type];
    }
    if (handler.proc == nullptr) return 0;
    MessageHeader* header_ptr = header;
    EventRecord record{type, &header_ptr, nullptr, data, handler.user};
    return handler.proc(id, &record);
  }
};

std::mutex g_lock;
std::u16string g_endpoint;
bool g_bound = false;

std::map<uint32_t, std::shared_ptr<Connection>> g_connections;
uint32_t g_next_connection = 1;
rpc_double::Retired g_retired;
AllocFunc g_alloc = nullptr;

// Without registered functions replies come from the library's own heap,
// which is not the C heap: a block freed elsewhere fails loudly.
constexpr size_t kOwnHeapPrefix = 16;
void* OwnAlloc(uint32_t size) {
  auto* block = static_cast<uint8_t*>(std::malloc(size + kOwnHeapPrefix));
  return block != nullptr ? block + kOwnHeapPrefix : nullptr;
}
FreeFunc g_free = nullptr;

std::shared_ptr<Connection> Find(uint32_t id) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_connections.find(id);
  return it == g_connections.end() ? nullptr : it->second;
}

void Receive(std::shared_ptr<Connection> connection) {
  rpc_double::Frame frame;
  while (rpc_double::ReadFrame(connection->fd, &frame)) {
    if (frame.kind == rpc_double::kReply) {
      std::lock_guard<std::mutex> guard(connection->lock);
      auto it = connection->pending.find(frame.call_id);
      if (it != connection->pending.end()) it->second = std::move(frame.bytes);
      connection->changed.notify_all();
    } else if (frame.kind == rpc_double::kPush) {
      MessageHeader header;
      std::memcpy(&header, frame.bytes.data(), sizeof(header));
      DataDescriptor data{static_cast<uint32_t>(frame.bytes.size() - sizeof(header)), 0,
                          frame.bytes.data() + sizeof(header)};
      connection->Call(kClientData, &header, &data);
    }
  }
  bool run_down;
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    connection->dead = true;
    run_down = !connection->closed;
    connection->changed.notify_all();
  }
  if (!run_down) return;  // Disconnect owns the thread and joins it
  MessageHeader header{};
  connection->Call(kClientServerRunDown, &header, nullptr);
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_connections.find(connection->id);
  if (it != g_connections.end() && it->second == connection) {
    g_connections.erase(it);
    ::close(connection->fd);
    g_retired.Add(std::move(connection->receiver));
  }
}

}  // namespace

DOUBLE_EXPORT int RPCCLIENT_SetUserBinding(const WCHAR* protocol, const WCHAR* /*address*/,
                                           const WCHAR*, const WCHAR*, const WCHAR* endpoint) {
  if (protocol == nullptr || endpoint == nullptr) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  g_endpoint = endpoint;
  g_bound = true;
  return 1;
}

DOUBLE_EXPORT uint32_t RPCCLIENT_ConnectWithoutReconnect(const WCHAR* client_name) {
  std::u16string endpoint;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_bound) return 0;
    endpoint = g_endpoint;
  }
  int fd = rpc_double::ConnectTo(rpc_double::SocketPath(endpoint.c_str()));
  if (fd < 0) return 0;
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  std::u16string name = client_name != nullptr ? client_name : u"";
  if (!rpc_double::SendFrame(fd, connection->write_lock, rpc_double::kHello, 0, name.data(),
                             name.size() * 2)) {
    ::close(fd);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  connection->id = g_next_connection++;
  g_connections[connection->id] = connection;
  connection->receiver = std::thread(Receive, connection);
  return connection->id;
}

DOUBLE_EXPORT int RPCCLIENT_Disconnect(uint32_t id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_connections.find(id);
    if (it == g_connections.end()) return 0;
    connection = it->second;
    g_connections.erase(it);
  }
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    connection->closed = true;
  }
  rpc_double::SendFrame(connection->fd, connection->write_lock, rpc_double::kBye, 0, nullptr, 0);
  ::shutdown(connection->fd, SHUT_RDWR);
  // A running handler ends before the connection does.
  if (connection->receiver.get_id() == std::this_thread::get_id()) {
    connection->receiver.detach();
  } else {
    connection->receiver.join();
  }
  ::close(connection->fd);
  return 1;
}

DOUBLE_EXPORT int RPCCLIENT_SetHandlerProc(uint32_t id, uint16_t type, ClientHandlerProc proc,
                                           void* user) {
  std::shared_ptr<Connection> connection = Find(id);
  if (connection == nullptr || type >= 8) return 0;
  std::lock_guard<std::mutex> guard(connection->lock);
  connection->handlers[type] = {proc, user};
  return 1;
}

DOUBLE_EXPORT int RPCCLIENT_SetCustomMemoryMgmtFuncs(AllocFunc alloc, FreeFunc free_func) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_alloc = alloc;
  g_free = free_func;
  return 1;
}

DOUBLE_EXPORT int RPCCLIENT_ByteStreamToServer(uint32_t id, uint32_t /*channel*/,
                                               MessageHeader* header, const void* data,
                                               uint32_t length, void** reply,
                                               uint32_t* reply_length) {
  std::shared_ptr<Connection> connection = Find(id);
  if (connection == nullptr || header == nullptr || (data == nullptr && length != 0)) return 0;
  bool wait = reply != nullptr && reply_length != nullptr;
  uint32_t call_id = 0;
  {
    std::lock_guard<std::mutex> guard(connection->lock);
    if (connection->dead) return 0;
    if (wait) {
      call_id = connection->next_call++;
      connection->pending[call_id];
    }
  }
  if (!rpc_double::SendFrame(connection->fd, connection->write_lock, rpc_double::kCall, call_id,
                             header, sizeof(*header), data, length)) {
    std::lock_guard<std::mutex> guard(connection->lock);
    connection->pending.erase(call_id);
    return 0;
  }
  if (!wait) return 1;
  std::vector<uint8_t> bytes;
  {
    std::unique_lock<std::mutex> guard(connection->lock);
    bool answered = connection->changed.wait_for(guard, kReplyTimeout, [&] {
      return connection->dead || connection->pending[call_id].has_value();
    });
    auto it = connection->pending.find(call_id);
    if (answered && it->second.has_value()) bytes = std::move(*it->second);
    connection->pending.erase(it);
    if (bytes.size() < sizeof(MessageHeader)) return 0;
  }
  MessageHeader answer;
  std::memcpy(&answer, bytes.data(), sizeof(answer));
  header->status = answer.status;
  uint32_t size = static_cast<uint32_t>(bytes.size() - sizeof(answer));
  void* buffer = nullptr;
  if (size != 0) {
    AllocFunc alloc;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      alloc = g_alloc;
    }
    buffer = alloc != nullptr ? alloc(size) : OwnAlloc(size);
    if (buffer == nullptr) return 0;
    std::memcpy(buffer, bytes.data() + sizeof(answer), size);
  }
  *reply = buffer;
  *reply_length = size;
  return 1;
}

// Bound by the wrappers, never called.
DOUBLE_EXPORT int RPCCLIENT_Connect() { return 0; }
DOUBLE_EXPORT int RPCCLIENT_DisconnectEx() { return 0; }
DOUBLE_EXPORT int RPCCLIENT_SetTraceMode() { return 0; }
DOUBLE_EXPORT int RPCCLIENT_SetHandlerEvent() { return 0; }
#ifndef BRANDOCK_DOUBLE_WITHOUT_LOCK_EVENT_DATA
DOUBLE_EXPORT int RPCCLIENT_LockEventData() { return 0; }
#endif
DOUBLE_EXPORT int RPCCLIENT_UnlockEventData() { return 0; }
