// Server side of the RPC runtime: endpoints, interfaces, the accept thread,
// one reader thread per connection, worker threads for the calls, the
// current call's services (callbacks, cancel event, association, caller
// address) and server context handles with their rundown.
//
// Lock order: g_server.lock, then an association's lock, then a call's lock.
// Nothing is called out (manager routines, rundowns, frame writes) under any
// of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/rpc/rpc_binding.h"
#include "platform/thread/thread.h"

namespace zyl::rpc {
namespace {

class ServerAssociation;

struct ServerCall {
  std::shared_ptr<ServerAssociation> association;
  ULONG call = 0;
  HANDLE cancel_event = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Frame> frames;
  bool cancelled = false;
  bool failed = false;
};

struct ServerContext {
  void* value = nullptr;
  RpcContextRundown rundown = nullptr;
  ServerCall* in_use_by = nullptr;
};

class ServerAssociation : public std::enable_shared_from_this<ServerAssociation> {
 public:
  ServerAssociation(int fd, ULONG64 id, const sockaddr_in& peer, const sockaddr_in& local)
      : connection(fd), id(id), peer(peer), local(local) {}
  Connection connection;
  const ULONG64 id;
  const sockaddr_in peer;
  const sockaddr_in local;
  std::mutex lock;
  std::map<ULONG, std::shared_ptr<ServerCall>> calls;
  std::map<ULONG64, ServerContext> contexts;
  bool closed = false;
};

struct ListenSocket {
  int fd;
  USHORT port;
};

struct Server {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ListenSocket> sockets;
  std::vector<RPC_IF_HANDLE> interfaces;
  bool listening = false;
  bool stop_requested = false;
  UINT max_calls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  UINT min_threads = 1;
  std::thread acceptor;
  int wake[2] = {-1, -1};
  std::map<ULONG64, std::shared_ptr<ServerAssociation>> associations;
  ULONG64 next_association = 1;
  size_t active_calls = 0;
  size_t readers = 0;
  // Worker threads: they wait on their own condition, one woken per job.
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  size_t idle_workers = 0;
  size_t workers = 0;
};

Server& TheServer() {
  static Server* server = new Server;  // lives to the process's end: workers may outlive statics
  return *server;
}

thread_local ServerCall* t_call = nullptr;
std::atomic<ULONG64> g_next_token{0};

ULONG64 NewToken() {
  ULONG64 expected = g_next_token.load();
  if (expected == 0) {
    std::random_device random;
    const ULONG64 seed = (static_cast<ULONG64>(random()) << 32 | random()) | 1;
    g_next_token.compare_exchange_strong(expected, seed);
  }
  ULONG64 token = g_next_token.fetch_add(0x9E3779B97F4A7C15ull);
  return token == 0 ? 1 : token;
}

DWORD WorkerMain(LPVOID) {
  Server& s = TheServer();
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    while (s.jobs.empty()) {
      ++s.idle_workers;
      const bool woke =
          s.work.wait_for(lock, std::chrono::seconds(30), [&] { return !s.jobs.empty(); });
      --s.idle_workers;
      if (!woke && s.workers > s.min_threads) {
        --s.workers;
        return 0;
      }
    }
    std::function<void()> job = std::move(s.jobs.front());
    s.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void Submit(std::function<void()> job) {
  Server& s = TheServer();
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.jobs.push_back(std::move(job));
    if (s.idle_workers < s.jobs.size()) {
      ++s.workers;
      start = true;
    }
  }
  s.work.notify_one();
  if (start) {
    HANDLE thread = CreateThread(nullptr, 0, &WorkerMain, nullptr, 0, nullptr);
    if (thread != nullptr) {
      CloseHandle(thread);
    } else {
      std::lock_guard<std::mutex> lock(s.lock);
      --s.workers;
    }
  }
}

// Ends an association: its calls fail, its idle context handles run down.
void CloseAssociation(const std::shared_ptr<ServerAssociation>& a) {
  std::vector<ServerContext> rundowns;
  {
    std::lock_guard<std::mutex> lock(a->lock);
    if (!a->closed) {
      a->closed = true;
      for (auto& entry : a->calls) {
        {
          std::lock_guard<std::mutex> call_lock(entry.second->lock);
          entry.second->failed = true;
        }
        SetEvent(entry.second->cancel_event);
        entry.second->changed.notify_all();
      }
      for (auto it = a->contexts.begin(); it != a->contexts.end();) {
        if (it->second.in_use_by == nullptr) {
          rundowns.push_back(it->second);
          it = a->contexts.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  a->connection.Shutdown();
  for (const ServerContext& c : rundowns)
    if (c.rundown != nullptr) c.rundown(c.value);
}

RPC_IF_HANDLE FindInterface(const GUID& id, USHORT major) {
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.lock);
  for (RPC_IF_HANDLE i : s.interfaces)
    if (std::memcmp(&i->InterfaceId, &id, sizeof id) == 0 && i->MajorVersion == major) return i;
  return nullptr;
}

void FinishCall(const std::shared_ptr<ServerCall>& call) {
  std::vector<ServerContext> rundowns;
  ServerAssociation& a = *call->association;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    a.calls.erase(call->call);
    for (auto it = a.contexts.begin(); it != a.contexts.end();) {
      if (it->second.in_use_by == call.get()) {
        it->second.in_use_by = nullptr;
        if (a.closed) {
          rundowns.push_back(it->second);
          it = a.contexts.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (const ServerContext& c : rundowns)
    if (c.rundown != nullptr) c.rundown(c.value);
  CloseHandle(call->cancel_event);
  Server& s = TheServer();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    --s.active_calls;
  }
  s.changed.notify_all();
}

void RunCall(const std::shared_ptr<ServerCall>& call, const Frame& frame) {
  RPC_STATUS status = RPC_S_OK;
  RpcBuffer out;
  if (frame.body.size() < kRequestPrefixSize) {
    status = RPC_S_PROTOCOL_ERROR;
  } else {
    GUID id;
    std::memcpy(&id, frame.body.data(), sizeof id);
    USHORT major = static_cast<USHORT>(frame.body[16] | frame.body[17] << 8);
    RPC_IF_HANDLE iface = FindInterface(id, major);
    if (iface == nullptr) {
      status = RPC_S_UNKNOWN_IF;
    } else if (frame.number >= iface->ProcedureCount ||
               iface->Procedures[frame.number] == nullptr) {
      status = RPC_S_PROCNUM_OUT_OF_RANGE;
    } else {
      RpcReader reader(frame.body.data() + kRequestPrefixSize,
                       frame.body.size() - kRequestPrefixSize);
      RpcWriter writer(&out);
      t_call = call.get();
      try {
        status = iface->Procedures[frame.number](reader, writer);
      } catch (const std::bad_alloc&) {
        status = RPC_S_OUT_OF_MEMORY;
      } catch (...) {
        status = RPC_S_CALL_FAILED;
      }
      t_call = nullptr;
    }
  }
  if (status == RPC_S_OK)
    call->association->connection.Send(FrameType::kResponse, call->call, frame.number, 0,
                                       out.data(), out.size());
  else
    call->association->connection.Send(FrameType::kFault, call->call, frame.number,
                                       static_cast<ULONG>(status));
  FinishCall(call);
}

void ReaderMain(std::shared_ptr<ServerAssociation> a) {
  Server& s = TheServer();
  Frame frame;
  while (a->connection.Receive(&frame)) {
    if (frame.type == FrameType::kRequest) {
      RPC_STATUS refuse = RPC_S_OK;
      {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.listening || s.stop_requested)
          refuse = RPC_S_SERVER_UNAVAILABLE;
        else if (s.active_calls >= s.max_calls)
          refuse = RPC_S_SERVER_TOO_BUSY;
        else
          ++s.active_calls;
      }
      if (refuse != RPC_S_OK) {
        a->connection.Send(FrameType::kFault, frame.call, frame.number, refuse);
        continue;
      }
      auto call = std::make_shared<ServerCall>();
      call->association = a;
      call->call = frame.call;
      call->cancel_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      bool duplicate = false;
      {
        std::lock_guard<std::mutex> lock(a->lock);
        duplicate = !a->calls.emplace(frame.call, call).second;
      }
      if (duplicate || call->cancel_event == nullptr) {
        if (call->cancel_event != nullptr) CloseHandle(call->cancel_event);
        {
          std::lock_guard<std::mutex> lock(s.lock);
          --s.active_calls;
        }
        break;  // a client never reuses a call number in flight
      }
      auto request = std::make_shared<Frame>(std::move(frame));
      Submit([call, request] { RunCall(call, *request); });
      frame = Frame();
      continue;
    }
    std::shared_ptr<ServerCall> call;
    {
      std::lock_guard<std::mutex> lock(a->lock);
      auto it = a->calls.find(frame.call);
      if (it != a->calls.end()) call = it->second;
    }
    if (frame.type == FrameType::kCancel) {
      if (call) {
        {
          std::lock_guard<std::mutex> lock(call->lock);
          call->cancelled = true;
        }
        SetEvent(call->cancel_event);
      }
    } else if (frame.type == FrameType::kCallbackResponse ||
               frame.type == FrameType::kCallbackFault) {
      if (call) {
        {
          std::lock_guard<std::mutex> lock(call->lock);
          call->frames.push_back(std::move(frame));
        }
        call->changed.notify_all();
      }
    } else {
      break;  // a client sends nothing else
    }
    frame = Frame();
  }
  CloseAssociation(a);
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.associations.erase(a->id);
    --s.readers;
  }
  s.changed.notify_all();
}

void AcceptMain() {
  Server& s = TheServer();
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(s.lock);
      if (!s.listening || s.stop_requested) return;
      fds.push_back({s.wake[0], POLLIN, 0});
      for (const ListenSocket& l : s.sockets) fds.push_back({l.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in peer{}, local{};
      socklen_t size = sizeof peer;
      const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd < 0) continue;
      size = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::shared_ptr<ServerAssociation> a;
      {
        std::lock_guard<std::mutex> lock(s.lock);
        a = std::make_shared<ServerAssociation>(fd, s.next_association++, peer, local);
        s.associations[a->id] = a;
        ++s.readers;
      }
      std::thread(ReaderMain, a).detach();
    }
  }
}

RPC_STATUS OpenEndpoint(UINT max_calls, USHORT port) {
  Server& s = TheServer();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
  }
  const int backlog = static_cast<int>(max_calls == 0 || max_calls > 1024 ? 1024 : max_calls);
  if (::listen(fd, backlog < 16 ? 16 : backlog) != 0) {
    ::close(fd);
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  std::lock_guard<std::mutex> lock(s.lock);
  s.sockets.push_back({fd, ntohs(address.sin_port)});
  return RPC_S_OK;
}

ServerCall* CurrentCall() { return t_call; }

}  // namespace
}  // namespace zyl::rpc

using namespace zyl::rpc;

RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, UINT max_calls, RPC_WSTR endpoint, void*) {
  if (protseq == nullptr || std::u16string(protseq) != u"ncacn_ip_tcp")
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (endpoint == nullptr || endpoint[0] == 0) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const std::u16string text(endpoint);
  if (text.size() > 5) return RPC_S_INVALID_ENDPOINT_FORMAT;
  ULONG port = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return RPC_S_INVALID_ENDPOINT_FORMAT;
    port = port * 10 + static_cast<ULONG>(c - u'0');
  }
  if (port == 0 || port > 65535) return RPC_S_INVALID_ENDPOINT_FORMAT;
  {
    Server& s = TheServer();
    std::lock_guard<std::mutex> lock(s.lock);
    for (const ListenSocket& l : s.sockets)
      if (l.port == port) return RPC_S_OK;  // already in use by this server
  }
  return OpenEndpoint(max_calls, static_cast<USHORT>(port));
}

RPC_STATUS RpcServerUseProtseqW(RPC_WSTR protseq, UINT max_calls, void*) {
  if (protseq == nullptr || std::u16string(protseq) != u"ncacn_ip_tcp")
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  return OpenEndpoint(max_calls, 0);
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE iface, UUID*, void*) {
  if (iface == nullptr) return RPC_S_INVALID_ARG;
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.lock);
  for (RPC_IF_HANDLE i : s.interfaces)
    if (i == iface) return RPC_S_OK;
  s.interfaces.push_back(iface);
  return RPC_S_OK;
}

RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE iface, UUID*, UINT) {
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.lock);
  if (iface == nullptr) {
    s.interfaces.clear();
    return RPC_S_OK;
  }
  for (auto it = s.interfaces.begin(); it != s.interfaces.end(); ++it) {
    if (*it == iface) {
      s.interfaces.erase(it);
      return RPC_S_OK;
    }
  }
  return RPC_S_UNKNOWN_IF;
}

RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector) {
  if (vector == nullptr) return RPC_S_INVALID_ARG;
  std::vector<USHORT> ports;
  {
    Server& s = TheServer();
    std::lock_guard<std::mutex> lock(s.lock);
    for (const ListenSocket& l : s.sockets) ports.push_back(l.port);
  }
  if (ports.empty()) return RPC_S_NO_BINDINGS;
  const size_t bytes = sizeof(RPC_BINDING_VECTOR) + (ports.size() - 1) * sizeof(RPC_BINDING_HANDLE);
  auto* v = static_cast<RPC_BINDING_VECTOR*>(std::calloc(1, bytes));
  if (v == nullptr) return RPC_S_OUT_OF_MEMORY;
  v->Count = static_cast<ULONG>(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    auto b = std::make_unique<Binding>();
    b->protseq = u"ncacn_ip_tcp";
    b->endpoint = zyl::platform::Utf8ToUtf16Lossy(std::to_string(ports[i]));
    v->BindingH[i] = NewBinding(std::move(b));
  }
  *vector = v;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector) {
  if (vector == nullptr || *vector == nullptr) return RPC_S_INVALID_ARG;
  for (ULONG i = 0; i < (*vector)->Count; ++i) RpcBindingFree(&(*vector)->BindingH[i]);
  std::free(*vector);
  *vector = nullptr;
  return RPC_S_OK;
}

namespace {
template <typename Fn>
RPC_STATUS ForEachEndpoint(RPC_IF_HANDLE iface, RPC_BINDING_VECTOR* vector, void* uuid_vector,
                           Fn fn) {
  if (iface == nullptr || vector == nullptr) return RPC_S_INVALID_ARG;
  auto* objects = static_cast<UUID_VECTOR*>(uuid_vector);
  for (ULONG i = 0; i < vector->Count; ++i) {
    Binding* b = FindBinding(vector->BindingH[i]);
    if (b == nullptr) return RPC_S_INVALID_BINDING;
    const USHORT port =
        static_cast<USHORT>(std::stoul(zyl::platform::Utf16ToUtf8Lossy(b->endpoint)));
    if (objects == nullptr || objects->Count == 0) {
      fn(GUID{}, port);
    } else {
      for (ULONG o = 0; o < objects->Count; ++o)
        fn(objects->Uuid[o] ? *objects->Uuid[o] : GUID{}, port);
    }
  }
  return RPC_S_OK;
}
}  // namespace

RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE iface, RPC_BINDING_VECTOR* vector, void* uuid_vector,
                          RPC_WSTR) {
  return ForEachEndpoint(iface, vector, uuid_vector, [&](const GUID& object, USHORT port) {
    EndpointMapWrite(iface->InterfaceId, object, port);
  });
}

RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE iface, RPC_BINDING_VECTOR* vector, void* uuid_vector) {
  return ForEachEndpoint(iface, vector, uuid_vector, [&](const GUID& object, USHORT) {
    EndpointMapRemove(iface->InterfaceId, object);
  });
}

RPC_STATUS RpcServerListen(UINT min_threads, UINT max_calls, UINT dont_wait) {
  Server& s = TheServer();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.listening) return RPC_S_ALREADY_LISTENING;
    if (s.sockets.empty()) return RPC_S_NO_PROTSEQS;
    if (s.acceptor.joinable()) return RPC_S_ALREADY_LISTENING;  // a stop still in progress
    if (s.wake[0] < 0 && ::pipe2(s.wake, O_CLOEXEC) != 0) return RPC_S_OUT_OF_RESOURCES;
    s.listening = true;
    s.stop_requested = false;
    s.max_calls = max_calls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : max_calls;
    s.min_threads = min_threads == 0 ? 1 : min_threads;
    s.acceptor = std::thread(AcceptMain);
  }
  if (dont_wait) return RPC_S_OK;
  return RpcMgmtWaitServerListen();
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) {
  if (binding != nullptr) return RPC_S_WRONG_KIND_OF_BINDING;
  Server& s = TheServer();
  std::thread acceptor;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.listening) return RPC_S_NOT_LISTENING;
    if (s.stop_requested) return RPC_S_OK;
    s.stop_requested = true;
    acceptor = std::move(s.acceptor);
    const char byte = 1;
    if (::write(s.wake[1], &byte, 1) < 0) {
    }
  }
  s.changed.notify_all();
  if (acceptor.joinable()) acceptor.join();
  std::lock_guard<std::mutex> lock(s.lock);
  char drain[16];
  while (::read(s.wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
  }
  for (const ListenSocket& l : s.sockets) ::close(l.fd);
  s.sockets.clear();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtWaitServerListen() {
  Server& s = TheServer();
  std::unique_lock<std::mutex> lock(s.lock);
  if (!s.listening) return RPC_S_NOT_LISTENING;
  // Unbounded by design: the server listens until it is told to stop; after
  // the stop the calls in progress end (their callbacks fail once their
  // connections close) and the readers follow.
  s.changed.wait(lock, [&] { return s.stop_requested && s.active_calls == 0; });
  std::vector<std::shared_ptr<ServerAssociation>> open;
  for (auto& entry : s.associations) open.push_back(entry.second);
  lock.unlock();
  for (auto& a : open) CloseAssociation(a);
  open.clear();
  lock.lock();
  s.changed.wait(lock, [&] { return s.readers == 0; });
  s.listening = false;
  s.stop_requested = false;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) {
  if (binding != nullptr) return RPC_S_WRONG_KIND_OF_BINDING;
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.listening && !s.stop_requested ? RPC_S_OK : RPC_S_NOT_LISTENING;
}

RPC_STATUS I_RpcBindingIsClientLocal(RPC_BINDING_HANDLE, UINT* local) {
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (local == nullptr) return RPC_S_INVALID_ARG;
  const ULONG peer = call->association->peer.sin_addr.s_addr;
  *local = (ntohl(peer) >> 24) == 127 || peer == call->association->local.sin_addr.s_addr ? 1 : 0;
  return RPC_S_OK;
}

RPC_STATUS RpcServerInqCallerAddress(ULONG* address) {
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (address == nullptr) return RPC_S_INVALID_ARG;
  *address = call->association->peer.sin_addr.s_addr;
  return RPC_S_OK;
}

RPC_STATUS RpcServerInqCallAssociation(ULONG64* association) {
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (association == nullptr) return RPC_S_INVALID_ARG;
  *association = call->association->id;
  return RPC_S_OK;
}

RPC_STATUS RpcServerInqCallCancelEvent(HANDLE* event) {
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (event == nullptr) return RPC_S_INVALID_ARG;
  *event = call->cancel_event;
  return RPC_S_OK;
}

RPC_STATUS RpcTestCancel() {
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  std::lock_guard<std::mutex> lock(call->lock);
  return call->cancelled || call->failed ? RPC_S_OK : RPC_S_CALL_IN_PROGRESS;
}

RPC_STATUS RpcServerCallback(ULONG number, const RpcBuffer& in, RpcBuffer* out) {
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (out == nullptr) return RPC_S_INVALID_ARG;
  {
    std::lock_guard<std::mutex> lock(call->lock);
    if (call->failed) return RPC_S_CALL_FAILED;
    call->frames.clear();
  }
  if (!call->association->connection.Send(FrameType::kCallback, call->call, number, 0, in.data(),
                                          in.size()))
    return RPC_S_CALL_FAILED;
  std::unique_lock<std::mutex> lock(call->lock);
  // Unbounded by design: a callback lasts until the client answers or its
  // connection ends; RpcServerAbortAssociation ends it from outside.
  call->changed.wait(lock, [&] { return !call->frames.empty() || call->failed; });
  if (call->frames.empty()) return RPC_S_CALL_FAILED;
  Frame frame = std::move(call->frames.front());
  call->frames.pop_front();
  if (frame.type == FrameType::kCallbackFault)
    return frame.status != 0 ? static_cast<RPC_STATUS>(frame.status) : RPC_S_CALL_FAILED;
  *out = std::move(frame.body);
  return RPC_S_OK;
}

RPC_STATUS RpcServerAbortAssociation(ULONG64 association) {
  Server& s = TheServer();
  std::shared_ptr<ServerAssociation> a;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    auto it = s.associations.find(association);
    if (it == s.associations.end()) return RPC_S_INVALID_ARG;
    a = it->second;
  }
  CloseAssociation(a);
  return RPC_S_OK;
}

RPC_STATUS RpcServerContextIn(RpcReader& in, ULONG64* token, void** value) {
  ULONG64 wire = 0;
  if (!in.U64(&wire)) return RPC_X_BAD_STUB_DATA;
  *token = 0;
  *value = nullptr;
  if (wire == 0) return RPC_S_OK;
  ServerCall* call = CurrentCall();
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  ServerAssociation& a = *call->association;
  std::lock_guard<std::mutex> lock(a.lock);
  auto it = a.contexts.find(wire);
  if (it == a.contexts.end() || it->second.in_use_by != nullptr) return RPC_X_SS_CONTEXT_MISMATCH;
  it->second.in_use_by = call;
  *token = wire;
  *value = it->second.value;
  return RPC_S_OK;
}

void RpcServerContextOut(RpcWriter& out, ULONG64 token, void* value, RpcContextRundown rundown) {
  ServerCall* call = CurrentCall();
  if (call == nullptr) {
    out.U64(0);
    return;
  }
  ServerAssociation& a = *call->association;
  ServerContext run;
  bool run_now = false;
  ULONG64 wire = 0;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    if (token != 0) {
      auto it = a.contexts.find(token);
      if (it != a.contexts.end()) {
        if (value == nullptr) {
          a.contexts.erase(it);
        } else if (a.closed) {
          run = ServerContext{value, rundown, nullptr};
          run_now = true;
          a.contexts.erase(it);
        } else {
          it->second = ServerContext{value, rundown, nullptr};
          wire = token;
        }
      }
    } else if (value != nullptr) {
      if (a.closed) {
        run = ServerContext{value, rundown, nullptr};
        run_now = true;
      } else {
        wire = NewToken();
        a.contexts[wire] = ServerContext{value, rundown, nullptr};
      }
    }
  }
  out.U64(wire);
  if (run_now && run.rundown != nullptr) run.rundown(run.value);
}
