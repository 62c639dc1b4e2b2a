/*
 * Turns a change of the tag into a redundancy state request. OnDataChanged takes the first element
 * of the quality and value arrays through FirstElement and drops the change when the quality bits
 * are zero or the value is not of an accepted numeric type. It then reads the driver's state under
 * the host's lock, asks for master or standby after releasing it, and has the state broadcast if
 * the request failed or the state did not allow one.
 */
#include "redundancy/control/rm_master_sink.h"

#include <cstdio>

#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/oleaut/variant_change_type.h"
#include "redundancy/control/redundancy_state.h"

namespace zyl::redundancy {

namespace {
constexpr DWORD kWaitPeriods = 3;
constexpr USHORT kDefaultQuality = 64;
}  // namespace

bool FirstElement(const VARIANT& value, VARIANT* element) {
  VariantInit(element);
  if ((V_VT(&value) & VT_ARRAY) == 0) return SUCCEEDED(VariantCopy(element, &value));
  SAFEARRAY* array = (V_VT(&value) & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr)
                                               : value.parray;
  if (array == nullptr || SafeArrayGetDim(array) < 1) return false;
  VARTYPE type = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &type))) return false;
  const UINT dims = SafeArrayGetDim(array);
  LONG indices[8] = {};
  if (dims > 8) return false;
  // Each dimension starts at its own lower bound: an array declared 1 to 5 is read at index 1, not
  // 0.
  for (UINT d = 0; d < dims; ++d) {
    if (FAILED(SafeArrayGetLBound(array, d + 1, &indices[d]))) return false;
  }
  if (type == VT_VARIANT) return SUCCEEDED(SafeArrayGetElement(array, indices, element));
  switch (type) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_R4: case VT_R8: case VT_BOOL: case VT_DATE: case VT_CY: case VT_ERROR: case VT_I8: case VT_UI8:
    case VT_BSTR:
      break;
    default:
      return false;  // interfaces and records are not read here
  }
  // The element is written into the VARIANT's value union, which holds
  // every type above.
  if (FAILED(SafeArrayGetElement(array, indices, &element->bstrVal))) return false;
  // Set only once the value is in place; after a failed read the element stays VT_EMPTY and
  // clearing it frees nothing.
  V_VT(element) = type;
  return true;
}

STDMETHODIMP CReadVarRMMaster2::OnDataChanged(VARIANT values, VARIANT /*names*/, VARIANT time_stamps,
                                              VARIANT qualities, VARIANT /*errors*/, VARIANT /*context*/) {
  USHORT quality = kDefaultQuality;
  VARIANT element;
  if (FirstElement(qualities, &element) && V_VT(&element) != VT_EMPTY && V_VT(&element) != VT_NULL) {
    VARIANT converted;
    VariantInit(&converted);
    if (SUCCEEDED(VariantChangeType(&converted, &element, 0, VT_UI2))) quality = converted.uiVal;
    VariantClear(&converted);
  }
  VariantClear(&element);
  // The default 64 is 0x40, so a change without a readable quality passes this test, while a
  // delivered 0x18 gives 0 and is dropped.
  if ((quality & 0xC0) == 0) return E_FAIL;

  // Read as the runtime delivers it; not used further.
  if (FirstElement(time_stamps, &element)) VariantClear(&element);

  if (!FirstElement(values, &element)) return E_FAIL;
  LONG rm_master = 0;
  switch (V_VT(&element)) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_UI1: {
      VARIANT converted;
      VariantInit(&converted);
      // Floating-point values are rounded here, before the test for zero: 0.4 becomes 0 and asks
      // for standby, 0.6 becomes 1 and asks for master.
      const HRESULT hr = VariantChangeType(&converted, &element, 0, VT_I4);
      VariantClear(&element);
      if (FAILED(hr)) return E_FAIL;
      rm_master = converted.lVal;
      break;
    }
    default:
      VariantClear(&element);
      return E_FAIL;
  }
  char line[128];
  std::snprintf(line, sizeof line, "CReadVarRMMaster2::OnDataChanged - set to lRMMaster = %X",
                static_cast<unsigned>(rm_master));
  host_->Trace(1, line);

  int state = RCEI_UNINITIALIZED;
  {
    std::lock_guard hold(host_->StateLock());
    state = host_->DriverState();
  }
  HRESULT hr = E_FAIL;
  if (state == RCEI_MASTER || state == RCEI_STANDBY) {
    if (rm_master != 0) {
      host_->UptimeInput(true);
      hr = host_->TrySetState(RCEI_MASTER, kWaitPeriods);
    }
    // For a non-zero value this repeats a failed master request once; for zero it makes the only
    // request, for standby.
    if (FAILED(hr) || rm_master == 0) hr = host_->TrySetState(rm_master != 0 ? RCEI_MASTER : RCEI_STANDBY, kWaitPeriods);
  }
  if (FAILED(hr)) host_->BroadcastState();
  std::snprintf(line, sizeof line, "CReadVarRMMaster2::OnDataChanged - return hr = %X", static_cast<unsigned>(hr));
  host_->Trace(1, line);
  return hr;
}

}  // namespace zyl::redundancy
