/*
 * Carries one telegram exchange with a client, in either direction. Incoming: Run has
 * HandleTelegram sort the telegram into hello, reply, query or call; HandleWithWork or AnswerQuery
 * serves the last two through a work and answers with Reply. Outgoing: MethodCallToProxy sends a
 * call built from frame_ and work_, or a ready telegram. The client's reply arrives as another
 * request, which finds this one by request id, fills it with StoreReply and signals it; TakeReply
 * then hands the reply out.
 */
#include "proxystub/stub/stub_request.h"

#include <cstring>

#include "platform/apartment/com_apartment.h"
#include "proxystub/core/call_error_info.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/core/function_data.h"
#include "proxystub/stub/gen_mux_config_stub.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/core/generic_thread_pool.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/stub/stub_work_base.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {
namespace {

CGenericSyncEvent* ClientEvent(const StubRef& stub, uint16_t client) {
  return stub ? stub->GetClientEvent(client) : nullptr;
}

// Drops the reference a ClientEvent call handed out once the base holds its
// own.
struct EventHold {
  explicit EventHold(CGenericSyncEvent* e) : event(e) {}
  ~EventHold() {
    if (event) event->Release();
  }
  CGenericSyncEvent* event;
};

void JobEntry(void* parameter) {
  auto* request = static_cast<CStubRequest*>(parameter);
  HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  request->Run();
  request->Release();
  if (SUCCEEDED(co)) CoUninitialize();
}

}  // namespace

// The telegram is copied, so the caller's buffer may go once this returns. The request takes its
// own use of the stub through the link; when the link is already cleared, stub_ stays empty and
// handling the telegram does nothing.
CStubRequest::CStubRequest(const StubRef& stub, uint16_t client, const void* telegram, size_t length)
    : CPSRequest(EventHold(ClientEvent(stub, client)).event),
      stub_(stub ? StubRef(stub->link()) : StubRef()),
      client_(client),
      telegram_(static_cast<const char*>(telegram), telegram ? length : 0) {}

CStubRequest::CStubRequest(CStubWorkBase* work, CFunctionData* frame, const StubRef& stub)
    : CPSRequest(EventHold(ClientEvent(stub, static_cast<uint16_t>(work->client_id()))).event),
      stub_(stub ? StubRef(stub->link()) : StubRef()),
      client_(static_cast<uint16_t>(work->client_id())),
      frame_(frame),
      work_(work) {
  if (frame_) frame_->AddRef();
  if (work_) work_->AddRef();
}

CStubRequest::~CStubRequest() {
  if (frame_) frame_->Release();
  if (work_) work_->Release();
}

// Gives the references up early. They are moved out under the lock but released after it, because
// a release may run destructors; the stub's use, a local, ends last.
void CStubRequest::Detach() {
  CFunctionData* frame = nullptr;
  CStubWorkBase* work = nullptr;
  StubRef stub;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    stub = std::move(stub_);
    frame = std::exchange(frame_, nullptr);
    work = std::exchange(work_, nullptr);
  }
  if (frame) frame->Release();
  if (work) work->Release();
}

// Needs lock_ held and stub_ set. A failed send signals the request, so that a waiter wakes with
// the error instead of waiting for a reply that cannot come.
HRESULT CStubRequest::Send(const std::string& telegram) {
  if (!stub_->SendToClient(client_, telegram.data(), telegram.size())) {
    SetError(kServerUnavailable);
    FerroxTrace(kTraceError, 1, u"CStubRequest::MethodCallToProxy return 0x%x ", static_cast<unsigned>(kServerUnavailable));
    Signal();
    return kServerUnavailable;
  }
  SetError(0);
  return S_OK;
}

bool CStubRequest::MethodCallToProxy() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!stub_) return false;
  if (!frame_) {
    if (telegram_.size() < kTelegramHeaderSize) return false;
    // Replies are matched by request id, so a ready-made telegram gets this request's id written
    // over the one it carried.
    const GUID id = GetRequestId();
    std::memcpy(telegram_.data() + kOffRequestId, &id, sizeof id);
    return SUCCEEDED(Send(telegram_));
  }
  // A Release telegram from the client zeroes the remote id (HandleWithWork); calls towards that
  // object then end here.
  const GUID remote = work_ ? work_->remote_id() : GUID{};
  if (remote == GUID{}) {
    SetError(RPC_E_DISCONNECTED);
    FerroxTrace(kTraceError, 1, u"CStubRequest::MethodCallToProxy return 0x%x ", static_cast<unsigned>(RPC_E_DISCONNECTED));
    Signal();
    return false;
  }
  std::string telegram;
  frame_->SetResult(S_OK);
  if (!work_->BuildTelegram(&telegram, frame_, true)) {
    SetError(E_FAIL);
    Signal();
    return false;
  }
  // The built header is read back and only the call's own fields are replaced, so that others,
  // such as param_count, stay as built.
  TelegramHeader h;
  ReadTelegramHeader(telegram.data(), telegram.size(), &h);
  h.kind = kKindCall;
  h.work_kind = 0;
  h.method = frame_->MethodIndex();
  h.iid = work_->iid();
  h.object_id = remote;
  h.request_id = GetRequestId();
  WriteTelegramHeader(&telegram, h);
  // The waiter may end the request as soon as the reply came.
  AddRef();
  const bool sent = SUCCEEDED(Send(telegram));
  Release();
  return sent;
}

// Called by the request that carries the reply. MethodCallToProxy keeps lock_ across its send, so
// a very quick reply waits here until the send is over.
void CStubRequest::StoreReply(const void* telegram, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  reply_.assign(static_cast<const char*>(telegram), telegram ? length : 0);
  has_reply_ = true;
}

// Hands the reply out once. A result of RPC_E_DISCONNECTED becomes this request's error and
// returns false. Another failed result, such as E_FAIL, is still a reply: with no error set on the
// request it returns true, and the caller finds the failure in the header.
bool CStubRequest::TakeReply(std::string* reply) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!has_reply_) return false;
  TelegramHeader h;
  if (ReadTelegramHeader(reply_.data(), reply_.size(), &h) && h.result == RPC_E_DISCONNECTED) {
    SetError(RPC_E_DISCONNECTED);
    return false;
  }
  if (error_result() != 0) return false;
  *reply = std::move(reply_);
  reply_.clear();
  has_reply_ = false;
  return true;
}

HRESULT CStubRequest::GetError() {
  const HRESULT error = error_result();
  if (error < 0) return error;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (frame_) return frame_->result();
  return E_FAIL;
}

// The extra reference belongs to the pool job, and JobEntry releases it after Run; when no job
// starts it is taken back here.
HRESULT CStubRequest::QueueInPool() {
  AddRef();
  HRESULT hr = RunOnSharedPool(&JobEntry, this);
  if (FAILED(hr)) Release();
  return hr;
}

void CStubRequest::RunInApartment() {
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Run();
  if (SUCCEEDED(co)) CoUninitialize();
}

bool CStubRequest::HoldsOwnerReferences() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return stub_ || frame_ || work_;
}

// The id is unregistered after the handling, with lock_ let go. The new use comes back empty once
// the stub's link is cleared, and the step is then skipped.
void CStubRequest::Run() {
  HandleTelegram();
  StubRef stub;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (stub_) stub = StubRef(stub_->link());
  }
  if (stub) stub->UnregisterRequest(GetRequestId());
}

void CStubRequest::Reply(std::string* telegram) {
  if (!stub_) return;
  stub_->SendToClient(client_, telegram->data(), telegram->size());
}

void CStubRequest::ReplyHeader(HRESULT result, const GUID& object_id) {
  TelegramHeader h;
  ReadTelegramHeader(telegram_.data(), telegram_.size(), &h);
  h.kind = kKindReply;
  h.result = result;
  h.object_id = object_id;
  h.param_count = 0;
  std::string reply = BuildHeaderTelegram(h);
  Reply(&reply);
}

// lock_ is held for the whole handling, the call into the published object included, so a Detach
// from another thread waits for its end. Kinds are bits, tested in turn: hello and reply first,
// since they need no work.
void CStubRequest::HandleTelegram() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!stub_ || !stub_->IsAccepting()) return;
  CGenericStub* stub = stub_.get();
  TelegramHeader h;
  if (!ReadTelegramHeader(telegram_.data(), telegram_.size(), &h)) {
    FerroxTrace(kTraceError, 1, u"CStubRequest::HandleTelegram - telegram of %u bytes from client %d is too short",
                static_cast<unsigned>(telegram_.size()), int(client_));
    return;
  }
  if (h.kind & kKindHello) {
    uint32_t pid = 0;
    std::string name;
    if (ReadHelloTelegram(telegram_.data(), telegram_.size(), &pid, &name))
      stub->OnHello(client_, pid, name);
    else
      FerroxTrace(kTraceError, 1, u"CStubRequest::HandleTelegram - malformed hello of %u bytes from client %d",
                  static_cast<unsigned>(telegram_.size()), int(client_));
    return;
  }
  if (h.kind & kKindReply) {
    // The request is taken before its client is checked, hence the new registration in the other
    // branch. StoreReply must come before Signal, because the woken waiter looks for the reply.
    CStubRequest* waiting = stub->TakeRequest(h.request_id);
    if (!waiting) return;
    if (waiting->client_id() == client_) {
      waiting->StoreReply(telegram_.data(), telegram_.size());
      waiting->Signal();
    } else {
      // Another client's request: not this client's to answer.
      stub->RegisterRequest(waiting);
    }
    // The waiter gives its references back after its wait; when it has
    // gone before that (its wait ended otherwise), the last reference
    // releases its frame, work and stub, not on the layer's thread that
    // may run this.
    ReleaseOffLayerThread(waiting);
    return;
  }
  CGenMuxConfigStub* config = stub->GetConfiguration();
  if (!config) return;
  ComPtr<CStubWorkBase> work;
  // A non-zero id names a work told to the client earlier. Example: a first two-way call has a
  // zero id and an interface of class 1; the work made for it below stays registered and the reply
  // carries its id, so the next call with that id is found here.
  if (h.object_id != GUID{}) {
    if (WorkRegistry* registry = stub->GetWorkRegistry()) {
      CProxyStubWorkBase* found = registry->Find(h.object_id);
      registry->Release();
      auto* stub_work = dynamic_cast<CStubWorkBase*>(found);
      // A client reaches only the works made for it.
      if (stub_work && stub_work->client_id() == client_)
        work = ComPtr<CStubWorkBase>::Attach(stub_work);
      else if (found)
        found->Release();
    }
    if (!work) {
      ReplyHeader(RPC_E_DISCONNECTED, GUID{});
      return;
    }
    HandleWithWork(work.get(), stub);
    return;
  }
  if (h.kind & kKindQueryInterface) {
    AnswerQuery(nullptr, stub, true);
    return;
  }
  ComPtr<CTLBInterface> description = ComPtr<CTLBInterface>::Attach(config->GetInterface(h.iid));
  if (!description) {
    ReplyHeader(TYPE_E_LIBNOTREGISTERED, GUID{});
    return;
  }
  CStubWorkBase* made = nullptr;
  QvMuxUnknown* object = config->CreateMuxUnknown(h.iid, stub, &made);
  if (!object) {
    ReplyHeader(TYPE_E_LIBNOTREGISTERED, GUID{});
    return;
  }
  made->SetRequestContext(nullptr, 0, client_);
  bool owned = false;
  // For class 1 the work holds the connector's own pointer and stays for the client's later calls.
  // For other classes owned stays false, and the work is unregistered after this one telegram.
  if (config->Classify(h.iid) == 1) {
    if (IUnknown* connector = stub->GetConnector()) {
      // The server interface's own pointer: its vtable is the one the calls
      // index.
      IUnknown* server = nullptr;
      if (SUCCEEDED(connector->QueryInterface(h.iid, reinterpret_cast<void**>(&server))) && server) {
        made->SetHeldObject(server);
        server->Release();
      }
      connector->Release();
    }
    made->SetUniversalObject(object, true);
    stub->NoteClientWork(client_, made->id());
    owned = true;
  } else {
    made->SetUniversalObject(object, false);
  }
  HandleWithWork(made, stub);
  if (owned && config->CallModeOf(h.iid, h.method) != 0 && (h.kind & (kKindCall | kKindCallWithInterface))) {
    // A one-way call carries no reply that could name the work: nobody can
    // reach it again.
    stub->ForgetClientWork(client_, made->id());
    made->DropUniversalObject();
    owned = false;
  }
  if (!owned) made->Unregister();
  object->Release();
  made->Release();
}

void CStubRequest::HandleWithWork(CStubWorkBase* work, CGenericStub* stub) {
  TelegramHeader h;
  ReadTelegramHeader(telegram_.data(), telegram_.size(), &h);
  if (h.kind & kKindRelease) {
    work->SetRequestContext(nullptr, 0, client_);
    // The client gave the object up. Without a remote id, calls towards it fail with
    // RPC_E_DISCONNECTED; after Unregister, telegrams naming this work get that result too. The
    // Release itself gets no reply.
    work->set_remote_id(GUID{});
    stub->ForgetClientWork(client_, work->id());
    work->DropUniversalObject();
    work->Unregister();
    return;
  }
  if (h.kind & kKindQueryInterface) {
    work->SetRequestContext(nullptr, 0, client_);
    AnswerQuery(work, stub, false);
    return;
  }
  if (!(h.kind & (kKindCall | kKindCallWithInterface))) {
    FerroxTrace(kTraceWarning, 1, u"CStubRequest::HandleTelegram - telegram kind 0x%x from client %d ignored",
                static_cast<unsigned>(h.kind), int(client_));
    return;
  }
  AddRef();  // the call may take long; the request stays alive for its reply
  work->SetRequestContext(telegram_.data(), telegram_.size(), client_);
  CFunctionData* frame = nullptr;
  CGenMuxConfigStub* config = stub->GetConfiguration();
  if (!work->PrepareInParams(reinterpret_cast<const uint8_t*>(telegram_.data()), telegram_.size(), config, &frame,
                             0)) {
    if (frame) frame->Release();
    ReplyHeader(E_NOINTERFACE, work->id());
    Release();
    return;
  }
  const HRESULT hr = work->Do(frame);
  frame->SetResult(hr);
  if (frame->CallMode() == 0) {
    std::string reply;
    if (work->BuildTelegram(&reply, frame, false)) {
      // Starting from the request's header keeps the request id for the client to match. Only
      // param_count comes from the built telegram: if the call had 3 and the built reply has 1,
      // the reply says 1.
      TelegramHeader r = h;
      r.kind = kKindReply;
      r.object_id = work->id();
      r.result = hr;
      TelegramHeader built;
      ReadTelegramHeader(reply.data(), reply.size(), &built);
      r.param_count = built.param_count;
      WriteTelegramHeader(&reply, r);
      // Must run on the thread that ran Do, since COM keeps error info per thread.
      if (FAILED(hr)) AppendThreadErrorInfo(&reply);
      Reply(&reply);
    } else {
      ReplyHeader(E_FAIL, work->id());
    }
  }
  frame->Release();
  Release();
}

// Gets the asked interface from the connector or the work and wraps the pointer in a new work,
// whose id goes back. An interface the configuration does not support gets TYPE_E_LIBNOTREGISTERED
// and a zero id, even when the object answered it.
void CStubRequest::AnswerQuery(CStubWorkBase* work, CGenericStub* stub, bool from_connector) {
  IID asked{};
  TelegramHeader h;
  if (!ReadQueryInterfaceTelegram(telegram_.data(), telegram_.size(), &h, &asked) || asked == IID{}) {
    ReplyHeader(E_FAIL, GUID{});
    return;
  }
  CGenMuxConfigStub* config = stub->GetConfiguration();
  IUnknown* answered = nullptr;
  HRESULT hr;
  if (from_connector) {
    IUnknown* connector = stub->GetConnector();
    hr = connector ? connector->QueryInterface(asked, reinterpret_cast<void**>(&answered)) : E_NOINTERFACE;
    if (connector) connector->Release();
  } else {
    hr = work->OnQueryInterface(asked, reinterpret_cast<void**>(&answered));
  }
  GUID object_id{};
  if (SUCCEEDED(hr) && answered) {
    CStubWorkBase* made = nullptr;
    QvMuxUnknown* object = config->IsSupported(asked) ? config->CreateMuxUnknown(asked, stub, &made) : nullptr;
    if (object) {
      // The work holds the pointer answered for exactly this interface.
      made->SetHeldObject(answered);
      made->SetRequestContext(telegram_.data(), telegram_.size(), client_);
      // Keeps the new work alive after both local references are released below; noting it for the
      // client lets it be released when the client goes without a Release telegram.
      made->SetUniversalObject(object, true);
      stub->NoteClientWork(client_, made->id());
      object_id = made->id();
      object->Release();
      made->Release();
    } else {
      hr = TYPE_E_LIBNOTREGISTERED;
    }
  }
  if (answered) answered->Release();
  ReplyHeader(hr, object_id);
}

}  // namespace zyl::ferrox
