#include "central/server/provider_listener.h"

#include "central/server/harbek_trace.h"
#include "central/server/pal_wrapper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"

IOnePALServerCore* CProviderListener::Create(uint16_t protocol_id, DWORD protocol_flag,
                                             CQvEPhysRPCServer*) {
  return new CProviderListener(protocol_id, protocol_flag);
}

CProviderListener::CProviderListener(uint16_t protocol_id, DWORD protocol_flag)
    : protocol_id_(protocol_id), protocol_flag_(protocol_flag) {}

CProviderListener::~CProviderListener() {
  Rundown();
  for (auto& entry : stubs_) entry.second->Release();
}

ULONG CProviderListener::AddRef() { return ++refs_; }

ULONG CProviderListener::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

std::u16string CProviderListener::GetProtocolName() const {
  std::lock_guard<std::mutex> lock(lock_);
  return name_;
}

HRESULT CProviderListener::OnProviderEvent(ULONG64, DWORD, DWORD, void*, DWORD, ULONG64) {
  // Connection events are for the protocol listener with physical
  // connections; data of a callback stays the provider's.
  return S_OK;
}

HRESULT CProviderListener::StartListen() {
  auto* wrapper = new HarbekPALWrapper(protocol_id_, protocol_flag_);
  HRESULT hr = wrapper->IsLoaded();
  if (FAILED(hr)) {
    wrapper->AddRef();
    wrapper->Release();
    return hr;
  }
  wrapper->AddRef();
  ULONG64 handle = 0;
  hr = wrapper->StartListen(nullptr, &OnProviderEvent, &HarbekTransportAlloc,
                            &HarbekTransportFree, reinterpret_cast<ULONG64>(this), &handle);
  if (FAILED(hr)) {
    wrapper->Release();
    return hr;
  }
  std::lock_guard<std::mutex> lock(lock_);
  wrapper_ = wrapper;
  listen_handle_ = handle;
  name_ = wrapper->protocol_name();
  return S_OK;
}

HRESULT CProviderListener::Rundown() {
  HarbekPALWrapper* wrapper;
  ULONG64 handle;
  {
    std::lock_guard<std::mutex> lock(lock_);
    wrapper = wrapper_;
    handle = listen_handle_;
    wrapper_ = nullptr;
    listen_handle_ = 0;
  }
  if (wrapper == nullptr) return S_FALSE;
  HRESULT hr = wrapper->StopListen(handle);
  wrapper->Release();
  return hr;
}

HRESULT CProviderListener::AddServerStub(IServerStubCore* stub) {
  if (stub == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(lock_);
  if (wrapper_ == nullptr) return E_FAIL;
  auto [it, inserted] = stubs_.emplace(stub->GetID(), stub);
  if (inserted) stub->AddRef();
  return S_OK;
}

HRESULT CProviderListener::RemoveServerStub(uint16_t stub_id) {
  IServerStubCore* stub = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto found = stubs_.find(stub_id);
    if (found == stubs_.end()) return S_FALSE;
    stub = found->second;
    stubs_.erase(found);
  }
  stub->Release();
  return S_OK;
}

LONG CProviderListener::GetInstalledServerCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<LONG>(stubs_.size());
}

void CProviderListener::WriteStatus(std::u16string* report) {
  if (report == nullptr) return;
  std::lock_guard<std::mutex> lock(lock_);
  *report += zyl::platform::FormatW(u"  Protocol %d (%ls) flag 0x%08X: %d servers\r\n",
                                    static_cast<int>(protocol_id_), name_.c_str(), protocol_flag_,
                                    static_cast<int>(stubs_.size()));
}
