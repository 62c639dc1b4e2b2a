// AHC::CTandrel: the notification sink that the health check hands to the
// redundancy control with IRedundancyConnect::Connect. It stores the
// notified redundancy state and answers the periodic health checks from the
// state the application reports.
//
// A COM object (dual ITandrel2; its IDispatch half takes the type
// information of ITandrel2 from the registered type library TANDRELLib 1.0)
// owned by reference counting: the library releases its own reference once
// the redundancy control has it. It holds a shared reference to the health
// state, never a pointer to the CApplicationHealthCheck object, so calls that
// arrive after the object is gone answer from the last state.
//
// Threads: called on the redundancy control's COM threads (multithreaded
// apartment), any number at once.
#pragma once

#include <memory>

#include "diagnosis/pellwin/diagnosis_binding.h"
#include "diagnosis/pellwin/health_state.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "tandrel.h"

namespace AHC {

// TANDRELLib 1.0, from its registration.
extern const zyl::com::TypeLibrary kTandrelLibrary;

class CTandrel : public zyl::com::ObjectRoot,
                 public zyl::com::DualInterface<ITandrel2, kTandrelLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;

  CTandrel(std::shared_ptr<CHealthState> state, std::shared_ptr<CDiagnosisBinding> trace)
      : m_state(std::move(state)), m_trace(std::move(trace)) {}

  // Makes a sink with one reference for the caller.
  static HRESULT Create(std::shared_ptr<CHealthState> state,
                        std::shared_ptr<CDiagnosisBinding> trace, ITandrel2** sink);

  // S_OK; E_INVALIDARG (traced) for a value outside TandrelEnum.
  STDMETHODIMP StateNotification(TandrelEnum state) override;
  // S_OK while the application is healthy (the VARIANT stays untouched);
  // E_FAIL while it is faulty, with the error text as a BSTR in `reserved`
  // (when given).
  STDMETHODIMP HealthCheck(VARIANT* reserved) override;

 private:
  std::shared_ptr<CHealthState> m_state;
  std::shared_ptr<CDiagnosisBinding> m_trace;
};

}  // namespace AHC
