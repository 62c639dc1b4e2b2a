/*
 * Writes runtime tags one at a time through IVar2 and traces each result. WriteServerName and
 * WriteState build a VARIANT per tag and pass it to WriteTag, which makes the call and then clears
 * the VARIANT, so the same variable can be refilled for the next tag. WriteState holds the tag
 * lock across its whole sequence; WriteServerName does not take it.
 */
#include "redundancy/control/runtime_tags.h"

#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/redundancy_state.h"

namespace zyl::redundancy {
namespace {

// The caller owns the BSTR and must release it with VariantClear; WriteTag does that for the
// values it is given.
VARIANT Text(const std::u16string& text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

VARIANT Word(USHORT value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_UI2;
  v.uiVal = value;
  return v;
}

std::string Narrow(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

}  // namespace

USHORT RedundantServerState(int rcei) {
  switch (rcei) {
    case RCEI_STANDALONE: return 4;
    case RCEI_MASTER: return 1;
    case RCEI_STANDBY: return 2;
    case RCEI_FAULT_ERROR:
    case RCEI_DISABLED: return 3;
    default: return 0;
  }
}

// Takes over the contents of `value`: it is cleared whatever the write returns, so callers must
// not read it afterwards.
HRESULT CRuntimeTags::WriteTag(IVar2* var, const char16_t* name, VARIANT* value) {
  VARIANT names = Text(name);
  LONG zero = 0;
  VARIANT flags;
  VariantInit(&flags);
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 1);
  LONG index = 0;
  // If the array cannot be created, flags stays VT_EMPTY and the write is still attempted.
  if (array != nullptr) {
    SafeArrayPutElement(array, &index, &zero);
    V_VT(&flags) = VT_ARRAY | VT_I4;
    flags.parray = array;
  }
  VARIANT errors;
  VariantInit(&errors);
  const HRESULT hr = var->WriteVar(names, *value, flags, &errors);
  for (VARIANT* v : {&names, &flags, &errors, value}) VariantClear(v);
  return hr;
}

HRESULT CRuntimeTags::WriteServerName(IVar2* var, const std::u16string& computer) {
  VARIANT value = Text(computer);
  const HRESULT hr = WriteTag(var, u"@RM_SERVER_NAME", &value);
  char line[256];
  std::snprintf(line, sizeof line, "RC_Mod::InitOstlin - setting %s -> %s : hr = %X", "@RM_SERVER_NAME",
                Narrow(computer).c_str(), static_cast<unsigned>(hr));
  sink_->Trace(1, line);
  return hr;
}

HRESULT CRuntimeTags::WriteState(IVar2* var, int rcei, const std::u16string& computer,
                                 const std::u16string& partner) {
  if (var == nullptr) return E_FAIL;
  std::lock_guard hold(tag_lock_);
  char line[256];
  const USHORT state = RedundantServerState(rcei);
  VARIANT value = Word(state);
  HRESULT hr = WriteTag(var, u"@RedundantServerState", &value);
  std::snprintf(line, sizeof line, "RC_Mod::SetDMVars - setting %s -> %u : hr = %X", "@RedundantServerState", state,
                static_cast<unsigned>(hr));
  sink_->Trace(1, line);
  // State 0 leaves the two master tags with whatever they held before.
  if (state == 0) return hr;
  const USHORT master = state == 1 ? 1 : 0;
  value = Word(master);
  hr = WriteTag(var, u"@RM_MASTER", &value);
  std::snprintf(line, sizeof line, "RC_Mod::SetDMVars - setting %s -> %u : hr = %X", "@RM_MASTER", master,
                static_cast<unsigned>(hr));
  sink_->Trace(1, line);
  // For example, standby gives state 2, so master is 0 and the partner's name is written.
  const std::u16string& name = master ? computer : partner;
  value = Text(name);
  hr = WriteTag(var, u"@RM_MASTER_NAME", &value);
  std::snprintf(line, sizeof line, "RC_Mod::SetDMVars - setting %s -> %s : hr = %X", "@RM_MASTER_NAME",
                Narrow(name).c_str(), static_cast<unsigned>(hr));
  sink_->Trace(1, line);
  // Only the name write's result is returned; failures of the earlier two appear just in the
  // trace.
  return hr;
}

}  // namespace zyl::redundancy
