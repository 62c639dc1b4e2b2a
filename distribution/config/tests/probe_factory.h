// The factory of the publisher tests: makes probe objects that answer the
// value they were made with, and counts its calls.
#pragma once

#include <atomic>

#include "distribution/config/zyl_svc_publisher.h"
#include "platform/comkit/object.h"
#include "publisher_probe.h"

class CProbe : public zyl::com::ObjectRoot, public IPublishedProbe {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IPublishedProbe>>;
  STDMETHODIMP Value(ULONG* value) override {
    if (value == nullptr) return E_POINTER;
    *value = value_;
    return S_OK;
  }
  ULONG value_ = 0;
};

class ProbeFactory : public CIZylSvcPublisherObjFactory {
 public:
  virtual ~ProbeFactory() = default;
  HRESULT CreateServiceObject(DWORD value, IUnknown** object) override {
    calls.fetch_add(1);
    if (failure != S_OK) return failure;
    HRESULT hr = S_OK;
    auto* probe = zyl::com::Object<CProbe>::New(nullptr, &hr);
    if (probe == nullptr) return hr;
    probe->value_ = value;
    *object = static_cast<IPublishedProbe*>(probe);
    return S_OK;
  }
  std::atomic<int> calls{0};
  HRESULT failure = S_OK;
};
