// CTLBFunction: one described method of an interface: its parameters in
// declaration order, the frame layout (one 8-byte slot per parameter), the
// link between an array parameter and the parameter that holds its element
// count, its call mode, and the libffi call interface through which the
// universal interface receives its arguments and the slot invoker calls a
// real object.
//
// Ownership: reference counted (starts at 1); holds one reference on its
// interface's lifetime through the interface's function array (the
// interface outlives every reference handed out by GetFunction only while
// callers keep the interface too: the universal object does).
// Threads: defined while its interface is described; afterwards read-only
// except the lazily prepared call interface, which a mutex guards until it
// is ready (then an atomic flag lets every call read it without the lock).
#pragma once

#include <ffi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/tlb_parameter.h"

namespace zyl::ferrox {

class CTLBInterface;
class CFunctionData;
class CGenCallFunctionData;

class CTLBFunction : public RefCounted {
 public:
  CTLBFunction(CTLBInterface* owner, int index) : owner_(owner), index_(index) {}

  // Drops the old parameters. Result form 2: the last declared parameter is
  // the return value (count + 1 parameters); form 1: a separate result.
  HRESULT Define(const std::u16string& name, int call_conv, int func_kind, int invoke_kind,
                 int vtable_offset, int param_count, int result_form, uint32_t call_mode);
  // i = -1: the result parameter (or the last parameter in result form 2).
  CTLBParameter* GetParameter(int i);
  const CTLBParameter* GetParameter(int i) const;
  CTLBParameter* FindParameter(const std::u16string& name);
  // Frame offsets as the running sum of the slot sizes.
  void ComputeLayout();
  void UpdateInterfaceFlag();
  // E_FAIL when an index is not below the parameter count.
  HRESULT SetCountLink(USHORT array_index, USHORT count_index);
  HRESULT GetCountLink(USHORT* array_index, USHORT* count_index) const;

  // The call interface (object pointer first, then one argument per
  // parameter, an integer result), prepared once; null when some argument
  // cannot be passed generically.
  ffi_cif* CallInterface();

  // A new executing-side call frame for this method.
  CGenCallFunctionData* CreateCallFrame();

  int index() const { return index_; }
  const std::u16string& name() const { return name_; }
  int invoke_kind() const { return invoke_kind_; }
  int call_conv() const { return call_conv_; }
  int vtable_offset() const { return vtable_offset_; }
  uint32_t call_mode() const { return call_mode_; }
  void set_call_mode(uint32_t mode) { call_mode_ = mode; }
  int parameter_count() const { return static_cast<int>(params_.size()); }
  int block_size() const { return block_size_; }
  bool has_interface() const { return has_interface_; }
  CTLBInterface* interface_owner() const { return owner_; }
  const CTLBParameter* result() const { return result_.get(); }

 private:
  CTLBInterface* owner_;  // not counted: the interface owns its functions
  int index_;
  std::u16string name_;
  int call_conv_ = 4;
  int func_kind_ = 1;
  int invoke_kind_ = 1;
  int vtable_offset_ = 0;
  int result_form_ = 1;
  std::vector<std::unique_ptr<CTLBParameter>> params_;
  std::unique_ptr<CTLBParameter> result_;
  int block_size_ = -1;
  bool has_interface_ = false;
  USHORT array_index_ = kNoIndex;
  USHORT count_index_ = kNoIndex;
  uint32_t call_mode_ = 0;

  std::mutex cif_mu_;
  std::atomic<bool> cif_ready_{false};
  bool cif_tried_ = false;
  bool cif_ok_ = false;
  ffi_cif cif_{};
  std::vector<ffi_type*> arg_types_;
};

}  // namespace zyl::ferrox
