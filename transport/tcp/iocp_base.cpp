// CIOCPBase: construction, start-up, shutdown, threads, outgoing connections,
// supervision, settings and the ban list.
#include "transport/tcp/iocp_base.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/win_time.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/interlocked.h"
#include "platform/thread/thread.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/ping_server.h"

using grendam::AddressText;
using grendam::ErrorText;
using grendam::Trace;

CIOCPBase::CIOCPBase() {
  WSADATA data;
  // The result is kept because two later places depend on it: Startup refuses to run when it is
  // not 0, and the destructor calls WSACleanup only to match a successful start.
  m_WsaStartup = WSAStartup(0x0202, &data);
  m_WatchdogStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_SettingsStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_Crypt = std::make_unique<zyl::tcp::CBCryptApi>(zyl::tcp::CBCryptApi::kModeGcm);

  WCHAR name[64] = {};
  DWORD size = 64;
  // On success size holds the length without the terminator. The stored name is cut to 15
  // characters, so a 20-character name keeps its first 15; on failure m_ComputerName is left as it
  // was.
  if (GetComputerNameW(name, &size)) m_ComputerName.assign(name, std::min<DWORD>(size, 15));

  const grendam::PingServer& ping = grendam::Ping();
  if (ping.RegisterAdapterCallback != nullptr) {
    HRESULT hr = E_FAIL;
    // Registration is tried up to 60 times and stops at the first success. If all tries fail the
    // engine still works, but no adapter report will change m_LocalAddress.
    for (int attempt = 1; attempt <= 60 && FAILED(hr); ++attempt) {
      hr = ping.RegisterAdapterCallback(&CIOCPBase::AdapterCallback,
                                        reinterpret_cast<ULONG64>(this), &m_AdapterRegistration);
      Trace(4, 16, "CIOCPBase::c'tor - RegisterAdapterCallback => %d. try (0x%x)", attempt,
            static_cast<unsigned>(hr));
    }
    if (FAILED(hr)) {
      m_AdapterRegistration = nullptr;
      Trace(1, 16, "CIOCPBase::c'tor - RegisterAdapterCallback failed !!! (0x%x)",
            static_cast<unsigned>(hr));
    }
  }
  m_SettingsThread =
      CreateThread(nullptr, 0, &CIOCPBase::SettingsChangedThreadProc, this, CREATE_SUSPENDED, nullptr);
  // The thread waits on m_SettingsStop from its first pass, so that event has to be created before
  // the thread is let run.
  if (m_SettingsThread != nullptr) ResumeThread(m_SettingsThread);
}

CIOCPBase::~CIOCPBase() {
  // The adapter callback may restart the engine: end the reports first.
  if (m_AdapterRegistration != nullptr && grendam::Ping().UnregisterAdapterCallback != nullptr) {
    grendam::Ping().UnregisterAdapterCallback(m_AdapterRegistration);
    m_AdapterRegistration = nullptr;
  }
  // The settings thread may itself shut down and restart the engine, so it must end before the
  // ShutDown below. A restart after that would leave threads running on a destroyed object.
  if (m_SettingsThread != nullptr) {
    SetEvent(m_SettingsStop);
    // The settings thread wakes at least every second and ends on this event.
    WaitForSingleObject(m_SettingsThread, INFINITE);
    CloseHandle(m_SettingsThread);
    m_SettingsThread = nullptr;
  }
  // ShutDown signals m_WatchdogStop, so the event handles are closed only after it. It returns at
  // once when the engine is not started.
  ShutDown();
  CloseHandle(m_SettingsStop);
  CloseHandle(m_WatchdogStop);
  if (m_WsaStartup == 0) WSACleanup();
}

void CIOCPBase::AddRef() { InterlockedIncrement(&m_References); }

// The caller that drops the last reference deletes the engine on its own thread. The destructor
// then waits for the settings thread and runs ShutDown, so this call can block.
void CIOCPBase::Release() {
  // A shutdown that had to leave IO workers running keeps the engine alive.
  if (InterlockedDecrement(&m_References) == 0 && !WorkersAbandoned()) delete this;
}

// Hands out a shared pointer copied under the lock. A holder keeps its key object alive even when
// m_Keys is replaced meanwhile, and needs no lock while using it.
std::shared_ptr<const zyl::tcp::PskSessionKeys> CIOCPBase::Key() {
  UbxLock lock(m_KeyLock);
  return m_Keys;
}

bool CIOCPBase::StartEngine(bool listening, DWORD port, DWORD max_connections, DWORD io_workers,
                            DWORD max_buffers, DWORD max_contexts, bool send_ordering,
                            bool read_ordering, DWORD pending_reads) {
  UbxLock lock(m_EngineLock);
  // The parameters are taken only while the engine is stopped, since its threads work with them.
  // On a running engine the new values are dropped, and Startup runs with the old ones. Startup
  // takes m_EngineLock again on this thread, so the lock has to be re-entrant.
  if (!m_bStarted) {
    m_Port = port;
    m_MaxConnections = max_connections;
    m_IOWorkers = io_workers;
    m_MaxBuffers = max_buffers;
    m_MaxContexts = max_contexts;
    m_SendOrdering = send_ordering;
    m_ReadOrdering = read_ordering;
    m_PendingReads = pending_reads;
    m_bShuttingDown = 0;
  }
  return Startup(listening);
}

bool CIOCPBase::Startup(bool listening) {
  Trace(4, 1,
        "CIOCPBase::Startup - isServer:%d, isStarted:%d, OneIPPerPerConList:%d  "
        "nNumberOfActiveConnections:%d ",
        listening ? 1 : 0, static_cast<int>(m_bStarted), 0, static_cast<int>(m_ActiveConnections));
  UbxLock lock(m_EngineLock);
  bool changed = false;
  ReadSecuritySettings(&changed);
  // The engine's threads read the timings: they change only while stopped.
  if (!m_bStarted) m_Settings = grendam::EngineSettings::Read();
  {
    UbxLock ban(m_BanLock);
    m_BanList.clear();
  }
  if (m_WsaStartup != 0) {
    Trace(1, 1,
          "CIOCPBase::Startup - Error at WSAStartup, Winsock 2.0 is not supported. Supported only "
          "in WinXP, Win2k and WinNT");
    return false;
  }
  Trace(4, 1, "CIOCPBase::Startup - Winsock 2.0 successfully loaded.");
  bool result = true;
  m_bAccepting = 1;
  // Threads, port and sockets are created only for a stopped engine. On a running one the call has
  // merely read the security settings, emptied the ban list and set m_bAccepting, and it returns
  // true.
  if (!m_bStarted) {
    m_bShuttingDown = 0;
    m_ActiveConnections = 0;
    // Several workers force a single pending read, and the count is never below one: 4 workers
    // with 5 reads give 1, and 1 worker with 0 reads also gives 1.
    if (m_IOWorkers > 1) m_PendingReads = 1;
    if (m_PendingReads < 1) m_PendingReads = 1;
    Trace(4, 1,
          "CIOCPBase::Startup - Maximum nr of simultaneous connections: %d,  Number of pending "
          "asynchronous reads: %d",
          static_cast<int>(m_MaxConnections), static_cast<int>(m_PendingReads));
    // A single worker takes the completions one after another, so nothing can overtake and the
    // ordering work is left out.
    if (m_IOWorkers == 1) {
      m_SendOrdering = false;
      m_ReadOrdering = false;
    } else if (m_PendingReads > 1) {
      m_SendOrdering = true;
      m_ReadOrdering = true;
    }
    if (m_SendOrdering)
      Trace(4, 1, "CIOCPBase::Startup - Send ordering initialized. (Decreases the performance by ~3 percent)");
    if (m_ReadOrdering)
      Trace(4, 1, "CIOCPBase::Startup - Read ordering initialized.(Decreases the performance by ~3 percent)");
    {
      UbxLock map(m_ContextMapLock);
      m_ContextMap.clear();
      m_ContextMap.reserve(m_MaxConnections);
    }
    // The call stands before "&& result", here and in the steps below, so each step runs whatever
    // the earlier ones gave, while one failure keeps the result false to the end.
    result = CreateCompletionPort() && result;
    if (result) Trace(4, 1, "CIOCPBase::Startup - Completion port successfully created.");
    if (listening) {
      result = SetupListner() && result;
      if (result) Trace(4, 1, "CIOCPBase::Startup - Connection listener thread successfully started.");
    }
    // The workers wait on m_CompletionPort as soon as they start, so the port has to be created
    // before them.
    result = SetupIOWorkers() && result;
    if (result)
      Trace(4, 1, "CIOCPBase::Startup - Successfully started %d Input Output Worker thread(s).",
            static_cast<int>(m_IOWorkerThreads.size()));
    // Clears a stop signal that an earlier ShutDown may have left behind. The new watchdog would
    // otherwise end on its first wait.
    ResetEvent(m_WatchdogStop);
    m_WatchdogThread = CreateThread(nullptr, 0, &CIOCPBase::WatchdogThreadProc, this,
                                    CREATE_SUSPENDED, &m_WatchdogThreadId);
    if (m_WatchdogThread != nullptr) {
      ResumeThread(m_WatchdogThread);
    } else {
      result = false;
    }
    // Set even when a step failed: ShutDown does nothing on an engine that is not started, so
    // without this the failure path below would leave the threads and handles of the steps that
    // did succeed.
    m_bStarted = 1;
  }
  if (result) {
    if (listening)
      Trace(4, 1,
            "CIOCPBase::Startup - Server successfully started, waiting for clients on address: %s, "
            "port:%d.",
            AddressText(m_LocalAddress).c_str(), static_cast<int>(m_Port));
    else
      Trace(4, 1, "CIOCPBase::Startup - Client successfully started.");
  } else {
    Trace(1, 1, "CIOCPBase::Startup - Failed => shutdown!");
    ShutDown();
  }
  return result;
}

bool CIOCPBase::CreateCompletionPort() {
  // INVALID_HANDLE_VALUE with no existing port creates a new port that has no socket attached yet.
  // The last 0 lets as many workers run at once as there are processors.
  m_CompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (m_CompletionPort == nullptr) {
    Trace(1, 16, "CIOCPBase::CreateCompletionPort - Failed to create IOCompletionPort (%s)",
          ErrorText(GetLastError()).c_str());
    return false;
  }
  return true;
}

bool CIOCPBase::SetupListner() {
  m_ListenSocket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (m_ListenSocket == INVALID_SOCKET) {
    Trace(1, 16, "CIOCPBase::SetupListner - Could not create listen socket (%s)",
          ErrorText(WSAGetLastError()).c_str());
    return false;
  }
  // Undoes a half-built listener. Setting the members back to their invalid values matters as much
  // as closing: ShutDown tests m_ListenSocket and would otherwise close the same handles a second
  // time.
  auto fail = [this] {
    closesocket(m_ListenSocket);
    m_ListenSocket = INVALID_SOCKET;
    if (m_AcceptEvent != WSA_INVALID_EVENT) {
      WSACloseEvent(m_AcceptEvent);
      m_AcceptEvent = WSA_INVALID_EVENT;
    }
    return false;
  };
  m_AcceptEvent = WSACreateEvent();
  if (m_AcceptEvent == WSA_INVALID_EVENT) {
    Trace(1, 16, "CIOCPBase::SetupListner - WSACreateEvent returned with error (%s)",
          ErrorText(WSAGetLastError()).c_str());
    return fail();
  }
  // The listener thread accepts in a loop until nothing is pending. On a blocking socket the last
  // WSAAccept would wait for the next caller, and the thread would miss the shutdown flag.
  ULONG non_blocking = 1;
  ioctlsocket(m_ListenSocket, FIONBIO, &non_blocking);
  // Connections of an earlier listener that linger in TIME_WAIT must not
  // keep a restarted listener off its port (Linux refuses the bind without
  // this; it never lets two sockets listen on one port).
  BOOL reuse = TRUE;
  setsockopt(m_ListenSocket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof(reuse));
  if (WSAEventSelect(m_ListenSocket, m_AcceptEvent, FD_ACCEPT) == SOCKET_ERROR) {
    Trace(1, 16, "CIOCPBase::SetupListner - WSAEventSelect returned with error (%s)",
          ErrorText(WSAGetLastError()).c_str());
    return fail();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // m_LocalAddress is already in network byte order and is stored as it is, while the port is in
  // host order and needs htons. An address of 0 listens on all adapters.
  address.sin_addr.s_addr = m_LocalAddress;
  address.sin_port = htons(static_cast<uint16_t>(m_Port));
  int error = 0;
  // Only WSAEADDRNOTAVAIL is worth another try; any other error, such as a port in use, ends the
  // loop at once. With ten tries there are nine waits of a second, so an address that never
  // appears costs about 9 seconds, during which the caller still holds m_EngineLock.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (bind(m_ListenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      error = 0;
      break;
    }
    error = WSAGetLastError();
    if (error != WSAEADDRNOTAVAIL || attempt == 10) break;
    Trace(2, 16, "CIOCPBase::SetupListner - Failed to bind listening socket to %s:%d (%d. try) (%s)",
          AddressText(m_LocalAddress).c_str(), static_cast<int>(m_Port), attempt,
          ErrorText(error).c_str());
    // The adapter may still be coming up; the stop event ends the wait early.
    if (WaitForSingleObject(m_WatchdogStop, 1000) == WAIT_OBJECT_0) break;
  }
  if (error != 0) {
    Trace(1, 16, "CIOCPBase::SetupListner - Failed to bind listening socket to %s:%d (%s)",
          AddressText(m_LocalAddress).c_str(), static_cast<int>(m_Port), ErrorText(error).c_str());
    return fail();
  }
  if (listen(m_ListenSocket, SOMAXCONN) == SOCKET_ERROR) {
    Trace(1, 16, "CIOCPBase::SetupListner - Failed to start listener (%s)",
          ErrorText(WSAGetLastError()).c_str());
    return fail();
  }
  // The chosen port replaces the 0 in m_Port, so a later restart through Startup listens on that
  // same port instead of asking for another.
  if (m_Port == 0) {
    // An ephemeral port was asked for: report the one the system chose.
    sockaddr_in bound{};
    int length = sizeof(bound);
    if (getsockname(m_ListenSocket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      m_Port = ntohs(bound.sin_port);
  }
  // Must be set before the thread exists: ListnerThreadProc leaves its loop when an accept event
  // finds this flag down.
  m_bAccepting = 1;
  m_ListenerThread = CreateThread(nullptr, 0, &CIOCPBase::ListnerThreadProc, this, 0, nullptr);
  // The socket and the event stay set on this path. Startup answers the false with ShutDown, which
  // closes both and skips the wait for the missing thread.
  if (m_ListenerThread == nullptr) {
    Trace(1, 16, "CIOCPBase::SetupListner - Could not start the ListnerThreadProc!");
    return false;
  }
  return true;
}

// Winsock calls this from inside WSAAccept, on the listener thread, before the connection is
// accepted. A rejected caller makes that WSAAccept fail with WSAECONNREFUSED, and no context is
// created for it.
int CIOCPBase::AcceptCondition(LPWSABUF caller_id, LPWSABUF, LPQOS, LPQOS, LPWSABUF, LPWSABUF,
                               GROUP*, DWORD_PTR engine) {
  auto* self = reinterpret_cast<CIOCPBase*>(engine);
  if (caller_id == nullptr || caller_id->buf == nullptr || caller_id->len < sizeof(sockaddr_in))
    return CF_ACCEPT;
  const auto* caller = reinterpret_cast<const sockaddr_in*>(caller_id->buf);
  return self->IsInBanList(caller->sin_addr.s_addr) ? CF_REJECT : CF_ACCEPT;
}

DWORD CIOCPBase::ListnerThreadProc(LPVOID engine) {
  auto* self = static_cast<CIOCPBase*>(engine);
  while (!self->m_bShuttingDown) {
    // The short timeout is what lets the thread notice m_bShuttingDown, since ShutDown does not
    // signal m_AcceptEvent. An idle listener therefore ends about 100 ms after the flag is set at
    // the latest.
    const DWORD wait = WaitForSingleObject(self->m_AcceptEvent, 100);
    if (self->m_bShuttingDown) {
      Trace(4, 1, "CIOCPBase::ListnerThreadProc - Shutdown");
      break;
    }
    if (wait == WAIT_TIMEOUT) continue;
    WSANETWORKEVENTS events{};
    // Fetches the recorded events and resets m_AcceptEvent in the same call. The event is
    // manual-reset, so without this the wait above would return immediately on every pass.
    if (WSAEnumNetworkEvents(self->m_ListenSocket, self->m_AcceptEvent, &events) == SOCKET_ERROR) {
      Trace(2, 1, "CIOCPBase::ListnerThreadProc - WSAEnumNetworkEvents error (%s)",
            ErrorText(WSAGetLastError()).c_str());
      break;
    }
    if ((events.lNetworkEvents & FD_ACCEPT) == 0) continue;
    if (events.iErrorCode[FD_ACCEPT_BIT] != 0 || !self->m_bAccepting || self->m_bShuttingDown) {
      Trace(2, 1, "CIOCPBase::ListnerThreadProc - Unknown network event error (%s)",
            ErrorText(WSAGetLastError()).c_str());
      break;
    }
    // Take every pending connection: one accept event may stand for several.
    for (;;) {
      sockaddr_in caller{};
      int length = sizeof(caller);
      const SOCKET accepted =
          WSAAccept(self->m_ListenSocket, reinterpret_cast<sockaddr*>(&caller), &length,
                    &CIOCPBase::AcceptCondition, reinterpret_cast<DWORD_PTR>(self));
      if (accepted == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
          Trace(1, 1, "CIOCPBase::ListnerThreadProc - Wsaaccept() (%s)", ErrorText(error).c_str());
        // A caller refused by AcceptCondition says nothing about those queued behind it, so the
        // loop goes on with the next one. Other errors, including WSAEWOULDBLOCK for an empty
        // queue, lead back to the wait.
        if (error == WSAECONNREFUSED) continue;
        // Out of descriptors: the platform turned the oldest caller away and
        // armed the notification again; connections that end meanwhile free
        // descriptors for the next try.
        if (error == WSAEMFILE) Sleep(kAcceptBackOffMs);
        break;
      }
      self->AssociateWithContext(accepted, nullptr);
    }
  }
  Trace(4, 1, "CIOCPBase::ListnerThreadProc - Listner Died!");
  return 0;
}

bool CIOCPBase::SetupIOWorkers() {
  for (DWORD i = 0; i < m_IOWorkers; ++i) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CIOCPBase::IOWorkerThreadProc, this, 0, &id);
    if (thread == nullptr) {
      Trace(1, 16, "CIOCPBase::SetupIOWorkers - Could not start worker thread %d of %d",
            static_cast<int>(m_IOWorkerThreads.size()), static_cast<int>(m_IOWorkers));
      return false;
    }
    // Handle and id are added together because StopIOWorkers uses one index for both lists. When a
    // later thread fails to start, the ones already listed are ended by the ShutDown that Startup
    // calls.
    m_IOWorkerThreads.push_back(thread);
    m_IOWorkerIds.push_back(id);
  }
  return true;
}

DWORD CIOCPBase::IOWorkerThreadProc(LPVOID engine) {
  auto* self = static_cast<CIOCPBase*>(engine);
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // Workers end on the empty completions that ShutDown posts.
    const BOOL ok = GetQueuedCompletionStatus(self->m_CompletionPort, &bytes, &key, &overlapped,
                                              INFINITE);
    // The completion key is the connection's ClientContext pointer, and the OVERLAPPED lies inside
    // a CIOCPBuffer, from which the buffer is found again. Both are null in the empty completions
    // that end the workers.
    auto* context = reinterpret_cast<ClientContext*>(key);
    CIOCPBuffer* buffer = overlapped ? CIOCPBuffer::FromOverlapped(overlapped) : nullptr;
    if (!ok) {
      const DWORD error = GetLastError();
      if (overlapped == nullptr && error == WAIT_TIMEOUT) continue;
      Trace(2, 1, "CIOCPBase::IOWorkerThreadProc - Error getting queued Completion Status (%s)",
            ErrorText(error).c_str());
      // A failed operation ends its connection. The worker then gives back what the operation
      // held, the reference to the context and the buffer, and goes on serving the others.
      // Disconnect comes first because the context may be gone once its reference is released.
      if (context != nullptr && buffer != nullptr && !self->m_bShuttingDown) {
        self->Disconnect(context, false);
        self->ReleaseContext(context);
        self->ReleaseBuffer(buffer);
        continue;
      }
      if (context != nullptr && buffer != nullptr) continue;  // shutting down: teardown frees them
      Trace(1, 1,
            "CIOCPBase::IOWorkerThreadProc - IOWORKER KILLED BECAUSE OF ERROR IN "
            "GetQueuedCompletionStatus (%s)",
            ErrorText(error).c_str());
      break;
    }
    if (context != nullptr && buffer != nullptr) {
      self->ProcessIOMessage(buffer, context, bytes);
      continue;
    }
    // An empty completion ends the worker only while the engine is shutting down; at other times
    // it is ignored and the loop waits again.
    if (context == nullptr && buffer == nullptr && self->m_bShuttingDown) {
      Trace(2, 1, "CIOCPBase::IOWorkerThreadProc - Shutdown! lpClientContext==NULL");
      break;
    }
  }
  Trace(4, 16, "CIOCPBase::IOWorkerThreadProc - IOWorker Died!");
  return 0;
}

// Covers the watchdog and the IO workers, the threads ShutDown would otherwise wait for while
// running on one of them. The listener and settings threads are not included.
bool CIOCPBase::IsEngineThread() const {
  const DWORD self = GetCurrentThreadId();
  if (self == m_WatchdogThreadId) return true;
  return std::find(m_IOWorkerIds.begin(), m_IOWorkerIds.end(), self) != m_IOWorkerIds.end();
}

// Returns true only when all workers have ended and the caller is not one of them. Each round
// counts the workers still running, posts one empty completion for each and waits up to 10 ms.
// With 4 workers of which 1 is busy, the first round posts 4 and a later one just 1.
bool CIOCPBase::StopIOWorkers() {
  // Bounded: a worker stuck in a caller's callback must not hang the shutdown.
  const ULONGLONG deadline = GetTickCount64() + m_Settings.shutdown_timeout_ms;
  const DWORD self = GetCurrentThreadId();
  for (;;) {
    size_t running = 0;
    for (size_t i = 0; i < m_IOWorkerThreads.size(); ++i) {
      // A worker cannot wait for its own end, so it is left out of the count. The last line then
      // reports false for it, as it still has to return through the engine.
      if (m_IOWorkerIds[i] == self) continue;
      if (WaitForSingleObject(m_IOWorkerThreads[i], 0) != WAIT_OBJECT_0) ++running;
    }
    if (running == 0) break;
    for (size_t i = 0; i < running; ++i) PostQueuedCompletionStatus(m_CompletionPort, 0, 0, nullptr);
    if (GetTickCount64() >= deadline) {
      Trace(1, 16, "CIOCPBase::ShutDown - %d IO worker thread(s) did not end within %d ms",
            static_cast<int>(running), static_cast<int>(m_Settings.shutdown_timeout_ms));
      return false;
    }
    // WaitForMultipleObjects takes at most 64 handles, hence the cap. The wait only paces the
    // loop: its result is ignored, and the count at the top of the next round decides.
    WaitForMultipleObjects(static_cast<DWORD>(std::min<size_t>(m_IOWorkerThreads.size(), 64)),
                           m_IOWorkerThreads.data(), TRUE, 10);
  }
  return std::find(m_IOWorkerIds.begin(), m_IOWorkerIds.end(), self) == m_IOWorkerIds.end();
}

void CIOCPBase::ShutDown() {
  UbxLock lock(m_EngineLock);
  // Makes a second call harmless, which the destructor relies on after an earlier shutdown.
  if (!m_bStarted) return;
  // Called from a caller's callback on one of our own threads: that thread
  // returns into the engine afterwards, so nothing of it may be freed.
  if (IsEngineThread()) m_WorkersAbandoned = true;
  SetEvent(m_WatchdogStop);
  {
    UbxLock ban(m_BanLock);
    m_BanList.clear();
  }
  Trace(4, 16, "CIOCPBase::ShutDown - Begin");
  // New callers are turned off before the existing connections are closed. m_bShuttingDown follows
  // only after DisconnectAll, because with that flag up a worker no longer releases the context
  // and buffer of a failed operation and leaves them to the teardown.
  m_bAccepting = 0;
  Trace(4, 16, "CIOCPBase::ShutDown - Disconnecting all the Connections...");
  DisconnectAll();
  Trace(4, 16, "CIOCPBase::ShutDown - Sending shutdown signal to IO worker threads.");
  // Has to be up before StopIOWorkers posts: a worker that takes an empty completion with the flag
  // down goes back to waiting.
  m_bShuttingDown = 1;
  const bool workers_ended = StopIOWorkers();
  if (!workers_ended) {
    // A worker that did not end may still touch contexts, buffers and the
    // port: leave them all to it (they are never freed) and forget the threads.
    m_WorkersAbandoned = true;
  }
  for (HANDLE thread : m_IOWorkerThreads) CloseHandle(thread);
  m_IOWorkerThreads.clear();
  m_IOWorkerIds.clear();
  if (m_ListenSocket != INVALID_SOCKET) {
    Trace(4, 16, "CIOCPBase::ShutDown - Closing listner thread.");
    // The listener thread sees the shutting-down flag within 100 ms.
    if (m_ListenerThread != nullptr) {
      if (WaitForSingleObject(m_ListenerThread, m_Settings.shutdown_timeout_ms) != WAIT_OBJECT_0)
        m_WorkersAbandoned = true;
      CloseHandle(m_ListenerThread);
      m_ListenerThread = nullptr;
    }
    WSACloseEvent(m_AcceptEvent);
    m_AcceptEvent = WSA_INVALID_EVENT;
    closesocket(m_ListenSocket);
    m_ListenSocket = INVALID_SOCKET;
  }
  // A completion taken from the port carries raw pointers to a context and a buffer, so these are
  // freed only when the workers and the listener have ended. Otherwise the port, the contexts and
  // the buffers all stay allocated.
  if (!m_WorkersAbandoned) {
    Trace(4, 16, "CIOCPBase::ShutDown - Closing Completion port..");
    CloseHandle(m_CompletionPort);
    m_CompletionPort = nullptr;
    Trace(4, 16, "CIOCPBase::ShutDown - Deallocate memory used for Clients. ");
    FreeContext();
    Trace(4, 16, "CIOCPBase::ShutDown - Deallocate memory used for Buffers. ");
    FreeBuffers();
  }
  if (m_WatchdogThread != nullptr) {
    // When the watchdog itself runs this, through a disconnect that calls out to a caller, waiting
    // for its own handle would only run into the timeout.
    if (GetCurrentThreadId() != m_WatchdogThreadId) {
      // The watchdog ends at its stop event; a ping in progress may delay it.
      // One that does not end in time keeps the engine's memory alive.
      if (WaitForSingleObject(m_WatchdogThread, m_Settings.shutdown_timeout_ms) != WAIT_OBJECT_0) {
        Trace(1, 16, "CIOCPBase::ShutDown - watchdog did not end within %d ms",
              static_cast<int>(m_Settings.shutdown_timeout_ms));
        m_WorkersAbandoned = true;
      }
    }
    CloseHandle(m_WatchdogThread);
    m_WatchdogThread = nullptr;
    m_WatchdogThreadId = 0;
  }
  Trace(4, 16, "CIOCPBase::ShutDown - End");
  // m_bShuttingDown stays up after this, so Connect keeps refusing until StartEngine or Startup
  // clears it.
  m_bStarted = 0;
}

void CIOCPBase::DisconnectAll() {
  // The map lock is held only to take each context with a reference: closing
  // calls out to the roles (and their callers) and must not hold it.
  std::vector<ClientContext*> contexts;
  {
    UbxLock map(m_ContextMapLock);
    Trace(4, 1, "CIOCPBase::DisconnectAll - Context map contains %d entries",
          static_cast<int>(m_ContextMap.size()));
    contexts.reserve(m_ContextMap.size());
    for (auto& entry : m_ContextMap) {
      // This reference, given back by ReleaseContext below, keeps the context alive after the map
      // lock is released, even if a worker drops its own reference in between.
      IncreasePendingIO(entry.second);
      contexts.push_back(entry.second);
    }
  }
  for (ClientContext* context : contexts) {
    Disconnect(context, false);
    ReleaseContext(context);
  }
}

void CIOCPBase::DisconnectClient(DWORD connection_id) {
  // Looks the connection up by id instead of taking a pointer, so a connection that ended in the
  // meantime simply gives null and nothing happens.
  ClientContext* context = AcquireContext(connection_id);
  if (context == nullptr) return;
  Disconnect(context, false);
  ReleaseContext(context);
}

int CIOCPBase::ConnectWithin(SOCKET s, const sockaddr_in& peer, DWORD timeout_ms) {
  // A host that drops the connection request would hold a blocking connect
  // until the kernel gives up (minutes): connect without blocking and wait
  // for the outcome at most `timeout_ms`.
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return WSAGetLastError();
  int error = 0;
  if (WSAEventSelect(s, event, FD_CONNECT) == SOCKET_ERROR) {
    error = WSAGetLastError();
  } else if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == SOCKET_ERROR) {
    error = WSAGetLastError();
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect and means that the attempt is
    // under way. The event then tells its outcome, and iErrorCode holds 0 for a connection or the
    // reason it failed. Any other error is final and is returned without waiting.
    if (error == WSAEWOULDBLOCK) {
      error = 0;
      const DWORD waited = WaitForSingleObject(event, timeout_ms);
      WSANETWORKEVENTS events{};
      if (waited != WAIT_OBJECT_0) {
        error = WSAETIMEDOUT;
      } else if (WSAEnumNetworkEvents(s, event, &events) == SOCKET_ERROR) {
        error = WSAGetLastError();
      } else if (!(events.lNetworkEvents & FD_CONNECT)) {
        error = WSAETIMEDOUT;
      } else {
        error = events.iErrorCode[FD_CONNECT_BIT];
      }
    }
  }
  // Back to a plain blocking socket (the engine's association makes it
  // non-blocking for the sends that must not wait).
  WSAEventSelect(s, nullptr, 0);
  // WSAEventSelect made the socket non-blocking, and FIONBIO cannot undo that while an event is
  // still selected. The selection is therefore cleared first.
  ULONG blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  WSACloseEvent(event);
  return error;
}

bool CIOCPBase::Connect(DWORD address, DWORD port, DWORD* connection_id,
                        const std::function<void(DWORD)>& registered,
                        const std::u16string& target) {
  if (m_bShuttingDown) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) {
    Trace(1, 1, "CIOCPBase::Connect - Could not create socket (%s)",
          ErrorText(WSAGetLastError()).c_str());
    return false;
  }
  // Binding to a known local address makes the connection leave from that adapter. The port stays
  // 0, so the system picks one.
  if (m_LocalAddress != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = m_LocalAddress;
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // The wait happens before m_EngineLock is taken, so a peer that does not answer cannot hold up a
  // shutdown or a settings change. That is why the engine's state is tested again under the lock.
  const int connect_error = ConnectWithin(s, peer, m_Settings.connect_timeout_ms);
  if (connect_error != 0) {
    Trace(1, 1, "CIOCPBase::Connect - Connection Error: %s", ErrorText(connect_error).c_str());
    closesocket(s);
    return false;
  }
  Trace(4, 1, "CIOCPBase::Connect - socket connect ok");
  // A shutdown (a settings change, a new local address) frees every context
  // of the engine: the connection joins the engine only while it runs, and
  // none begins meanwhile.
  UbxLock engine(m_EngineLock);
  if (m_bShuttingDown || !m_bStarted) {
    Trace(2, 1, "CIOCPBase::Connect - the engine shut down while connecting");
    closesocket(s);
    return false;
  }
  ClientContext* context = AssociateWithContext(s, registered);
  if (context == nullptr) return false;
  Trace(4, 1, "CIOCPBase::Connect - AssociateWithContext ok");
  *connection_id = context->m_ID;
  // The context may be gone again already (peer closed at once); the id then
  // finds nothing and sends fail, which the caller sees.
  ClientContext* live = AcquireContext(*connection_id);
  // The caller already has its id, so a connection that closed this early still counts as made.
  if (live == nullptr) return true;
  bool result = true;
  {
    UbxLock lock(live->m_Lock);
    live->m_TargetName = target;
  }
  SendVersion(live);
  if (m_SecuritySwitch && !StartClientHandshake(live)) {
    Disconnect(live, true);
    result = false;
  }
  ReleaseContext(live);
  return result;
}

DWORD CIOCPBase::WatchdogThreadProc(LPVOID engine) {
  auto* self = static_cast<CIOCPBase*>(engine);
  while (!self->m_bShuttingDown) {
    // The stop event also serves as the timer: a timeout means that an interval has passed and the
    // checks are due, a signal ends the thread at once.
    if (WaitForSingleObject(self->m_WatchdogStop, self->m_Settings.watchdog_interval_ms) ==
        WAIT_OBJECT_0)
      break;
    self->QueryAlive();
    self->TrimBatchPool();
  }
  Trace(4, 16, "CIOCPBase::WatchdogThreadProc - Watchdog Died!");
  return 0;
}

void CIOCPBase::QueryAlive() {
  // Holds copies, because a context may be freed as soon as the map lock is released. The context
  // pointer and the socket are used only for the trace text; all further work goes through the id.
  struct Candidate {
    DWORD id, address, port;
    ClientContext* context;
    SOCKET socket;
  };
  std::vector<Candidate> silent;
  std::vector<DWORD> stalled;
  const DWORD now = GetTickCount();
  {
    UbxLock map(m_ContextMapLock);
    for (auto& entry : m_ContextMap) {
      ClientContext* context = entry.second;
      // A security handshake that does not complete in time ends, on either
      // side, so that a stalled peer cannot hold a connection.
      const DWORD started = context->m_HandshakeStartTick;
      // A start tick of 0 means that no handshake is being timed. The unsigned difference stays
      // right when the tick count wraps: a start at 0xFFFFFF00 and a present tick of 0x00000100
      // give 0x200, or 512 ms.
      if (started != 0 && now - started > m_Settings.handshake_timeout_ms) {
        stalled.push_back(context->m_ID);
        continue;
      }
      // So does a caller that never proves itself, however it keeps quiet.
      if (IsPending(context) && now - context->m_AcceptTick > m_Settings.pending_timeout_ms) {
        stalled.push_back(context->m_ID);
        continue;
      }
      const DWORD last = context->m_LastReceiveTick;
      const bool alive = (now - last) <= m_Settings.lifebeat_timeout_ms;
      // A peer on this computer's own address is not pinged, so silence alone never ends such a
      // connection here.
      if (alive || context->m_PeerAddress == m_LocalAddress) continue;
      silent.push_back({context->m_ID, context->m_PeerAddress, context->m_PeerPort, context,
                        context->m_Socket});
    }
  }
  for (DWORD id : stalled) {
    Trace(2, 8, "CIOCPBase::QueryAlive - security handshake or first package not in time => disconnect ID:%d",
          static_cast<int>(id));
    DisconnectClient(id);
  }
  // Pings can take long; they run without the map lock so that connects,
  // sends and closes of other connections go on meanwhile.
  for (const Candidate& candidate : silent) {
    if (m_bShuttingDown) return;
    if (SUCCEEDED(grendam::PingAddress(candidate.address))) {
      UbxLock map(m_ContextMapLock);
      // An answered ping counts like received data and gives the connection another full lifebeat
      // period. The context is looked up again because it may have ended during the ping.
      if (ClientContext* context = GetContext(candidate.id)) context->m_LastReceiveTick = GetTickCount();
      continue;
    }
    Trace(2, 8,
          "CIOCPBase::QueryAlive for %s:%d failed context:0x%p, socket:0x%llx, ID:%d => disconnect",
          AddressText(candidate.address).c_str(), static_cast<int>(candidate.port),
          static_cast<void*>(candidate.context), static_cast<unsigned long long>(candidate.socket),
          static_cast<int>(candidate.id));
    DisconnectClient(candidate.id);
  }
}

DWORD CIOCPBase::SettingsChangedThreadProc(LPVOID engine) {
  auto* self = static_cast<CIOCPBase*>(engine);
  HANDLE changed_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HKEY key = nullptr;
  const bool watching =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    u"Software\\Wow6432Node\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings", 0,
                    KEY_READ | KEY_NOTIFY, &key) == ERROR_SUCCESS &&
      RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed_event, TRUE) ==
          ERROR_SUCCESS;
  // The stop event comes first because the wait reports the lowest signalled index, so a stop wins
  // over a settings change that arrives together with it.
  HANDLE handles[2] = {self->m_SettingsStop, changed_event};
  for (;;) {
    // Without a working registry watch only the stop event is waited for, and changed settings are
    // then first read at the next Startup.
    const DWORD wait = WaitForMultipleObjects(watching ? 2 : 1, handles, FALSE, 1000);
    if (wait == WAIT_OBJECT_0) break;
    if (wait != WAIT_OBJECT_0 + 1) continue;
    Trace(4, 1, "CIOCPBase::SettingsChangedThreadProc - Settings change triggered");
    bool changed = false;
    {
      // Held over the reading, the shutdown and the restart, so that StartEngine or an adapter
      // report cannot step in between and start the engine halfway through.
      UbxLock lock(self->m_EngineLock);
      self->ReadSecuritySettings(&changed);
      if (changed && self->m_bStarted) {
        Trace(4, 1, "CIOCPBase::SettingsChangedThreadProc - PSK changed => shutdown");
        self->ShutDown();
        // Only a listening engine is brought back here. One that just connects out stays stopped
        // until StartEngine is called again.
        if (self->m_bListening) {
          Trace(4, 1, "CIOCPBase::SettingsChangedThreadProc - PSK changed => restart listener");
          self->m_bShuttingDown = 0;
          self->Startup(true);
        }
      }
    }
    // A registration reports a single change and is then used up, so it has to be made anew after
    // each one.
    if (watching) RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed_event, TRUE);
  }
  if (key != nullptr) RegCloseKey(key);
  // Closing the key ends the pending notification and signals this event, so the event is closed
  // after the key.
  CloseHandle(changed_event);
  Trace(4, 16, "CIOCPBase::SettingsChangedThreadProc - SettingsChangedThread Died!");
  return 0;
}

DWORD CIOCPBase::IPv4FromText(const std::string& text) {
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return 0;
  return static_cast<DWORD>(a) | static_cast<DWORD>(b) << 8 | static_cast<DWORD>(c) << 16 |
         static_cast<DWORD>(d) << 24;
}

HRESULT CIOCPBase::AdapterCallback(void*, DWORD, const WCHAR*, const WCHAR* adapter_id,
                                   const WCHAR* address, ULONG64 context) {
  auto* self = reinterpret_cast<CIOCPBase*>(context);
  const grendam::PingServer& ping = grendam::Ping();
  if (self == nullptr || ping.IsZylAdapter == nullptr || adapter_id == nullptr ||
      ping.IsZylAdapter(adapter_id) != 0)
    return 0;
  const DWORD new_address =
      address ? IPv4FromText(grendam::Utf8(std::u16string(address))) : 0;
  // An engine that neither runs nor listens only notes the address, which a later start or Connect
  // then uses.
  if (!self->m_bStarted && !self->m_bListening) {
    self->m_LocalAddress = new_address;
    return 0;
  }
  UbxLock lock(self->m_EngineLock);
  // Sockets are bound to the old address, so a change needs a full stop before the new one is
  // stored. An adapter that lost its address gives 0: the engine stops and stays down until a
  // report brings an address again.
  if (new_address != self->m_LocalAddress && self->m_bStarted) self->ShutDown();
  self->m_LocalAddress = new_address;
  if (self->m_bListening && new_address != 0) {
    self->m_bShuttingDown = 0;
    self->Startup(true);
  }
  return 0;
}

bool CIOCPBase::IsInBanList(DWORD address) {
  UbxLock lock(m_BanLock);
  return std::find(m_BanList.begin(), m_BanList.end(), address) != m_BanList.end();
}

void CIOCPBase::AddToBanList(ClientContext* context) {
  DWORD address = 0;
  sockaddr_in peer{};
  int length = sizeof(peer);
  // The socket is asked first; the address stored in the context serves when the socket can no
  // longer name its peer.
  if (getpeername(context->m_Socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
    address = peer.sin_addr.s_addr;
  else
    address = context->m_PeerAddress;
  {
    UbxLock lock(m_BanLock);
    // Bounded: the oldest entries go first once the list is full.
    m_BanList.remove(address);
    // Removing the address before adding it keeps it in the list once and makes a repeated ban the
    // newest. With a limit of 3 and the list C, B, A, banning A gives A, C, B, and banning D then
    // gives D, A, C. A limit of 0 still keeps one entry.
    m_BanList.push_front(address);
    while (m_BanList.size() > std::max<DWORD>(m_Settings.max_ban_entries, 1)) m_BanList.pop_back();
  }
  Trace(2, 4, "CIOCPBase::AddToBanList - %s banned because of bad messagesize",
        AddressText(address).c_str());
}
