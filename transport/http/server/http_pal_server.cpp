#include "transport/http/server/http_pal_server.h"

#include <unistd.h>

#include <string>

#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "transport/common/pal_kit.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/pdu/registry_number.h"

namespace {

using haskel::kError;
using haskel::kInfo;
using haskel::Trace;

constexpr LONG kCodeData = 100000;
constexpr LONG kCodeShutdown = -2;
constexpr LONG kCodeWakeUp = -4;
constexpr LONG kCodeConnect = -6;

// Releases a record at the end of a scope.
template <class Record>
struct Held {
  Record* record;
  explicit Held(Record* r) : record(r) {}
  ~Held() {
    if (record) record->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Record* operator->() const { return record; }
  explicit operator bool() const { return record != nullptr; }
};

class CSendAction final : public CAction {
 public:
  CSendAction(ULONG64 listen, DWORD client, void* data, DWORD length)
      : listen_(listen), client_(client), data_(data), length_(length) {}
  HRESULT Run() override { return CHttpPalServer::Get().RunSend(listen_, client_, data_, length_); }

 private:
  ULONG64 listen_;
  DWORD client_;
  void* data_;
  DWORD length_;
};

class CStopListenAction final : public CAction {
 public:
  explicit CStopListenAction(ULONG64 listen) : listen_(listen) {}
  HRESULT Run() override { return CHttpPalServer::Get().RunStopListen(listen_); }

 private:
  ULONG64 listen_;
};

std::u16string FromBstr(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

}  // namespace

namespace {

// The provider object. The library's unload gives it back when no
// registration and no session is left (its threads ended with the last
// PAL_StopListen); else (an unload or a process end with registrations left,
// whose threads may still reach it) it stays.
zyl::platform::LibraryObject<CHttpPalServer> g_server;

__attribute__((destructor)) void FreeServerAtUnload() { CHttpPalServer::FreeIfIdle(); }

}  // namespace

CHttpPalServer& CHttpPalServer::Get() { return g_server.Get(); }

void CHttpPalServer::FreeIfIdle() {
  g_server.FreeIf([](CHttpPalServer& server) {
    std::lock_guard<std::mutex> listening(server.listen_lock_);
    return server.listen_count_ == 0 && !server.pal_thread_.Running() && server.sessions_.Count() == 0;
  });
}

CHttpPalServer::CHttpPalServer() : watcher_([this](const WatcherRun& run) { CheckIdle(run); }) {}
CHttpPalServer::~CHttpPalServer() = default;

CListenInfo* CHttpPalServer::ResolveListen(ULONG64 listen_handle) {
  if (listen_handle == 0 || listen_handle == PAL_INVALID_LISTEN_HANDLE) return nullptr;
  const auto low = static_cast<LONG>(static_cast<uint32_t>(listen_handle));
  if (static_cast<ULONG64>(static_cast<int64_t>(low)) != listen_handle) return nullptr;
  return listens_.Resolve(low);
}

HRESULT CHttpPalServer::Listen(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                               PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) {
  if (!callback || !listen_handle || !alloc || !free_fn) return E_INVALIDARG;
  *listen_handle = PAL_INVALID_LISTEN_HANDLE;
  std::lock_guard<std::mutex> lock(listen_lock_);
  const LONG handle = listens_.Add([&](LONG h) -> CListenInfo* {
    return new (std::nothrow) CListenInfo(static_cast<ULONG64>(static_cast<int64_t>(h)), endpoint, callback, alloc,
                                          free_fn, context);
  });
  if (handle == 0) {
    Trace(kError, 1, "PAL_Listen: AddListen failed!");
    return E_FAIL;
  }
  ++listen_count_;
  latest_free_ = free_fn;
  bridge_uid_ = static_cast<DWORD>(
      HttpSettings::ReadNumber(kSelvornKey, u"BridgeUserId", static_cast<long>(getuid())));
  if (FAILED(pal_thread_.Start())) {
    // The registration goes again: without the PAL thread it could never
    // be reached.
    listens_.Remove(handle);
    --listen_count_;
    Trace(kError, 1, "PAL_Listen: StartWorker failed!");
    return E_FAIL;
  }
  *listen_handle = static_cast<ULONG64>(static_cast<int64_t>(handle));
  return S_OK;
}

HRESULT CHttpPalServer::StopListen(ULONG64 listen_handle) {
  std::lock_guard<std::mutex> lock(listen_lock_);
  CStopListenAction action(listen_handle);
  const HRESULT hr = RunAction(&action, &pal_thread_);
  if (SUCCEEDED(hr)) --listen_count_;
  if (listen_count_ == 0) {
    watcher_.Stop();
    pal_thread_.Stop();
  }
  return hr;
}

HRESULT CHttpPalServer::RunStopListen(ULONG64 listen_handle) {
  CListenInfo* info = ResolveListen(listen_handle);
  if (!info) return E_HANDLE;
  Held<CListenInfo> held(info);
  listens_.Remove(static_cast<LONG>(listen_handle));
  // Callers that resolved the registration before finish with it first.
  for (int i = 0; i < 100 && info->References() > 1; ++i) Sleep(100);
  for (CWebSession* session : sessions_.Snapshot()) {
    Held<CWebSession> s(session);
    if (session->ListenHandle() != listen_handle) continue;
    Trace(kInfo, 2, "CStopListenAction::Run: Remove session to client %s", session->ClientNameA().c_str());
    RemoveSession(session->Handle(), true);
  }
  return S_OK;
}

HRESULT CHttpPalServer::ServerSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) {
  if (!data) return E_INVALIDARG;
  if (length == 0) {
    CListenInfo* info = ResolveListen(listen_handle);
    if (info) {
      info->Free(data);
      info->Release();
    } else {
      FreeUnclaimed(data);
    }
    return E_INVALIDARG;
  }
  CSendAction action(listen_handle, client_id, data, length);
  return RunAction(&action, &pal_thread_);
}

HRESULT CHttpPalServer::RunSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) {
  CListenInfo* info = ResolveListen(listen_handle);
  if (!info) {
    FreeUnclaimed(data);
    return E_HANDLE;
  }
  Held<CListenInfo> held(info);
  HRESULT hr = S_OK;
  CWebSession* session = length > 0x7FFFFFFFu ? nullptr : sessions_.Resolve(static_cast<LONG>(client_id));
  if (!session) {
    hr = E_FAIL;
  } else {
    Held<CWebSession> s(session);
    hr = session->SendAsyncResponse(kCodeData, 0, static_cast<LONG>(length), static_cast<const BYTE*>(data));
    if (FAILED(hr)) {
      Trace(kInfo, 2, "CSendAction::Run: SendAsyncResponse to client %s reports error 0x%X",
            session->ClientNameA().c_str(), static_cast<unsigned>(hr));
      LoseSession(session);
      hr = E_ABORT;
    }
  }
  info->Free(data);
  return hr;
}

HRESULT CHttpPalServer::GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code, VARIANT* value) {
  if (!value) return E_INVALIDARG;
  VariantInit(value);
  CListenInfo* info = ResolveListen(listen_handle);
  if (!info) return E_HANDLE;
  Held<CListenInfo> held(info);
  CWebSession* session = sessions_.Resolve(static_cast<LONG>(client_id));
  if (!session) return PAL_E_NOT_REACHABLE;
  Held<CWebSession> s(session);
  // Without an endpoint code 3 answers a null string.
  const std::u16string_view endpoint =
      info->HasEndpoint() ? std::u16string_view(info->Endpoint()) : std::u16string_view();
  return zyl::pal::AnswerInformation(code,
                                     {{PAL_INFO_ADDRESS, session->ClientName()},
                                      {PAL_INFO_PORT, endpoint},
                                      {PAL_INFO_COMPUTER_NAME, session->ClientName()}},
                                     value, {E_INVALIDARG, /*clears_value=*/true});
}

void CHttpPalServer::RemoveSession(LONG handle, bool shutdown) {
  sessions_.Remove(handle, [&](CWebSession* session) {
    if (shutdown) session->SendAsyncResponse(kCodeShutdown, 0, 0, nullptr);
  });
}

void CHttpPalServer::LoseSession(CWebSession* session) {
  if (CListenInfo* info = ResolveListen(session->ListenHandle())) {
    info->Rundown(static_cast<DWORD>(session->Handle()));
    info->Release();
  }
  RemoveSession(session->Handle(), false);
}

void CHttpPalServer::FreeUnclaimed(void* data) {
  const PalFreeFunction free_fn = latest_free_.load();
  if (free_fn) {
    CListenInfo::FreeWith(free_fn, data);
  } else {
    Trace(kError, 1, "PAL_ServerSend: no registration ever made, the buffer cannot be released");
  }
}

bool CHttpPalServer::CallerAllowed() {
  zyl::platform::CallerIdentity caller;
  if (!zyl::platform::GetCallerIdentity(&caller)) return true;  // a call inside this process
  if (caller.uid == bridge_uid_) return true;
  Trace(kError, 1, "CWebPAL: call of process %d refused, user %u is not the bridge's user %u",
        static_cast<int>(caller.pid), static_cast<unsigned>(caller.uid), static_cast<unsigned>(bridge_uid_.load()));
  return false;
}

HRESULT CHttpPalServer::Connect(BSTR client_name, IWebPALSink* sink, LONG session_handle) {
  if (!CallerAllowed()) return E_ACCESSDENIED;
  if (!sink) return E_INVALIDARG;
  CListenInfo* info = listens_.First();
  if (!info) return E_FAIL;
  Held<CListenInfo> held(info);
  HRESULT hr = S_OK;
  CWebSession* resumed = session_handle != 0 ? sessions_.Resolve(session_handle) : nullptr;
  if (resumed) {
    Held<CWebSession> s(resumed);
    Trace(kInfo, 2, "CWebPAL::Connect: Reconnect session to client %s", resumed->ClientNameA().c_str());
    hr = resumed->Reconnect(sink);
    if (FAILED(hr)) {
      Trace(kError, 1, "CWebPAL::Connect: Reconnect reports error 0x%X", static_cast<unsigned>(hr));
      LoseSession(resumed);
    }
    return hr;
  }
  const std::u16string name = FromBstr(client_name);
  Trace(kInfo, 2, "CWebPAL::Connect: New session to client %s", zyl::platform::Utf16ToUtf8Lossy(name).c_str());
  int before = 0;
  const LONG handle = sessions_.Add(
      [&](LONG h) -> CWebSession* { return new (std::nothrow) CWebSession(info->Handle(), h, sink, name); }, &before);
  if (handle == 0) return E_OUTOFMEMORY;
  if (before == 0) watcher_.Start();
  hr = info->Connect(static_cast<DWORD>(handle));
  if (FAILED(hr)) {
    Trace(kError, 1, "CWebPAL::Connect: PAL_EVENT_S_CONNECT reports error 0x%X", static_cast<unsigned>(hr));
    RemoveSession(handle, false);
    return hr;
  }
  CWebSession* session = sessions_.Resolve(handle);
  if (!session) return E_FAIL;  // removed meanwhile (the listener stopped)
  Held<CWebSession> s(session);
  hr = session->SendAsyncResponse(kCodeConnect, handle, kConnectPaddingLength, ConnectPadding());
  if (FAILED(hr)) {
    Trace(kError, 1, "CWebPAL::Connect: SendAsyncResponse reports error 0x%X", static_cast<unsigned>(hr));
    info->Rundown(static_cast<DWORD>(handle));
    RemoveSession(handle, false);
  }
  return hr;
}

HRESULT CHttpPalServer::Receive(LONG session_handle, LONG code, LONG length, const BYTE* data) {
  if (!CallerAllowed()) return E_ACCESSDENIED;
  if (length < 0 || (length > 0 && !data)) return E_INVALIDARG;
  CWebSession* session = sessions_.Resolve(session_handle);
  if (!session) return E_FAIL;
  Held<CWebSession> s(session);
  CListenInfo* info = ResolveListen(session->ListenHandle());
  if (!info) return E_FAIL;
  Held<CListenInfo> held(info);
  if (code == kCodeShutdown) {
    Trace(kInfo, 2, "CWebPAL::Receive: Shutdown session to %s!", session->ClientNameA().c_str());
    const HRESULT hr = info->Disconnect(static_cast<DWORD>(session_handle));
    RemoveSession(session_handle, false);
    return hr;
  }
  const HRESULT hr = info->Data(static_cast<DWORD>(session_handle), data, static_cast<DWORD>(length));
  if (FAILED(hr)) {
    Trace(kError, 1, "CWebPAL::Receive: PAL_EVENT_S_DATA reports error 0x%X!", static_cast<unsigned>(hr));
    info->Rundown(static_cast<DWORD>(session_handle));
    RemoveSession(session_handle, true);
  }
  return hr;
}

void CHttpPalServer::CheckIdle(const WatcherRun& run) {
  const bool echoing = run.settings.echo_cycle_ms != 0 && run.echo.Available();
  for (CWebSession* session : sessions_.Snapshot()) {
    Held<CWebSession> s(session);
    if (session->SendCount() == 0) continue;
    DWORD now = GetTickCount();
    bool lost = false;
    if (now - session->LastSend() >= run.settings.wake_up_ms)
      lost = FAILED(session->SendAsyncResponse(kCodeWakeUp, 0, 0, nullptr));
    if (!lost && echoing && now - session->LastEcho() >= run.settings.echo_cycle_ms) {
      if (run.stopping && run.stopping()) return;
      lost = !run.echo.Echo(session->ClientNameA(), run.settings.echo_timeout_ms, run.stopping);
      // A stop that cut the wait short is no verdict on the client.
      if (lost && run.stopping && run.stopping()) return;
      now = GetTickCount();
      session->SetLastEcho(now);
    }
    if (!lost) continue;
    Trace(kInfo, 2, "WatcherThreadProc: Close session to client %s", session->ClientNameA().c_str());
    LoseSession(session);
  }
}
