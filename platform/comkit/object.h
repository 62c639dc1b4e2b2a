// The base of COM classes written with this kit: reference counting,
// QueryInterface over a per-class interface map, aggregation, and creation.
//
// A class derives from ObjectRoot and its interfaces, and lists what it
// answers:
//
//   class Meter : public zyl::com::ObjectRoot, public IMeter, public ISupportErrorInfo {
//    public:
//     using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IMeter>,
//                                               zyl::com::ImplementsVia<IDispatch, IMeter>,
//                                               zyl::com::Implements<ISupportErrorInfo>>;
//     ...interface methods...
//   };
//
// IUnknown is answered with the first entry (the object's identity). The
// most derived class, Object<T> (standalone) or AggregatedObject<T> (inside
// an outer object), implements IUnknown for every interface at once; a class
// never writes QueryInterface, AddRef or Release itself. Interfaces that are
// not in the map may be answered by overriding QueryOther (e.g. delegating
// to an aggregated inner object).
//
// Lifetime: objects are made by CreateInstance/CreateObject/NewObject with
// one reference for the caller, after FinalConstruct succeeded; when the
// last reference goes, FinalRelease runs (with the count held at 1 so that
// references taken and given back there cannot destroy the object twice)
// and the object is deleted. An aggregated object counts on its inner
// unknown; the interfaces it hands out delegate IUnknown to the outer
// object, as COM requires. Each object holds one lock on its Module (when
// given) from creation to deletion.
//
// Threads: counting is atomic; QueryInterface reads only the constant map.
// Everything else is the class's own business.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/unknown.h"
#include "platform/com/uuid_of.h"
#include "platform/comkit/module.h"

namespace zyl::com {

// Map entry: answers uuid_of<I>() with the class's I.
template <typename I>
struct Implements {
  static const IID& iid() { return zyl::platform::uuid_of<I>(); }
  template <typename C>
  static IUnknown* Cast(C* self) {
    return static_cast<I*>(self);
  }
};

// Map entry: answers uuid_of<I>() with the class's Via, which derives from
// I (IDispatch through a dual interface, a base interface through the
// derived one).
template <typename I, typename Via>
struct ImplementsVia {
  static const IID& iid() { return zyl::platform::uuid_of<I>(); }
  template <typename C>
  static IUnknown* Cast(C* self) {
    return static_cast<I*>(static_cast<Via*>(self));
  }
};

template <typename First, typename... Rest>
struct InterfaceMap {
  template <typename C>
  static IUnknown* Find(C* self, REFIID riid) {
    IUnknown* found = nullptr;
    (void)((riid == First::iid() && (found = First::template Cast<C>(self)) != nullptr) ||
           ((riid == Rest::iid() && (found = Rest::template Cast<C>(self)) != nullptr) || ...));
    return found;
  }
  template <typename C>
  static IUnknown* Identity(C* self) {
    return First::template Cast<C>(self);
  }
};

class ObjectRoot {
 public:
  // A class that cannot live inside an outer object says false here; its
  // factory then answers CLASS_E_NOAGGREGATION.
  static constexpr bool kAggregatable = true;

  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // The object's controlling unknown: the outer object when aggregated,
  // else the object's own identity. Not counted.
  IUnknown* ControllingUnknown() const { return controlling_; }
  Module* module() const { return module_; }

 protected:
  ObjectRoot() = default;
  virtual ~ObjectRoot() = default;

  // Runs once after construction, with one reference held; a failure
  // destroys the object and is the creation's result.
  virtual HRESULT FinalConstruct() { return S_OK; }
  // Runs once before deletion.
  virtual void FinalRelease() {}
  // Interfaces beyond the map; *ppv gets an AddRef'ed pointer.
  virtual HRESULT QueryOther(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  // For the wrappers below.
  ULONG InternalAddRef() { return ++refs_; }
  ULONG InternalRelease() { return --refs_; }
  void Stabilize() { refs_ = 1; }
  void Attach(Module* module, IUnknown* controlling) {
    module_ = module;
    controlling_ = controlling;
    if (module_ != nullptr) module_->Lock();
  }
  void Detach() {
    if (module_ != nullptr) module_->Unlock();
  }

 private:
  std::atomic<ULONG> refs_{0};
  IUnknown* controlling_ = nullptr;
  Module* module_ = nullptr;
};

namespace detail {

// QueryInterface over T's map, then T::QueryOther. `identity` answers
// IID_IUnknown.
template <typename Wrapper, typename T>
HRESULT QueryMap(Wrapper* self, IUnknown* identity, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  IUnknown* found =
      riid == IID_IUnknown ? identity : T::Interfaces::Find(static_cast<T*>(self), riid);
  if (found == nullptr) return self->CallQueryOther(riid, ppv);
  found->AddRef();
  *ppv = found;
  return S_OK;
}

}  // namespace detail

// A standalone object of class T.
template <typename T>
class Object final : public T {
 public:
  template <typename... A>
  explicit Object(A&&... args) : T(std::forward<A>(args)...) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return detail::QueryMap<Object, T>(this, Identity(), riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) {
      this->Stabilize();
      this->FinalRelease();
      delete this;
    }
    return n;
  }

  IUnknown* Identity() { return T::Interfaces::Identity(static_cast<T*>(this)); }

  // Makes an object with one reference for the caller (nullptr when
  // allocation or FinalConstruct fails; `hr` then says why).
  template <typename... A>
  static Object* New(Module* module, HRESULT* hr, A&&... args) {
    auto* obj = new (std::nothrow) Object(std::forward<A>(args)...);
    if (obj == nullptr) {
      *hr = E_OUTOFMEMORY;
      return nullptr;
    }
    obj->Attach(module, obj->Identity());
    obj->InternalAddRef();
    *hr = obj->FinalConstruct();
    if (FAILED(*hr)) {
      obj->Release();
      return nullptr;
    }
    return obj;
  }

  HRESULT CallQueryOther(REFIID riid, void** ppv) { return this->QueryOther(riid, ppv); }

 private:
  ~Object() override { this->Detach(); }
};

// An object of class T inside an outer object: its interfaces delegate
// IUnknown to the outer unknown; inner() is the non-delegating unknown that
// the outer object holds and queries.
template <typename T>
class AggregatedObject final : public T {
 public:
  template <typename... A>
  explicit AggregatedObject(IUnknown* outer, A&&... args)
      : T(std::forward<A>(args)...), outer_(outer) {
    inner_.self = this;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return outer_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }

  IUnknown* inner() { return &inner_; }

  // Makes an object whose inner unknown holds one reference for the caller.
  template <typename... A>
  static AggregatedObject* New(Module* module, IUnknown* outer, HRESULT* hr, A&&... args) {
    auto* obj = new (std::nothrow) AggregatedObject(outer, std::forward<A>(args)...);
    if (obj == nullptr) {
      *hr = E_OUTOFMEMORY;
      return nullptr;
    }
    obj->Attach(module, outer);
    obj->InternalAddRef();
    *hr = obj->FinalConstruct();
    if (FAILED(*hr)) {
      obj->inner()->Release();
      return nullptr;
    }
    return obj;
  }

  HRESULT CallQueryOther(REFIID riid, void** ppv) { return this->QueryOther(riid, ppv); }

 private:
  struct Inner final : IUnknown {
    AggregatedObject* self = nullptr;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return detail::QueryMap<AggregatedObject, T>(self, this, riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return self->InternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override {
      ULONG n = self->InternalRelease();
      if (n == 0) {
        self->Stabilize();
        self->FinalRelease();
        delete self;
      }
      return n;
    }
  };

  ~AggregatedObject() override { this->Detach(); }

  IUnknown* outer_;
  Inner inner_;
};

// Makes an object of class T and answers `riid`: standalone, or inside
// `outer` (then `riid` must be IID_IUnknown and *ppv is the inner unknown).
// CLASS_E_NOAGGREGATION for an outer object when T refuses aggregation or
// `riid` is not IID_IUnknown.
template <typename T, typename... A>
HRESULT CreateInstance(Module* module, IUnknown* outer, REFIID riid, void** ppv, A&&... args) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  HRESULT hr = S_OK;
  if (outer != nullptr) {
    if (!T::kAggregatable || riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* obj = AggregatedObject<T>::New(module, outer, &hr, std::forward<A>(args)...);
    if (obj == nullptr) return hr;
    *ppv = obj->inner();
    return S_OK;
  }
  auto* obj = Object<T>::New(module, &hr, std::forward<A>(args)...);
  if (obj == nullptr) return hr;
  hr = obj->QueryInterface(riid, ppv);
  obj->Release();
  return hr;
}

// CreateInstance for interface I, standalone.
template <typename T, typename I, typename... A>
HRESULT CreateObject(Module* module, I** out, A&&... args) {
  return CreateInstance<T>(module, nullptr, zyl::platform::uuid_of<I>(),
                           reinterpret_cast<void**>(out), std::forward<A>(args)...);
}

}  // namespace zyl::com
