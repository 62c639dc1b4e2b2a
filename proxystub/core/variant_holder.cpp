#include "proxystub/core/variant_holder.h"

#include <cstdlib>

#include "platform/base/unknown.h"
#include "platform/oleaut/bstr.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

void* VariantHolder::Allocate(VARTYPE vt) {
  uint32_t size = ElementSize(vt);
  if (size == 0) return nullptr;
  void* p = std::calloc(1, size);
  if (!p) return nullptr;
  items_.emplace_back(vt, p);
  return p;
}

void VariantHolder::Clear() {
  for (auto& [vt, p] : items_) {
    switch (vt) {
      case VT_BSTR: SysFreeString(*static_cast<BSTR*>(p)); break;
      case VT_VARIANT: VariantClear(static_cast<VARIANT*>(p)); break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (auto* u = *static_cast<IUnknown**>(p)) u->Release();
        break;
      default: break;
    }
    std::free(p);
  }
  items_.clear();
}

}  // namespace zyl::ferrox
