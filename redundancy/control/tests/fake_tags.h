// A stand-in for the runtime's tag interface: records every write as
// "<name>=<value>" (numbers in decimal with their type, texts as they are).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostlin.h"
#include "platform/base/utf.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/rm_master_sink.h"

namespace zyl::redundancy::test {

class FakeTags : public zyl::com::ObjectRoot, public zyl::com::DualInterface<IVar2, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IVar2>, zyl::com::ImplementsVia<IDispatch, IVar2>>;

  STDMETHODIMP WriteVar(VARIANT names, VARIANT values, VARIANT flags, VARIANT* errors) override {
    if (errors != nullptr) VariantInit(errors);
    if (V_VT(&names) != VT_BSTR || V_VT(&flags) != (VT_ARRAY | VT_I4)) return E_INVALIDARG;
    std::string line = zyl::platform::Utf16ToUtf8Lossy(names.bstrVal) + "=";
    switch (V_VT(&values)) {
      case VT_UI2: line += "ui2:" + std::to_string(values.uiVal); break;
      case VT_BSTR: line += zyl::platform::Utf16ToUtf8Lossy(values.bstrVal); break;
      default: line += "type " + std::to_string(V_VT(&values));
    }
    std::lock_guard hold(lock_);
    writes_.push_back(line);
    if (on_write) on_write(line);
    return S_OK;
  }
  STDMETHODIMP ReadVarCyclic(VARIANT, VARIANT, VARIANT, IReadVarAsyncCallback2*, LONG, VARIANT, VARIANT, VARIANT*,
                             LONG*, VARIANT*, VARIANT) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Cancel(LONG) override { return E_NOTIMPL; }

  std::vector<std::string> TakeWrites() {
    std::lock_guard hold(lock_);
    return std::move(writes_);
  }

  // Called (under the object's lock) for each write.
  static inline std::function<void(const std::string&)> on_write;

 private:
  std::mutex lock_;
  std::vector<std::string> writes_;
};

}  // namespace zyl::redundancy::test
