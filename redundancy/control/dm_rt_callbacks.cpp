/*
 * Carries the data manager's connection events to the host. A state change goes first into the
 * host's list and, only if the connection is listed there, on to the watch; an online edit becomes
 * an add or remove call on the host.
 */
#include "redundancy/control/dm_rt_callbacks.h"

#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"

namespace zyl::redundancy {
namespace {

constexpr DWORD kASTraceLevel = 32;

// Takes the length from the BSTR, so embedded nulls survive; a null BSTR becomes an empty string.
std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

}  // namespace

STDMETHODIMP CDmRtConnStateChangeCB::StateChanged(BSTR connection_name, LONG state) {
  char line[512];
  std::snprintf(line, sizeof line, "CDmRtConnStateChangeCB::StateChanged - ASConnName: \"%s\" state: %X",
                connection_name ? zyl::platform::Utf16ToUtf8Lossy(Text(connection_name)).c_str() : "NULL",
                static_cast<unsigned>(state));
  host_->Trace(kASTraceLevel, line);
  if (connection_name == nullptr) return S_OK;
  const std::u16string name = Text(connection_name);
  // An unlisted connection stops here, so the watch never hears of a name the list does not hold.
  if (!host_->StoreConnectionState(name, state)) return S_OK;
  LONG cookie = 0;
  IASConnectionWatch* watch = host_->RuntimeProvider(&cookie);
  if (watch == nullptr) return S_OK;
  VARIANT names;
  VariantInit(&names);
  V_VT(&names) = VT_BSTR;
  names.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  VARIANT states;
  VariantInit(&states);
  V_VT(&states) = VT_I4;
  // The watch counts differently from the data manager: 0 becomes 1 (in order), any other value 2
  // (disturbed).
  states.lVal = state == 0 ? 1 : 2;
  VARIANT errors;
  VariantInit(&errors);
  watch->Update(cookie, names, states, &errors);
  // Frees the name allocated above and whatever the watch put into errors; states holds a plain
  // integer and needs no clearing.
  VariantClear(&names);
  VariantClear(&errors);
  // Gives back the reference that RuntimeProvider took for this call.
  watch->Release();
  return S_OK;
}

STDMETHODIMP CDmRtConnOnlineEditCB::ConnectionOnlineEditCB(BSTR connection_name, LONG reason) {
  char line[512];
  std::snprintf(line, sizeof line,
                "CDmRtConnStateChangeCB::ConnectionOnlineEditCB - ASConnName: \"%s\" lReason = 0X%X",
                connection_name ? zyl::platform::Utf16ToUtf8Lossy(Text(connection_name)).c_str() : "NULL",
                static_cast<unsigned>(reason));
  host_->Trace(kASTraceLevel, line);
  const std::u16string name = Text(connection_name);
  // An empty name must not get through: EnumASConnections would take it as the whole list and
  // rebuild or clear it.
  if (name.empty()) return E_INVALIDARG;
  // Reason 0 means added; every other reason is treated as removed.
  return host_->EnumASConnections(name, reason == 0);
}

}  // namespace zyl::redundancy
