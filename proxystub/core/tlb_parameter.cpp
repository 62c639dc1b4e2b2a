#include "proxystub/core/tlb_parameter.h"

#include "platform/apartment/method_table.h"
#include "proxystub/core/tlb_function.h"

namespace zyl::ferrox {
ffi_type* FfiTypeOf(unsigned vt) {
  if (vt == kBaseNames || vt == kBaseVariantArray) return &ffi_type_pointer;
  if (vt > 0xFFFF) return nullptr;
  ffi_type* type = platform::FfiTypeOfVarType(static_cast<VARTYPE>(vt));
  return type == &ffi_type_void ? nullptr : type;  // no argument is void
}

uint32_t CTLBUserDefParam::element_count() const {
  uint32_t n = 1;
  for (uint32_t d : dims_)
    if (d) n *= d;
  return n;
}

void CTLBUserDefParam::Define(USHORT direction, int indirection, USHORT member_type,
                              std::vector<uint32_t> dims) {
  direction_ = direction ? direction : kDirIn;
  indirection_ = indirection;
  member_type_ = member_type;
  dims_ = std::move(dims);
  element_size_ = indirection > 0 ? 8 : ElementSize(member_type);
}

void CTLBParameter::Define(const CTLBFunction* function, USHORT direction, int indirection,
                           USHORT base_type, std::vector<uint32_t> dims) {
  direction_ = direction ? direction : kDirIn;
  indirection_ = indirection;
  base_type_ = base_type;
  if (function && function->name() == u"GetIDsOfNames" && name_ == u"rgszNames") {
    base_type_ = VT_LPWSTR;  // an array of names: one pointer to the first name
    indirection_ = 1;
  }
  dims_ = std::move(dims);
  element_count_ = 0;
  if (!dims_.empty()) {
    element_count_ = 1;
    for (uint32_t d : dims_)
      if (d) element_count_ *= d;
  }
  ffi_done_ = false;
}

HRESULT CTLBParameter::DefineUserType(int kind, const GUID& guid, uint32_t size, int member_count) {
  if (member_count < 0) return E_INVALIDARG;
  user_kind_ = kind;
  user_guid_ = guid;
  user_size_ = size;
  is_interface_ = kind == 3 || kind == 4;
  members_.assign(static_cast<size_t>(member_count), CTLBUserDefParam());
  ffi_done_ = false;
  return S_OK;
}

CTLBUserDefParam* CTLBParameter::GetMember(size_t i) {
  if (i >= members_.size()) members_.resize(i + 1);
  return &members_[i];
}

USHORT CTLBParameter::EffectiveType() const {
  if (base_type_ == kBaseUserDefined && members_.size() == 1 && is_interface_) {
    USHORT t = members_[0].member_type();
    if (t == VT_DISPATCH || t == VT_UNKNOWN) return t;
  }
  if (base_type_ == kBaseUserDefined && user_kind_ == 0) return VT_I4;  // enumeration
  if (base_type_ == kBaseUserDefined && user_kind_ == 6 && members_.size() == 1 &&
      members_[0].indirection() == 0 && ElementSize(members_[0].member_type()) &&
      members_[0].member_type() != VT_VARIANT && members_[0].member_type() != VT_DECIMAL)
    return members_[0].member_type();  // alias of a plain type
  return base_type_;
}

uint32_t CTLBParameter::ElementBytes() const {
  USHORT t = EffectiveType();
  if (t == kBaseUserDefined || t == kBaseDispParams) return user_size_;
  if (t == VT_VOID) return 1;  // a void buffer counts bytes
  if (t == kBaseVariantArray) return sizeof(VARIANT);
  return ElementSize(t);
}

int CTLBParameter::EffectiveIndirection() const {
  if (indirection_ == 0 && ElementBytes() > 8) return 1;
  return indirection_;
}

bool CTLBParameter::HasPointerMembers() const {
  for (const CTLBUserDefParam& m : members_)
    if (m.indirection() > 0 || m.member_type() == VT_BSTR || m.member_type() == VT_UNKNOWN ||
        m.member_type() == VT_DISPATCH || m.member_type() == VT_LPWSTR ||
        m.member_type() == VT_LPSTR || m.member_type() == VT_SAFEARRAY ||
        m.member_type() == VT_VARIANT)
      return true;
  return false;
}

ffi_type* CTLBParameter::ArgumentType() {
  if (ffi_done_) return ffi_;
  ffi_done_ = true;
  ffi_ = nullptr;
  if (indirection_ > 0) return ffi_ = &ffi_type_pointer;
  USHORT t = EffectiveType();
  if (t != kBaseUserDefined) return ffi_ = FfiTypeOf(t);
  if (is_interface_) return ffi_ = &ffi_type_pointer;
  if (user_kind_ != 1 || members_.empty()) return nullptr;  // records only
  // A record by value: a struct type of its members in order (fixed arrays
  // as repeated elements), so libffi classifies it as the compiler does.
  ffi_elements_.clear();
  for (const CTLBUserDefParam& m : members_) {
    if (m.var_kind() != 0) continue;
    ffi_type* e = m.indirection() > 0 ? &ffi_type_pointer : FfiTypeOf(m.member_type());
    if (!e) return nullptr;
    for (uint32_t n = m.element_count(); n > 0; --n) ffi_elements_.push_back(e);
  }
  ffi_elements_.push_back(nullptr);
  ffi_struct_ = ffi_type{0, 0, FFI_TYPE_STRUCT, ffi_elements_.data()};
  ffi_cif probe;
  ffi_type* self = &ffi_struct_;
  if (ffi_prep_cif(&probe, FFI_DEFAULT_ABI, 1, &ffi_type_void, &self) != FFI_OK) return nullptr;
  if (ffi_struct_.size != user_size_) return nullptr;  // layout not understood
  return ffi_ = &ffi_struct_;
}

}  // namespace zyl::ferrox
