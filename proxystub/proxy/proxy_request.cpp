#include "proxystub/proxy/proxy_request.h"

#include <cstring>
#include <utility>

#include "platform/base/errors.h"
#include "proxystub/core/call_telegram.h"
#include "platform/apartment/co_init.h"
#include "proxystub/core/function_data.h"
#include "proxystub/proxy/gen_mux_config_proxy.h"
#include "proxystub/proxy/generic_proxy.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/core/proxy_trace.h"
#include "proxystub/proxy/proxy_work_base.h"

namespace zyl::ferrox {
namespace {

// HRESULT of RPC_X_BAD_STUB_DATA (1783).
constexpr HRESULT kBadReply = static_cast<HRESULT>(0x800706F7);

}  // namespace

CProxyRequest::CProxyRequest(CProxyWorkBase* work, CGenericProxy* proxy)
    : CPSRequest(nullptr), proxy_(proxy), work_(work) {
  if (proxy_) proxy_->InternalAddRef();
  if (work_) work_->AddRef();
}

CProxyRequest::CProxyRequest(CProxyWorkBase* work, std::string telegram, CGenericProxy* proxy, bool raw,
                             CFunctionData* frame)
    : CPSRequest(proxy ? proxy->failure_event() : nullptr),
      proxy_(proxy),
      frame_(frame),
      work_(work),
      outgoing_(std::move(telegram)),
      raw_(raw) {
  if (proxy_) proxy_->InternalAddRef();
  if (work_) work_->AddRef();
  if (frame_) frame_->AddRef();
}

CProxyRequest::~CProxyRequest() {
  if (frame_) frame_->Release();
  if (work_) work_->Release();
  if (proxy_) proxy_->InternalRelease();
}

void CProxyRequest::Detach() {
  CProxyWorkBase* work = nullptr;
  CGenericProxy* proxy = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work = std::exchange(work_, nullptr);
    proxy = std::exchange(proxy_, nullptr);
    pool_.Reset();
  }
  SetError(kServerUnavailable);
  Cancel();
  Signal();
  if (work) work->Release();
  if (proxy) proxy->InternalRelease();
}

void CProxyRequest::DropOwnerReferences() {
  CFunctionData* frame = nullptr;
  CProxyWorkBase* work = nullptr;
  CGenericProxy* proxy = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    frame = std::exchange(frame_, nullptr);
    work = std::exchange(work_, nullptr);
    proxy = std::exchange(proxy_, nullptr);
  }
  if (frame) frame->Release();
  if (work) work->Release();
  if (proxy) proxy->InternalRelease();
}

bool CProxyRequest::HoldsOwnerReferences() {
  std::lock_guard<std::mutex> lock(mu_);
  return frame_ || work_ || proxy_;
}

HRESULT CProxyRequest::Start(uint32_t kind) {
  if (cancelled() && kind != 3) return E_UNEXPECTED;
  CGenericThreadPool* pool = pool_.get();
  if (!pool) return E_OUTOFMEMORY;
  AddRef();
  HRESULT hr = S_OK;
  DWORD thread = 0;
  ThreadJobHandle job = pool->CreateThreadJob(RunJob, this, kThreadJobRunNow, &thread, &hr);
  if (!job) {
    Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  pool->CloseJobHandle(job, &hr);
  return S_OK;
}

HRESULT CProxyRequest::SendNow(uint32_t kind) {
  if (cancelled() && kind != 3) return E_UNEXPECTED;
  // A failure to send ends the wait with its error at once.
  MethodCallToStub();
  return S_OK;
}

void CProxyRequest::RunJob(void* self) {
  auto* request = static_cast<CProxyRequest*>(self);
  {
    CCoInit mta;
    request->Run();
  }
  request->Release();
}

void CProxyRequest::SetReceived(const void* data, size_t length, uint32_t kind) {
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = kind;
  if (data && length) {
    received_.assign(static_cast<const char*>(data), length);
    has_received_ = true;
  }
  if (!has_received_ || received_.size() < kTelegramHeaderSize) return;
  TelegramHeader h;
  ReadTelegramHeader(received_.data(), received_.size(), &h);
  // A reply binds a fresh work object to the server's object.
  if (!raw_ && (kind & kKindReply) && work_ && h.object_id != GUID{}) work_->set_remote_id(h.object_id);
  if (kind & kKindReply) SetError(h.result);
}

bool CProxyRequest::GetReceived(const uint8_t** data, size_t* length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!has_received_) return false;
  *data = reinterpret_cast<const uint8_t*>(received_.data());
  *length = received_.size();
  return true;
}

HRESULT CProxyRequest::GetResult() {
  const HRESULT error = error_result();
  if (error != 0) return error;
  std::lock_guard<std::mutex> lock(mu_);
  if (frame_) return frame_->result();
  return E_FAIL;
}

void CProxyRequest::Run() {
  const uint32_t kind = kind_;
  if (kind == kRequestCall || kind == kRequestCallWithInterface) {
    MethodCallToStub();
  } else if (kind & kKindReply) {
    Signal();
  } else if (kind & (kKindCall | kKindCallWithInterface)) {
    ExecuteIncomingCall();
  } else if (kind & kKindRelease) {
    std::lock_guard<std::mutex> lock(mu_);
    if (work_) {
      work_->set_remote_id(GUID{});
      work_->DropUniversalObject();
      work_->Unregister();
    }
  } else if (kind & kKindQueryInterface) {
    AnswerQueryInterface();
  }
}

bool CProxyRequest::MethodCallToStub() {
  std::unique_lock<std::mutex> lock(mu_);
  bool sent = false;
  if (proxy_ && work_) {
    std::string telegram = std::exchange(outgoing_, std::string());
    bool ready = !telegram.empty();
    TelegramHeader h;
    if (raw_) {
      ready = ready && ReadTelegramHeader(telegram.data(), telegram.size(), &h);
      if (ready) {
        h.request_id = GetRequestId();
        WriteTelegramHeader(&telegram, h);
      }
    } else {
      if (!ready && frame_) ready = work_->BuildTelegram(&telegram, frame_, true);
      ready = ready && ReadTelegramHeader(telegram.data(), telegram.size(), &h);
      if (ready) {
        h.kind = kind_ == kRequestCall ? kKindCall : kKindCallWithInterface;
        h.work_kind = work_->work_kind();
        h.method = frame_ ? frame_->MethodIndex() : h.method;
        h.iid = work_->iid();
        h.request_id = GetRequestId();
        h.object_id = work_->remote_id();
        WriteTelegramHeader(&telegram, h);
      }
    }
    CGenericProxy* proxy = proxy_;
    proxy->InternalAddRef();
    lock.unlock();
    sent = ready && proxy->Send(telegram.data(), telegram.size(), false);
    proxy->InternalRelease();
  }
  if (!sent) {
    SetError(kServerUnavailable);
    ProxyTrace(1, u"CProxyRequest::MethodCallToStub return 0x%x ", static_cast<unsigned>(kServerUnavailable));
    Signal();
  }
  return sent;
}

void CProxyRequest::SendReply(std::string* telegram) {
  CGenericProxy* proxy = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    proxy = proxy_;
    if (proxy) proxy->InternalAddRef();
  }
  if (!proxy) return;
  proxy->Send(telegram->data(), telegram->size(), false);
  proxy->InternalRelease();
}

void CProxyRequest::ExecuteIncomingCall() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!has_received_ || !proxy_ || !work_) return;
  TelegramHeader request;
  if (!ReadTelegramHeader(received_.data(), received_.size(), &request)) return;
  CProxyWorkBase* work = work_;
  work->AddRef();
  lock.unlock();
  CFunctionData* frame = nullptr;
  const bool read = work->PrepareInParams(reinterpret_cast<const uint8_t*>(received_.data()), received_.size(),
                                          work->config(), &frame, 0);
  HRESULT hr = E_NOINTERFACE;
  if (read && frame) hr = work->Execute(frame);
  if (!(request.kind & 0x20)) {
    std::string reply;
    if (!(read && frame && work->BuildTelegram(&reply, frame, false))) {
      // Nothing could be read or written back: a reply without data, so
      // the server does not wait for ever.
      TelegramHeader h;
      h.result = read && frame ? kBadReply : hr;
      reply = BuildHeaderTelegram(h);
    }
    TelegramHeader h;
    ReadTelegramHeader(reply.data(), reply.size(), &h);
    h.kind = kKindReply;
    h.work_kind = 0;
    h.method = request.method;
    h.iid = work->iid();
    h.request_id = request.request_id;
    h.object_id = work->remote_id();
    WriteTelegramHeader(&reply, h);
    SendReply(&reply);
  }
  if (frame) frame->Release();
  work->Release();
}

HRESULT CProxyRequest::AnswerQueryInterface() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!has_received_ || !proxy_ || !work_) return E_UNEXPECTED;
  TelegramHeader request;
  IID asked{};
  const bool valid = ReadQueryInterfaceTelegram(received_.data(), received_.size(), &request, &asked);
  CProxyWorkBase* work = work_;
  work->AddRef();
  CGenericProxy* proxy = proxy_;
  proxy->InternalAddRef();
  lock.unlock();

  HRESULT hr = valid ? E_NOINTERFACE : E_INVALIDARG;
  GUID new_id{};
  IID new_iid{};
  if (valid && asked != IID{}) {
    void* object = nullptr;
    hr = work->OnQueryInterface(asked, &object);
    if (SUCCEEDED(hr) && object) {
      CProxyWorkBase* created = NewProxyWork(proxy, asked);
      QvMuxUnknown* mux = work->config()->CreateMuxUnknown(asked, nullptr, created);
      created->SetHeldObject(static_cast<IUnknown*>(object));
      if (mux) {
        created->SetUniversalObject(mux, true);
        mux->Release();
        new_id = created->id();
        new_iid = created->iid();
      } else {
        created->Unregister();
      }
      created->Release();
    }
    if (object) static_cast<IUnknown*>(object)->Release();
  }
  TelegramHeader h;
  h.kind = kKindReply;
  h.method = -1;
  h.iid = new_iid;
  h.request_id = request.request_id;
  h.object_id = new_id;
  h.result = hr;
  std::string reply = BuildHeaderTelegram(h);
  SendReply(&reply);
  proxy->InternalRelease();
  work->Release();
  return hr;
}

}  // namespace zyl::ferrox
