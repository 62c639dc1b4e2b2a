// CODIRequest and C2ndLanReq: a search of the discovery objects for the
// redundancy settings object ("RC-Settings") that a given computer
// publishes, and the MAC and IP texts of its secondary LAN adapter.
//
// CODIRequest keeps the caller id under which the ping library asks the
// discovery library and hands each object of an enumeration to its virtual
// onEnumObject, on the enumerating thread, before enumObjectList returns.
//
// Owner: the caller (a local object per search). Threads: one at a time.
#pragma once

#include <string>

#include "monitor/plonder/scarrow_link.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

namespace plonder {

class CODIRequest {
 public:
  // `link` must be bound and outlive the request.
  CODIRequest(const ScarrowLink& link, const WCHAR* caller_id);
  CODIRequest(const CODIRequest&) = delete;
  CODIRequest& operator=(const CODIRequest&) = delete;

  // The discovery library's enumeration: S_FALSE when the list ended, or
  // its failure.
  HRESULT enumObjectList(const WCHAR* filter);
  HRESULT getObjectInfo(LONG id, const WCHAR* request, BSTR* answer);

  virtual HRESULT onEnumObject(void* record, const WCHAR* name, const WCHAR* data);
  virtual HRESULT onEnumComputer(void* record, const WCHAR* computer);

 protected:
  ~CODIRequest();
  const ScarrowLink& link_;

 private:
  BSTR caller_id_;
};

class C2ndLanReq : public CODIRequest {
 public:
  explicit C2ndLanReq(const ScarrowLink& link);

  // The "MAC" and "IP" properties of the settings object of `computer`
  // (compared without case): S_OK with both texts (the caller frees them);
  // E_INVALIDARG for a null or empty computer or null outs;
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the computer publishes no such
  // object; else the failure of the search or of a property read, with both
  // outs null.
  HRESULT getProps(const WCHAR* computer, BSTR* mac, BSTR* ip);

  HRESULT onEnumObject(void* record, const WCHAR* name, const WCHAR* data) override;

 private:
  std::u16string computer_;
  LONG id_ = 0;
  bool found_ = false;
};

}  // namespace plonder
