#include "discovery/common/wbem_objects.h"

#include <atomic>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"

namespace zyl::discovery {
namespace {

template <typename Interface>
class Counted : public Interface {
 public:
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  HRESULT Query(REFIID riid, const IID& own, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == own) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  virtual ~Counted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class WbemObject final : public Counted<IWbemClassObject> {
 public:
  explicit WbemObject(std::vector<WbemProperty> properties) : properties_(std::move(properties)) {}
  ~WbemObject() override {
    for (auto& p : properties_) VariantClear(&p.second);
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    return Query(riid, IID_IWbemClassObject, object);
  }

  STDMETHODIMP Get(LPCWSTR name, LONG, VARIANT* value, LONG* type, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    if (type) *type = 0;
    if (flavor) *flavor = 0;
    for (auto& p : properties_) {
      if (_wcsicmp(p.first.c_str(), name) != 0) continue;
      if (!value) return S_OK;
      VariantInit(value);
      return VariantCopy(value, &p.second);
    }
    return WBEM_E_NOT_FOUND;
  }

  STDMETHODIMP GetNames(LPCWSTR, LONG flags, VARIANT*, SAFEARRAY** names) override {
    if (!names) return WBEM_E_INVALID_PARAMETER;
    std::vector<const std::u16string*> listed;
    for (auto& p : properties_)
      if (!(flags & WBEM_FLAG_NONSYSTEM_ONLY) || p.first.rfind(u"__", 0) != 0) listed.push_back(&p.first);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(listed.size()));
    if (!array) return E_OUTOFMEMORY;
    for (LONG k = 0; k < static_cast<LONG>(listed.size()); ++k) {
      BSTR text = SysAllocString(listed[static_cast<size_t>(k)]->c_str());
      const HRESULT hr = SafeArrayPutElement(array, &k, text);
      SysFreeString(text);
      if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
      }
    }
    *names = array;
    return S_OK;
  }

 private:
  std::vector<WbemProperty> properties_;
};

class WbemEnumerator final : public Counted<IEnumWbemClassObject> {
 public:
  explicit WbemEnumerator(std::vector<IWbemClassObject*> objects) : objects_(std::move(objects)) {}
  ~WbemEnumerator() override {
    for (size_t k = next_; k < objects_.size(); ++k) objects_[k]->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    return Query(riid, IID_IEnumWbemClassObject, object);
  }

  STDMETHODIMP Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (!objects || !returned) return WBEM_E_INVALID_PARAMETER;
    ULONG n = 0;
    while (n < count && next_ < objects_.size()) objects[n++] = objects_[next_++];
    *returned = n;
    return n == count ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::vector<IWbemClassObject*> objects_;
  size_t next_ = 0;
};

}  // namespace

IWbemClassObject* MakeWbemObject(std::vector<WbemProperty> properties) {
  return new WbemObject(std::move(properties));
}

IEnumWbemClassObject* MakeWbemEnumerator(std::vector<IWbemClassObject*> objects) {
  return new WbemEnumerator(std::move(objects));
}

}  // namespace zyl::discovery
