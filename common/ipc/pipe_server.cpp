#include "common/ipc/pipe_server.h"

#include <algorithm>
#include <vector>

#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "platform/pipe/named_pipe.h"
#include "platform/thread/thread.h"

namespace zyl {

namespace {

struct ClientLock {
  explicit ClientLock(const CCriticalSection& lock) : m_lock(lock) { m_lock.Enter(); }
  ~ClientLock() { m_lock.Leave(); }
  const CCriticalSection& m_lock;
};

}  // namespace

CPipeServer::CPipeServer() { m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

CPipeServer::~CPipeServer() {
  // An owner that did not stop: no thread of the server outlives it.
  stop();
  {
    ClientLock lock(m_clientLock);
    m_clients.clear();
  }
  if (m_hStopEvent) CloseHandle(m_hStopEvent);
}

size_t CPipeServer::clientCount() const {
  ClientLock lock(m_clientLock);
  return m_clients.size();
}

HRESULT CPipeServer::start(const WCHAR* name, DWORD kind, DWORD maxInstances, DWORD bufferSize) {
  if (m_bStarted) return S_FALSE;
  WCHAR path[260];
  if (!name || !formatPipePath(name, path)) return E_INVALIDARG;
  if (!m_hStopEvent) return E_POINTER;
  m_syncMutex.init(name);
  ResetEvent(m_hStopEvent);
  m_dwBufferSize = std::max<DWORD>(bufferSize, 2);
  m_dwMaxInstances = std::clamp<DWORD>(maxInstances, 1, PIPE_UNLIMITED_INSTANCES);
  lstrcpynW(m_szPipeName, name, 260);
  m_dwKind = kind;
  // The first instance is made here, so that clients find the pipe as soon
  // as start returns.
  HANDLE first = kind == kOutbound ? createListener() : createInstance(PIPE_ACCESS_DUPLEX);
  if (first == INVALID_HANDLE_VALUE) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    pipeError(u"CPipeServer::start() CreateNamedPipe(%s) failed! hr(0x%x)", path, hr);
    return hr;
  }
  HRESULT hr = startConnectionThread(first);
  if (SUCCEEDED(hr)) {
    m_bStarted = true;
  } else if (kind == kOutbound) {
    ClientLock lock(m_clientLock);
    m_listener.reset();
  } else {
    CloseHandle(first);
  }
  return hr;
}

namespace {
struct ThreadStart {
  CPipeServer* server;
  HANDLE instance;
};
}  // namespace

HRESULT CPipeServer::startConnectionThread(HANDLE instance) {
  auto* start = new ThreadStart{this, instance};
  // Held across the creation, so that a thread that ends at once finds its
  // own entry to remove.
  std::lock_guard guard(m_threadLock);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ThreadEntry, start, 0, &id);
  if (!thread) {
    delete start;
    return HRESULT_FROM_WIN32(GetLastError());
  }
  m_threads.emplace(id, thread);
  return S_OK;
}

DWORD CPipeServer::ThreadEntry(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  CPipeServer* server = start->server;
  HANDLE instance = start->instance;
  delete start;
  DWORD code = server->m_dwKind == kOutbound ? server->serverThreadAccessOutbound(instance)
                                             : server->serverThreadAccessDuplex(instance);
  std::lock_guard guard(server->m_threadLock);
  auto it = server->m_threads.find(GetCurrentThreadId());
  if (it != server->m_threads.end()) {
    CloseHandle(it->second);
    server->m_threads.erase(it);
  }
  return code;
}

HANDLE CPipeServer::createInstance(DWORD access) {
  WCHAR path[260];
  formatPipePath(m_szPipeName, path);
  CBrevantSecAttributes attributes;
  return CreateNamedPipeW(path, access | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, m_dwMaxInstances,
                          m_dwBufferSize, m_dwBufferSize, m_dwTimeout, attributes);
}

HANDLE CPipeServer::createListener() {
  // Made and recorded in one step under the client lock: a broadcast comes
  // either before a client can have opened the instance or after it is
  // recorded.
  ClientLock lock(m_clientLock);
  HANDLE instance = createInstance(PIPE_ACCESS_OUTBOUND);
  if (instance != INVALID_HANDLE_VALUE)
    m_listener = std::make_unique<CPipeServerClient>(instance, this);
  return instance;
}

void CPipeServer::addClient(HANDLE instance) {
  ClientLock lock(m_clientLock);
  m_clients[instance] = std::make_unique<CPipeServerClient>(instance, this);
}

void CPipeServer::removeClient(HANDLE instance) {
  ClientLock lock(m_clientLock);
  m_clients.erase(instance);
}

DWORD CPipeServer::serverThreadAccessOutbound(HANDLE first) {
  for (;;) {
    HANDLE instance = first != INVALID_HANDLE_VALUE ? first : createListener();
    first = INVALID_HANDLE_VALUE;
    if (instance == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      WCHAR path[260];
      formatPipePath(m_szPipeName, path);
      pipeError(u"CPipeServer::serverThreadAccessOutbound() CreateNamedPipe(%s) failed!", path);
      return error;
    }
    HRESULT hr = connectOverlapped(instance, m_hStopEvent);
    ClientLock lock(m_clientLock);
    std::unique_ptr<CPipeServerClient> client = std::move(m_listener);
    // Stopped or failed: the record flushes, disconnects and closes the
    // instance.
    if (hr != 0 || WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0) return 0;
    m_clients[instance] = std::move(client);
  }
}

DWORD CPipeServer::serverThreadAccessDuplex(HANDLE first) {
  HANDLE instance = first != INVALID_HANDLE_VALUE ? first : createInstance(PIPE_ACCESS_DUPLEX);
  if (instance == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    WCHAR path[260];
    formatPipePath(m_szPipeName, path);
    pipeError(u"CPipeServer::serverThreadAccessDuplex() CreateNamedPipe(%s) failed!", path);
    return error;
  }
  HRESULT hr = connectOverlapped(instance, m_hStopEvent);
  if (hr != 0 || WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0) {
    if (hr != 0) pipeError(u"CPipeServer::serverThreadAccessDuplex(). hr(0x%x)", hr);
    CloseHandle(instance);
    return 0;
  }
  // One thread always waits for the next client, on an instance made before
  // this client is served: were it made by the new thread, a client that
  // came while that thread had not run yet would find no instance at all
  // once this one's client had left (not found, not merely busy).
  HANDLE next = createInstance(PIPE_ACCESS_DUPLEX);
  if (FAILED(startConnectionThread(next)) && next != INVALID_HANDLE_VALUE) CloseHandle(next);
  addClient(instance);
  std::unique_ptr<char[]> block(new char[m_dwBufferSize]);
  const DWORD readSize = m_dwBufferSize - 1;
  for (;;) {
    // A blocking read (the platform's pipes allow it on an overlapped
    // handle): the client's message wakes this thread directly. Whatever
    // ends the connection ends the read: the client going, a cut-off
    // (disconnect), or stop, which closes the instance.
    DWORD count = 0;
    if (!ReadFile(instance, block.get(), readSize, &count, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_MORE_DATA)
        pipeError(
            u"CPipeServer::serverThreadAccessDuplex() request of %u bytes or more on '%s' "
            u"refused; connection closed",
            readSize + 1, m_szPipeName);
      else if (error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED &&
               error != ERROR_PIPE_NOT_CONNECTED &&
               WaitForSingleObject(m_hStopEvent, 0) != WAIT_OBJECT_0)
        pipeError(u"CPipeServer::serverThreadAccessDuplex() read on '%s' failed: hr(0x%x)",
                  m_szPipeName, HRESULT_FROM_WIN32(error));
      break;
    }
    if (WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0) break;
    onReceiveData(instance, block.get(), count);
  }
  removeClient(instance);
  return 0;
}

HRESULT CPipeServer::beginWriteLocked(CPipeServerClient& client, const void* data, DWORD length,
                                      bool* pending) {
  *pending = false;
  CPipeOverlapped* block = client.block();
  ResetEvent(block->event());
  DWORD written = 0;
  if (WriteFile(client.instance(), data, length, &written, block)) return S_OK;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    *pending = true;
    return S_OK;
  }
  return error == ERROR_BROKEN_PIPE ? 1 : HRESULT_FROM_WIN32(error);
}

HRESULT CPipeServer::finishWriteLocked(CPipeServerClient& client, DWORD startTick) {
  CPipeOverlapped* block = client.block();
  const DWORD spent = GetTickCount() - startTick;
  const DWORD left = spent >= m_dwTimeout ? 0 : m_dwTimeout - spent;
  SetLastError(ERROR_IO_PENDING);
  HRESULT result = waitOverlapped(client.instance(), block, m_hStopEvent, nullptr, left);
  if (block->Internal == ERROR_IO_PENDING) {
    // Stopped or timed out: the write must not outlive the caller's data.
    DWORD written = 0;
    CancelIoEx(client.instance(), block);
    GetOverlappedResult(client.instance(), block, &written, TRUE);
  }
  return result;
}

void CPipeServer::settleWriteLocked(CPipeServerClient& client, HRESULT result, DWORD length) {
  if (result == HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT)) {
    // A client that leaves its end full would hold up every later message:
    // it is cut off, whatever the kind. A duplex connection's thread sees
    // the disconnection and removes the record itself.
    pipeError(u"CPipeServer: a client of '%s' did not take a message of %u bytes within %u ms; "
              u"disconnected",
              m_szPipeName, length, m_dwTimeout);
    client.setBroken();
    if (m_dwKind != kOutbound) DisconnectNamedPipe(client.instance());
  } else if (m_dwKind == kOutbound && result < 0) {
    client.setBroken();
  }
}

HRESULT CPipeServer::sendToClient(HANDLE pipe, const void* data, DWORD length) {
  ClientLock lock(m_clientLock);
  auto it = m_clients.find(pipe);
  if (it == m_clients.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  CPipeServerClient& client = *it->second;
  if (client.broken()) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  const DWORD start = GetTickCount();
  bool pending = false;
  HRESULT result = beginWriteLocked(client, data, length, &pending);
  if (pending) result = finishWriteLocked(client, start);
  settleWriteLocked(client, result, length);
  return result;
}

HRESULT CPipeServer::sendToAll(const void* data, DWORD length) {
  ClientLock lock(m_clientLock);
  // Every client is written to at once; only then are the writes that could
  // not finish waited for, all against one deadline, so that a client that
  // does not read delays neither the others' messages nor the caller by
  // more than one time-out.
  const DWORD start = GetTickCount();
  std::vector<CPipeServerClient*> waiting;
  for (auto& [handle, client] : m_clients) {
    if (client->broken()) continue;
    bool pending = false;
    HRESULT result = beginWriteLocked(*client, data, length, &pending);
    if (pending)
      waiting.push_back(client.get());
    else
      settleWriteLocked(*client, result, length);
  }
  // A client that has opened the instance the accept thread waits on is
  // connected, though that thread may not have taken it into the table yet:
  // it gets the message too. Without a client the write fails (listening)
  // and nobody missed the message.
  if (m_listener && !m_listener->broken()) {
    bool pending = false;
    beginWriteLocked(*m_listener, data, length, &pending);
    if (pending) waiting.push_back(m_listener.get());
  }
  for (CPipeServerClient* client : waiting)
    settleWriteLocked(*client, finishWriteLocked(*client, start), length);
  if (m_dwKind == kOutbound) {
    for (auto it = m_clients.begin(); it != m_clients.end();)
      it = it->second->broken() ? m_clients.erase(it) : std::next(it);
  }
  return S_OK;
}

HRESULT CPipeServer::onReceiveData(HANDLE, const void*, DWORD) { return S_OK; }

HRESULT CPipeServer::onSend() { return E_ABORT; }

HRESULT CPipeServer::stop() {
  if (!m_bStarted) return S_OK;
  // The stop event first, so that no thread adds a client after the table
  // was emptied.
  SetEvent(m_hStopEvent);
  {
    ClientLock lock(m_clientLock);
    m_clients.clear();
  }
  std::vector<HANDLE> threads;
  {
    std::lock_guard guard(m_threadLock);
    for (auto& [id, handle] : m_threads) threads.push_back(handle);
    m_threads.clear();
  }
  for (size_t first = 0; first < threads.size(); first += 60) {
    DWORD group = static_cast<DWORD>(std::min<size_t>(60, threads.size() - first));
    WaitForMultipleObjects(group, threads.data() + first, TRUE, 1000 + 100 * group);
    for (DWORD i = 0; i < group; ++i) CloseHandle(threads[first + i]);
  }
  {
    ClientLock lock(m_clientLock);
    m_clients.clear();
  }
  m_bStarted = false;
  return S_OK;
}

}  // namespace zyl
