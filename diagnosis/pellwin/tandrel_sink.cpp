/*
 * Receives the redundancy control's calls and turns them into reads and writes of the shared
 * health state. A notification inside the enum is stored as the server state; a health check is
 * answered with an HRESULT and, on a fault, the error text.
 */
#include "diagnosis/pellwin/tandrel_sink.h"

#include <string>

#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"

namespace AHC {

const zyl::com::TypeLibrary kTandrelLibrary{&LIBID_TANDRELLib, 1, 0, nullptr};

HRESULT CTandrel::Create(std::shared_ptr<CHealthState> state,
                         std::shared_ptr<CDiagnosisBinding> trace, ITandrel2** sink) {
  return zyl::com::CreateObject<CTandrel>(nullptr, sink, std::move(state), std::move(trace));
}

STDMETHODIMP CTandrel::StateNotification(TandrelEnum state) {
  int value = static_cast<int>(state);
  if (value < RCE_UNINITALIZED || value > RCE_FAULT) {
    m_trace->Trace(kTypeError, "AHC::CTandrel::StateNotification - invalid state %d refused",
                   value);
    return E_INVALIDARG;
  }
  m_trace->Trace(kTypeInfo, "AHC::CTandrel::StateNotification - state %d received", value);
  m_state->SetServerState(value);
  return S_OK;
}

STDMETHODIMP CTandrel::HealthCheck(VARIANT* reserved) {
  // A healthy check ends here without lock or string; a faulty one then reads state and text
  // together, as a report may arrive in between.
  if (m_state->GetApplicationState() != 2) return S_OK;
  std::string text;
  if (m_state->ReadForHealthCheck(&text) != 2) return S_OK;  // healthy again meanwhile
  if (reserved != nullptr) {
    const std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(text);  // the ANSI code page
    // Frees what the caller's VARIANT held before its type and pointer are overwritten.
    VariantClear(reserved);
    reserved->vt = VT_BSTR;
    reserved->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  return E_FAIL;
}

}  // namespace AHC
