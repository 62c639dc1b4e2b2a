/*
 * Connects the stub's threads to the factory until Withdraw is called. CreateObject counts itself
 * in under the lock, calls the factory without it and counts itself out; Withdraw blocks new calls
 * and waits for the count to reach zero.
 */
#include "distribution/config/zyl_com_connector.h"

#include <utility>

#include "platform/oleaut/bstr.h"

CZylComConnector* CZylComConnector::Create(CIZylSvcPublisherObjFactory* factory,
                                           std::optional<std::u16string> alias) {
  HRESULT hr = S_OK;
  auto* connector = zyl::com::Object<CZylComConnector>::New(nullptr, &hr);
  if (connector == nullptr) return nullptr;
  connector->factory_ = factory;
  connector->alias_ = std::move(alias);
  return connector;
}

void CZylComConnector::Withdraw() {
  std::unique_lock<std::mutex> hold(lock_);
  // Set before the wait, so that the count can only fall.
  withdrawn_ = true;
  factory_ = nullptr;
  alias_.reset();
  // No bound: a running call is the factory making one local object, and
  // the caller frees the factory as soon as this returns.
  idle_.wait(hold, [this] { return running_calls_ == 0; });
}

STDMETHODIMP CZylComConnector::GetPublishedName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  if (withdrawn_) return E_FAIL;
  if (!alias_) return S_FALSE;
  *name = SysAllocStringLen(alias_->data(), static_cast<UINT>(alias_->size()));
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CZylComConnector::CreateObject(ULONG value, IUnknown** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CIZylSvcPublisherObjFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (withdrawn_ || factory_ == nullptr) return E_FAIL;
    factory = factory_;
    // Raised under the same lock as the check; otherwise Withdraw could return between the two and
    // the factory be freed before the call.
    ++running_calls_;
  }
  IUnknown* made = nullptr;
  HRESULT hr = factory->CreateServiceObject(value, &made);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (--running_calls_ == 0) idle_.notify_all();
  }
  if (SUCCEEDED(hr) && made == nullptr) hr = E_FAIL;
  if (made != nullptr) {
    // The query gives the caller its own reference, and the release returns the factory's.
    if (SUCCEEDED(hr)) hr = made->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    made->Release();
  }
  return hr;
}
