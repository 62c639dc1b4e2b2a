/*
 * Keeps one call's arguments in a frame of 8-byte slots and finds each value again by following
 * the pointers that start there.
 */
#include "proxystub/core/function_data.h"

#include <cstring>

namespace zyl::ferrox {

CFunctionData::CFunctionData(CTLBFunction* function) : function_(function) {
  function_->AddRef();
  if (function_->block_size() < 0) function_->ComputeLayout();
  // Slots start at zero, so an unfilled one reads as a null pointer; a block size of 80 gives 12
  // slots.
  frame_.assign(static_cast<size_t>(function_->block_size()) / 8 + 2, 0);
  function_->GetCountLink(&array_index_, &count_index_);
}

CFunctionData::~CFunctionData() { function_->Release(); }

HRESULT CFunctionData::CaptureArguments(void** args) {
  ffi_cif* cif = function_->CallInterface();
  if (!cif) return E_NOTIMPL;
  for (int i = 0; i < ParameterCount(); ++i) {
    const CTLBParameter* p = GetParameter(i);
    uint64_t* slot = &frame_[p->frame_offset() / 8];
    // Entry 0 of arg_types describes the object pointer, which args leaves out.
    size_t size = cif->arg_types[i + 1]->size;
    if (size > 8)
      *slot = reinterpret_cast<uint64_t>(args[i]);  // valid while the call runs
    else
      std::memcpy(slot, args[i], size);
  }
  // Taken after the loop because the count is read from the frame; ArrayCapacity keeps this value
  // even if the count changes later.
  captured_count_ = CountValue();
  return S_OK;
}

void* CFunctionData::ElementAddress(int p) {
  const CTLBParameter* param = GetParameter(p);
  if (!param) return nullptr;
  void* address = &frame_[param->frame_offset() / 8];
  // With two levels the slot leads to a pointer and that to the element; with none the slot itself
  // is returned.
  for (int k = param->EffectiveIndirection(); k > 0; --k) {
    address = *static_cast<void**>(address);
    if (!address) return nullptr;
  }
  return address;
}

void* CFunctionData::ValueSource(int p) { return ElementAddress(p); }

void* CFunctionData::ValueTarget(int p, uint32_t) { return ElementAddress(p); }

uint32_t CFunctionData::ArrayCapacity(int p) { return p == array_index_ ? captured_count_ : 1; }

uint32_t CFunctionData::CountValue() {
  if (count_index_ == kNoIndex) return 0;
  const CTLBParameter* count = GetParameter(count_index_);
  if (!count) return 0;
  return ReadCount(count->EffectiveType(), ValueSource(count_index_));
}

}  // namespace zyl::ferrox
