// Error objects for the calling thread.
#include "platform/comkit/error_support.h"

#include "platform/apartment/error_info.h"
#include "platform/base/errors.h"

namespace zyl::com {

HRESULT ReportError(HRESULT hr, REFIID iid, const char16_t* description, const char16_t* source) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) {
    SetErrorInfo(0, nullptr);
    return hr;
  }
  create->SetGUID(iid);
  if (source != nullptr) create->SetSource(const_cast<LPOLESTR>(source));
  if (description != nullptr) create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) &&
      info != nullptr) {
    SetErrorInfo(0, info);
    info->Release();
  } else {
    SetErrorInfo(0, nullptr);
  }
  create->Release();
  return hr;
}

}  // namespace zyl::com
