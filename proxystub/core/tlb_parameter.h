// CTLBParameter: one parameter (or the result) of a described method, and
// CTLBUserDefParam: one member of the user-defined type a parameter refers
// to.
//
// Indirection counts the pointer levels between the argument slot and the
// parameter's element value: a BSTR, an interface pointer or a wide-string
// pointer passed by value has indirection 0 (the slot holds the value); a
// [out] BSTR* or [out] IFoo** has 1. A by-value argument wider than 8 bytes
// (VARIANT, DECIMAL, a large record) reaches the callee by a pointer to a
// copy and counts one level deeper (EffectiveIndirection).
//
// Each parameter also knows the libffi type of its argument as the calling
// convention passes it; for a record passed by value that type is a struct
// type built from the members.
//
// Ownership: a parameter belongs to its CTLBFunction. Threads: defined once
// while the interface is described, read-only afterwards.
#pragma once

#include <ffi.h>

#include <memory>
#include <string>
#include <vector>

#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CTLBFunction;

class CTLBUserDefParam {
 public:
  void SetName(const std::u16string& name, int var_kind, uint32_t offset) {
    name_ = name;
    var_kind_ = var_kind;
    offset_ = offset;
  }
  void Define(USHORT direction, int indirection, USHORT member_type, std::vector<uint32_t> dims);
  void SetCountMember(int index) { count_member_ = index; }

  const std::u16string& name() const { return name_; }
  int indirection() const { return indirection_; }
  USHORT member_type() const { return member_type_; }
  uint32_t element_size() const { return element_size_; }
  uint32_t offset() const { return offset_; }
  int count_member() const { return count_member_; }
  int var_kind() const { return var_kind_; }
  uint32_t GetDimension(size_t i) const { return i < dims_.size() ? dims_[i] : 0; }
  size_t dimension_count() const { return dims_.size(); }
  // Number of elements (product of the dimensions; 1 without any).
  uint32_t element_count() const;

 private:
  std::u16string name_;
  int indirection_ = 0;
  USHORT member_type_ = VT_EMPTY;
  uint32_t element_size_ = 0;
  USHORT direction_ = kDirIn;
  std::vector<uint32_t> dims_;
  int var_kind_ = 0;
  uint32_t offset_ = 0;
  int count_member_ = -1;
};

class CTLBParameter {
 public:
  explicit CTLBParameter(int position) : position_(position) {}

  void SetName(const std::u16string& name) { name_ = name; }
  // `function` (may be null) names the method for the GetIDsOfNames rule.
  void Define(const CTLBFunction* function, USHORT direction, int indirection, USHORT base_type,
              std::vector<uint32_t> dims);
  // E_INVALIDARG for a negative member count.
  HRESULT DefineUserType(int kind, const GUID& guid, uint32_t size, int member_count);
  CTLBUserDefParam* GetMember(size_t i);
  void SetBaseType(USHORT code) { base_type_ = code; }
  void SetFrameOffset(uint32_t offset) { frame_offset_ = offset; }
  void SetCountParameter(USHORT index) { count_param_ = index; }
  void SetUserSize(uint32_t size) { user_size_ = size; }

  // 9 or 13 for a user type that stands for one interface pointer; the base
  // type otherwise.
  USHORT EffectiveType() const;
  // Indirection with wide by-value arguments counted as passed by pointer.
  int EffectiveIndirection() const;
  // Bytes of one element of this parameter's type (user types: their size).
  uint32_t ElementBytes() const;
  uint32_t GetSize() const { return frame_size_; }
  bool HasPointerMembers() const;

  // The argument's libffi type, or null when the argument cannot be passed
  // generically (a record by value whose members are not all plain values).
  ffi_type* ArgumentType();

  int position() const { return position_; }
  const std::u16string& name() const { return name_; }
  uint32_t frame_offset() const { return frame_offset_; }
  int indirection() const { return indirection_; }
  USHORT base_type() const { return base_type_; }
  USHORT direction() const { return direction_; }
  bool is_in() const { return direction_ & kDirIn; }
  bool is_out() const { return direction_ & kDirOut; }
  bool is_interface() const { return is_interface_; }
  int user_kind() const { return user_kind_; }
  uint32_t user_size() const { return user_size_; }
  const GUID& user_guid() const { return user_guid_; }
  USHORT count_param() const { return count_param_; }
  size_t member_count() const { return members_.size(); }
  const CTLBUserDefParam& member(size_t i) const { return members_[i]; }
  const std::vector<uint32_t>& dims() const { return dims_; }
  uint32_t element_count() const { return element_count_; }

 private:
  int position_;
  std::u16string name_;
  uint32_t frame_offset_ = 0;
  uint32_t frame_size_ = 8;
  int indirection_ = 0;
  USHORT base_type_ = VT_EMPTY;
  USHORT direction_ = kDirIn;
  std::vector<uint32_t> dims_;
  uint32_t element_count_ = 0;
  std::vector<CTLBUserDefParam> members_;
  uint32_t user_size_ = 0;
  GUID user_guid_{};
  int user_kind_ = -1;
  bool is_interface_ = false;
  USHORT count_param_ = kNoIndex;
  // Storage of a struct type for a record passed by value.
  std::vector<ffi_type*> ffi_elements_;
  ffi_type ffi_struct_{};
  ffi_type* ffi_ = nullptr;
  bool ffi_done_ = false;
};

// libffi types of the values that the calling convention passes in memory
// or in several registers (VARIANT, DECIMAL) and of plain VARTYPEs; null for
// a VARTYPE that has none.
ffi_type* FfiTypeOf(unsigned vt);

}  // namespace zyl::ferrox
