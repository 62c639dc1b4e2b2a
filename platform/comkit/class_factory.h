// ClassFactory<T>: the class object of a class written with this kit.
//
// CreateInstance makes objects of T (standalone, or aggregated when T
// allows it: CLASS_E_NOAGGREGATION otherwise, and for an outer object with
// any interface but IUnknown). LockServer(TRUE/FALSE) adds or gives back one
// lock on the module. Whether references to the class object itself lock
// the module is the owner's choice: an in-process server's class objects
// do (the library must stay while a client holds one), a local server's
// registered class objects do not (the registration holds them for the
// program's whole run, which must still end when its last object goes).
//
// Ownership: reference counted, one reference for the creator. Threads:
// any thread.
#pragma once

#include <atomic>
#include <new>

#include "platform/base/errors.h"
#include "platform/com/object_interfaces.h"
#include "platform/comkit/object.h"

namespace zyl::com {

// The creation function of a class: CreateInstance<T> or a class's own.
using CreatorFunction = HRESULT (*)(Module* module, IUnknown* outer, REFIID riid, void** ppv);

template <typename T>
HRESULT CreatorOf(Module* module, IUnknown* outer, REFIID riid, void** ppv) {
  return CreateInstance<T>(module, outer, riid, ppv);
}

class ClassFactory final : public IClassFactory {
 public:
  // Made with one reference for the caller.
  static ClassFactory* New(Module* module, CreatorFunction creator, bool locks_module) {
    return new (std::nothrow) ClassFactory(module, creator, locks_module);
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    return creator_(module_, pUnkOuter, riid, ppvObject);
  }
  STDMETHODIMP LockServer(BOOL fLock) override {
    if (module_ == nullptr) return S_OK;
    if (fLock)
      module_->Lock();
    else
      module_->Unlock();
    return S_OK;
  }

 private:
  ClassFactory(Module* module, CreatorFunction creator, bool locks_module)
      : module_(module), creator_(creator), locks_module_(locks_module && module != nullptr) {
    if (locks_module_) module_->Lock();
  }
  ~ClassFactory() {
    if (locks_module_) module_->Unlock();
  }

  Module* module_;
  CreatorFunction creator_;
  bool locks_module_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace zyl::com
