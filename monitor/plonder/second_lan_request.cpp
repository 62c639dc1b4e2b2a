#include "monitor/plonder/second_lan_request.h"

#include "platform/base/wide_string.h"

namespace plonder {
namespace {

HRESULT ForwardObject(void* context, void* record, const WCHAR* name, const WCHAR* data) {
  return static_cast<CODIRequest*>(context)->onEnumObject(record, name, data);
}

}  // namespace

CODIRequest::CODIRequest(const ScarrowLink& link, const WCHAR* caller_id)
    : link_(link), caller_id_(caller_id != nullptr ? SysAllocString(caller_id) : nullptr) {}

CODIRequest::~CODIRequest() { SysFreeString(caller_id_); }

HRESULT CODIRequest::enumObjectList(const WCHAR* filter) {
  return link_.enumObjectList(caller_id_, filter, &ForwardObject, this);
}

HRESULT CODIRequest::getObjectInfo(LONG id, const WCHAR* request, BSTR* answer) {
  return link_.getObjectInfo(caller_id_, id, request, answer);
}

HRESULT CODIRequest::onEnumObject(void*, const WCHAR*, const WCHAR*) { return S_OK; }
HRESULT CODIRequest::onEnumComputer(void*, const WCHAR*) { return S_OK; }

C2ndLanReq::C2ndLanReq(const ScarrowLink& link) : CODIRequest(link, u"CReduLan::initODI()") {}

HRESULT C2ndLanReq::onEnumObject(void* record, const WCHAR*, const WCHAR*) {
  const WCHAR* computer = link_.getObjectComputer(record);
  if (!found_ && computer != nullptr && _wcsicmp(computer, computer_.c_str()) == 0) {
    id_ = link_.getObjectID(record);
    found_ = true;
  }
  return S_OK;
}

HRESULT C2ndLanReq::getProps(const WCHAR* computer, BSTR* mac, BSTR* ip) {
  if (computer == nullptr || computer[0] == 0 || mac == nullptr || ip == nullptr)
    return E_INVALIDARG;
  *mac = *ip = nullptr;
  computer_ = computer;
  found_ = false;
  id_ = 0;
  const HRESULT listed = enumObjectList(u"<Filter><Type>RC-Settings</Type></Filter>");
  if (FAILED(listed)) return listed;
  if (!found_) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  HRESULT hr = link_.getObjectInfo(u"C2ndLanReq:getProps", id_, u"MAC", mac);
  if (SUCCEEDED(hr)) hr = link_.getObjectInfo(u"C2ndLanReq:getProps", id_, u"IP", ip);
  if (FAILED(hr)) {
    SysFreeString(*mac);
    SysFreeString(*ip);
    *mac = *ip = nullptr;
  }
  return hr;
}

}  // namespace plonder
