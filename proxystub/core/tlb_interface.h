// CTLBInterface: one described interface: its IID, name, kind and its
// methods in vtable order (position = vtable slot - 3), and the vtable of
// the universal interface objects that stand for it (QvMuxUnknown), made on
// first use.
//
// Ownership: reference counted (starts at 1); owns its functions (one
// reference each) and its vtable's closures (freed with it; every universal
// object holds a reference to its interface, so no object outlives its
// vtable). Threads: any; the function array is guarded by the interface's
// lock, and GetFunction hands out counted references.
#pragma once

#include <ffi.h>

#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/tlb_function.h"

namespace zyl::ferrox {

class CTLBInterface : public RefCounted {
 public:
  CTLBInterface() = default;

  // Replaces the function array by `count` fresh functions.
  void Define(const IID& iid, const std::u16string& name, int kind, uint32_t instance_size,
              uint32_t vtable_size, int count);
  void SetFunctionCount(int count);
  // Counted references, or null.
  CTLBFunction* GetFunction(int index);
  CTLBFunction* FindFunction(const std::u16string& name, int invoke_kind);
  bool MatchesIID(const IID& iid) const { return iid_ == iid; }
  // Empties the function array.
  void Clear();

  // The C++ type whose vtable the universal objects of this interface show
  // (checked by the sanitizer's dynamic-type test); set by the parser.
  void SetCxxType(const std::type_info* type) { cxx_type_ = type; }

  // The vtable of the universal objects (QueryInterface, AddRef, Release and
  // 128 generic slots), built on first use; null when it cannot be made.
  void* const* UniversalVtable();

  const IID& iid() const { return iid_; }
  const std::u16string& name() const { return name_; }
  int kind() const { return kind_; }
  int function_count();

 protected:
  ~CTLBInterface() override;

 private:
  IID iid_{};
  std::u16string name_;
  int kind_ = 3;
  uint32_t instance_size_ = 0;
  uint32_t vtable_size_ = 0;
  std::mutex mu_;
  std::vector<CTLBFunction*> functions_;  // one reference each

  std::mutex vtable_mu_;
  const std::type_info* cxx_type_ = nullptr;
  std::vector<void*> layout_;     // offset to top, type information, slots
  std::vector<void*> closures_;   // ffi_closure allocations
  std::vector<CTLBFunction*> slot_functions_;  // one reference each, by generic index
  ffi_cif empty_cif_{};
};

}  // namespace zyl::ferrox
