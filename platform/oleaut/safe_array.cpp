#include "platform/oleaut/safe_array.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"

namespace {

// Every descriptor allocated here is preceded by a hidden prefix holding the
// interface id (FADF_HAVEIID) and the element type (FADF_HAVEVARTYPE, in the
// four bytes just before the descriptor).
constexpr size_t kPrefix = 32;
constexpr USHORT kNotOwnedMemory = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr ULONG kMaxLocks = 0xFFFF;

char* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefix; }
GUID* IidSlot(SAFEARRAY* psa) { return reinterpret_cast<GUID*>(BlockOf(psa)); }
VARTYPE* VartypeSlot(SAFEARRAY* psa) {
  return reinterpret_cast<VARTYPE*>(reinterpret_cast<char*>(psa) - sizeof(DWORD));
}

size_t DescriptorSize(UINT cDims) {
  return offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND);
}

USHORT FeaturesFor(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR;
    case VT_VARIANT:
      return FADF_VARIANT;
    case VT_UNKNOWN:
      return FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_DISPATCH;
    default:
      return 0;
  }
}

// Number of elements, false on overflow of the byte size.
bool CountElements(const SAFEARRAY* psa, size_t* count) {
  size_t n = 1;
  for (USHORT d = 0; d < psa->cDims; ++d)
    if (__builtin_mul_overflow(n, static_cast<size_t>(psa->rgsabound[d].cElements), &n))
      return false;
  size_t bytes;
  if (__builtin_mul_overflow(n, static_cast<size_t>(psa->cbElements), &bytes)) return false;
  if (bytes > (size_t{1} << 46)) return false;
  *count = n;
  return true;
}

size_t ElementCount(const SAFEARRAY* psa) {
  size_t n = 0;
  CountElements(psa, &n);
  return n;
}

void ReleaseElements(SAFEARRAY* psa, size_t first, size_t count) {
  if (!psa->pvData || count == 0) return;
  char* base = static_cast<char*>(psa->pvData) + first * psa->cbElements;
  if (psa->fFeatures & FADF_BSTR) {
    BSTR* items = reinterpret_cast<BSTR*>(base);
    for (size_t i = 0; i < count; ++i) {
      SysFreeString(items[i]);
      items[i] = nullptr;
    }
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown** items = reinterpret_cast<IUnknown**>(base);
    for (size_t i = 0; i < count; ++i) {
      if (items[i]) items[i]->Release();
      items[i] = nullptr;
    }
  } else if (psa->fFeatures & FADF_VARIANT) {
    VARIANT* items = reinterpret_cast<VARIANT*>(base);
    for (size_t i = 0; i < count; ++i) {
      // A value without resources (a number, a date, a currency, empty or
      // null) is only reset; everything else is cleared by its type.
      constexpr uint32_t kPlain =
          ((1u << (VT_UINT + 1)) - 1) &
          ~(1u << VT_BSTR | 1u << VT_DISPATCH | 1u << VT_VARIANT | 1u << VT_UNKNOWN | 1u << 15);
      const VARTYPE vt = items[i].vt;
      if (vt <= VT_UINT && (kPlain >> vt & 1u)) {
        items[i].vt = VT_EMPTY;
        items[i].llVal = 0;
      } else {
        VariantClear(&items[i]);
      }
    }
  }
}

// Copies `count` elements from `src` into zeroed memory at `dst`, by the
// element semantics of `features`. On failure the elements copied so far
// stay in `dst` (the caller releases them with the array).
HRESULT CopyElements(USHORT features, ULONG cb, const void* src, void* dst, size_t count) {
  if (features & FADF_BSTR) {
    const BSTR* from = static_cast<const BSTR*>(src);
    BSTR* to = static_cast<BSTR*>(dst);
    for (size_t i = 0; i < count; ++i) {
      if (!from[i]) continue;
      to[i] = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from[i]), SysStringByteLen(from[i]));
      if (!to[i]) return E_OUTOFMEMORY;
    }
  } else if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* const* from = static_cast<IUnknown* const*>(src);
    IUnknown** to = static_cast<IUnknown**>(dst);
    for (size_t i = 0; i < count; ++i) {
      to[i] = from[i];
      if (to[i]) to[i]->AddRef();
    }
  } else if (features & FADF_VARIANT) {
    const VARIANT* from = static_cast<const VARIANT*>(src);
    VARIANT* to = static_cast<VARIANT*>(dst);
    for (size_t i = 0; i < count; ++i) {
      VariantInit(&to[i]);
      HRESULT hr = VariantCopy(&to[i], &from[i]);
      if (FAILED(hr)) return hr;
    }
  } else if (count) {
    std::memcpy(dst, src, count * cb);
  }
  return S_OK;
}

// Element offset for an index vector in dimension order (dimension 1 first).
HRESULT OffsetOf(SAFEARRAY* psa, const LONG* rgIndices, size_t* offset) {
  size_t at = 0;
  size_t stride = 1;
  for (UINT d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    const LONGLONG i = static_cast<LONGLONG>(rgIndices[d]) - b.lLbound;
    if (i < 0 || i >= static_cast<LONGLONG>(b.cElements)) return DISP_E_BADINDEX;
    at += static_cast<size_t>(i) * stride;
    stride *= b.cElements;
  }
  *offset = at;
  return S_OK;
}

// Holds an Automation lock for the duration of one element access.
class ScopedLock {
 public:
  explicit ScopedLock(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayLock(psa)) {}
  ~ScopedLock() {
    if (SUCCEEDED(hr_)) SafeArrayUnlock(psa_);
  }
  HRESULT result() const { return hr_; }

 private:
  SAFEARRAY* psa_;
  HRESULT hr_;
};

SAFEARRAY* CreateArray(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* dimensionOrder,
                       const GUID* iid) {
  if (!dimensionOrder || cDims == 0) return nullptr;
  SAFEARRAY* psa = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = dimensionOrder[d];
  if (iid && (vt == VT_UNKNOWN || vt == VT_DISPATCH)) {
    psa->fFeatures |= FADF_HAVEIID;
    *IidSlot(psa) = *iid;
  }
  if (FAILED(SafeArrayAllocData(psa))) {
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

}  // namespace

namespace zyl::platform {
ULONG SafeArrayElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_INT_PTR:
    case VT_UINT_PTR:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}
}  // namespace zyl::platform

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_POINTER;
  *ppsaOut = nullptr;
  if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
  char* block = static_cast<char*>(std::calloc(1, kPrefix + DescriptorSize(cDims)));
  if (!block) return E_OUTOFMEMORY;
  SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->cDims = static_cast<USHORT>(cDims);
  *ppsaOut = psa;
  return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_POINTER;
  *ppsaOut = nullptr;
  const ULONG cb = zyl::platform::SafeArrayElementSize(vt);
  if (cb == 0) return DISP_E_BADVARTYPE;
  SAFEARRAY* psa = nullptr;
  HRESULT hr = SafeArrayAllocDescriptor(cDims, &psa);
  if (FAILED(hr)) return hr;
  psa->cbElements = cb;
  psa->fFeatures = static_cast<USHORT>(FeaturesFor(vt) | FADF_HAVEVARTYPE);
  *VartypeSlot(psa) = vt;
  *ppsaOut = psa;
  return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (!psa || psa->cDims == 0) return E_INVALIDARG;
  size_t count;
  if (!CountElements(psa, &count)) return E_OUTOFMEMORY;
  const size_t bytes = count * psa->cbElements;
  void* data = std::calloc(1, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  psa->pvData = data;
  return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  return CreateArray(vt, cDims, rgsabound, nullptr);
}

SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
  return CreateArray(vt, cDims, rgsabound, static_cast<const GUID*>(pvExtra));
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return CreateArray(vt, 1, &bound, nullptr);
}

SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return CreateArray(vt, 1, &bound, static_cast<const GUID*>(pvExtra));
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  if (!psa->pvData) return S_OK;
  const size_t count = ElementCount(psa);
  ReleaseElements(psa, 0, count);
  if (psa->fFeatures & kNotOwnedMemory) {
    std::memset(psa->pvData, 0, count * psa->cbElements);
  } else {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  if (!(psa->fFeatures & kNotOwnedMemory)) std::free(BlockOf(psa));
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  HRESULT hr = SafeArrayDestroyData(psa);
  if (FAILED(hr)) return hr;
  return SafeArrayDestroyDescriptor(psa);
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  if (psa->cDims == 0) return E_INVALIDARG;
  SAFEARRAY* copy = nullptr;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kNotOwnedMemory);
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  if (psa->fFeatures & FADF_HAVEIID) *IidSlot(copy) = *IidSlot(psa);
  if (psa->fFeatures & FADF_HAVEVARTYPE) *VartypeSlot(copy) = *VartypeSlot(psa);
  if (psa->pvData) {
    hr = SafeArrayAllocData(copy);
    if (SUCCEEDED(hr))
      hr = CopyElements(copy->fFeatures, copy->cbElements, psa->pvData, copy->pvData,
                        ElementCount(copy));
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
  if (!psaSource || !psaTarget || !psaSource->pvData || !psaTarget->pvData) return E_INVALIDARG;
  if (psaSource == psaTarget) return S_OK;
  if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements ||
      (psaSource->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT)) !=
          (psaTarget->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT)))
    return E_INVALIDARG;
  for (USHORT d = 0; d < psaSource->cDims; ++d)
    if (psaSource->rgsabound[d].cElements != psaTarget->rgsabound[d].cElements) return E_INVALIDARG;
  const size_t count = ElementCount(psaTarget);
  ReleaseElements(psaTarget, 0, count);
  if (psaTarget->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT))
    std::memset(psaTarget->pvData, 0, count * psaTarget->cbElements);
  return CopyElements(psaTarget->fFeatures, psaTarget->cbElements, psaSource->pvData,
                      psaTarget->pvData, count);
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  if (!psa->pvData) return E_INVALIDARG;
  size_t at;
  HRESULT hr = OffsetOf(psa, rgIndices, &at);
  if (FAILED(hr)) return hr;
  *ppvData = static_cast<char*>(psa->pvData) + at * psa->cbElements;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  ScopedLock lock(psa);
  if (FAILED(lock.result())) return lock.result();
  void* slot;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &slot);
  if (FAILED(hr)) return hr;
  if (psa->fFeatures & FADF_BSTR) {
    BSTR src = static_cast<BSTR>(pv);
    BSTR copy = nullptr;
    if (src) {
      copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
      if (!copy) return E_OUTOFMEMORY;
    }
    BSTR* item = static_cast<BSTR*>(slot);
    SysFreeString(*item);
    *item = copy;
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* src = static_cast<IUnknown*>(pv);
    if (src) src->AddRef();
    IUnknown** item = static_cast<IUnknown**>(slot);
    if (*item) (*item)->Release();
    *item = src;
  } else if (psa->fFeatures & FADF_VARIANT) {
    if (!pv) return E_INVALIDARG;
    hr = VariantCopy(static_cast<VARIANT*>(slot), static_cast<const VARIANT*>(pv));
  } else {
    if (!pv) return E_INVALIDARG;
    std::memcpy(slot, pv, psa->cbElements);
  }
  return hr;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  ScopedLock lock(psa);
  if (FAILED(lock.result())) return lock.result();
  void* slot;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &slot);
  if (FAILED(hr)) return hr;
  if (psa->fFeatures & FADF_VARIANT) {
    VARIANT* target = static_cast<VARIANT*>(pv);
    VariantInit(target);
    return VariantCopy(target, static_cast<const VARIANT*>(slot));
  }
  if (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))
    std::memset(pv, 0, psa->cbElements);
  return CopyElements(psa->fFeatures, psa->cbElements, slot, pv, 1);
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG now = locks.load();
  do {
    if (now >= kMaxLocks) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(now, now + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG now = locks.load();
  do {
    if (now == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(now, now - 1));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<LONGLONG>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    *pvt = *VartypeSlot(psa);
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_RECORD) {
    *pvt = VT_RECORD;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid) {
  if (!psa || !pguid) return E_INVALIDARG;
  if (psa->fFeatures & FADF_HAVEIID) {
    *pguid = *IidSlot(psa);
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pguid = IID_IDispatch;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pguid = IID_IUnknown;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID guid) {
  if (!psa || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  *IidSlot(psa) = guid;
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew || psa->cDims == 0) return E_INVALIDARG;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  if (psa->fFeatures & (FADF_FIXEDSIZE | kNotOwnedMemory)) return E_INVALIDARG;
  const SAFEARRAYBOUND old = psa->rgsabound[0];
  const size_t oldCount = ElementCount(psa);
  psa->rgsabound[0] = *psaboundNew;
  size_t newCount;
  if (!CountElements(psa, &newCount)) {
    psa->rgsabound[0] = old;
    return E_OUTOFMEMORY;
  }
  if (!psa->pvData) return S_OK;
  if (newCount < oldCount) {
    // Release the cut elements only once the smaller block is certain.
    void* smaller = std::malloc(newCount ? newCount * psa->cbElements : 1);
    if (!smaller) {
      psa->rgsabound[0] = old;
      return E_OUTOFMEMORY;
    }
    std::memcpy(smaller, psa->pvData, newCount * psa->cbElements);
    ReleaseElements(psa, newCount, oldCount - newCount);
    std::free(psa->pvData);
    psa->pvData = smaller;
  } else if (newCount > oldCount) {
    void* larger = std::realloc(psa->pvData, newCount * psa->cbElements);
    if (!larger) {
      psa->rgsabound[0] = old;
      return E_OUTOFMEMORY;
    }
    std::memset(static_cast<char*>(larger) + oldCount * psa->cbElements, 0,
                (newCount - oldCount) * psa->cbElements);
    psa->pvData = larger;
  }
  return S_OK;
}
