/*
 * Owns an interface's methods and builds the table through which a universal object is called.
 * UniversalVtable takes a reference to each method present at its first successful run and turns
 * it into a libffi closure that leads to MuxCallEntry. Later calls return that same table, so the
 * methods must be fully described beforehand.
 */
#include "proxystub/core/tlb_interface.h"

#include "proxystub/core/mux_unknown.h"

namespace zyl::ferrox {

CTLBInterface::~CTLBInterface() {
  Clear();
  // Closures point at the functions and at the call interfaces inside them, so they go before the
  // last references are released.
  for (void* c : closures_) ffi_closure_free(c);
  for (CTLBFunction* f : slot_functions_)
    if (f) f->Release();
}

void CTLBInterface::Define(const IID& iid, const std::u16string& name, int kind,
                           uint32_t instance_size, uint32_t vtable_size, int count) {
  iid_ = iid;
  name_ = name;
  kind_ = kind;
  instance_size_ = instance_size;
  vtable_size_ = vtable_size;
  SetFunctionCount(count);
}

void CTLBInterface::SetFunctionCount(int count) {
  std::vector<CTLBFunction*> fresh;
  for (int i = 0; i < count; ++i) fresh.push_back(new CTLBFunction(this, i));
  std::vector<CTLBFunction*> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(functions_);
    functions_ = std::move(fresh);
  }
  // Released outside the lock, so no function's destructor runs while mu_ is held.
  for (CTLBFunction* f : old) f->Release();
}

CTLBFunction* CTLBInterface::GetFunction(int index) {
  std::lock_guard<std::mutex> lock(mu_);
  if (index < 0 || index >= static_cast<int>(functions_.size())) return nullptr;
  CTLBFunction* f = functions_[static_cast<size_t>(index)];
  // Added under the lock, so a concurrent SetFunctionCount cannot destroy the function first; the
  // caller must release it.
  f->AddRef();
  return f;
}

CTLBFunction* CTLBInterface::FindFunction(const std::u16string& name, int invoke_kind) {
  std::lock_guard<std::mutex> lock(mu_);
  for (CTLBFunction* f : functions_)
    if (f->name() == name && f->invoke_kind() == invoke_kind) {
      f->AddRef();
      return f;
    }
  return nullptr;
}

int CTLBInterface::function_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(functions_.size());
}

void CTLBInterface::Clear() { SetFunctionCount(0); }

void* const* CTLBInterface::UniversalVtable() {
  std::lock_guard<std::mutex> lock(vtable_mu_);
  if (!layout_.empty()) return layout_.data() + 2;
  if (ffi_prep_cif(&empty_cif_, FFI_DEFAULT_ABI, 0, &ffi_type_sint32, nullptr) != FFI_OK)
    return nullptr;
  std::vector<void*> layout(2 + 3 + kGenericSlots, nullptr);
  // Two words precede the methods, as in the Itanium C++ ABI: the offset to the top, left zero,
  // and the type information that typeid and dynamic_cast read.
  layout[1] = const_cast<std::type_info*>(cxx_type_ ? cxx_type_ : &typeid(IUnknown));
  void** vtable = layout.data() + 2;
  vtable[0] = reinterpret_cast<void*>(&MuxQueryInterfaceEntry);
  vtable[1] = reinterpret_cast<void*>(&MuxAddRefEntry);
  vtable[2] = reinterpret_cast<void*>(&MuxReleaseEntry);
  slot_functions_.assign(kGenericSlots, nullptr);
  for (int g = 0; g < kGenericSlots; ++g) {
    CTLBFunction* f = GetFunction(g);
    slot_functions_[static_cast<size_t>(g)] = f;
    ffi_cif* cif = f ? f->CallInterface() : nullptr;
    void* code = nullptr;
    auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
    if (!closure) return nullptr;
    closures_.push_back(closure);
    // An undescribed slot, or one whose arguments cannot be passed generically, gets the empty
    // call interface, so its closure reads no arguments.
    if (ffi_prep_closure_loc(closure, cif ? cif : &empty_cif_, &MuxCallEntry, f, code) != FFI_OK)
      return nullptr;
    vtable[3 + g] = code;
  }
  layout_ = std::move(layout);
  return layout_.data() + 2;
}

}  // namespace zyl::ferrox
