/*
 * Moves calls, interface queries and object references between the server process and one client,
 * in both directions. Do is the fork: a frame read from a telegram is invoked on the held object,
 * while a local caller's frame becomes a telegram in PrepareAndSendData. KeyForObject and
 * ObjectForKey turn interface arguments into a flag and a GUID and back, making new works where
 * needed. Methods that talk to the client first take a StubRef from link_ and one copy of client_,
 * and give up when the stub is gone or the client is negative.
 */
#include "proxystub/stub/stub_work_base.h"

#include <cstring>

#include "platform/base/guid.h"
#include "proxystub/core/call_error_info.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/stub/gen_mux_config_stub.h"
#include "proxystub/stub/generic_stub.h"
#include "proxystub/stub/handle_asyn_calls_to_proxy.h"
#include "proxystub/core/module_services.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/stub/stub_request.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {
namespace {

void TraceLifetime(const char16_t* what, const IID& iid) {
  // Tested first so that the name lookup and the GUID formatting cost nothing while this trace is
  // off.
  if (!FerroxTraceOn(kTraceInfo, 8)) return;
  std::u16string name;
  GetInterfaceDisplayName(iid, &name);
  FerroxTrace(kTraceInfo, 8, u"%s - %s ( %s )", what, name.c_str(), platform::FormatGuid(iid).c_str());
}

}  // namespace

CStubWorkBase::CStubWorkBase(CGenericStub* stub, const IID& iid, uint32_t work_kind)
    : CProxyStubWorkBase(iid, work_kind), link_(stub->link()), config_(stub->GetConfiguration()), owner_(stub) {
  if (config_) config_->AddRef();
  if (WorkRegistry* registry = stub->GetWorkRegistry()) {
    Register(registry);
    registry->Release();
  }
  TraceLifetime(u"CStubWorkBase:c'tor", iid);
}

CStubWorkBase::~CStubWorkBase() {
  TraceLifetime(u"CStubWorkBase::d'tor", iid());
  // A zero remote id means that the work stood for no client object, so there is nothing to
  // release. The telegram must go out before config_ is released, because SendRelease asks config_
  // about call modes.
  if (remote_id() != GUID{} && !detached_) SendRelease();
  if (config_) config_->Release();
}

bool CStubWorkBase::BelongsTo(const CGenericStub* stub) const { return stub && stub == owner_; }

void CStubWorkBase::SetRequestContext(const void* header, size_t length, uint32_t client) {
  if (header && length >= kTelegramHeaderSize) {
    std::lock_guard<std::mutex> lock(header_lock_);
    std::memcpy(header_, header, kTelegramHeaderSize);
  }
  // Taken even when the header is missing or too short. The mask keeps the low 16 bits, so 0x1E001
  // becomes 0xE001 (57345); a client set here lies in 0 to 65535 and cannot be mistaken for the
  // initial -1.
  client_ = static_cast<int>(client & 0xFFFF);
}

void CStubWorkBase::CopyHeader(uint8_t out[76]) {
  std::lock_guard<std::mutex> lock(header_lock_);
  std::memcpy(out, header_, kTelegramHeaderSize);
}

// The release of a client object that this work stood for: one telegram to
// the client, through its queue when the interface has one-way methods (so
// it follows them), else at once. A client that is gone gets nothing.
void CStubWorkBase::SendRelease() {
  StubRef stub(link_);
  const int client = client_;
  if (!stub || client < 0) return;
  TelegramHeader h;
  h.kind = kKindRelease;
  h.work_kind = work_kind();
  h.method = -1;
  h.iid = iid();
  h.object_id = remote_id();
  const std::string telegram = BuildHeaderTelegram(h);
  const uint16_t id = static_cast<uint16_t>(client);
  if (config_ && config_->HasCallModes(iid())) {
    if (CHandleAsynCallsToProxy* queue = stub->GetQueue(id)) {
      auto* request = new CStubRequest(stub, id, telegram.data(), telegram.size());
      queue->AddRequest(request);
      request->Release();
      queue->Release();
      return;
    }
  }
  stub->SendToClient(id, telegram.data(), telegram.size());
}

HRESULT CStubWorkBase::Do(CFunctionData* frame) {
  if (!frame) return E_POINTER;
  StubRef stub(link_);
  const int client = client_;
  if (!stub || client < 0 || !stub->IsClientAlive(static_cast<uint16_t>(client))) {
    FerroxTrace(kTraceWarning, 8, u"CStubWorkBase::Do - m_pGenericStub not connected (RPCKey:%d)", client);
    return RPC_E_DISCONNECTED;
  }
  if (!frame->IsExecutingSide()) return PrepareAndSendData(frame);
  // This reference keeps the object alive through the call, even if the work lets go of it
  // meanwhile.
  IUnknown* held = GetHeldObject();
  if (!held) {
    frame->SetResult(E_POINTER);
    return E_POINTER;
  }
  // The record spans just the invocation, so that the object can learn which client calls; both
  // stub calls belong on the thread that runs InvokeOn.
  stub->RecordCallingThread(static_cast<uint16_t>(client));
  const HRESULT hr = static_cast<CGenCallFunctionData*>(frame)->InvokeOn(held);
  stub->ForgetCallingThread();
  held->Release();
  return hr;
}

HRESULT CStubWorkBase::PrepareAndSendData(CFunctionData* frame) {
  StubRef stub(link_);
  const int client = client_;
  if (!stub || client < 0) return RPC_E_DISCONNECTED;
  const uint16_t id = static_cast<uint16_t>(client);
  const uint32_t mode = frame->CallMode();
  // One-way calls report S_OK without waiting for delivery, so a failed send does not show in the
  // result. Mode 1 goes through the client's queue to keep the order, or directly when there is no
  // queue; mode 2 goes directly.
  if (mode == 1 || mode == 2) {
    frame->SetResult(S_OK);
    std::string telegram;
    if (!BuildTelegram(&telegram, frame, true)) return E_FAIL;
    TelegramHeader h;
    ReadTelegramHeader(telegram.data(), telegram.size(), &h);
    h.kind = kKindAsyncCall;
    h.work_kind = 0;
    h.method = frame->MethodIndex();
    h.iid = iid();
    h.object_id = remote_id();
    WriteTelegramHeader(&telegram, h);
    auto* request = new CStubRequest(stub, id, telegram.data(), telegram.size());
    stub->RegisterRequest(request);
    CHandleAsynCallsToProxy* queue = mode == 1 ? stub->GetQueue(id) : nullptr;
    if (queue) {
      queue->AddRequest(request);
      queue->Release();
    } else {
      request->MethodCallToProxy();
    }
    // Nobody waits for a reply, so the request leaves the list at once; a queued one lives on
    // through the queue's own reference.
    stub->UnregisterRequest(request->GetRequestId());
    request->Release();
    return S_OK;
  }
  auto* request = new CStubRequest(this, frame, stub);
  stub->RegisterRequest(request);
  request->MethodCallToProxy();
  HRESULT hr;
  std::string reply;
  if (request->WaitForCompletition()) {
    if (request->TakeReply(&reply) && !reply.empty()) {
      size_t body = reply.size();
      // The error text is set on the calling thread before the arguments are read. body starts as
      // the whole reply size and goes through ReadErrorTrailer, so that PrepareInParams is given
      // the arguments without the trailer.
      SetThreadErrorFromTrailer(reply.data(), reply.size(), iid());
      ReadErrorTrailer(reply.data(), reply.size(), &body, nullptr, nullptr);
      CFunctionData* target = frame;
      // target starts as the caller's own frame, so the reply is read into it and frame->result()
      // then holds the client's result.
      if (PrepareInParams(reinterpret_cast<const uint8_t*>(reply.data()), body, config_, &target, 1)) {
        hr = frame->result();
      } else {
        FerroxTrace(kTraceError, 8, u"CStubWorkBase::PrepareAndSendData - PrepareInParams returned false");
        hr = E_FAIL;
      }
    } else {
      hr = request->GetError();
    }
  } else {
    hr = request->GetError();
  }
  // hr must be settled by now: GetError can fall back on the frame's result, and Detach drops the
  // frame.
  stub->UnregisterRequest(request->GetRequestId());
  request->Detach();
  request->Release();
  return hr;
}

HRESULT CStubWorkBase::OnQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  StubRef stub(link_);
  const int client = client_;
  if (!stub || client < 0 || !stub->IsClientAlive(static_cast<uint16_t>(client))) return RPC_E_DISCONNECTED;
  // An interface that the configuration does not describe is refused here, without a telegram and
  // without asking the held object.
  if (!config_ || !config_->IsSupported(iid)) return E_NOINTERFACE;
  if (IUnknown* held = GetHeldObject()) {
    HRESULT hr = held->QueryInterface(iid, out);
    held->Release();
    return hr;
  }
  TelegramHeader h;
  h.kind = kKindQueryInterface;
  h.work_kind = work_kind();
  h.method = -1;
  h.iid = this->iid();
  h.object_id = remote_id();
  const std::string telegram = BuildQueryInterfaceTelegram(h, iid);
  const uint16_t id = static_cast<uint16_t>(client);
  auto* request = new CStubRequest(stub, id, telegram.data(), telegram.size());
  stub->RegisterRequest(request);
  request->MethodCallToProxy();
  HRESULT hr;
  std::string reply;
  if (request->WaitForCompletition() && request->TakeReply(&reply)) {
    TelegramHeader r;
    ReadTelegramHeader(reply.data(), reply.size(), &r);
    hr = r.result;
    if (hr >= 0) {
      QvMuxUnknown* object = nullptr;
      CProxyStubWorkBase* work = GetWorkForInterface(iid, &object, false);
      if (work && object) {
        work->set_remote_id(r.object_id);
        uint8_t header[76];
        CopyHeader(header);
        // This supplies the client: a new ordinary work still has -1, and its Do would answer
        // RPC_E_DISCONNECTED.
        work->SetRequestContext(header, sizeof header, id);
        work->SetUniversalObject(object, false);
        *out = object;  // the reference GetWorkForInterface made
      } else {
        if (object) object->Release();
        hr = E_NOINTERFACE;
      }
      if (work) work->Release();
    }
  } else {
    hr = request->GetError();
  }
  stub->UnregisterRequest(request->GetRequestId());
  request->Detach();
  request->Release();
  return hr;
}

// On success the caller owns two references, one on the returned work and one on *object. Without
// always_new, a request for this work's own interface gives back this work and its universal
// object; for another interface, or when that object is gone, a new pair is made. IID_IUnknown is
// replaced before the comparison.
CProxyStubWorkBase* CStubWorkBase::GetWorkForInterface(const IID& asked, QvMuxUnknown** object, bool always_new) {
  if (!object || !config_) return nullptr;
  StubRef stub(link_);
  if (!stub) return nullptr;
  const IID& iid = asked == IID_IUnknown ? IID_IGenericUnknown : asked;
  if (always_new || iid != this->iid()) {
    CStubWorkBase* work = nullptr;
    *object = config_->CreateMuxUnknown(iid, stub.get(), &work);
    if (!*object) return nullptr;
    work->SetUniversalObject(*object, false);
    return work;
  }
  if (QvMuxUnknown* own = GetUniversalObject()) {
    *object = own;
    AddRef();
    return this;
  }
  CStubWorkBase* work = nullptr;
  *object = config_->CreateMuxUnknown(iid, stub.get(), &work);
  if (!*object) return nullptr;
  work->SetUniversalObject(*object, false);
  return work;
}

// The flag is written from the receiver's point of view: 1 means that the key is the receiver's
// own id, 0 that it is an id of this side. A null object, a missing stub or a failed creation
// leaves flag 0 and a zero key, which ObjectForKey reads as null.
void CStubWorkBase::KeyForObject(IUnknown* object, const IID& iid, uint32_t* flag, GUID* key) {
  *flag = 0;
  *key = GUID{};
  if (!object) return;
  StubRef stub(link_);
  const int client = client_;
  if (!stub || client < 0) return;
  // A universal object of this stub that stands for an object of the same
  // client travels back as that client's own id.
  if (QvMuxUnknown* universal = QvMuxUnknown::FromUnknown(object)) {
    CProxyStubWorkBase* base = universal->GetWork();
    auto* work = dynamic_cast<CStubWorkBase*>(base);
    // The client comparison keeps out ids that belong to another client, and HoldsObject keeps out
    // works for local objects. If one test fails, the universal object is handled below like any
    // local object.
    const bool same = work && work->BelongsTo(stub.get()) && work->client_id() == client &&
                      work->remote_id() != GUID{} && !work->HoldsObject();
    if (same) {
      *flag = 1;
      *key = work->remote_id();
    }
    if (base) base->Release();
    universal->Release();
    if (same) return;
  }
  // Any other object: a new work of this client holds it and keeps its
  // universal object until the client releases it or goes.
  QvMuxUnknown* universal = nullptr;
  CProxyStubWorkBase* made = GetWorkForConnection(iid, &universal);
  if (!made || !universal) {
    if (universal) universal->Release();
    if (made) made->Release();
    return;
  }
  uint8_t header[76];
  CopyHeader(header);
  made->SetRequestContext(header, sizeof header, static_cast<uint32_t>(client));
  made->SetHeldObject(object);
  made->SetUniversalObject(universal, true);
  stub->NoteClientWork(static_cast<uint16_t>(client), made->id());
  *key = made->id();
  universal->Release();
  made->Release();
}

IUnknown* CStubWorkBase::ObjectForKey(uint32_t flag, const GUID& key, const IID& iid) {
  StubRef stub(link_);
  const int client = client_;
  if (!stub || client < 0 || key == GUID{}) return nullptr;
  if (flag == 1) {
    // An object of this side: only a work of this stub made for the same
    // client names it.
    WorkRegistry* registry = stub->GetWorkRegistry();
    if (!registry) return nullptr;
    CProxyStubWorkBase* base = registry->Find(key);
    registry->Release();
    auto* work = dynamic_cast<CStubWorkBase*>(base);
    IUnknown* held = work && work->client_id() == client ? work->GetHeldObject() : nullptr;
    // held has its own reference, which passes to the caller, so the work can be released first.
    if (base) base->Release();
    return held;
  }
  // An object of the client: a new work with the client's id stands for it.
  QvMuxUnknown* universal = nullptr;
  CProxyStubWorkBase* made = GetWorkForConnection(iid, &universal);
  if (!made || !universal) {
    if (universal) universal->Release();
    if (made) made->Release();
    return nullptr;
  }
  made->set_remote_id(key);
  uint8_t header[76];
  CopyHeader(header);
  made->SetRequestContext(header, sizeof header, static_cast<uint32_t>(client));
  // The work's reference ends here, but the universal object's does not: it passes to the caller
  // with the returned pointer. Since the remote id is set, the work's destructor will send the
  // client a release for this key unless it was detached.
  made->Release();
  return universal->AsUnknown();
}

}  // namespace zyl::ferrox
