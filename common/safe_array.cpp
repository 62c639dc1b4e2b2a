#include "common/safe_array.h"

#include "platform/base/errors.h"

namespace zyl {

CSafeArray::CSafeArray() { VariantInit(&m_variant); }

CSafeArray::CSafeArray(VARTYPE element_type, ULONG count) {
  VariantInit(&m_variant);
  if (!Create(element_type, count)) throw CMemoryException();
}

CSafeArray::CSafeArray(const CSafeArray& other) {
  VariantInit(&m_variant);
  *this = other;
}

CSafeArray::CSafeArray(SAFEARRAY* array) {
  VariantInit(&m_variant);
  *this = array;
}

CSafeArray::~CSafeArray() { VariantClear(&m_variant); }

bool CSafeArray::Create(VARTYPE element_type, ULONG count) {
  SAFEARRAYBOUND bound{count, 0};
  return Create(element_type, 1, &bound);
}

bool CSafeArray::Create(VARTYPE element_type, UINT dimensions, SAFEARRAYBOUND* bounds) {
  SAFEARRAY* array = SafeArrayCreate(element_type, dimensions, bounds);
  if (array == nullptr) return false;
  VariantClear(&m_variant);
  m_variant.vt = static_cast<VARTYPE>(VT_ARRAY | element_type);
  m_variant.parray = array;
  return true;
}

HRESULT CSafeArray::SetAt(LONG index, void* value) { return SetAt(&index, value); }

HRESULT CSafeArray::SetAt(LONG* indices, void* value) {
  return SafeArrayPutElement(IsValid() ? m_variant.parray : nullptr, indices, value);
}

HRESULT CSafeArray::GetAt(LONG index, void* target) { return GetAt(&index, target); }

HRESULT CSafeArray::GetAt(LONG* indices, void* target) {
  return SafeArrayGetElement(IsValid() ? m_variant.parray : nullptr, indices, target);
}

HRESULT CSafeArray::AccessData(void** data) {
  return SafeArrayAccessData(IsValid() ? m_variant.parray : nullptr, data);
}

HRESULT CSafeArray::UnaccessData() {
  return SafeArrayUnaccessData(IsValid() ? m_variant.parray : nullptr);
}

void CSafeArray::Destroy() { VariantClear(&m_variant); }

bool CSafeArray::IsValid() const {
  return (m_variant.vt & VT_ARRAY) != 0 && m_variant.parray != nullptr;
}

ULONG CSafeArray::GetSize(USHORT position) const {
  if (!IsValid() || position >= m_variant.parray->cDims) return 0;
  return m_variant.parray->rgsabound[position].cElements;
}

VARTYPE CSafeArray::GetType() const {
  VARTYPE type = VT_ERROR;
  if (!IsValid() || FAILED(SafeArrayGetVartype(m_variant.parray, &type))) return VT_ERROR;
  return type;
}

CSafeArray& CSafeArray::operator=(const CSafeArray& other) {
  if (this == &other) return *this;
  VariantClear(&m_variant);
  if (!other.IsValid()) return *this;
  SAFEARRAY* copy = nullptr;
  if (FAILED(SafeArrayCopy(other.m_variant.parray, &copy)) || copy == nullptr)
    throw CMemoryException();
  m_variant.vt = other.m_variant.vt;
  m_variant.parray = copy;
  return *this;
}

CSafeArray& CSafeArray::operator=(SAFEARRAY* array) {
  if (IsValid() && array == m_variant.parray) return *this;
  VariantClear(&m_variant);
  if (array == nullptr) return *this;
  SAFEARRAY* copy = nullptr;
  if (FAILED(SafeArrayCopy(array, &copy)) || copy == nullptr) throw CMemoryException();
  VARTYPE type = VT_ERROR;
  if (FAILED(SafeArrayGetVartype(array, &type))) type = VT_ERROR;
  m_variant.vt = static_cast<VARTYPE>(VT_ARRAY | type);
  m_variant.parray = copy;
  return *this;
}

}  // namespace zyl
