// CPAL: the web bridge's access to the HTTP server provider: the provider's
// IWebPAL, looked up in the running-object table ("!QvEWebPAL") when first
// needed and again once when a call finds the provider gone
// (RPC_E_DISCONNECTED or the server unavailable), and the map from session
// ids (16 bytes, issued with every -6 answer) to the provider's session
// handles.
//
// A session handle has one valid id at a time: a new -6 answer for the same
// handle (a resume) replaces the ids issued before, and the end of a session
// (a -2 from either side, or a lost response) removes every id of its
// handle, so that an old URL can never reach a session again.
//
// One static object per process. Threads: any; the access lock guards the
// held IWebPAL and the map, and is never held during a call of IWebPAL.
#pragma once

#include <array>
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
  // Makes `id` the one id of `handle`.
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
  std::map<SessionId, LONG> sessions_;
};
