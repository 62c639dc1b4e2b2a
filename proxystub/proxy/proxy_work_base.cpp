#include "proxystub/proxy/proxy_work_base.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "proxystub/core/call_error_info.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/core/function_data.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/proxy/gen_mux_config_proxy.h"
#include "proxystub/proxy/generic_proxy.h"
#include "proxystub/core/module_services.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/proxy/proxy_request.h"
#include "proxystub/core/proxy_trace.h"
#include "proxystub/proxy/proxy_work_connection_point.h"
#include "proxystub/proxy/proxy_work_cp_container.h"
#include "proxystub/core/tlb_function.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {
namespace {

// {B196B284-BAB4-101A-B69C-00AA00341D07}
constexpr IID kIConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B286-BAB4-101A-B69C-00AA00341D07}
constexpr IID kIConnectionPoint{
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// HRESULT of RPC_X_BAD_STUB_DATA (1783): a reply that does not fit the call.
constexpr HRESULT kBadReply = static_cast<HRESULT>(0x800706F7);

// The work objects' information lines name the interface from the
// registry: read only when such a line is written.
bool WorkTraceOn() { return FerroxTraceOn(4, 0xFFFFFFFF); }

std::u16string Describe(const IID& iid) {
  std::u16string name;
  GetInterfaceDisplayName(iid, &name);
  return name;
}

}  // namespace

CProxyWorkBase* NewProxyWork(CGenericProxy* proxy, const IID& iid) {
  CProxyWorkBase* work = nullptr;
  if (iid == kIConnectionPointContainer)
    work = new CProxyWorkCPContainer(proxy, iid);
  else if (iid == kIConnectionPoint)
    work = new CProxyWorkConnectionPoint(proxy, iid);
  else
    work = new CProxyWorkBase(proxy, iid);
  return work;
}

CProxyWorkBase::CProxyWorkBase(CGenericProxy* proxy, const IID& iid) : CProxyStubWorkBase(iid, kWorkOrdinary) {
  if (!proxy) return;
  proxy->InternalAddRef();
  proxy_ = proxy;
  config_ = proxy->config();
  if (config_) config_->AddRef();
  Register(proxy->works());
  if (WorkTraceOn())
    ProxyTrace(4, u"CProxyWorkBase::c'tor - %ls ( %ls )", Describe(iid).c_str(),
             platform::FormatGuid(iid).c_str());
}

CProxyWorkBase::~CProxyWorkBase() {
  FreeStubInstance();
  if (WorkTraceOn())
    ProxyTrace(4, u"CProxyWorkBase::d'tor - %ls ( %ls )", Describe(iid()).c_str(),
             platform::FormatGuid(iid()).c_str());
  if (proxy_) proxy_->InternalRelease();
  if (config_) config_->Release();
}

CGenericProxy* CProxyWorkBase::GetProxy() {
  std::lock_guard<std::mutex> lock(proxy_mu_);
  if (proxy_) proxy_->InternalAddRef();
  return proxy_;
}

void CProxyWorkBase::DetachProxy() {
  CGenericProxy* proxy = nullptr;
  {
    std::lock_guard<std::mutex> lock(proxy_mu_);
    proxy = std::exchange(proxy_, nullptr);
  }
  if (proxy) proxy->InternalRelease();
}

CProxyStubWorkBase* CProxyWorkBase::FindWorkElsewhere(const GUID& id) {
  CGenericProxy* proxy = GetProxy();
  if (!proxy) return nullptr;
  CProxyStubWorkBase* work = proxy->FindWorkOnConnection(id);
  proxy->InternalRelease();
  return work;
}

HRESULT CProxyWorkBase::Execute(CFunctionData* frame) {
  if (!frame) return E_POINTER;
  {
    CGenericProxy* proxy = GetProxy();
    const bool usable = proxy && proxy->IsConnected() && !proxy->IsTerminating();
    if (proxy) proxy->InternalRelease();
    if (!usable) return RPC_E_DISCONNECTED;
  }
  if (frame->IsExecutingSide()) {
    // A call of the server on the local object this work stands for.
    IUnknown* held = GetHeldObject();
    if (!held) return E_NOINTERFACE;
    HRESULT hr = static_cast<CGenCallFunctionData*>(frame)->InvokeOn(held);
    held->Release();
    frame->SetResult(hr);
    return hr;
  }
  CTLBFunction* function = frame->function();
  if (function && function->has_interface()) {
    for (int p = 0; p < frame->ParameterCount(); ++p) {
      const CTLBParameter* param = frame->GetParameter(p);
      if (param && param->is_in() && param->is_interface())
        return RepeatWhileBusy([&] { return HandleIncomingInterface(frame, p); });
    }
  }
  return RepeatWhileBusy([&] { return HandleStandardMethod(frame); });
}

HRESULT CProxyWorkBase::HandleStandardMethod(CFunctionData* frame) {
  HRESULT hr = SendCall(frame, kRequestCall);
  if (FAILED(hr) && hr != kServerTooBusy) {
    CGenericProxy* proxy = GetProxy();
    const char16_t* name = frame->function() ? frame->function()->name().c_str() : u"?";
    ProxyTrace(2, u"CProxyWorkBase::HandleStandardMethod - %ls on %ls FAILED, hr:0x%08x", name,
               proxy ? proxy->server().c_str() : u"", static_cast<unsigned>(hr));
    if (proxy) proxy->InternalRelease();
  }
  return hr;
}

HRESULT CProxyWorkBase::HandleIncomingInterface(CFunctionData* frame, int index) {
  const CTLBParameter* param = frame->GetParameter(index);
  if (!param || !param->is_in() || param->user_guid() == GUID{}) return E_FAIL;
  HRESULT hr = SendCall(frame, kRequestCallWithInterface);
  if (FAILED(hr) && hr != kServerTooBusy)
    ProxyTrace(2, u"CProxyWorkBase::HandleIncomingInterface - FAILED, hr:0x%08x", static_cast<unsigned>(hr));
  return hr;
}

HRESULT CProxyWorkBase::SendCall(CFunctionData* frame, uint32_t kind) {
  CGenericProxy* proxy = GetProxy();
  if (!proxy) return E_UNEXPECTED;
  frame->SetResult(S_OK);
  std::string telegram;
  if (!BuildTelegram(&telegram, frame, true)) {
    proxy->InternalRelease();
    return E_INVALIDARG;
  }
  auto* request = new CProxyRequest(this, std::move(telegram), proxy, false, frame);
  request->SetKind(kind);
  HRESULT hr = S_OK;
  if (frame->CallMode() != 0) {
    // One-way: sent on the calling thread, so that the calls of one thread
    // leave (and the layer delivers them) in the order they were made.
    if (!request->MethodCallToStub()) hr = request->GetResult();
    request->Release();
    proxy->InternalRelease();
    return hr;
  }
  const GUID id = request->GetRequestId();
  proxy->requests()->Add(request, id);
  hr = request->SendNow(kind);
  bool completed = false;
  if (SUCCEEDED(hr)) completed = request->WaitForCompletition(proxy->reply_timeout());
  hr = SUCCEEDED(hr) ? request->GetResult() : hr;
  const uint8_t* reply = nullptr;
  size_t length = 0;
  if (completed && request->GetReceived(&reply, &length) && length > kTelegramHeaderSize) {
    CFunctionData* target = frame;
    if (!PrepareInParams(reply, length, config_, &target, 1) && SUCCEEDED(hr)) hr = kBadReply;
  }
  // A failure's error texts become the calling thread's error object.
  if (completed && FAILED(hr) && request->GetReceived(&reply, &length)) SetThreadErrorFromTrailer(reply, length, iid());
  proxy->requests()->Remove(id);
  request->DropOwnerReferences();
  request->Release();
  proxy->InternalRelease();
  return hr;
}

HRESULT CProxyWorkBase::OnQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CGenericProxy* proxy = GetProxy();
  if (!proxy) {
    ProxyTrace(2, u"CProxyWorkBase::OnQueryInterface - pGenericProxy=NULL => RPC_E_DISCONNECTED");
    return RPC_E_DISCONNECTED;
  }
  HRESULT hr = E_NOINTERFACE;
  if (!config_ || !config_->IsSupported(iid)) {
    proxy->InternalRelease();
    return E_NOINTERFACE;
  }
  if (IUnknown* held = GetHeldObject()) {
    hr = held->QueryInterface(iid, out);
    held->Release();
    proxy->InternalRelease();
    return hr;
  }
  if (!proxy->IsConnected() || proxy->IsTerminating()) {
    proxy->InternalRelease();
    return RPC_E_DISCONNECTED;
  }
  // One query; the universal object asks again while the server is busy.
  hr = [&]() -> HRESULT {
    TelegramHeader h;
    h.kind = kKindQueryInterface;
    h.work_kind = work_kind();
    h.method = -1;
    h.iid = this->iid();
    h.object_id = remote_id();
    auto* request = new CProxyRequest(this, BuildQueryInterfaceTelegram(h, iid), proxy, true, nullptr);
    request->SetKind(kRequestCallWithInterface);
    const GUID id = request->GetRequestId();
    proxy->requests()->Add(request, id);
    HRESULT result = request->SendNow(kRequestCallWithInterface);
    bool completed = SUCCEEDED(result) && request->WaitForCompletition(proxy->reply_timeout());
    const uint8_t* reply = nullptr;
    size_t length = 0;
    TelegramHeader answer;
    if (completed && request->GetReceived(&reply, &length) && ReadTelegramHeader(reply, length, &answer)) {
      result = answer.result;
      if (SUCCEEDED(result)) {
        QvMuxUnknown* object = nullptr;
        CProxyStubWorkBase* work = GetWorkForInterface(iid, &object, true);
        if (work && object) {
          work->set_remote_id(answer.object_id);
          *out = object->AsUnknown();
        } else {
          if (object) object->Release();
          result = E_NOINTERFACE;
        }
        if (work) work->Release();
      }
    } else if (SUCCEEDED(result)) {
      result = request->GetResult();
    }
    proxy->requests()->Remove(id);
    request->DropOwnerReferences();
    request->Release();
    return result;
  }();
  proxy->InternalRelease();
  return hr;
}

CProxyStubWorkBase* CProxyWorkBase::GetWorkForInterface(const IID& iid_in, QvMuxUnknown** object,
                                                        bool always_new) {
  if (!object || !config_) return nullptr;
  ComPtr<CTLBInterface> description = ComPtr<CTLBInterface>::Attach(config_->GetInterface(iid_in));
  if (!description) return nullptr;
  if (*object) return (*object)->GetWork();
  CGenericProxy* proxy = GetProxy();
  if (!proxy) return nullptr;
  CProxyStubWorkBase* result = nullptr;
  if (always_new || iid_in != iid()) {
    const IID& iid = iid_in == IID_IUnknown ? IID_IGenericUnknown : iid_in;
    CProxyWorkBase* work = NewProxyWork(proxy, iid);
    QvMuxUnknown* mux = config_->CreateMuxUnknown(iid, proxy->AsDispatch(), work);
    if (mux) {
      work->SetUniversalObject(mux, false);
      *object = mux;
      result = work;
    } else {
      work->Unregister();
      work->Release();
    }
  } else {
    QvMuxUnknown* own = GetUniversalObject();
    if (!own) {
      own = config_->CreateMuxUnknown(iid(), proxy->AsDispatch(), this);
      if (own) SetUniversalObject(own, false);
    }
    if (own) {
      *object = own;
      AddRef();
      result = this;
    }
  }
  proxy->InternalRelease();
  return result;
}

CProxyStubWorkBase* CProxyWorkBase::GetWorkForConnection(const IID& iid, QvMuxUnknown** object) {
  return GetWorkForInterface(iid, object, true);
}

void CProxyWorkBase::KeyForObject(IUnknown* object, const IID& iid, uint32_t* flag, GUID* key) {
  *flag = 0;
  *key = GUID{};
  if (!object) return;
  CGenericProxy* proxy = GetProxy();
  if (!proxy) return;
  if (QvMuxUnknown* mux = QvMuxUnknown::FromUnknown(object)) {
    // A universal object of this proxy's connection stands for a server
    // object: the server's own id names it.
    CProxyStubWorkBase* work = mux->GetWork();
    mux->Release();
    auto* proxy_work = dynamic_cast<CProxyWorkBase*>(work);
    CGenericProxy* owner = proxy_work ? proxy_work->GetProxy() : nullptr;
    const bool same = owner == proxy && work->remote_id() != GUID{} && !work->HoldsObject();
    if (owner) owner->InternalRelease();
    if (same) {
      *flag = 1;
      *key = work->remote_id();
    }
    if (work) work->Release();
    if (same) {
      proxy->InternalRelease();
      return;
    }
  }
  // A local object: a new work object holds it until the server releases it.
  CProxyWorkBase* work = NewProxyWork(proxy, iid);
  work->SetHeldObject(object);
  *key = work->id();
  work->Release();  // the registry keeps it
  proxy->InternalRelease();
}

IUnknown* CProxyWorkBase::ObjectForKey(uint32_t flag, const GUID& key, const IID& iid) {
  if (key == GUID{}) return nullptr;
  if (flag == 1) {
    // One of this side's objects, named by its work object's id.
    CProxyStubWorkBase* work = FindWork(key);
    if (!work) return nullptr;
    IUnknown* object = work->GetHeldObject();
    if (!object) {
      if (QvMuxUnknown* mux = work->GetUniversalObject()) object = mux->AsUnknown();
    }
    work->Release();
    return object;
  }
  // A server object: a new universal object bound to it.
  QvMuxUnknown* object = nullptr;
  CProxyStubWorkBase* work = GetWorkForConnection(iid, &object);
  if (!work || !object) {
    if (work) work->Release();
    if (object) object->Release();
    return nullptr;
  }
  work->set_remote_id(key);
  work->Release();
  return object->AsUnknown();
}

HRESULT CProxyWorkBase::FreeStubInstance() {
  const GUID remote = remote_id();
  bool sent = false;
  if (remote != GUID{} && !HoldsObject()) {
    if (CGenericProxy* proxy = GetProxy()) {
      TelegramHeader h;
      h.kind = kKindRelease;
      h.work_kind = work_kind();
      h.method = -1;
      h.iid = iid();
      h.object_id = remote;
      std::string telegram = BuildHeaderTelegram(h);
      sent = proxy->Send(telegram.data(), telegram.size(), true);
      proxy->InternalRelease();
    }
  }
  if (!sent && WorkTraceOn())
    ProxyTrace(4, u"CProxyWorkBase::FreeStubInstance - no Release on Server %ls ( %ls )", Describe(iid()).c_str(),
               platform::FormatGuid(iid()).c_str());
  return sent ? S_OK : S_FALSE;
}

}  // namespace zyl::ferrox
