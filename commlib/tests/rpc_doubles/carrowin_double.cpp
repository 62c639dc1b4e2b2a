// A stand-in for the RPC server library: listens on a Unix-domain socket in
// the instance's runtime directory for the service's endpoint and runs one
// thread per client, which calls the registered handler procedures (client
// connected, data, disconnected or run down) and sends the header and the
// handler's reply back to a client that waits.
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "commlib/rpc_library_api.h"
#include "commlib/tests/rpc_doubles/double_wire.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace zyl::rpc;

namespace {

struct Service;

struct Client {
  uint16_t id = 0;
  int fd = -1;
  std::thread thread;
  std::mutex write_lock;
};

struct Service {
  uint16_t handle = 0;
  int listen_fd = -1;
  std::string path;
  std::thread acceptor;
  std::mutex lock;
  std::map<uint16_t, std::shared_ptr<Client>> clients;
  struct Handler {
    ServerHandlerProc proc = nullptr;
    void* user = nullptr;
  } handlers[8];
  AllocFunc alloc = nullptr;
  FreeFunc free_func = nullptr;
  std::vector<std::u16string> protocols;
  bool stopping = false;
  uint16_t next_client = 1;

  int Call(uint16_t type, uint16_t client, MessageHeader* header, DataDescriptor** reply_slot,
           DataDescriptor* data) {
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopping || type >= 8) return 0;
      handler = handlers[type];
    }
    if (handler.proc == nullptr) return 0;
    MessageHeader* header_ptr = header;
    EventRecord record{type, &header_ptr, reply_slot, data, handler.user};
    return handler.proc(client, &record);
  }
  void Free(void* block) {
    if (block == nullptr) return;
    if (free_func != nullptr) {
      free_func(block);
    } else {
      std::free(block);
    }
  }
};

std::mutex g_lock;

std::map<uint16_t, std::shared_ptr<Service>> g_services;
uint16_t g_next_service = 1;
rpc_double::Retired g_retired;

std::shared_ptr<Service> Find(uint16_t handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_services.find(handle);
  return it == g_services.end() ? nullptr : it->second;
}

void Serve(std::shared_ptr<Service> service, std::shared_ptr<Client> client) {
  rpc_double::Frame frame;
  bool said_bye = false;
  bool greeted = rpc_double::ReadFrame(client->fd, &frame) && frame.kind == rpc_double::kHello;
  if (greeted) {
    MessageHeader none{};
    service->Call(kServerClientConnected, client->id, &none, nullptr, nullptr);
    while (rpc_double::ReadFrame(client->fd, &frame)) {
      if (frame.kind == rpc_double::kBye) {
        said_bye = true;
        break;
      }
      if (frame.kind != rpc_double::kCall) continue;
      MessageHeader header;
      std::memcpy(&header, frame.bytes.data(), sizeof(header));
      DataDescriptor data{static_cast<uint32_t>(frame.bytes.size() - sizeof(header)), 0,
                          frame.bytes.data() + sizeof(header)};
      DataDescriptor* reply = nullptr;
      service->Call(kServerData, client->id, &header, &reply, &data);
      if (frame.call_id != 0) {
        rpc_double::SendFrame(client->fd, client->write_lock, rpc_double::kReply, frame.call_id,
                              &header, sizeof(header), reply != nullptr ? reply->bytes : nullptr,
                              reply != nullptr && reply->bytes != nullptr ? reply->length : 0);
      }
      if (reply != nullptr) {
        service->Free(reply->bytes);
        service->Free(reply);
      }
    }
    MessageHeader none2{};
    service->Call(said_bye ? kServerClientDisconnected : kServerClientRunDown, client->id, &none2,
                  nullptr, nullptr);
  }
  std::lock_guard<std::mutex> guard(service->lock);
  if (!service->stopping) {  // else RemoveRpcServiceEx joins the thread
    service->clients.erase(client->id);
    ::close(client->fd);
    g_retired.Add(std::move(client->thread));
  }
}

void Accept(std::shared_ptr<Service> service) {
  for (;;) {
    int fd = ::accept4(service->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> guard(service->lock);
    if (service->stopping) {
      ::close(fd);
      return;
    }
    auto client = std::make_shared<Client>();
    client->fd = fd;
    client->id = service->next_client++;
    service->clients[client->id] = client;
    client->thread = std::thread(Serve, service, client);
  }
}

}  // namespace

DOUBLE_EXPORT uint32_t RPCSERVER_InstallRpcServiceEx(const ServiceDescriptor* descriptor,
                                                     uint16_t* handle) {
  if (descriptor == nullptr || handle == nullptr || descriptor->endpoint == nullptr ||
      descriptor->protocol_count == 0 || descriptor->protocols == nullptr) {
    return 87;  // ERROR_INVALID_PARAMETER
  }
  auto service = std::make_shared<Service>();
  for (uint32_t i = 0; i < descriptor->protocol_count; ++i)
    service->protocols.emplace_back(descriptor->protocols[i]);
  service->path = rpc_double::SocketPath(descriptor->endpoint);
  service->listen_fd = rpc_double::ListenOn(service->path);
  if (service->listen_fd < 0) return 1740;  // the endpoint is taken or cannot be made
  std::lock_guard<std::mutex> guard(g_lock);
  service->handle = g_next_service++;
  g_services[service->handle] = service;
  service->acceptor = std::thread(Accept, service);
  *handle = service->handle;
  return 0;
}

DOUBLE_EXPORT uint32_t RPCSERVER_RemoveRpcServiceEx(uint16_t handle) {
  std::shared_ptr<Service> service;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_services.find(handle);
    if (it == g_services.end()) return 6;  // ERROR_INVALID_HANDLE
    service = it->second;
    g_services.erase(it);
  }
  std::map<uint16_t, std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> guard(service->lock);
    service->stopping = true;
    clients.swap(service->clients);
  }
  ::shutdown(service->listen_fd, SHUT_RDWR);
  service->acceptor.join();
  ::close(service->listen_fd);
  ::unlink(service->path.c_str());
  for (auto& [id, client] : clients) ::shutdown(client->fd, SHUT_RDWR);
  for (auto& [id, client] : clients) {
    if (client->thread.get_id() == std::this_thread::get_id()) {
      client->thread.detach();
    } else {
      client->thread.join();
    }
    ::close(client->fd);
  }
  return 0;
}

DOUBLE_EXPORT uint32_t RPCSERVER_SetNewProcHandlerEx(uint16_t handle, uint16_t type,
                                                     ServerHandlerProc proc, void* user) {
  std::shared_ptr<Service> service = Find(handle);
  if (service == nullptr) return 6;
  if (type >= 8) return 87;
  std::lock_guard<std::mutex> guard(service->lock);
  service->handlers[type] = {proc, user};
  return 0;
}

DOUBLE_EXPORT uint32_t RPCSERVER_SetCustomMemoryMgmtFuncsEx(uint16_t handle, AllocFunc alloc,
                                                            FreeFunc free_func) {
  std::shared_ptr<Service> service = Find(handle);
  if (service == nullptr) return 6;
  std::lock_guard<std::mutex> guard(service->lock);
  service->alloc = alloc;
  service->free_func = free_func;
  return 0;
}

// Test hooks of the double (not part of the library's interface).

// Sends `data` to a client unasked (the client library's data event).
DOUBLE_EXPORT uint32_t RPCSERVER_DoublePush(uint16_t handle, uint16_t client_id, uint32_t command,
                                            const void* data, uint32_t length) {
  std::shared_ptr<Service> service = Find(handle);
  if (service == nullptr) return 6;
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> guard(service->lock);
    auto it = service->clients.find(client_id);
    if (it == service->clients.end()) return 6;
    client = it->second;
  }
  MessageHeader header{0, command, 0, 1, {0, 0, 0}, 0};
  return rpc_double::SendFrame(client->fd, client->write_lock, rpc_double::kPush, 0, &header,
                               sizeof(header), data, length)
             ? 0
             : 1;
}

// The protocol sequences the service was installed with, joined by ';'.
DOUBLE_EXPORT uint32_t RPCSERVER_DoubleProtocols(uint16_t handle, WCHAR* buffer, uint32_t size) {
  std::shared_ptr<Service> service = Find(handle);
  if (service == nullptr || buffer == nullptr || size == 0) return 0;
  std::u16string joined;
  for (const std::u16string& protocol : service->protocols) {
    if (!joined.empty()) joined += u';';
    joined += protocol;
  }
  size_t n = std::min<size_t>(joined.size(), size - 1);
  std::memcpy(buffer, joined.data(), n * 2);
  buffer[n] = 0;
  return static_cast<uint32_t>(service->protocols.size());
}
