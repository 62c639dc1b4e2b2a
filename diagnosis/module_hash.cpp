/*
 * Folds a module name into its key, case-sensitively: "AB" gives 65 * 37 + 66 = 2471.
 */
#include "diagnosis/module_hash.h"

namespace zyl::diag {

DWORD ModuleHash(const WCHAR* name) {
  DWORD hash = 0;
  if (name == nullptr) return hash;
  for (size_t i = 0; i < kModuleHashMaxUnits && name[i] != 0; ++i) {
    hash = hash * 37u + static_cast<DWORD>(name[i]);
  }
  return hash;
}

}  // namespace zyl::diag
