/*
 * Keeps one counted reference to the provider's IWebPAL and hands each caller a further one, so
 * that a call can run without the lock while another thread drops or replaces the held pointer.
 * Connect and Receive share one pattern: call with the held interface, and if the result says the
 * provider is gone, look it up anew and call once more. The session map is separate state under
 * the same lock; expired ids leave it during lookups and additions, as no timer runs.
 */
#include "transport/http/bridge/pal_access.h"

#include "platform/remoting/running_object_table.h"
#include "transport/http/bridge/bridge_settings.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/pdu/http_pdu.h"
#include "webpal_types.h"

namespace {

constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BAu);

// Other failures are the provider's own answer and go back to the caller without a second attempt.
bool ProviderGone(HRESULT hr) { return hr == RPC_E_DISCONNECTED || hr == kServerUnavailable; }

IWebPAL* LookUpWebPAL() {
  const HRESULT types = RegisterWebPalTypes();
  if (FAILED(types)) {
    haskel::Trace(haskel::kError, 1, "CPAL::LookUpWebPAL: interface types not available, error 0x%08X",
                  static_cast<unsigned>(types));
    return nullptr;
  }
  // Each step runs only if the one before succeeded. The pointers start as null, so the releases
  // below fit a lookup that stopped anywhere, and pal stays null unless the last step gave an
  // interface. Its reference passes to the caller.
  IRunningObjectTable* rot = nullptr;
  IMoniker* name = nullptr;
  IUnknown* object = nullptr;
  IWebPAL* pal = nullptr;
  if (SUCCEEDED(GetRunningObjectTable(0, &rot)) && SUCCEEDED(CreateItemMoniker(u"!", u"QvEWebPAL", &name)) &&
      SUCCEEDED(rot->GetObject(name, &object)) && object)
    object->QueryInterface(IID_IWebPAL, reinterpret_cast<void**>(&pal));
  if (object) object->Release();
  if (name) name->Release();
  if (rot) rot->Release();
  return pal;
}

}  // namespace

CPAL& CPAL::Get() {
  static CPAL pal;
  return pal;
}

IWebPAL* CPAL::GetWebPAL(bool look_again) {
  IWebPAL* old = nullptr;
  IWebPAL* result = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (look_again || !pal_) {
      old = pal_;
      pal_ = nullptr;
    }
    if (pal_) {
      pal_->AddRef();
      return pal_;
    }
  }
  // Both the release and the lookup are calls into COM that may take long, so they run between the
  // two locked sections.
  if (old) old->Release();
  IWebPAL* found = LookUpWebPAL();
  std::lock_guard<std::mutex> lock(lock_);
  // Two threads may have looked up at the same time: the first to get here stores its result, and
  // the other gives its own back and uses the stored one.
  if (!pal_) pal_ = found;
  else if (found) found->Release();
  result = pal_;
  if (result) result->AddRef();
  return result;
}

bool CPAL::Acquire() {
  IWebPAL* pal = GetWebPAL(false);
  if (!pal) return false;
  // Drops only the caller's reference; the held one stays for the next call.
  pal->Release();
  return true;
}

void CPAL::ReleaseWebPAL() {
  IWebPAL* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    old = pal_;
    pal_ = nullptr;
  }
  if (old) old->Release();
}

HRESULT CPAL::Connect(BSTR peer_name, BSTR client_name, IWebPALSink* sink, LONG session_handle) {
  IWebPAL* pal = GetWebPAL(false);
  if (!pal) return E_NOINTERFACE;
  HRESULT hr = pal->Connect(peer_name, client_name, sink, session_handle);
  pal->Release();
  if (ProviderGone(hr)) {
    pal = GetWebPAL(true);
    // With no new provider to be found, the caller gets the error of the first call, not
    // E_NOINTERFACE.
    if (!pal) return hr;
    hr = pal->Connect(peer_name, client_name, sink, session_handle);
    pal->Release();
  }
  return hr;
}

HRESULT CPAL::Receive(LONG session_handle, LONG code, LONG length, const BYTE* data) {
  BYTE none = 0;
  // An empty message without a buffer is passed on with a valid pointer to a local byte, which
  // outlives both attempts.
  if (length == 0 && !data) data = &none;
  IWebPAL* pal = GetWebPAL(false);
  if (!pal) return E_NOINTERFACE;
  HRESULT hr = pal->Receive(session_handle, code, length, const_cast<BYTE*>(data));
  pal->Release();
  if (ProviderGone(hr)) {
    pal = GetWebPAL(true);
    if (!pal) return hr;
    hr = pal->Receive(session_handle, code, length, const_cast<BYTE*>(data));
    pal->Release();
  }
  return hr;
}

LONG CPAL::GetSessionID(const SessionId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = sessions_.find(id);
  // The deadline itself counts as expired. With a lifetime of 1 second, an id replaced at second
  // 10 is erased by a lookup at second 11 and gives 0, as an unknown id does.
  if (it != sessions_.end() && it->second.expiring && std::chrono::steady_clock::now() >= it->second.expires) {
    sessions_.erase(it);
    it = sessions_.end();
  }
  const LONG handle = it == sessions_.end() ? 0 : it->second.handle;
  // Every POST looks its id up: the id's text is made only for a line that
  // is written.
  if (handle != 0) {
    if (haskel::TraceEnabled(haskel::kInfo, 2))
      haskel::Trace(haskel::kInfo, 2, "CPAL::GetSessionID : SessionId: %s -> ServerHandle %d",
                    HttpPdu::SessionText(id.data()).c_str(), static_cast<int>(handle));
  } else if (haskel::TraceEnabled(haskel::kWarning, 2)) {
    haskel::Trace(haskel::kWarning, 2, "CPAL::GetSessionID failed : SessionId: %s -> ServerHandle %d",
                  HttpPdu::SessionText(id.data()).c_str(), 0);
  }
  return handle;
}

void CPAL::AddSessionID(const SessionId& id, LONG handle) {
  const auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(nesbrin::ReadResumedIdLifetime());
  std::lock_guard<std::mutex> lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Entry& e = it->second;
    if (e.expiring && now >= e.expires) {
      it = sessions_.erase(it);
      continue;
    }
    // An id that is already expiring keeps its first deadline, so repeated resumes cannot prolong
    // it.
    if (e.handle == handle && !e.expiring) {
      e.expiring = true;
      e.expires = expires;
    }
    ++it;
  }
  haskel::Trace(haskel::kInfo, 2, "CPAL::AddSessionID : SessionId: %s -> ServerHandle %d",
                HttpPdu::SessionText(id.data()).c_str(), static_cast<int>(handle));
  // Must follow the loop, which would otherwise mark the new id as expiring too.
  sessions_[id] = Entry{handle, {}, false};
}

void CPAL::RemoveSessionIDs(LONG handle) {
  std::lock_guard<std::mutex> lock(lock_);
  bool found = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.handle == handle) {
      it = sessions_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (found) haskel::Trace(haskel::kInfo, 2, "CPAL::RemoveSessionID : ServerHandle %d", static_cast<int>(handle));
  else haskel::Trace(haskel::kWarning, 2, "CPAL::RemoveSessionID : ServerHandle %d not found", static_cast<int>(handle));
}

std::vector<std::pair<CPAL::SessionId, LONG>> CPAL::Sessions() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::pair<SessionId, LONG>> out;
  for (const auto& [id, e] : sessions_) out.emplace_back(id, e.handle);
  return out;
}
