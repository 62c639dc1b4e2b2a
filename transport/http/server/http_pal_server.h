// CHttpPalServer: everything the HTTP server provider holds, one object
// from its first use to the library's unloading (see FreeIfIdle): the table of
// PAL_Listen registrations, the table of client sessions, the PAL thread
// (with the IWebPAL object in the running-object table) and the watcher.
// The PAL_ exports and CWebPAL call into it.
//
// Buffers: every buffer handed to PAL_ServerSend is released before the
// call returns, whatever the result, through the free function of its
// registration or, when the listen handle is unknown (a send that crossed
// its registration's end), through the free function of the latest
// registration: the server treats every sent buffer as the provider's.
//
// Sessions: a session handle is the PAL client id. A new session goes to
// the first registration in use. Every refusal of a PDU by the bridge ends
// the session with event 3; a client's -2 ends it with event 2; stopping a
// registration ends its sessions with a -2 to the bridge and no event.
//
// Threads: any; the tables have their own locks, the listen lock serialises
// PAL_Listen and PAL_StopListen (thread start and stop). The -2 of a removal
// with shutdown is sent under the session-table lock; every other call of a
// sink or of a registration's callback is made without a table lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/base/library_object.h"
#include "platform/base/types.h"
#include "transport/http/server/listen_info.h"
#include "transport/http/server/pal_thread.h"
#include "transport/http/server/slot_table.h"
#include "transport/http/server/watcher_thread.h"
#include "transport/http/server/web_session.h"
#include "transport/pal_provider.h"
#include "webpal.h"

class CHttpPalServer {
 public:
  // The library's object, made at first use; see FreeIfIdle.
  static CHttpPalServer& Get();
  // Deletes the object when no registration, PAL thread or session is left,
  // so that an unloaded library leaves nothing behind; a later Get() makes
  // it anew. Called when the library is unloaded.
  static void FreeIfIdle();

  HRESULT Listen(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc, PalFreeFunction free_fn,
                 ULONG64 context, ULONG64* listen_handle);
  HRESULT StopListen(ULONG64 listen_handle);
  HRESULT ServerSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length);
  HRESULT GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code, VARIANT* value);

  // IWebPAL.
  HRESULT Connect(BSTR client_name, IWebPALSink* sink, LONG session_handle);
  HRESULT Receive(LONG session_handle, LONG code, LONG length, const BYTE* data);

  // The work of the actions (on the calling thread or the PAL thread).
  HRESULT RunSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length);
  HRESULT RunStopListen(ULONG64 listen_handle);

 private:
  friend class zyl::platform::LibraryObject<CHttpPalServer>;
  CHttpPalServer();
  ~CHttpPalServer();

  CListenInfo* ResolveListen(ULONG64 listen_handle);
  // Takes the session out; with `shutdown` the bridge gets a -2 first.
  void RemoveSession(LONG handle, bool shutdown);
  // Event 3 through the session's registration, then removal without -2.
  void LoseSession(CWebSession* session);
  void CheckIdle(const WatcherRun& run);
  bool CallerAllowed();
  // Releases a sent buffer whose registration is unknown.
  void FreeUnclaimed(void* data);

  std::mutex listen_lock_;  // Listen/StopListen: thread start and stop, the listen count
  int listen_count_ = 0;
  std::atomic<DWORD> bridge_uid_{0};  // read by the bridge's calls
  std::atomic<PalFreeFunction> latest_free_{nullptr};  // of the latest PAL_Listen
  CSlotTable<CListenInfo> listens_;
  CSlotTable<CWebSession> sessions_;
  CWatcherThread watcher_;
  CPALThread pal_thread_;
};
