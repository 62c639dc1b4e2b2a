/*
 * Keeps the description of one method and derives from it what a call needs. Define creates blank
 * parameters, which must be described before ComputeLayout, UpdateInterfaceFlag and CallInterface
 * read them. CallInterface remembers its first outcome, good or bad, until Define runs again.
 */
#include "proxystub/core/tlb_function.h"

#include "proxystub/core/gen_call_function_data.h"

namespace zyl::ferrox {

HRESULT CTLBFunction::Define(const std::u16string& name, int call_conv, int func_kind,
                             int invoke_kind, int vtable_offset, int param_count, int result_form,
                             uint32_t call_mode) {
  if (param_count < 0) return E_INVALIDARG;
  name_ = name;
  call_conv_ = call_conv;
  func_kind_ = func_kind;
  invoke_kind_ = invoke_kind;
  vtable_offset_ = vtable_offset;
  result_form_ = result_form;
  call_mode_ = call_mode;
  params_.clear();
  result_.reset();
  // With param_count 2, form 2 creates indices 0 to 2 and the last is the return value; other
  // forms create 0 and 1 plus a separate result with index -1.
  int count = result_form == 2 ? param_count + 1 : param_count;
  for (int i = 0; i < count; ++i) params_.push_back(std::make_unique<CTLBParameter>(i));
  if (result_form != 2) result_ = std::make_unique<CTLBParameter>(-1);
  block_size_ = -1;
  array_index_ = count_index_ = kNoIndex;
  std::lock_guard<std::mutex> lock(cif_mu_);
  // The prepared call interface describes the old parameters, so it is forgotten and the next
  // CallInterface call builds a new one.
  cif_tried_ = cif_ok_ = false;
  cif_ready_.store(false, std::memory_order_release);
  return S_OK;
}

CTLBParameter* CTLBFunction::GetParameter(int i) {
  if (i == -1) return result_form_ == 2 && !params_.empty() ? params_.back().get() : result_.get();
  if (i < 0 || i >= static_cast<int>(params_.size())) return nullptr;
  return params_[static_cast<size_t>(i)].get();
}

const CTLBParameter* CTLBFunction::GetParameter(int i) const {
  return const_cast<CTLBFunction*>(this)->GetParameter(i);
}

CTLBParameter* CTLBFunction::FindParameter(const std::u16string& name) {
  for (auto& p : params_)
    if (p->name() == name) return p.get();
  return nullptr;
}

void CTLBFunction::ComputeLayout() {
  uint32_t offset = 0;
  for (auto& p : params_) {
    p->SetFrameOffset(offset);
    // Three slots of 8 bytes get offsets 0, 8 and 16, and the block size becomes 24.
    offset += p->GetSize();
  }
  block_size_ = static_cast<int>(offset);
}

void CTLBFunction::UpdateInterfaceFlag() {
  has_interface_ = false;
  for (auto& p : params_) has_interface_ |= p->is_interface() || p->EffectiveType() == VT_UNKNOWN ||
                                              p->EffectiveType() == VT_DISPATCH;
}

HRESULT CTLBFunction::SetCountLink(USHORT array_index, USHORT count_index) {
  // Both indices are checked before anything is stored, so a refused link leaves the earlier one
  // in place.
  if (array_index >= params_.size() || count_index >= params_.size() || array_index == count_index)
    return E_FAIL;
  array_index_ = array_index;
  count_index_ = count_index;
  params_[array_index]->SetCountParameter(count_index);
  return S_OK;
}

HRESULT CTLBFunction::GetCountLink(USHORT* array_index, USHORT* count_index) const {
  if (!array_index || !count_index) return E_POINTER;
  *array_index = array_index_;
  *count_index = count_index_;
  return S_OK;
}

ffi_cif* CTLBFunction::CallInterface() {
  if (cif_ready_.load(std::memory_order_acquire)) return &cif_;  // every call after the first
  std::lock_guard<std::mutex> lock(cif_mu_);
  if (cif_tried_) return cif_ok_ ? &cif_ : nullptr;
  cif_tried_ = true;
  arg_types_.clear();
  arg_types_.push_back(&ffi_type_pointer);
  for (auto& p : params_) {
    ffi_type* t = p->ArgumentType();
    // cif_tried_ is already set, so later calls also return null without another attempt.
    if (!t) return nullptr;
    arg_types_.push_back(t);
  }
  // COM methods answer an HRESULT; methods declared void are called as such.
  ffi_type* result = &ffi_type_sint32;
  if (result_ && result_->base_type() == VT_VOID && result_->indirection() == 0)
    result = &ffi_type_void;
  // libffi keeps the pointer to arg_types_ rather than a copy, so the vector must not change while
  // cif_ is in use.
  cif_ok_ = ffi_prep_cif(&cif_, FFI_DEFAULT_ABI, static_cast<unsigned>(arg_types_.size()), result,
                         arg_types_.data()) == FFI_OK;
  // Pairs with the acquire load at the top: a thread that reads true also sees the finished cif_
  // and arg_types_.
  cif_ready_.store(cif_ok_, std::memory_order_release);
  return cif_ok_ ? &cif_ : nullptr;
}

CGenCallFunctionData* CTLBFunction::CreateCallFrame() { return new CGenCallFunctionData(this); }

}  // namespace zyl::ferrox
