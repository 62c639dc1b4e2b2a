#include "redundancy/thistow/redundancy_mux_client.h"

#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/global_interface_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/state/mossgrave_settings.h"
#include "redundancy/thistow/notify_request.h"
#include "redundancy/thistow/thistow_trace.h"

namespace zyl::redundancy {

const zyl::com::TypeLibrary kThistowLibrary{&LIBID_THISTOWLib, 1, 0, u"thistow.tlb"};

namespace {

constexpr int kCreateAttempts = 5;
constexpr DWORD kCreatePauseMs = 2000;

std::u16string Text(BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text));
}

// Makes the context's server object, trying a few times: the server may
// still be starting.
template <typename I>
HRESULT CreateServer(REFCLSID clsid, I** out) {
  HRESULT hr = E_FAIL;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, zyl::platform::uuid_of<I>(),
                          reinterpret_cast<void**>(out));
    if (SUCCEEDED(hr)) return hr;
    if (attempt < kCreateAttempts) Sleep(kCreatePauseMs);
  }
  return hr;
}

}  // namespace

std::chrono::milliseconds CRedundancyMuxClient::RequestBound() {
  MossgraveSettings settings;
  ReadMossgraveSettings(&settings);
  return std::chrono::milliseconds(settings.SnapshotWaitMs());
}

HRESULT CRedundancyMuxClient::GetServer(bool runtime, MossgraveServer* out) {
  IGlobalInterfaceTable* git = zyl::platform::com::GlobalInterfaceTable();
  std::lock_guard<std::mutex> hold(server_lock_);
  const std::string context = runtime ? rt_name_ : cs_name_;
  DWORD& cookie = runtime ? rt_cookie_ : cs_cookie_;
  if (cookie != 0) {
    ThistowTrace(context, "CRedundancyMuxClient: Get IMossgrave, Cookie: %X\n", cookie);
    if (runtime) {
      zyl::com::ComPtr<IMossgrave2> rt;
      HRESULT hr = git->GetInterfaceFromGlobal(cookie, IID_IMossgrave2, rt.out_void());
      if (SUCCEEDED(hr)) *out = MossgraveServer(std::move(rt));
      return hr;
    }
    zyl::com::ComPtr<IMossgrave> cs;
    HRESULT hr = git->GetInterfaceFromGlobal(cookie, IID_IMossgrave, cs.out_void());
    if (SUCCEEDED(hr)) *out = MossgraveServer(std::move(cs));
    return hr;
  }
  if (runtime) {
    zyl::com::ComPtr<IMossgrave2> rt;
    HRESULT hr = CreateServer(CLSID_Mossgrave2, rt.out());
    if (FAILED(hr)) return hr;
    hr = git->RegisterInterfaceInGlobal(rt.get(), IID_IMossgrave2, &cookie);
    if (FAILED(hr)) return hr;
    ThistowTrace(context, "CRedundancyMuxClient: CoCreateInstance IMossgrave2, Cookie: %X\n",
                 cookie);
    *out = MossgraveServer(std::move(rt));
    return S_OK;
  }
  zyl::com::ComPtr<IMossgrave> cs;
  HRESULT hr = CreateServer(CLSID_Mossgrave, cs.out());
  if (FAILED(hr)) return hr;
  hr = git->RegisterInterfaceInGlobal(cs.get(), IID_IMossgrave, &cookie);
  if (FAILED(hr)) return hr;
  ThistowTrace(context, "CRedundancyMuxClient: CoCreateInstance IMossgrave, Cookie: %X\n", cookie);
  *out = MossgraveServer(std::move(cs));
  return S_OK;
}

std::string CRedundancyMuxClient::ContextName(bool runtime) {
  std::lock_guard<std::mutex> hold(server_lock_);
  return runtime ? rt_name_ : cs_name_;
}

void CRedundancyMuxClient::SetContextName(bool runtime, BSTR name) {
  const std::u16string text = Text(name);
  if (text.empty()) return;
  std::lock_guard<std::mutex> hold(server_lock_);
  (runtime ? rt_name_ : cs_name_) = zyl::platform::Utf16ToUtf8Lossy(text);
}

HRESULT CRedundancyMuxClient::Request(bool runtime, bool multithreaded, IUnknown* sink, BSTR host1,
                                      BSTR host2, BSTR preferred, ::QvMossgraveEnum* initial,
                                      LONG* id) {
  if (initial == nullptr || id == nullptr) return E_POINTER;
  *id = 0;
  auto* request = new (std::nothrow) CNotifyRequest(RequestBound());
  if (request == nullptr) return E_OUTOFMEMORY;
  QvMossgraveEnum value = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  LONG request_id = 0;
  HRESULT hr = request->Register(ContextName(runtime), sink, this, Text(host1), Text(host2),
                                 Text(preferred), &value, &request_id, runtime, multithreaded);
  *initial = static_cast<::QvMossgraveEnum>(value);
  if (SUCCEEDED(hr) && request_id != 0) {
    std::lock_guard<std::mutex> hold(table_lock_);
    requests_[request_id] = request;
    *id = request_id;
    return S_OK;
  }
  request->Release(true);
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CRedundancyMuxClient::ReleaseRequest(bool runtime, LONG id) {
  CNotifyRequest* request = nullptr;
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    auto found = requests_.find(id);
    if (found == requests_.end()) return E_FAIL;
    request = found->second;
    request->AddRef();  // for this call: another release may take it meanwhile
  }
  const bool stopped = SUCCEEDED(request->Stop());
  MossgraveServer server;
  HRESULT hr = GetServer(runtime, &server);
  if (SUCCEEDED(hr)) hr = server.ReleaseNotification(id);
  if (SUCCEEDED(hr)) {
    CNotifyRequest* taken = nullptr;
    {
      std::lock_guard<std::mutex> hold(table_lock_);
      auto found = requests_.find(id);
      if (found != requests_.end() && found->second == request) {
        taken = request;
        requests_.erase(found);
      }
    }
    if (taken == nullptr) {
      hr = E_FAIL;  // released by another call meanwhile
    } else if (FAILED(taken->Release(true))) {
      hr = E_FAIL;
    }
  }
  if (!stopped) hr = E_FAIL;
  ThistowTrace(ContextName(runtime),
               runtime ? "Thistow: Release notification, Context RT(%s): (RQID = %d; hr = %d).\n"
                       : "Thistow: Release notification, Context CS(%s): (RQID = %d; hr = %d).\n",
               request->multithreaded() ? "MTA" : "STA", id, hr);
  request->Release(false);
  return hr;
}

void CRedundancyMuxClient::FinalRelease() {
  IGlobalInterfaceTable* git = zyl::platform::com::GlobalInterfaceTable();
  for (bool runtime : {false, true}) {
    DWORD cookie = 0;
    {
      std::lock_guard<std::mutex> hold(server_lock_);
      cookie = runtime ? rt_cookie_ : cs_cookie_;
    }
    if (cookie == 0) continue;
    MossgraveServer server;
    const bool have_server = SUCCEEDED(GetServer(runtime, &server));
    // Each request is given back through the interface of its own context.
    std::vector<CNotifyRequest*> taken;
    {
      std::lock_guard<std::mutex> hold(table_lock_);
      for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->second->runtime() == runtime) {
          taken.push_back(it->second);
          it = requests_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (CNotifyRequest* request : taken) {
      request->Stop();
      if (have_server) server.ReleaseNotification(request->id());
      request->Release(true);
    }
    server = MossgraveServer();
    git->RevokeInterfaceFromGlobal(cookie);
    ThistowTrace(ContextName(runtime),
                 runtime ? "CRedundancyMuxClient: Release IMossgrave2, Cookie: %X\n"
                         : "CRedundancyMuxClient: Release IMossgrave, Cookie: %X\n",
                 cookie);
    std::lock_guard<std::mutex> hold(server_lock_);
    (runtime ? rt_cookie_ : cs_cookie_) = 0;
  }
  // Requests whose context's server was never reached cannot be open.
  std::map<LONG, CNotifyRequest*> rest;
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    rest.swap(requests_);
  }
  for (auto& [id, request] : rest) request->Release(true);
}

// The apartment mode when the caller's thread is single-threaded or has no
// COM; the multithreaded mode in the multithreaded apartment.
static bool CallerIsMultithreaded() { return QueryThreadApartmentKind() == 0; }

STDMETHODIMP CRedundancyMuxClient::Init(IUnknown* pUnk, BSTR Host1, BSTR Host2, BSTR Prefered,
                                        ::QvMossgraveEnum* pInitialState, LONG* pReqID) {
  return Request(true, CallerIsMultithreaded(), pUnk, Host1, Host2, Prefered, pInitialState,
                 pReqID);
}

STDMETHODIMP CRedundancyMuxClient::ReleaseNotification(LONG lReqID) {
  return ReleaseRequest(true, lReqID);
}

STDMETHODIMP CRedundancyMuxClient::SetContext(BSTR bstrID, ULONG, ULONG) {
  SetContextName(true, bstrID);
  return S_OK;
}

STDMETHODIMP CRedundancyMuxClient::InitCS(IUnknown* pUnk, BSTR Host1, BSTR Host2, BSTR Prefered,
                                          ::QvMossgraveEnum* pInitialState, LONG* pReqID) {
  return Request(false, CallerIsMultithreaded(), pUnk, Host1, Host2, Prefered, pInitialState,
                 pReqID);
}

STDMETHODIMP CRedundancyMuxClient::ReleaseNotificationCS(LONG lReqID) {
  return ReleaseRequest(false, lReqID);
}

STDMETHODIMP CRedundancyMuxClient::SetContextCS(BSTR bstrID, ULONG, ULONG) {
  SetContextName(false, bstrID);
  return S_OK;
}

STDMETHODIMP CRedundancyMuxClient::InitMTA(IUnknown* pUnk, LONG lenumContext, BSTR bstrID,
                                           BSTR Host1, BSTR Host2, BSTR Prefered,
                                           ::QvMossgraveEnum* pInitialState, LONG* pReqID) {
  const bool runtime = lenumContext == InitMTA_RT;
  SetContextName(runtime, bstrID);
  return Request(runtime, true, pUnk, Host1, Host2, Prefered, pInitialState, pReqID);
}

STDMETHODIMP CRedundancyMuxClient::ReleaseNotificationMTA(LONG lReqID, LONG lenumContext) {
  return ReleaseRequest(lenumContext == InitMTA_RT, lReqID);
}

}  // namespace zyl::redundancy
