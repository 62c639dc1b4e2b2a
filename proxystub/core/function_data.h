// CFunctionData: the data of one method call while it crosses the wire.
// The frame holds one 8-byte slot per parameter (at the parameter's frame
// offset); a slot holds the argument as the calling convention passed it,
// or, for a value wider than 8 bytes, the address of that value.
//
// This class is the calling side's form: the universal interface's entry
// fills the frame from the caller's arguments (CaptureArguments), the
// telegram writer reads the in-values where the caller keeps them
// (ValueSource) and the reply reader writes the out-values straight into
// the caller's memory (ValueTarget). The array parameter of the method (the
// one whose element count another parameter holds) may receive at most as
// many elements as the count parameter said when the call was made.
//
// The executing side's form is CGenCallFunctionData.
//
// Ownership: reference counted (starts at 1); holds one reference on its
// method description. Borrowed caller memory is never freed here.
// Threads: one call at a time; only the count is atomic.
#pragma once

#include <vector>

#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/tlb_function.h"

namespace zyl::ferrox {

class VariantHolder;

class CFunctionData : public RefCounted {
 public:
  explicit CFunctionData(CTLBFunction* function);

  // Copies the arguments that libffi received (args[i] points to argument
  // i, the object pointer not included) into the frame.
  HRESULT CaptureArguments(void** args);

  // Address of parameter p's element value (the first element of an array
  // parameter) for the telegram writer, or null when the caller passed a
  // null pointer.
  virtual void* ValueSource(int p);
  // Where the reader stores parameter p's element value, or null when there
  // is nowhere to store it (the reader then passes over the bytes).
  // `elements`: for the array parameter the number of elements that arrive.
  virtual void* ValueTarget(int p, uint32_t elements);
  // For the array parameter: how many elements ValueTarget's memory holds.
  virtual uint32_t ArrayCapacity(int p);
  // Frees an earlier out-value before a reply's value replaces it: only for
  // values the caller handed in (in-out parameters).
  virtual bool IsExecutingSide() const { return false; }
  // Storage for by-reference values read into this frame's VARIANTs; null
  // on the calling side (values read into the caller's memory do not keep
  // references into call data that ends with the call).
  virtual VariantHolder* Holder() { return nullptr; }

  // The element count of the method's array parameter, from its count
  // parameter (0 without one).
  uint32_t CountValue();

  CTLBFunction* function() const { return function_; }
  int ParameterCount() const { return function_->parameter_count(); }
  const CTLBParameter* GetParameter(int p) const { return function_->GetParameter(p); }
  int MethodIndex() const { return function_->index(); }
  uint32_t CallMode() const { return function_->call_mode(); }
  USHORT array_index() const { return array_index_; }
  USHORT count_index() const { return count_index_; }
  uint64_t* frame() { return frame_.data(); }
  int frame_length() const { return function_->block_size(); }
  HRESULT result() const { return result_; }
  void SetResult(HRESULT hr) { result_ = hr; }
  int direction() const { return direction_; }
  void SetDirection(int d) { direction_ = d; }
  bool IsGenericCall() const { return generic_call_; }

 protected:
  ~CFunctionData() override;
  // The element address reached from parameter p's slot through its
  // indirection levels; null when a pointer on the way is null.
  void* ElementAddress(int p);

  CTLBFunction* function_;
  std::vector<uint64_t> frame_;
  HRESULT result_ = E_FAIL;
  int direction_ = 0;
  bool generic_call_ = false;
  USHORT array_index_ = kNoIndex;
  USHORT count_index_ = kNoIndex;
  uint32_t captured_count_ = 0;  // elements the caller's array holds
};

}  // namespace zyl::ferrox
