// Rich error information from COM classes: ISupportErrorInfo for a list of
// interfaces, and ReportError, which puts an error object on the calling
// thread and returns the HRESULT so that a method can end with
//
//   return zyl::com::ReportError(E_INVALIDARG, IID_IMeter, u"The range is empty", u"Meter");
//
// Callers that get a failure from a supporting interface read the object
// with GetErrorInfo; late-bound callers find it in EXCEPINFO.
//
// Threads: any thread; the error object goes to the calling thread's slot
// (see the apartment area's error_info.h).
#pragma once

#include "platform//com/object_interfaces.h"
#include "platform/base/errors.h"
#include "platform/com/uuid_of.h"

namespace zyl::com {

template <typename... I>
class SupportErrorInfo : public ISupportErrorInfo {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return ((riid == zyl::platform::uuid_of<I>()) || ...) ? S_OK : S_FALSE;
  }
};

// Sets the thread's error object (interface, source, description; null
// texts stay empty) and returns `hr`. When no error object can be made the
// thread's slot is cleared, so that no stale object is mistaken for this
// error; `hr` is returned either way.
HRESULT ReportError(HRESULT hr, REFIID iid, const char16_t* description,
                    const char16_t* source = nullptr);

}  // namespace zyl::com
