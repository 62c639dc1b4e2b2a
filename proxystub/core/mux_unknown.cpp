#include "proxystub/core/mux_unknown.h"

#include <cstring>

#include "platform/base/errors.h"
#include "proxystub/core/function_data.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/core/ps_request.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {

QvMuxUnknown* QvMuxUnknown::Create(IDispatch* owner, CTLBInterface* description,
                                   CProxyStubWorkBase* work) {
  if (!description) return nullptr;
  void* const* vtable = description->UniversalVtable();
  if (!vtable) return nullptr;
  auto* object = new QvMuxUnknown();
  object->vtable_ = vtable;
  object->description_ = description;
  description->AddRef();
  object->owner_ = owner;
  if (owner) owner->AddRef();
  object->work_ = work;
  if (work) work->AddRef();
  return object;
}

QvMuxUnknown* QvMuxUnknown::FromUnknown(IUnknown* unknown) {
  if (!unknown) return nullptr;
  void* marker = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IGenericUnknown, &marker)) || !marker) return nullptr;
  return static_cast<QvMuxUnknown*>(marker);  // the reference of the query passes on
}

QvMuxUnknown::~QvMuxUnknown() {
  if (work_) {
    work_->Unregister();
    work_->DropUniversalObject();
    work_->Release();
  }
  if (description_) description_->Release();
  if (owner_) owner_->Release();
}

ULONG QvMuxUnknown::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT QvMuxUnknown::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IGenericUnknown || description_->MatchesIID(iid)) {
    AddRef();
    *out = this;
    return S_OK;
  }
  HRESULT hr = E_NOINTERFACE;
  if (work_) hr = RepeatWhileBusy([&] { return work_->OnQueryInterface(iid, out); });
  if (SUCCEEDED(hr)) return hr;
  IDispatch* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    owner = owner_;
    if (owner) owner->AddRef();
  }
  if (owner) {
    hr = owner->QueryInterface(iid, out);
    owner->Release();
  }
  return hr;
}

void QvMuxUnknown::Disconnect() {
  IDispatch* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    owner = owner_;
    owner_ = nullptr;
  }
  if (work_) work_->DetachProxy();
  if (owner) owner->Release();
}

CProxyStubWorkBase* QvMuxUnknown::GetWork() {
  if (work_) work_->AddRef();
  return work_;
}

HRESULT MuxQueryInterfaceEntry(QvMuxUnknown* self, REFIID iid, void** out) {
  return self->QueryInterface(iid, out);
}
ULONG MuxAddRefEntry(QvMuxUnknown* self) { return self->AddRef(); }
ULONG MuxReleaseEntry(QvMuxUnknown* self) { return self->Release(); }

void MuxCallEntry(ffi_cif* cif, void* result, void** args, void* user) {
  auto* function = static_cast<CTLBFunction*>(user);
  HRESULT hr = E_FAIL;
  if (function) {
    if (!function->CallInterface() || cif->nargs == 0)
      hr = E_NOTIMPL;
    else
      hr = GenericCall(*static_cast<QvMuxUnknown**>(args[0]), function, args);
  }
  if (cif->rtype->type != FFI_TYPE_VOID) *static_cast<ffi_sarg*>(result) = hr;
}

HRESULT GenericCall(QvMuxUnknown* object, CTLBFunction* function, void** args) {
  if (!object || !function) return E_FAIL;
  ComPtr<CFunctionData> call = ComPtr<CFunctionData>::Attach(new CFunctionData(function));
  HRESULT hr = call->CaptureArguments(args + 1);
  if (FAILED(hr)) return hr;
  ComPtr<CProxyStubWorkBase> work = ComPtr<CProxyStubWorkBase>::Attach(object->GetWork());
  if (!work) return E_FAIL;
  return work->Execute(call.get());
}

HRESULT InvokeSlot(CTLBFunction* function, const uint64_t* frame, void* object, void* method) {
  ffi_cif* cif = function ? function->CallInterface() : nullptr;
  if (!cif || !object || !method) return E_NOTIMPL;
  const unsigned count = cif->nargs;
  // The argument pointers live on this stack: no allocation per call.
  void* inline_args[16];
  std::unique_ptr<void*[]> heap_args;
  void** values = inline_args;
  if (count > 16) {
    heap_args.reset(new void*[count]);
    values = heap_args.get();
  }
  values[0] = &object;
  for (unsigned i = 1; i < count; ++i) {
    const CTLBParameter* p = function->GetParameter(static_cast<int>(i - 1));
    const uint64_t* slot = frame + p->frame_offset() / 8;
    // Values wider than a slot lie elsewhere; the slot holds their address.
    if (cif->arg_types[i]->size > 8)
      values[i] = reinterpret_cast<void*>(*slot);
    else
      values[i] = const_cast<uint64_t*>(slot);
  }
  ffi_sarg rc = 0;
  ffi_call(cif, reinterpret_cast<void (*)()>(method), &rc, values);
  return cif->rtype->type == FFI_TYPE_VOID ? S_OK : static_cast<HRESULT>(rc);
}

}  // namespace zyl::ferrox
