// zyl::CSafeArray: owner of one OLE Automation SAFEARRAY, kept inside a
// VARIANT so that it can be handed to COM calls as the array or as a ready
// VARIANT of type VT_ARRAY | element type.
//
// The wrapper always owns what it holds; the conversions lend it (the caller
// keeps the wrapper alive for the call, and copies the array to hand it
// over). Copies and assignments make an independent copy (SafeArrayCopy);
// the sizing constructor and the assignments raise zyl::CMemoryException
// when the array cannot be made.
// Used by one thread at a time.
#pragma once

#include "common/memory_exception.h"
#include "platform/base/types.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

namespace zyl {

class CSafeArray {
 public:
  CSafeArray();
  // A one-dimensional array of `count` elements (lower bound 0).
  CSafeArray(VARTYPE element_type, ULONG count);
  CSafeArray(const CSafeArray& other);
  // Copies `array`; the caller keeps its own.
  explicit CSafeArray(SAFEARRAY* array);
  virtual ~CSafeArray();

  bool Create(VARTYPE element_type, ULONG count);
  // Destroys a held array first.
  bool Create(VARTYPE element_type, UINT dimensions, SAFEARRAYBOUND* bounds);

  HRESULT SetAt(LONG index, void* value);
  HRESULT SetAt(LONG* indices, void* value);
  HRESULT GetAt(LONG index, void* target);
  HRESULT GetAt(LONG* indices, void* target);
  HRESULT AccessData(void** data);
  HRESULT UnaccessData();
  void Destroy();

  bool IsValid() const;
  // Element count of the bound at `position` of the array's bound table; 0
  // past the last dimension or without an array.
  ULONG GetSize(USHORT position = 0) const;
  // VT_ERROR without an array.
  VARTYPE GetType() const;

  CSafeArray& operator=(const CSafeArray& other);
  CSafeArray& operator=(SAFEARRAY* array);

  operator VARIANT*() { return &m_variant; }
  operator SAFEARRAY*() { return IsValid() ? m_variant.parray : nullptr; }

 private:
  VARIANT m_variant;
};

}  // namespace zyl
