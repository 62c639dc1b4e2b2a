// VariantHolder: owns the storage that by-reference VARIANT values read
// from a telegram point to (a BSTR, a VARIANT, an interface pointer or a
// scalar behind VT_BYREF). The VARIANTs that point into it never own that
// storage; the holder frees it, with what it holds, when it goes.
//
// Ownership: a member of the call frame (or a reader's caller). Threads:
// one at a time.
#pragma once

#include <utility>
#include <vector>

#include "platform/oleaut/variant.h"

namespace zyl::ferrox {

class VariantHolder {
 public:
  VariantHolder() = default;
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
  ~VariantHolder() { Clear(); }

  // Zeroed storage for one value of `vt` (a VARIANT is initialised); null
  // when out of memory or `vt` has no width.
  void* Allocate(VARTYPE vt);
  void Clear();

 private:
  std::vector<std::pair<VARTYPE, void*>> items_;
};

}  // namespace zyl::ferrox
