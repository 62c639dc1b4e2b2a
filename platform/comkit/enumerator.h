// Enumerator<IEnumX, T>: an IEnumVARIANT / IEnumUnknown / IEnumConnections
// / IEnumConnectionPoints object over a snapshot of elements.
//
// The elements are copied in when the enumerator is made and shared,
// immutable, by its clones; each enumerator has its own position. Next
// hands out copies with the element's copy rule (VariantCopy for VARIANTs,
// AddRef for interface pointers and CONNECTDATA::pUnk), which the caller
// then owns; Skip and Reset move the position; Clone starts a new
// enumerator at the same position.
//
// Threads: any thread; the position is guarded by the enumerator's mutex.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform//com/object_interfaces.h"
#include "platform/base/errors.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/variant.h"

namespace zyl::com {

// How an element is copied out and released.
template <typename T>
struct ElementCopy;

template <>
struct ElementCopy<VARIANT> {
  static HRESULT Copy(VARIANT* to, const VARIANT* from) {
    VariantInit(to);
    return VariantCopy(to, from);
  }
  static void Destroy(VARIANT* v) { VariantClear(v); }
};

template <typename I>
struct ElementCopy<I*> {
  static HRESULT Copy(I** to, I* const* from) {
    *to = *from;
    if (*to != nullptr) (*to)->AddRef();
    return S_OK;
  }
  static void Destroy(I** p) {
    if (*p != nullptr) (*p)->Release();
    *p = nullptr;
  }
};

template <>
struct ElementCopy<CONNECTDATA> {
  static HRESULT Copy(CONNECTDATA* to, const CONNECTDATA* from) {
    *to = *from;
    if (to->pUnk != nullptr) to->pUnk->AddRef();
    return S_OK;
  }
  static void Destroy(CONNECTDATA* p) {
    if (p->pUnk != nullptr) p->pUnk->Release();
    p->pUnk = nullptr;
  }
};

template <typename Base, typename T>
class Enumerator : public ObjectRoot, public Base {
 public:
  using Interfaces = InterfaceMap<Implements<Base>>;
  using Copier = ElementCopy<T>;

  // The shared, immutable elements; released with the last enumerator.
  struct Items {
    std::vector<T> values;
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
      for (T& v : values) Copier::Destroy(&v);
    }
  };

  Enumerator(std::shared_ptr<const Items> items, size_t position)
      : items_(std::move(items)), pos_(position) {}

  // Makes an enumerator over copies of [first, first + count).
  static HRESULT Create(const T* first, size_t count, Base** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto items = std::make_shared<Items>();
    items->values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      T copy;
      HRESULT hr = Copier::Copy(&copy, &first[i]);
      if (FAILED(hr)) return hr;
      items->values.push_back(copy);
    }
    return CreateObject<Enumerator>(nullptr, out, std::shared_ptr<const Items>(std::move(items)),
                                    size_t{0});
  }

  STDMETHODIMP Next(ULONG celt, T* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched != nullptr) *pceltFetched = 0;
    if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    ULONG fetched = 0;
    while (fetched < celt && pos_ < items_->values.size()) {
      HRESULT hr = Copier::Copy(&rgelt[fetched], &items_->values[pos_]);
      if (FAILED(hr)) {
        for (ULONG k = 0; k < fetched; ++k) Copier::Destroy(&rgelt[k]);
        pos_ -= fetched;
        return hr;
      }
      ++fetched;
      ++pos_;
    }
    if (pceltFetched != nullptr) *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override {
    std::lock_guard<std::mutex> guard(lock_);
    size_t left = items_->values.size() - pos_;
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Base** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    size_t position;
    {
      std::lock_guard<std::mutex> guard(lock_);
      position = pos_;
    }
    return CreateObject<Enumerator>(nullptr, ppEnum, items_, position);
  }

 private:
  std::shared_ptr<const Items> items_;
  std::mutex lock_;  // guards pos_
  size_t pos_;
};

using VariantEnumerator = Enumerator<IEnumVARIANT, VARIANT>;
using UnknownEnumerator = Enumerator<IEnumUnknown, IUnknown*>;
using ConnectionEnumerator = Enumerator<IEnumConnections, CONNECTDATA>;
using ConnectionPointEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*>;

}  // namespace zyl::com
