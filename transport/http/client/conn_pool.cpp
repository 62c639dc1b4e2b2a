/*
 * Keeps a process-wide map from handles to reference-counted connections. Create enters a
 * connection with one reference for the table and one for the caller, a successful Find adds
 * another, and Remove gives back the table's. A connection taken out of the table therefore stays
 * alive while a caller still holds a reference.
 */
#include "transport/http/client/conn_pool.h"

#include "transport/http/client/pal_connection.h"
#include "transport/http/client/watchdog.h"

namespace {
CPALConnPool* g_pool = nullptr;
}

CPALConnPool::CPALConnPool() { CWatchDog::CreateProcessWide(); }

CPALConnPool::~CPALConnPool() {
  // Connections still in the table at unload are neither released nor run
  // down; the watchdog is stopped.
  if (CWatchDog* watchdog = CWatchDog::ProcessWide()) watchdog->Stop();
}

void CPALConnPool::CreateProcessWide() {
  if (g_pool == nullptr) g_pool = new CPALConnPool();
}

void CPALConnPool::DestroyProcessWide() {
  delete g_pool;
  g_pool = nullptr;
}

CPALConnPool* CPALConnPool::ProcessWide() { return g_pool; }

CPALConnection* CPALConnPool::Create(const std::u16string& server_name, PalClientCallback callback,
                                     PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                                     ULONG64* handle) {
  if (*handle == kNoConnection) *handle = NextHandle();
  auto* connection = new CPALConnection(*handle, server_name, callback, alloc, free_fn, context, this);
  // Both references are taken before the entry becomes visible, so a Remove on another thread
  // cannot bring the count to zero while the caller still expects a live connection.
  connection->AddRef();  // the table's
  connection->AddRef();  // the caller's
  UbxLock hold(lock_);
  connections_[*handle] = connection;
  return connection;
}

CPALConnection* CPALConnPool::Find(ULONG64 handle) {
  UbxLock hold(lock_);
  auto it = connections_.find(handle);
  if (it == connections_.end()) return nullptr;
  // Taken under the lock: a Remove between the lookup and AddRef could otherwise release the last
  // reference.
  it->second->AddRef();
  return it->second;
}

bool CPALConnPool::Contains(ULONG64 handle) {
  UbxLock hold(lock_);
  return connections_.count(handle) != 0;
}

bool CPALConnPool::Remove(ULONG64 handle) {
  CPALConnection* connection = nullptr;
  {
    UbxLock hold(lock_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return false;
    connection = it->second;
    connections_.erase(it);
  }
  connection->Release();
  return true;
}
