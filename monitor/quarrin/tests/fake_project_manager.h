// A stand-in for the product's project manager: a class object registered
// in this process for its class, handing out an object whose function
// table has Activate and Deactivate at the entries the real one has; it
// records the calls. Registered for the fake's lifetime.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/quarrin/project_manager.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/com/object_interfaces.h"
#include "platform/oleaut/bstr.h"

namespace quarrin::test {

class FakeProjectManager {
 public:
  FakeProjectManager() {
    registered_ = CoRegisterClassObject(CLSID_ProjectManager, &factory_, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_);
  }
  ~FakeProjectManager() {
    if (SUCCEEDED(registered_)) CoRevokeClassObject(cookie_);
  }
  HRESULT registered() const { return registered_; }
  // "Activate <dsn>" / "Deactivate <dsn>" per call.
  std::vector<std::u16string> calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  void set_result(HRESULT hr) { result_ = hr; }

 private:
  // Entries 3 to 17 are never called here. No virtual destructor: it would
  // take entries of the function table.
  struct Manager final : IUnknown {
    explicit Manager(FakeProjectManager* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (riid != IID_IUnknown && riid != IID_ProjectActivation) {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      *ppv = this;
      AddRef();
      return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
      const ULONG left = --refs_;
      if (left == 0) delete this;
      return left;
    }
    virtual HRESULT Entry3() { return E_NOTIMPL; }
    virtual HRESULT Entry4() { return E_NOTIMPL; }
    virtual HRESULT Entry5() { return E_NOTIMPL; }
    virtual HRESULT Entry6() { return E_NOTIMPL; }
    virtual HRESULT Entry7() { return E_NOTIMPL; }
    virtual HRESULT Entry8() { return E_NOTIMPL; }
    virtual HRESULT Entry9() { return E_NOTIMPL; }
    virtual HRESULT Entry10() { return E_NOTIMPL; }
    virtual HRESULT Entry11() { return E_NOTIMPL; }
    virtual HRESULT Entry12() { return E_NOTIMPL; }
    virtual HRESULT Entry13() { return E_NOTIMPL; }
    virtual HRESULT Entry14() { return E_NOTIMPL; }
    virtual HRESULT Entry15() { return E_NOTIMPL; }
    virtual HRESULT Entry16() { return E_NOTIMPL; }
    virtual HRESULT Entry17() { return E_NOTIMPL; }
    virtual HRESULT Activate(BSTR dsn) { return owner_->Record(u"Activate ", dsn); }
    virtual HRESULT Deactivate(BSTR dsn) { return owner_->Record(u"Deactivate ", dsn); }

    FakeProjectManager* owner_;
    std::atomic<ULONG> refs_{1};
  };

  struct Factory : IClassFactory {
    explicit Factory(FakeProjectManager* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      *ppv = this;
      return S_OK;
    }
    // Lives inside the fake: the counts do not own it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      auto* manager = new Manager(owner_);
      const HRESULT hr = manager->QueryInterface(riid, ppv);
      manager->Release();
      return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    FakeProjectManager* owner_;
  };

  HRESULT Record(const char16_t* what, BSTR dsn) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(what + std::u16string(dsn != nullptr ? dsn : u"", SysStringLen(dsn)));
    return result_;
  }

  Factory factory_{this};
  HRESULT registered_ = E_FAIL;
  DWORD cookie_ = 0;
  mutable std::mutex lock_;
  std::vector<std::u16string> calls_;
  HRESULT result_ = S_OK;
};

}  // namespace quarrin::test
