// CIOCPBase: connection contexts, completion I/O with ordered delivery, the
// send path and the package-buffer pool.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/result_codes.h"
#include "platform/base/guid.h"
#include "platform/base/win_time.h"
#include "platform/thread/interlocked.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/security/psk_cipher.h"
#include "transport/tcp/iocp_base.h"
#include "transport/tcp/ping_server.h"

using grendam::AddressText;
using grendam::ErrorText;
using grendam::Trace;

namespace {

// Connection ids of the whole module (listener and client alike); 0 is never used.
std::atomic<DWORD> g_next_connection_id{0};

// The counter may wrap: after 0xFFFFFFFF comes 0, which is skipped because GetContext takes 0 for
// no connection. Following a wrap, an id may still be in use; AddContext catches that.
DWORD NextConnectionId() {
  DWORD id = ++g_next_connection_id;
  while (id == 0) id = ++g_next_connection_id;
  return id;
}

// Sequence numbers run from 0 to 500000 and then start again at 0. The counter that hands numbers
// out and the one that expects them have to use the same bound, or ordered delivery would stall at
// the wrap.
constexpr DWORD kSequenceWrap = 500001;

// Lingering for 0 seconds makes closesocket reset the connection and discard what has not been
// sent, instead of closing it in the orderly way.
void SetAbortiveClose(SOCKET s) {
  linger option{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof(option));
}

// These errors are the normal result of either side closing a connection while a transfer is under
// way, so callers do not log them as errors.
bool IsQuietSocketError(int error) {
  return error == WSAENOTSOCK || error == WSAECONNRESET || error == WSAECONNABORTED;
}

}  // namespace

// ---- contexts ----------------------------------------------------------

ClientContext* CIOCPBase::AllocateContext() {
  // Returns a context with a new id, no socket and a reference count of 0; the caller has to take
  // the first reference. Contexts come from the free list when possible and are otherwise created
  // and entered in m_AllContexts, through which FreeContext finds them at the end.
  if (m_bShuttingDown) return nullptr;
  ClientContext* context = nullptr;
  {
    UbxLock lock(m_FreeContextLock);
    if (!m_FreeContexts.empty()) {
      context = m_FreeContexts.front();
      m_FreeContexts.pop_front();
    } else {
      context = new (std::nothrow) ClientContext();
      if (context != nullptr) m_AllContexts.insert(context);
    }
  }
  if (context == nullptr) {
    Trace(1, 16, "CIOCPBase::AllocateContext - No context allocated! Out of memory?");
    return nullptr;
  }
  {
    UbxLock lock(context->m_IoLock);
    // A reused context gets a new id, so an id kept from its earlier connection no longer leads to
    // it.
    context->m_ID = NextConnectionId();
    context->m_Socket = INVALID_SOCKET;
    context->nNumberOfPendingIO = 0;
    context->m_SendSequenceNumber = context->m_CurrentSendSequenceNumber = 0;
    context->m_ReadSequenceNumber = context->m_CurrentReadSequenceNumber = 0;
    context->m_EncryptionMode = 0;
    context->m_LastReceiveTick = 0;
    context->m_SendCounter = 0;
    context->m_QueuedSendBytes = 0;
    context->m_ReceiveCounter = 0;
    context->m_PeerVersion = context->m_PeerOSVersion = 0;
    context->m_bHandshakeCompleted = 0;
    context->m_HandshakeStartTick = 0;
    context->m_pPartialBuffer = nullptr;
    context->m_UserName.clear();
    context->m_PeerName.clear();
    context->m_TargetName.clear();
    context->m_PeerAddress = context->m_PeerPort = 0;
    context->m_Inbound = false;
    context->m_AcceptTick = 0;
  }
  Trace(4, 16, "CIOCPBase::AllocateContext - context:0x%p, ID:%d", static_cast<void*>(context),
        static_cast<int>(context->m_ID));
  {
    // The security state is prepared after m_IoLock has been released and under m_Lock, the lock
    // that also guards the notifications.
    UbxLock lock(context->m_Lock);
    PrepareContextSecurity(context);
  }
  return context;
}

// Tells whether an inbound caller has yet to prove itself: with security on until the handshake is
// complete, otherwise until its first bytes arrive. Outbound connections are never pending.
bool CIOCPBase::IsPending(const ClientContext* context) const {
  if (!context->m_Inbound) return false;
  return m_SecuritySwitch ? context->m_bHandshakeCompleted == 0 : context->m_ReceiveCounter == 0;
}

// The caller must hold m_ContextMapLock, since the whole map is scanned. False means refuse the
// caller. True with *evict set means the caller may come in once that connection has been closed;
// its id is returned because the closing happens after the lock is released.
bool CIOCPBase::RoomForPendingLocked(DWORD address, DWORD* evict) const {
  *evict = 0;
  DWORD total = 0;
  DWORD from_address = 0;
  const ClientContext* oldest = nullptr;
  const DWORD now = GetTickCount();
  for (const auto& entry : m_ContextMap) {
    const ClientContext* context = entry.second;
    if (!IsPending(context)) continue;
    ++total;
    if (context->m_PeerAddress == address) ++from_address;
    // Ages are compared as unsigned differences, which survive the wrap of the tick count:
    // accepted at 0xFFFFFFF0 and seen at 0x10 gives an age of 32 ms.
    if (!oldest || now - context->m_AcceptTick > now - oldest->m_AcceptTick) oldest = context;
  }
  // Checked before the total, so an address that has used up its share is refused and cannot push
  // out other addresses' connections.
  if (from_address >= m_Settings.max_pending_per_address) return false;
  if (total < m_Settings.max_pending_connections) return true;
  // Nothing is pending to make way, which happens when the limit itself is 0.
  if (!oldest) return false;
  *evict = oldest->m_ID;
  return true;
}

// Enters the context in the map and counts the connection. If the id is already taken, it closes
// the socket and recycles the context itself, so that after false there is nothing left for the
// caller to release.
bool CIOCPBase::AddContext(ClientContext* context) {
  UbxLock map(m_ContextMapLock);
  if (m_ContextMap.count(context->m_ID) != 0) {
    Trace(2, 1, "CIOCPBase::AddContext - Duplicate Key ID:%d ! Disconnecting incoming client.",
          static_cast<int>(context->m_ID));
    NotifyDisconnectedClient(context);
    SOCKET s = context->m_Socket;
    context->m_Socket = INVALID_SOCKET;
    SetAbortiveClose(s);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    closesocket(s);
    RecycleContext(context);
    return false;
  }
  m_ContextMap[context->m_ID] = context;
  ++m_ActiveConnections;
  Trace(4, 1, "CIOCPBase::AddContext - Successfully added context:0x%p, socket:0x%llx, ID:%d",
        static_cast<void*>(context), static_cast<unsigned long long>(context->m_Socket),
        static_cast<int>(context->m_ID));
  return true;
}

// Turns a connected socket into a running connection. It takes over the socket: on every failure
// it is closed here. An empty callback marks the connection as inbound, and only those are subject
// to the limits on pending callers. On success the first receive chain is started through the
// completion port.
ClientContext* CIOCPBase::AssociateWithContext(SOCKET s,
                                               const std::function<void(DWORD)>& registered) {
  if (m_bShuttingDown || !m_bAccepting || s == INVALID_SOCKET) {
    if (s != INVALID_SOCKET) closesocket(s);
    return nullptr;
  }
  const bool inbound = !registered;
  sockaddr_in peer{};
  int length = sizeof(peer);
  // If the peer's address cannot be read it stays 0, and such callers share the per-address limit
  // of address 0.
  const bool known_peer = getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  DWORD evict = 0;
  {
    UbxLock map(m_ContextMapLock);
    if (inbound && !RoomForPendingLocked(peer.sin_addr.s_addr, &evict)) {
      // Callers that have not proven themselves are bounded per address and
      // in all, so that one address cannot hold the port or the process's
      // descriptors.
      SetAbortiveClose(s);
      closesocket(s);
      Trace(2, 1, " CIOCPBase::AssociateWithContext - too many pending connections (from %s) - refuse connection!",
            AddressText(peer.sin_addr.s_addr).c_str());
      return nullptr;
    }
    // At the maximum the caller is still let in if a pending connection is about to make way for
    // it.
    if (m_ActiveConnections >= m_MaxConnections && evict == 0) {
      SetAbortiveClose(s);
      CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
      closesocket(s);
      Trace(2, 1,
            " CIOCPBase::AssociateWithContext - Maximum number of Connection is reached - refuse "
            "connection!");
      return nullptr;
    }
  }
  // Done after the map lock has been released, since closing a connection involves notifications
  // and other locks.
  if (evict != 0) {
    Trace(2, 1, " CIOCPBase::AssociateWithContext - too many pending connections - the oldest (ID:%d) makes way",
          static_cast<int>(evict));
    DisconnectClient(evict);
  }
  ClientContext* context = AllocateContext();
  if (context == nullptr) {
    Trace(1, 1, "CIOCPBase::AssociateWithContext - Could not allocate memory for context => close socket:0x%llx",
          static_cast<unsigned long long>(s));
    closesocket(s);
    return nullptr;
  }
  if (known_peer) {
    context->m_PeerAddress = peer.sin_addr.s_addr;
    context->m_PeerPort = ntohs(peer.sin_port);
  }
  context->m_Inbound = inbound;
  context->m_AcceptTick = GetTickCount();
  {
    // The socket is written under m_IoLock because the read, send and disconnect paths look at it
    // under that lock.
    UbxLock lock(context->m_IoLock);
    context->m_Socket = s;
  }
  BOOL on = TRUE;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) ==
      SOCKET_ERROR) {
    Trace(1, 1, "CIOCPBase::AssociateWithContext - Failed to set socket option context:0x%p, socket:0x%llx, ID:%d (%s)",
          static_cast<void*>(context), static_cast<unsigned long long>(s),
          static_cast<int>(context->m_ID), ErrorText(WSAGetLastError()).c_str());
    closesocket(s);
    context->m_Socket = INVALID_SOCKET;
    // No reference has been taken yet, so the context goes straight back to the pool instead of
    // through ReleaseContext.
    RecycleContext(context);
    return nullptr;
  }
  // Without a ping server the keep-alive probes still find peers that vanished.
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  // A send of the caller's own bytes (SendPlainDirect) takes what the socket
  // has room for and never waits; overlapped transfers are not affected.
  ULONG non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  // The association's reference is taken before the context can be found in
  // the map, so that a lookup's reference never drops it to 0.
  IncreasePendingIO(context);
  if (!AddContext(context)) {
    Trace(1, 1, "CIOCPBase::AssociateWithContext - Failed to add client context:0x%p socket:0x%llx, ID:%d",
          static_cast<void*>(context), static_cast<unsigned long long>(s),
          static_cast<int>(context->m_ID));
    return nullptr;
  }
  // The context becomes the completion key, so each packet for this socket brings its context
  // along. That is why it must outlive all pending transfers, which the reference count ensures.
  if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), m_CompletionPort,
                             reinterpret_cast<ULONG_PTR>(context), 0) != m_CompletionPort) {
    Trace(1, 1, "CIOCPBase::AssociateWithContext - Failed to associate socket with CompletionPort context:0x%p, socket:0x%llx, ID:%d (%s)",
          static_cast<void*>(context), static_cast<unsigned long long>(s),
          static_cast<int>(context->m_ID), ErrorText(GetLastError()).c_str());
    // Disconnect removes the context from the map and closes the socket; ReleaseContext then gives
    // up the association's reference. The later failure paths follow the same pattern.
    Disconnect(context, false);
    ReleaseContext(context);
    return nullptr;
  }
  // A transfer that finishes at once is handled by the thread that issued it
  // (the sender, or the worker running the receive chain): no packet, no
  // hand-off to another thread.
  if (!SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s),
                                          FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
    Trace(1, 1, "CIOCPBase::AssociateWithContext - Failed to set the completion mode context:0x%p, ID:%d (%s)",
          static_cast<void*>(context), static_cast<int>(context->m_ID), ErrorText(GetLastError()).c_str());
    Disconnect(context, false);
    ReleaseContext(context);
    return nullptr;
  }
  // Called before the first receive is issued, so the caller knows the id before a notification
  // about this connection can arrive.
  if (registered) registered(context->m_ID);
  CIOCPBuffer* buffer = AllocateBuffer(IOInitialize);
  if (buffer == nullptr) {
    Trace(1, 1, "CIOCPBase::AssociateWithContext - Could not allocate memory for buffer => disconnect context:0x%p socket:0x%llx, ID:%d",
          static_cast<void*>(context), static_cast<unsigned long long>(s),
          static_cast<int>(context->m_ID));
    Disconnect(context, false);
    ReleaseContext(context);
    return nullptr;
  }
  // A packet with 0 bytes and the kind IOInitialize makes a worker run OnInitialize. Once it is
  // posted, the buffer and the association's reference belong to that worker.
  if (!PostQueuedCompletionStatus(m_CompletionPort, 0, reinterpret_cast<ULONG_PTR>(context),
                                  buffer->Overlapped())) {
    ReleaseBuffer(buffer);
    Disconnect(context, false);
    Trace(1, 1, "CIOCPBase::AssociateWithContext - PostQueuedCompletionStatus failed context:0x%p socket:0x%llx, ID:%d (%s)",
          static_cast<void*>(context), static_cast<unsigned long long>(s),
          static_cast<int>(context->m_ID), ErrorText(GetLastError()).c_str());
    ReleaseContext(context);
    return nullptr;
  }
  return context;
}

// Takes no reference: after the lock is released, the context may be recycled at any time. Code
// that goes on using it should call AcquireContext.
ClientContext* CIOCPBase::GetContext(DWORD id) {
  if (id == 0) return nullptr;
  UbxLock map(m_ContextMapLock);
  auto it = m_ContextMap.find(id);
  return it == m_ContextMap.end() ? nullptr : it->second;
}

// Lookup and reference happen under one hold of the map lock, so the context cannot be taken out
// of the map in between. GetContext takes the lock again on the same thread, so the lock has to
// allow that. Each non-null result needs one ReleaseContext.
ClientContext* CIOCPBase::AcquireContext(DWORD id) {
  UbxLock map(m_ContextMapLock);
  ClientContext* context = GetContext(id);
  IncreasePendingIO(context);
  return context;
}

// Returns a copy made under m_Lock, or an empty string when the connection is unknown.
std::u16string CIOCPBase::PeerName(DWORD connection_id) {
  ClientContext* context = AcquireContext(connection_id);
  if (context == nullptr) return {};
  std::u16string name;
  {
    UbxLock lock(context->m_Lock);
    name = context->m_PeerName;
  }
  ReleaseContext(context);
  return name;
}

// Each receive chain, each queued send and each AcquireContext holds one reference. Null is
// accepted so that a failed lookup can be passed straight in.
void CIOCPBase::IncreasePendingIO(ClientContext* context) {
  if (context != nullptr) InterlockedIncrement(&context->nNumberOfPendingIO);
}

// Returns the count after the decrement; 0 tells the caller that it held the last reference.
DWORD CIOCPBase::DecreasePendingIO(ClientContext* context) {
  return static_cast<DWORD>(InterlockedDecrement(&context->nNumberOfPendingIO));
}

// Gives up one reference and returns true if it was the last. Only then are the security state and
// the parked buffers cleared and the context recycled, because nobody else can be working with it
// any more. After the call the caller must not use the context on the strength of that reference.
bool CIOCPBase::ReleaseContext(ClientContext* context) {
  if (context == nullptr) return false;
  const DWORD left = DecreasePendingIO(context);
  Trace(4, 16, "CIOCPBase::ReleaseContext - context:0x%p, socket:0x%llx, ID:%d remaining nNumberOfPendingIO=%d",
        static_cast<void*>(context), static_cast<unsigned long long>(context->m_Socket),
        static_cast<int>(context->m_ID), static_cast<int>(left));
  if (left != 0) return false;
  ResetContextSecurity(context);
  {
    UbxLock lock(context->m_IoLock);
    ReleaseContextBuffers(context);
    // Both numbers of each pair go back to 0 together; a pair that started unequal would wait for
    // a number that never comes.
    context->m_CurrentReadSequenceNumber = context->m_ReadSequenceNumber = 0;
    context->m_SendSequenceNumber = context->m_CurrentSendSequenceNumber = 0;
  }
  RecycleContext(context);
  return true;
}

// A limit of 0 means no limit. Contexts are put in at the front and taken from the front, so the
// one used last is reused first.
void CIOCPBase::RecycleContext(ClientContext* context) {
  UbxLock lock(m_FreeContextLock);
  if (m_MaxContexts == 0 || m_FreeContexts.size() < m_MaxContexts) {
    m_FreeContexts.push_front(context);
    Trace(4, 16, "CIOCPBase::ReleaseContext - Putting context:0x%p, ID:%d in Freecontext list(%d)",
          static_cast<void*>(context), static_cast<int>(context->m_ID),
          static_cast<int>(m_FreeContexts.size()));
  } else {
    Trace(4, 16, "CIOCPBase::ReleaseContext - Deleting context:0x%p, ID:%d RIP",
          static_cast<void*>(context), static_cast<int>(context->m_ID));
    // Removed from m_AllContexts before it is deleted, or FreeContext would delete it a second
    // time.
    m_AllContexts.erase(context);
    delete context;
  }
}

// Takes no lock of its own: ReleaseContext calls it under m_IoLock, FreeContext during teardown.
// It neither settles queued bytes nor drops references, unlike DropParkedSends.
void CIOCPBase::ReleaseContextBuffers(ClientContext* context) {
  if (context->m_pPartialBuffer != nullptr) {
    ReleaseBuffer(context->m_pPartialBuffer);
    context->m_pPartialBuffer = nullptr;
  }
  for (auto& entry : context->m_ReadBufferMap) ReleaseBuffer(entry.second);
  context->m_ReadBufferMap.clear();
  for (auto& entry : context->m_SendBufferMap) ReleaseBuffer(entry.second);
  context->m_SendBufferMap.clear();
}

// Closes the connection but does not free the context, and the caller keeps its own reference. It
// may be called repeatedly and from several threads: whoever takes the socket out of the context
// does the work, the others find INVALID_SOCKET and leave.
void CIOCPBase::Disconnect(ClientContext* context, bool graceful) {
  if (context == nullptr) return;
  SOCKET s;
  {
    UbxLock lock(context->m_IoLock);
    s = context->m_Socket;
    context->m_Socket = INVALID_SOCKET;
  }
  if (s == INVALID_SOCKET) {
    Trace(2, 1, "CIOCPBase::Disconnect - context:0x%p, ID:%d is is disconnected (invalid socket), but not removed from context map",
          static_cast<void*>(context), static_cast<int>(context->m_ID));
    return;
  }
  Trace(4, 1, "CIOCPBase::Disconnect - Disconnecting context:0x%p, socket:0x%llx, ID:%d, graceful:%d, active Connections:%d",
        static_cast<void*>(context), static_cast<unsigned long long>(s),
        static_cast<int>(context->m_ID), graceful ? 1 : 0, static_cast<int>(m_ActiveConnections));
  {
    UbxLock map(m_ContextMapLock);
    // The count goes down only if this call really removed the entry. FreeContext may have emptied
    // the map before and set the count to 0.
    if (m_ContextMap.erase(context->m_ID) != 0) {
      --m_ActiveConnections;
    } else {
      Trace(2, 1, "CIOCPBase::Disconnect - Lookup failed for context:0x%p, ID:%d",
            static_cast<void*>(context), static_cast<int>(context->m_ID));
    }
  }
  {
    UbxLock lock(context->m_Lock);
    NotifyDisconnectedClient(context);
  }
  // A graceful close lets the system deliver what it has already accepted; otherwise the
  // connection is reset.
  if (!graceful) SetAbortiveClose(s);
  // Cancelled transfers still come back through the completion port, where their handlers release
  // the buffers and references they hold.
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
  closesocket(s);
}

// Teardown of all connections. It deletes contexts without looking at their reference counts, so
// no worker and no caller may still be using one.
void CIOCPBase::FreeContext() {
  std::vector<ClientContext*> open;
  {
    UbxLock map(m_ContextMapLock);
    // Copied out so that the notifications run without the map lock.
    for (auto& entry : m_ContextMap) open.push_back(entry.second);
    m_ContextMap.clear();
    m_ActiveConnections = 0;
  }
  for (ClientContext* context : open) {
    {
      UbxLock lock(context->m_Lock);
      NotifyDisconnectedClient(context);
    }
    if (context->m_Socket != INVALID_SOCKET) {
      SetAbortiveClose(context->m_Socket);
      closesocket(context->m_Socket);
      context->m_Socket = INVALID_SOCKET;
    }
    Trace(4, 1, "CIOCPBase::FreeContext - context:0x%p, ID:%d removed", static_cast<void*>(context),
          static_cast<int>(context->m_ID));
  }
  m_bAccepting = 0;
  UbxLock lock(m_FreeContextLock);
  // m_AllContexts holds the contexts in use as well as the pooled ones, so each is deleted exactly
  // once here and the free list only needs to be emptied.
  for (ClientContext* context : m_AllContexts) {
    if (context->m_Socket != INVALID_SOCKET) closesocket(context->m_Socket);
    ResetContextSecurity(context);
    ReleaseContextBuffers(context);
    delete context;
  }
  m_AllContexts.clear();
  m_FreeContexts.clear();
}

// ---- buffers -----------------------------------------------------------

CIOCPBuffer* CIOCPBase::AllocateBuffer(DWORD kind) {
  // Takes a buffer from the pool or creates one, and records it in m_BuffersInUse either way.
  // ReleaseBuffer accepts only recorded buffers, and FreeBuffers finds there what was never given
  // back. Returns null when memory runs out.
  CIOCPBuffer* buffer = nullptr;
  {
    UbxLock lock(m_BufferPoolLock);
    if (!m_BufferPool.empty()) {
      buffer = m_BufferPool.back();
      m_BufferPool.pop_back();
      m_BuffersInUse.Insert(buffer);
    }
  }
  if (buffer == nullptr) {
    // Created outside the lock, so that other threads can use the pool in the meantime.
    buffer = new (std::nothrow) CIOCPBuffer();
    if (buffer == nullptr) {
      Trace(1, 16, "CIOCPBase::AllocateBuffer - No buffer allocated! Out of memory?");
      return nullptr;
    }
    UbxLock lock(m_BufferPoolLock);
    m_BuffersInUse.Insert(buffer);
  }
  // Pooled buffers were reset when they were given back.
  buffer->SetKind(kind);
  return buffer;
}

// Returns empty storage with room for at least the given number of bytes, reusing spare storage
// where there is some.
BatchBytes CIOCPBase::AllocateBatch(size_t capacity) {
  BatchBytes storage;
  {
    UbxLock lock(m_BufferPoolLock);
    // Tells TrimBatchPool that batches are in use, so it leaves the spare storage alone next time.
    m_BatchPoolUsed = true;
    if (!m_BatchPool.empty()) {
      storage = std::move(m_BatchPool.back());
      m_BatchPool.pop_back();
      // Subtracted before reserve() can enlarge the storage, so that exactly the amount is removed
      // that ReleaseBuffer had added.
      m_BatchPoolBytes -= storage.capacity();
    }
  }
  storage.clear();
  storage.reserve(capacity);
  return storage;
}

// Meant to be called repeatedly. A call that finds the pool used since the last one only clears
// the mark; if no batch was taken by the next call, the spare storage is freed.
void CIOCPBase::TrimBatchPool() {
  std::vector<BatchBytes> idle;
  {
    UbxLock lock(m_BufferPoolLock);
    if (std::exchange(m_BatchPoolUsed, false)) return;
    // Swapped into a local vector, whose memory is freed after the lock is released.
    idle.swap(m_BatchPool);
    m_BatchPoolBytes = 0;
  }
}

// Returns a buffer to the pool, or deletes it when the pool is full. Its batch storage is taken
// out first and pooled separately.
bool CIOCPBase::ReleaseBuffer(CIOCPBuffer* buffer) {
  if (buffer == nullptr) return false;
  constexpr size_t kBatchPoolLimit = 32u * 1024u * 1024u;
  constexpr size_t kLargestKeptBatch = 4u * 1024u * 1024u;
  // Batch storage that the spare storage has no room for is freed here,
  // outside the lock, and so is a buffer beyond the pool's bound.
  BatchBytes batch;
  bool pooled = true;
  {
    UbxLock lock(m_BufferPoolLock);
    // A buffer that is not recorded as in use, for example one released twice, is left untouched;
    // otherwise it could end up in the pool twice and serve two transfers at once.
    if (!m_BuffersInUse.Remove(buffer)) {
      Trace(1, 16, "CIOCPBase::ReleaseBuffer - GetPosition() returned NULL!");
      return false;
    }
    batch = buffer->TakeBatch();
    // Storage is kept up to 4 MB each and 32 MB in all: with 30 MB pooled, a further 3 MB would
    // make 33 and is freed instead.
    if (batch.capacity() != 0 && batch.capacity() <= kLargestKeptBatch &&
        m_BatchPoolBytes + batch.capacity() <= kBatchPoolLimit) {
      m_BatchPoolBytes += batch.capacity();
      m_BatchPool.push_back(std::move(batch));
    }
    if (m_MaxBuffers != 0 && m_BufferPool.size() >= m_MaxBuffers) {
      pooled = false;
    } else {
      // Reset when given back, so that AllocateBuffer only needs to set the kind. A limit of 0 in
      // m_MaxBuffers means no limit.
      buffer->Reset();
      m_BufferPool.push_back(buffer);
    }
  }
  if (!pooled) delete buffer;
  return true;
}

// Also deletes the buffers still recorded as in use, so it may run only when no transfer can write
// to them any more.
void CIOCPBase::FreeBuffers() {
  std::vector<CIOCPBuffer*> buffers;
  {
    UbxLock lock(m_BufferPoolLock);
    m_BatchPool.clear();
    m_BatchPoolBytes = 0;
    buffers.swap(m_BufferPool);
    m_BuffersInUse.TakeAll(&buffers);
  }
  for (CIOCPBuffer* buffer : buffers) delete buffer;
}

// ---- completion I/O ----------------------------------------------------

void CIOCPBase::ProcessIOMessage(CIOCPBuffer* buffer, ClientContext* context, DWORD bytes) {
  // Entry point for a completed packet. The kind was stored in the buffer before the request was
  // issued and selects the handler, which takes over the buffer and the request's reference to the
  // context.
  if (buffer == nullptr) return;
  const DWORD kind = buffer->Kind();
  if (kind != IOZeroByteRead && kind != IOZeroReadCompleted)
    Trace(4, 1, "CIOCPBase::ProcessIOMessage - context:0x%p, buffer:0x%p IOType: %s, IOSize: %d",
          static_cast<void*>(context), static_cast<void*>(buffer), IOTypeName(kind),
          static_cast<int>(bytes));
  switch (kind) {
    case IOInitialize: OnInitialize(context, bytes, buffer); break;
    case IORead: AsyncRead(context, buffer); break;
    case IOReadCompleted: OnReadCompleted(context, bytes, buffer); break;
    case IOWrite: OnWrite(context, bytes, buffer); break;
    case IOWriteCompleted: OnWriteCompleted(context, bytes, buffer); break;
    case IOPostedPackage: OnPostedPackage(context, buffer); break;
    default: ReleaseBuffer(buffer); break;
  }
}

// First work on a new connection, run by a worker. It starts m_PendingReads receive chains: with
// 3, the loop starts two with a reference each and the last call uses the reference and buffer
// that came with the packet.
void CIOCPBase::OnInitialize(ClientContext* context, DWORD, CIOCPBuffer* buffer) {
  // Set before anything is received, so that the lifebeat check in SendDataByContext counts from
  // the start of the connection.
  context->m_LastReceiveTick = GetTickCount();
  {
    UbxLock lock(context->m_Lock);
    // Announced before the first receive is issued, so data cannot be reported for a connection
    // nobody has heard of.
    NotifyNewConnection(context);
  }
  for (DWORD i = 1; i < m_PendingReads; ++i) {
    // Taken before the read, because AsyncRead gives the reference up itself when the chain ends.
    IncreasePendingIO(context);
    AsyncRead(context, nullptr);
  }
  // The association's reference and buffer carry the first receive chain.
  AsyncRead(context, buffer);
}

// Runs one receive chain until a receive has to wait. Data that are there at once are processed in
// this loop rather than by recursion, so a fast peer does not make the stack grow. The chain owns
// one reference, which is released wherever the chain ends.
bool CIOCPBase::AsyncRead(ClientContext* context, CIOCPBuffer* buffer) {
  if (context == nullptr) return false;
  for (;;) {
    bool closed;
    {
      UbxLock lock(context->m_IoLock);
      closed = context->m_Socket == INVALID_SOCKET;
    }
    if (closed) {
      Trace(2, 4, "CIOCPBase::AsyncRead - context:0x%p, invalid socket", static_cast<void*>(context));
      if (buffer != nullptr) ReleaseBuffer(buffer);
      ReleaseContext(context);
      return false;
    }
    // Here the buffer keeps its bytes and the receive continues behind them; ClearUsed below is
    // for the other case only. With several chains this would not work, since the next bytes may
    // already be on their way into another buffer.
    if (buffer == nullptr && m_PendingReads <= 1 && context->m_pPartialBuffer != nullptr) {
      // The only receive chain reads on behind the unfinished package, so
      // that it completes where it is instead of being copied together.
      buffer = context->m_pPartialBuffer;
      context->m_pPartialBuffer = nullptr;
    } else {
      if (buffer == nullptr) buffer = AllocateBuffer(IORead);
      if (buffer == nullptr) {
        // The request must not go out without a buffer: the chain ends here.
        Disconnect(context, false);
        ReleaseContext(context);
        return false;
      }
      buffer->ClearUsed();
    }
    DWORD bytes = 0;
    const ReadStart start = StartRead(context, buffer, &bytes);
    if (start == ReadStart::kPending) return true;
    if (start == ReadStart::kEnded) return false;
    // The bytes were there at once: process them here and read on.
    if (!ProcessRead(context, bytes, buffer)) return true;
    // ProcessRead has taken over the buffer, so the next round needs a new one or the parked one.
    buffer = nullptr;
  }
}

// Issues one receive. kDone means the bytes are already there and the caller processes them, as no
// packet will follow. kPending leaves buffer and reference to the completion. With kEnded, both
// have been released and the connection closed.
CIOCPBase::ReadStart CIOCPBase::StartRead(ClientContext* context, CIOCPBuffer* buffer,
                                          DWORD* bytes) {
  if (m_bShuttingDown) return ReadStart::kPending;  // the teardown frees buffer and context
  // Set before the receive is issued: it may complete on another worker before the call returns
  // here.
  buffer->SetKind(IOReadCompleted);
  if (m_ReadOrdering) return MakeOrderdRead(context, buffer, bytes);
  if (IssueReceive(context->m_Socket, context, buffer, bytes) == 0) return ReadStart::kDone;
  const int error = WSAGetLastError();
  if (error == WSA_IO_PENDING) return ReadStart::kPending;
  if (!IsQuietSocketError(error))
    Trace(1, 4, "CIOCPBase::OnRead - Disconnect, possible socket error (%s)", ErrorText(error).c_str());
  ReleaseBuffer(buffer);
  Disconnect(context, false);
  ReleaseContext(context);
  return ReadStart::kEnded;
}

// Ordered variant of StartRead with the same three results. With one chain the order follows by
// itself; with several, each receive gets a number by which ProcessRead restores the order.
CIOCPBase::ReadStart CIOCPBase::MakeOrderdRead(ClientContext* context, CIOCPBuffer* buffer,
                                               DWORD* bytes) {
  int error = 0;
  bool done = false;
  if (m_PendingReads <= 1) {
    // One receive chain: its receives follow each other and are processed
    // in that order (ProcessRead), so they need no numbers; the socket is
    // not read under the lock, which the senders take too.
    SOCKET s;
    {
      UbxLock lock(context->m_IoLock);
      s = context->m_Socket;
    }
    if (IssueReceive(s, context, buffer, bytes) == 0) return ReadStart::kDone;
    error = WSAGetLastError();
    if (error == WSA_IO_PENDING) return ReadStart::kPending;
  } else {
    // Numbering and issuing under one lock: the numbers follow the order in
    // which the socket fills the receives.
    UbxLock lock(context->m_IoLock);
    // The number has to be in the buffer before the receive is issued, because another worker may
    // pick up the completion at once.
    buffer->SetSequence(context->m_ReadSequenceNumber);
    if (IssueReceive(context->m_Socket, context, buffer, bytes) == SOCKET_ERROR) {
      error = WSAGetLastError();
      // A pending receive counts as issued, so it goes on to the numbering below like one that is
      // done.
      if (error == WSA_IO_PENDING) error = 0;
    } else {
      done = true;
    }
    if (error == 0) {
      // The counter advances only when the receive was really issued. A number used up by a failed
      // one would leave a gap, and everything after it would wait in m_ReadBufferMap.
      context->m_ReadSequenceNumber = (context->m_ReadSequenceNumber + 1) % kSequenceWrap;
      return done ? ReadStart::kDone : ReadStart::kPending;
    }
  }
  // WSAENOTSOCK shows that this side has already closed the socket, so it is not reported as an
  // error.
  if (error != WSAENOTSOCK)
    Trace(2, 4, "CIOCPBase::MakeOrderdRead - Disconnect, possible socket error (%s)",
          ErrorText(error).c_str());
  ReleaseBuffer(buffer);
  Trace(2, 4, "CIOCPBase::MakeOrderdRead - Failed, WSAError: %d , disconnect context:0x%p, ID:%d",
        error, static_cast<void*>(context), static_cast<int>(context->m_ID));
  Disconnect(context, false);
  ReleaseContext(context);
  return ReadStart::kEnded;
}

// The reference of the finished receive carries over to the next one, so none is taken here.
void CIOCPBase::OnReadCompleted(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer) {
  if (ProcessRead(context, bytes, buffer)) AsyncRead(context, nullptr);
}

// Handles the bytes of one finished receive. True means the chain may read on; false means it has
// ended and its reference is gone, so the caller must not touch the context.
bool CIOCPBase::ProcessRead(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer) {
  // A receive of 0 bytes means that the peer has closed the connection or that the transfer failed
  // or was cancelled.
  if (bytes == 0) {
    Trace(2, 4, "CIOCPBase::OnReadCompleted - context:0x%p (dwIoSize == 0||pOverlapBuff==NULL) => disconnect",
          static_cast<void*>(context));
    Disconnect(context, false);
    ReleaseContext(context);
    ReleaseBuffer(buffer);
    return false;
  }
  context->m_LastReceiveTick = GetTickCount();
  // Without security a caller has proven itself once its first bytes came
  // (IsPending); the watchdog and the accept bound read the count.
  InterlockedExchangeAdd64(&context->m_ReceiveCounter, static_cast<LONG64>(bytes));
  if (buffer->DirectRead()) {
    // Bytes that did not arrive as the direct receive expected are parsed
    // first, in stream order; the receive chain is the only one.
    std::vector<CIOCPBuffer*> stream;
    FinishDirectRead(context, buffer, bytes, &stream);
    context->m_Direct.handing_back = true;
    for (CIOCPBuffer* part : stream) ProcessPackage(context, part);
    context->m_Direct.handing_back = false;
  } else {
    buffer->AddUsed(bytes);
  }
  // Receives of a single chain finish in the order they were issued: only
  // several chains' receives are put in order by their numbers.
  const bool ordered = m_ReadOrdering && m_PendingReads > 1;
  CIOCPBuffer* next = buffer;
  if (ordered) {
    // Null means that an earlier read is still missing or being processed. The buffer is then
    // parked, and the thread that handles the earlier read will pick it up.
    next = GetNextReadBuffer(context, buffer);
    if (next == nullptr)
      Trace(2, 4, "CIOCPBase::OnReadCompleted - buffer with correct seq nr not found... context:0x%p, ID:%d",
            static_cast<void*>(context), static_cast<int>(context->m_ID));
  }
  while (next != nullptr) {
    // Runs without m_IoLock, so that handling a package does not hold up the senders.
    ProcessPackage(context, next);
    if (!ordered) break;
    {
      UbxLock lock(context->m_IoLock);
      // Advanced only after ProcessPackage has returned, which keeps the parsing to one thread at
      // a time. If 7 is being processed and another worker brings 8, the number is still 7 and 8
      // is parked; afterwards it moves to 8 and the call below fetches it.
      context->m_CurrentReadSequenceNumber =
          (context->m_CurrentReadSequenceNumber + 1) % kSequenceWrap;
    }
    next = GetNextReadBuffer(context, nullptr);
  }
  return true;
}

// With a buffer, returns it if its turn has come, otherwise parks it. Without one, or after
// parking, it looks for the read that is due. The number expected is not advanced here;
// ProcessRead does that after the processing.
CIOCPBuffer* CIOCPBase::GetNextReadBuffer(ClientContext* context, CIOCPBuffer* buffer) {
  UbxLock lock(context->m_IoLock);
  if (buffer != nullptr) {
    if (buffer->Sequence() == context->m_CurrentReadSequenceNumber) return buffer;
    // Two reads with one number cannot both be placed in the stream, so the newcomer is dropped
    // and the parked one stays.
    if (context->m_ReadBufferMap.count(buffer->Sequence()) != 0) {
      Trace(2, 4, "CIOCPBase::GetNextReadBuffer - Duplicate Key! in ReadbufferMap");
      ReleaseBuffer(buffer);
      return nullptr;
    }
    context->m_ReadBufferMap[buffer->Sequence()] = buffer;
  }
  auto it = context->m_ReadBufferMap.find(context->m_CurrentReadSequenceNumber);
  if (it == context->m_ReadBufferMap.end()) return nullptr;
  CIOCPBuffer* next = it->second;
  context->m_ReadBufferMap.erase(it);
  return next;
}

// Takes off what AsyncSend added. The buffer's used size therefore must not change between the two
// calls, and settling has to come before ReleaseBuffer, which resets it.
void CIOCPBase::SettleQueuedSend(ClientContext* context, CIOCPBuffer* buffer) {
  context->m_QueuedSendBytes.fetch_sub(buffer->Used());
}

// The caller must hold a reference of its own; otherwise the last parked send could recycle the
// context in the middle of the loop.
void CIOCPBase::DropParkedSends(ClientContext* context) {
  std::vector<CIOCPBuffer*> parked;
  {
    UbxLock lock(context->m_IoLock);
    for (auto& entry : context->m_SendBufferMap) parked.push_back(entry.second);
    context->m_SendBufferMap.clear();
  }
  // Each parked send holds its own reference.
  for (CIOCPBuffer* buffer : parked) {
    SettleQueuedSend(context, buffer);
    ReleaseBuffer(buffer);
    ReleaseContext(context);
  }
}

// Sends the buffer, and any parked ones that follow it, in sequence order. Each buffer brings one
// reference, which is released when its send completes or fails. The flag caller_thread is set
// when it runs inside a sender's call instead of on a worker.
void CIOCPBase::OnWrite(ClientContext* context, DWORD, CIOCPBuffer* buffer, bool caller_thread) {
  bool closed;
  {
    UbxLock lock(context->m_IoLock);
    closed = context->m_Socket == INVALID_SOCKET;
  }
  if (closed) {
    Trace(2, 2, "CIOCPBase::OnWrite - context:0x%p, invalid socket", static_cast<void*>(context));
    SettleQueuedSend(context, buffer);
    ReleaseBuffer(buffer);
    // The parked sends wait for numbers that will not be sent any more, so they are dropped along
    // with this one.
    DropParkedSends(context);
    ReleaseContext(context);
    return;
  }
  CIOCPBuffer* next = buffer;
  if (m_SendOrdering) {
    // Null means that an earlier number has not been sent yet; the thread that sends it takes this
    // buffer along.
    next = GetNextSendBuffer(context, buffer);
    if (next == nullptr) Trace(4, 2, "CIOCPBase::OnWrite - Write not in order, context:0x%p", static_cast<void*>(context));
  }
  while (next != nullptr) {
    // Set before WSASend, since a worker may handle the completion before the call returns.
    next->SetKind(IOWriteCompleted);
    DWORD sent = 0;
    SOCKET s;
    {
      UbxLock lock(context->m_IoLock);
      s = context->m_Socket;
    }
    const int rc = WSASend(s, next->PrepareSend(), 1, &sent, MSG_PARTIAL, next->Overlapped(), nullptr);
    const int error = rc == SOCKET_ERROR ? WSAGetLastError() : 0;
    CIOCPBuffer* finished = nullptr;
    if (rc == SOCKET_ERROR && error != WSA_IO_PENDING) {
      if (!IsQuietSocketError(error))
        Trace(1, 2, "CIOCPBase::OnWrite - Error in OnWrite..: %s", ErrorText(error).c_str());
      Trace(1, 2, "CIOCPBase::OnWrite - Failed, context:0x%p", static_cast<void*>(context));
      // The sender holds m_SendLock, so the failure is passed to a worker. The packet reports 0
      // bytes, which OnWriteCompleted takes for an incomplete send, and it closes the connection
      // there. If posting fails too, the cleanup is done here.
      if (caller_thread &&
          PostQueuedCompletionStatus(m_CompletionPort, 0, reinterpret_cast<ULONG_PTR>(context),
                                     next->Overlapped())) {
        // A worker completes it as a send that did not go out (disconnect).
      } else {
        SettleQueuedSend(context, next);
        ReleaseBuffer(next);
        Disconnect(context, false);
        ReleaseContext(context);
      }
    } else if (rc == 0) {
      finished = next;  // sent at once: no completion packet follows
    }
    {
      // Advanced after a failed send as well, or the sends parked behind it would wait for ever
      // and keep their references.
      UbxLock lock(context->m_IoLock);
      context->m_CurrentSendSequenceNumber = (context->m_CurrentSendSequenceNumber + 1) % kSequenceWrap;
    }
    // Fetched before the finished send is completed: that gives up a reference, perhaps the last
    // one, after which the context must not be used. If there is a next buffer, its own reference
    // keeps the context alive.
    next = (m_SendOrdering && !m_bShuttingDown) ? GetNextSendBuffer(context, nullptr) : nullptr;
    if (finished != nullptr) OnWriteCompleted(context, sent, finished);
  }
}

// Works like GetNextReadBuffer, but for sends: returns the buffer whose number is due and parks
// one that is early.
CIOCPBuffer* CIOCPBase::GetNextSendBuffer(ClientContext* context, CIOCPBuffer* buffer) {
  UbxLock lock(context->m_IoLock);
  if (buffer != nullptr) {
    if (buffer->Sequence() == context->m_CurrentSendSequenceNumber) return buffer;
    if (context->m_SendBufferMap.count(buffer->Sequence()) != 0) {
      Trace(2, 2, "CIOCPBase::GetNextSendBuffer - Duplicate Key! in SendbufferMap");
      // The dropped send is undone completely: its bytes no longer count as queued, and its buffer
      // and reference are given up.
      SettleQueuedSend(context, buffer);
      ReleaseBuffer(buffer);
      // The context holds at least this send's reference and the read chain's.
      InterlockedDecrement(&context->nNumberOfPendingIO);
      return nullptr;
    }
    context->m_SendBufferMap[buffer->Sequence()] = buffer;
  }
  auto it = context->m_SendBufferMap.find(context->m_CurrentSendSequenceNumber);
  if (it == context->m_SendBufferMap.end()) return nullptr;
  CIOCPBuffer* next = it->second;
  context->m_SendBufferMap.erase(it);
  return next;
}

// Ends one send, whether it completed at once or through the port. Settling comes first because it
// needs the buffer's size, and the reference goes last because the context is used up to then.
void CIOCPBase::OnWriteCompleted(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer) {
  SettleQueuedSend(context, buffer);
  if (bytes == buffer->Used()) {
    NotifyWriteCompleted(context, bytes, buffer);
  } else {
    // The rest of the package is not on the wire: the peer's stream is out of
    // step from here on, so the connection cannot go on.
    Trace(2, 2, "CIOCPBase::OnWriteCompleted - whole message was not Sent.: %d of %d bytes => disconnect",
          static_cast<int>(bytes), static_cast<int>(buffer->Used()));
    Disconnect(context, false);
  }
  ReleaseBuffer(buffer);
  ReleaseContext(context);
}

// Handles a package that was posted to the completion port instead of being read from the socket.
// It goes through the same dispatch as received ones, under m_Lock, and brings a buffer and a
// reference that are released here.
void CIOCPBase::OnPostedPackage(ClientContext* context, CIOCPBuffer* buffer) {
  {
    UbxLock lock(context->m_Lock);
    NotifyReceivedPackage(buffer, context);
  }
  ReleaseBuffer(buffer);
  ReleaseContext(context);
}

// ---- send path ---------------------------------------------------------

bool CIOCPBase::AsyncSend(ClientContext* context, CIOCPBuffer* buffer) {
  if (context == nullptr || buffer == nullptr || !m_bStarted) return false;
  {
    // Checking the socket, taking the number and counting the bytes form one step, so the numbers
    // follow the order in which senders come through here.
    UbxLock lock(context->m_IoLock);
    if (context->m_Socket == INVALID_SOCKET) {
      Trace(2, 2, "CIOCPBase::AsyncSend - context:0x%p not executed - invalid socket!", static_cast<void*>(context));
      ReleaseBuffer(buffer);
      return false;
    }
    // This reference belongs to the send and is released when it completes, independently of the
    // one the caller holds.
    IncreasePendingIO(context);
    buffer->SetKind(IOWrite);
    if (m_SendOrdering) {
      buffer->SetSequence(context->m_SendSequenceNumber);
      context->m_SendSequenceNumber = (context->m_SendSequenceNumber + 1) % kSequenceWrap;
    }
    // Counted before OnWrite, which may settle the same bytes before it returns.
    context->m_QueuedSendBytes.fetch_add(buffer->Used());
  }
  // Sent on the calling thread: the socket takes the bytes at once when it
  // can; only what must wait goes through the completion port.
  OnWrite(context, buffer->Used(), buffer, true);
  // True says that the send was accepted, not that it went out. Later failures show up as a
  // disconnect.
  return true;
}

// Sends this side's version telegram. It takes m_SendLock like the data path, so it cannot get
// between the packages of a message that is being sent.
bool CIOCPBase::SendVersion(ClientContext* context) {
  UbxLock send(context->m_SendLock);
  CIOCPBuffer* buffer = AllocateBuffer(IOWrite);
  if (buffer == nullptr) return false;
  BYTE package[4 + grendam::kVersionLength];
  grendam::WriteVersionPackage(package, Key().get(), grendam::kProductVersion, m_OSVersion, m_ComputerName);
  buffer->AddData(package, sizeof(package));
  return AsyncSend(context, buffer);
}

// Looks up the connection and holds a reference for the duration of the call, so that a disconnect
// on another thread cannot recycle the context meanwhile.
HRESULT CIOCPBase::SendData(DWORD connection_id, const BYTE* data, DWORD length) {
  if (!m_bStarted) {
    Trace(1, 2, "CIOCPBase::SendData - No Client started!");
    return E_FAIL;
  }
  ClientContext* context = AcquireContext(connection_id);
  if (context == nullptr) {
    Trace(1, 2, "CIOCPBase::SendData - No context found for ClientID: %d", static_cast<int>(connection_id));
    return E_INVALIDARG;
  }
  const HRESULT hr = SendDataByContext(context, data, length);
  ReleaseContext(context);
  return hr;
}

// Sends one message, and the caller must hold a reference to the context. After the size, queue
// and lifebeat checks it tries to give plain data straight to the socket; what that does not cover
// is built into packages and sent as one buffer or as a batch of chunks.
HRESULT CIOCPBase::SendDataByContext(ClientContext* context, const BYTE* data, DWORD length) {
  // The receiver drops a chunked message above its maximum size without a
  // word to either side: refuse it here, where the caller hears of it.
  const DWORD single_limit = context->m_EncryptionMode == grendam::kEncryptionSspi
                                 ? grendam::kChunkLimitSspi
                                 : grendam::kChunkLimitPlain;
  // A message that fits one package is not chunked, so the maximum size does not apply to it.
  if (length > single_limit && length > m_Settings.max_message_size) {
    Trace(1, 2, "CIOCPBase::SendData - message of %u bytes exceeds the maximum message size of %u bytes (ID:%d)",
          length, m_Settings.max_message_size, static_cast<int>(context->m_ID));
    return HRESULT_FROM_WIN32(WSAEMSGSIZE);
  }
  // A peer that does not read must not make this process queue without end.
  const ULONG64 queued = context->m_QueuedSendBytes.load();
  // The sum is 64 bits wide and cannot wrap. With a limit of 1000 bytes and 900 waiting, a message
  // of 200 is refused.
  if (queued + length > m_Settings.max_queued_send_bytes) {
    Trace(1, 2, "CIOCPBase::SendData - %llu bytes already wait to go out to ID:%d; a message of %u bytes would exceed the limit of %u bytes",
          static_cast<unsigned long long>(queued), static_cast<int>(context->m_ID), length,
          m_Settings.max_queued_send_bytes);
    return HRESULT_FROM_WIN32(WSAENOBUFS);
  }
  const DWORD now = GetTickCount();
  // If nothing has come from the peer for too long, it is pinged before more data are sent. A peer
  // on this machine is exempt. A successful ping renews the tick, so that the next message does
  // not ping again.
  if (now - context->m_LastReceiveTick > m_Settings.lifebeat_timeout_ms &&
      context->m_PeerAddress != m_LocalAddress) {
    if (SUCCEEDED(grendam::PingAddress(context->m_PeerAddress))) {
      context->m_LastReceiveTick = GetTickCount();
    } else {
      Trace(2, 2, "CIOCPBase::SendData - Lifebeat timed out (>2s) and ping to %s failed => disconnect",
            AddressText(context->m_PeerAddress).c_str());
      Disconnect(context, true);
      return PAL_E_NOT_REACHABLE;
    }
  }
  // Held until the message is completely handed over, so that messages from several threads do not
  // mix. The ping above can take a while and is done before.
  UbxLock send(context->m_SendLock);
  const DWORD limit = context->m_EncryptionMode == grendam::kEncryptionSspi ? grendam::kChunkLimitSspi
                                                                           : grendam::kChunkLimitPlain;
  const grendam::ChunkPlan plan = grendam::PlanChunks(length, limit);
  const auto key = Key();
  if (context->m_EncryptionMode == grendam::kEncryptionNone) {
    HRESULT hr = S_OK;
    // False means that not a single byte went out, so the message can be sent from the start by
    // the path below. True means it has been dealt with, successfully or not.
    if (SendPlainDirect(context, key.get(), data, length, plan, &hr)) return hr;
  }
  if (plan.count == 1) {
    CIOCPBuffer* buffer = AllocateBuffer(IOWrite);
    if (buffer == nullptr) return E_FAIL;
    DWORD written = 0;
    if (!WritePackage(context, key.get(), nullptr, data, length, buffer->Data(), buffer->Free(),
                      &written)) {
      ReleaseBuffer(buffer);
      return E_FAIL;
    }
    buffer->AddUsed(written);
    HRESULT hr = S_OK;
    // If the direct send declines, the buffer still belongs to this function and goes to the
    // queue.
    if (SendPackageDirect(context, buffer, &hr)) return hr;
    return AsyncSend(context, buffer) ? S_OK : E_FAIL;
  }
  // The packages of one message go out together, in one buffer and one
  // socket call; on the wire they are the same packages as when sent apart.
  // Each is written (and sealed) straight into the batch. Sealed packages go
  // out in groups of about kSealedGroupBytes as soon as they are sealed, so
  // that the peer opens the first ones while the rest are being sealed.
  constexpr size_t kSealedGroupBytes = 256 * 1024;
  grendam::PartialHeader header = ChunkedMessageHeader(context->m_EncryptionMode, length, plan);
  const bool grouped = header.mode != grendam::kEncryptionNone;
  // Room for the packages from chunk `from` on (a group's worth when grouped).
  auto batch_room = [&](DWORD from, DWORD offset) {
    // An upper bound: the overhead of each remaining package plus the payload still to be sent.
    // For sealed messages it is capped at one group and one more package, since a group is sent
    // once it passes the mark.
    const size_t rest =
        static_cast<size_t>(plan.count - from) * PackageRoom(header.mode, 0) + (length - offset);
    return grouped ? std::min(rest, kSealedGroupBytes + PackageRoom(header.mode, plan.size)) : rest;
  };
  auto send_batch = [&](BatchBytes&& batch) {
    CIOCPBuffer* buffer = AllocateBuffer(IOWrite);
    if (buffer == nullptr) return false;
    buffer->SetBatch(std::move(batch));
    return AsyncSend(context, buffer);
  };
  BatchBytes packages = AllocateBatch(batch_room(0, 0));
  DWORD offset = 0;
  for (DWORD i = 0; i < plan.count; ++i) {
    // The last chunk takes what is left: 250 bytes with a plan size of 100 give 100, 100 and 50.
    const DWORD chunk = std::min(plan.size, length - offset);
    header.index = i;
    header.offset = offset;
    const size_t at = packages.size();
    const DWORD room = PackageRoom(header.mode, chunk);
    // Grown by the largest size the package can have, so that it can be written in place, and cut
    // back below to what was really written.
    packages.resize(at + room);
    DWORD written = 0;
    if (!WritePackage(context, key.get(), &header, data + offset, chunk, packages.data() + at, room,
                      &written))
      return E_FAIL;
    packages.resize(at + written);
    offset += chunk;
    // Not after the last chunk: the call behind the loop sends the final group and would otherwise
    // send an empty one.
    if (grouped && packages.size() >= kSealedGroupBytes && i + 1 < plan.count) {
      if (!send_batch(std::move(packages))) return E_FAIL;
      packages = AllocateBatch(batch_room(i + 1, offset));
    }
  }
  return send_batch(std::move(packages)) ? S_OK : E_FAIL;
}

// Fills in what all chunks of a message share. The id is new for each message, as the receiver
// collects the chunks under it. Index, offset and chunk length are set by the callers for each
// chunk.
grendam::PartialHeader CIOCPBase::ChunkedMessageHeader(DWORD mode, DWORD length,
                                                      const grendam::ChunkPlan& plan) {
  grendam::PartialHeader header;
  header.mode = mode;
  GUID id{};
  CoCreateGuid(&id);
  static_assert(sizeof(id) == 16);
  std::memcpy(header.message_id, &id, 16);
  header.total_length = length;
  header.count = plan.count;
  return header;
}

// Tries to hand bytes straight to the socket, and m_SendLock must be held. True means that at
// least one byte went out, possibly not all, and the caller must then send the rest. False means
// nothing was sent and the normal path is still open.
bool CIOCPBase::SendAtOnce(ClientContext* context, WSABUF* parts, DWORD count, SOCKET* socket,
                           DWORD* sent) {
  // Only when nothing of the connection waits to go out: its bytes would
  // otherwise be overtaken. Every sender holds m_SendLock, so nothing is
  // queued between this look and the send below.
  if (context->m_QueuedSendBytes.load() != 0 || !m_bStarted) return false;
  {
    UbxLock lock(context->m_IoLock);
    *socket = context->m_Socket;
  }
  if (*socket == INVALID_SOCKET) return false;
  // The socket does not block (AssociateWithContext): it takes what fits.
  *sent = 0;
  if (WSASend(*socket, parts, count, sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
    // Nothing went out: the queued path sends the packages, or meets the
    // same error and closes the connection as it always does.
    return false;
  }
  return *sent != 0;
}

// False leaves the buffer with the caller. After true it is used up, and *result tells whether
// what remained could be queued.
bool CIOCPBase::SendPackageDirect(ClientContext* context, CIOCPBuffer* buffer, HRESULT* result) {
  WSABUF part = {buffer->Used(), reinterpret_cast<CHAR*>(buffer->Data())};
  SOCKET s = INVALID_SOCKET;
  DWORD sent = 0;
  if (!SendAtOnce(context, &part, 1, &s, &sent)) return false;
  *result = S_OK;
  if (sent >= part.len) {
    ReleaseBuffer(buffer);
    return true;
  }
  // The rest waits for the peer in the send queue, where it stands.
  buffer->Flush(sent);
  // The flushed buffer holds only the unsent part: if 600 of 1000 bytes went out, 400 are queued.
  // Since m_SendLock is still held, no other package can get in between.
  if (!AsyncSend(context, buffer)) *result = E_FAIL;
  return true;
}

// Sends an unencrypted message without first copying it into a package buffer. False means nothing
// went out and the caller takes the queued path. With true the message must not be sent again,
// even if *result is a failure, because part of it is already on the wire.
bool CIOCPBase::SendPlainDirect(ClientContext* context, const grendam::Keys* key, const BYTE* data,
                                DWORD length, const grendam::ChunkPlan& plan, HRESULT* result) {
  // Nothing is built when something waits to go out (SendAtOnce).
  if (plan.count == 0 || context->m_QueuedSendBytes.load() != 0 || !m_bStarted) return false;
  // Prefix and header of each package, next to its payload in the caller's
  // buffer: the socket gathers them in one call.
  constexpr DWORD kDataHead = 4 + grendam::kDataHeaderLength;
  constexpr DWORD kChunkHead = 4 + grendam::kPartialHeaderLength;
  BYTE single[kDataHead];
  WSABUF single_parts[2];
  std::vector<BYTE> heads;
  std::vector<WSABUF> chunk_parts;
  WSABUF* parts = single_parts;
  DWORD count = 0;
  if (plan.count == 1) {
    grendam::WriteDataHeader(single, key, grendam::kEncryptionNone, length);
    single_parts[count++] = {kDataHead, reinterpret_cast<CHAR*>(single)};
  } else {
    grendam::PartialHeader header =
        ChunkedMessageHeader(grendam::kEncryptionNone, length, plan);
    // Both vectors get their final size here. The parts point into heads, so it must not grow
    // after this.
    heads.resize(static_cast<size_t>(plan.count) * kChunkHead);
    chunk_parts.resize(static_cast<size_t>(plan.count) * 2);
    parts = chunk_parts.data();
    DWORD offset = 0;
    for (DWORD i = 0; i < plan.count; ++i) {
      const DWORD chunk = std::min(plan.size, length - offset);
      header.index = i;
      header.offset = offset;
      header.chunk_length = chunk;
      BYTE* head = heads.data() + static_cast<size_t>(i) * kChunkHead;
      grendam::WritePartialHeader(head, key, header);
      parts[count++] = {kChunkHead, reinterpret_cast<CHAR*>(head)};
      // The const is cast away only because WSABUF has no const pointer; sending just reads the
      // bytes.
      parts[count++] = {chunk, reinterpret_cast<CHAR*>(const_cast<BYTE*>(data + offset))};
      offset += chunk;
    }
  }
  // An empty message consists of its header alone.
  if (plan.count == 1 && length != 0)
    parts[count++] = {length, reinterpret_cast<CHAR*>(const_cast<BYTE*>(data))};
  size_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += parts[i].len;
  SOCKET s = INVALID_SOCKET;
  DWORD sent = 0;
  if (!SendAtOnce(context, parts, count, &s, &sent)) return false;
  *result = S_OK;
  if (sent >= total) return true;
  // The rest waits for the peer in the send queue: a copy of it, since the
  // caller's buffer is released when this call returns.
  BatchBytes rest = AllocateBatch(total - sent);
  // Finds the place where the socket stopped. With parts of 24, 100, 24 and 50 bytes and 130 sent,
  // the first two are skipped, 6 bytes of the third are too, and its last 18 plus the 50 are
  // copied: 68, which is 198 - 130.
  size_t skip = sent;
  for (DWORD i = 0; i < count; ++i) {
    const size_t part = parts[i].len;
    if (skip >= part) {
      skip -= part;
      continue;
    }
    const BYTE* from = reinterpret_cast<const BYTE*>(parts[i].buf) + skip;
    rest.insert(rest.end(), from, from + (part - skip));
    skip = 0;
  }
  CIOCPBuffer* buffer = AllocateBuffer(IOWrite);
  if (buffer == nullptr) {
    // The stream stops inside a package: the connection cannot go on. Its
    // receive chain meets the end and closes it on a worker, outside the
    // sender's locks.
    shutdown(s, SD_BOTH);
    *result = E_FAIL;
    // True although the send failed: bytes have gone out, and repeating the message on the queued
    // path would corrupt the stream.
    return true;
  }
  buffer->SetBatch(std::move(rest));
  if (!AsyncSend(context, buffer)) *result = E_FAIL;
  return true;
}

// Largest size a package with this much payload can take. SendDataByContext reserves with it;
// called with length 0, it gives the overhead of one package.
DWORD CIOCPBase::PackageRoom(DWORD mode, DWORD length) {
  // What sealing adds: the pre-shared-key seal's header and record prefix;
  // the certificate mode's stream header and trailer stay far below 4096.
  const DWORD sealing = mode == grendam::kEncryptionNone ? 0
                        : mode == grendam::kEncryptionPsk ? zyl::tcp::PskCipher::kOverhead
                                                          : 4096;
  // Added in 64 bits so that a large length cannot wrap to a small size, then capped at the
  // package maximum.
  const ULONG64 room = 4ull + grendam::kPartialHeaderLength + length + sealing;
  return static_cast<DWORD>(std::min<ULONG64>(room, grendam::MAXIMUMPACKAGESIZE));
}

// Writes one complete package to out: a chunk if partial is given, otherwise a data package. The
// payload goes in first, directly at its final place, and the header afterwards, because sealing
// decides the payload length. On false nothing in out may be sent.
bool CIOCPBase::WritePackage(ClientContext* context, const grendam::Keys* key,
                             const grendam::PartialHeader* partial, const BYTE* data, DWORD length,
                             BYTE* out, DWORD room, DWORD* written) {
  const DWORD header_length =
      4 + (partial == nullptr ? grendam::kDataHeaderLength : grendam::kPartialHeaderLength);
  // Prefix, header and payload must fit one package.
  const DWORD limit = std::min(room, grendam::MAXIMUMPACKAGESIZE);
  // Makes sure that limit - header_length below cannot wrap.
  if (limit < header_length) return false;
  BYTE* payload = out + header_length;
  DWORD payload_length = length;
  DWORD mode = grendam::kEncryptionNone;
  if (context->m_EncryptionMode != grendam::kEncryptionNone) {
    if (context->m_EncryptionMode == grendam::kEncryptionPsk &&
        static_cast<ULONG64>(length) + zyl::tcp::PskCipher::kOverhead > limit - header_length)
      return false;
    if (!SealPayload(context, data, length, payload, limit - header_length, &payload_length)) {
      Trace(1, 2, "CIOCPBase::SendData - Failed to encrypt message context:0x%p, ID:%d",
            static_cast<void*>(context), static_cast<int>(context->m_ID));
      return false;
    }
    mode = context->m_EncryptionMode;
  } else {
    if (length > limit - header_length) return false;
    if (length != 0) std::memcpy(payload, data, length);
  }
  if (partial == nullptr) {
    grendam::WriteDataHeader(out, key, mode, payload_length);
  } else {
    // Works on a copy, so the caller can go on using its header for the next chunk.
    grendam::PartialHeader chunk = *partial;
    chunk.mode = mode;
    chunk.chunk_length = payload_length;
    grendam::WritePartialHeader(out, key, chunk);
  }
  *written = header_length + payload_length;
  return true;
}
