// CPAL: the web bridge's access to the HTTP server provider: the provider's
// IWebPAL, looked up in the running-object table ("!QvEWebPAL") when first
// needed and again once when a call finds the provider gone
// (RPC_E_DISCONNECTED or the server unavailable), and the map from session
// ids (16 bytes, issued with every -6 answer) to the provider's session
// handles.
//
// Ids expire: a new -6 answer for the same handle (a resume) leaves the ids
// issued before valid only for ResumedIdLifetime seconds more (a client may
// still be opening a further receive request with one of them), and the end
// of a session (a -2 from either side, or a refused PDU) removes every id of
// its handle at once, so that an old URL cannot reach a session for good.
//
// One static object per process. Threads: any; the access lock guards the
// held IWebPAL and the map, and is never held during a call of IWebPAL.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "webpal.h"

class CPAL {
 public:
  using SessionId = std::array<BYTE, 16>;

  static CPAL& Get();

  HRESULT Connect(BSTR peer_name, BSTR client_name, IWebPALSink* sink, LONG session_handle);
  HRESULT Receive(LONG session_handle, LONG code, LONG length, const BYTE* data);
  // Whether an IWebPAL is held or can be found now.
  bool Acquire();
  // Forgets the held IWebPAL (the extension ends).
  void ReleaseWebPAL();

  // The session handle of `id`, or 0.
  LONG GetSessionID(const SessionId& id);
  // Adds `id` for `handle`; the earlier ids of `handle` start to expire.
  void AddSessionID(const SessionId& id, LONG handle);
  // Removes every id of `handle`.
  void RemoveSessionIDs(LONG handle);
  std::vector<std::pair<SessionId, LONG>> Sessions();

 private:
  CPAL() = default;
  // The held IWebPAL with a reference; with `look_again` a new lookup first.
  IWebPAL* GetWebPAL(bool look_again);

  std::mutex lock_;
  IWebPAL* pal_ = nullptr;
  struct Entry {
    LONG handle = 0;
    std::chrono::steady_clock::time_point expires{};  // default: never
    bool expiring = false;
  };
  std::map<SessionId, Entry> sessions_;
};
