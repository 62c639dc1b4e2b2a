// The request functions and CODIRequest: one agent activation and one call
// per request; enumerations walk the answer's items in order.
#include "discovery/odi_library.h"
#include "discovery/odi_record.h"
#include "discovery/scarrow.h"
#include "ostrig.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::discovery {
namespace {

using ItemCallback = void (*)(void* context, CODIRecord* record);

// Calls `each` for every item of a list answer, in order. S_FALSE when the
// list simply ended.
HRESULT ForEachItem(const WCHAR* list, bool objects, ItemCallback each, void* context) {
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(list, &root);
  if (FAILED(hr)) return hr;
  for (LONG index = 0;; ++index) {
    xml::xmlNode child;
    hr = xml::xmlGetChildAt(root, index, &child);
    if (hr != S_OK) break;
    Text item;
    xml::xmlGetXml(child, item.out());
    const WCHAR* text = item.get() ? item.get() : u"";
    CODIRecord record = objects ? CODIRecord::FromObject(text) : CODIRecord::FromComputer(text);
    each(context, &record);
  }
  return FAILED(hr) ? hr : S_FALSE;
}

HRESULT ComputerInfo(const WCHAR* caller, const WCHAR* computer, const WCHAR* key, BSTR* answer) {
  Text caller_text(SysAllocString(caller));
  Text computer_text(SysAllocString(computer));
  Text key_text(SysAllocString(key));
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  hr = agent->getComputerInfo(caller_text.get(), computer_text.get(), key_text.get(), answer);
  agent->Release();
  return hr;
}

}  // namespace
}  // namespace zyl::discovery

using namespace zyl::discovery;
namespace xml = zyl::xml;

extern "C" {

HRESULT odi_ostrigTalk(const WCHAR*, const WCHAR* command, BSTR* answer) { return talkByString(command, answer); }

HRESULT odi_getComputerList(const WCHAR* caller, const WCHAR* filter, BSTR* list) {
  xml::xmlNode filter_root;
  HRESULT hr = xml::xmlLoad(filter ? filter : u"<Filter><Computer>*</Computer></Filter>", &filter_root);
  if (FAILED(hr)) return hr;
  xml::xmlNode request;
  hr = xml::xmlLoad(u"<GetComputerList/>", &request);
  if (FAILED(hr)) return hr;
  xml::xmlAppendChildText(request, u"MyID", caller ? caller : u"");
  xml::xmlAppendNodeCopy(request, filter_root);
  return talkByXDOM(request, list);
}

HRESULT odi_getObjectList(const WCHAR* caller, const WCHAR* filter, BSTR* list) {
  // The caller id is written as character data, so that it cannot change
  // the request's structure.
  const std::u16string id = xml::EscapeText(caller ? caller : u"");
  Text request(formatBSTR(u"<GetObjectList>%ls<CallerID>%ls</CallerID></GetObjectList>", filter ? filter : u"<Filter/>",
                          id.c_str()));
  if (!request.get()) return E_OUTOFMEMORY;
  return talkByString(request.get(), list);
}

HRESULT odi_enumComputerList(const WCHAR* caller, const WCHAR* filter, ODI_ENUM_COMPUTER_CALLBACK callback,
                             void* context) {
  Text list;
  const HRESULT hr = odi_getComputerList(caller, filter, list.out());
  if (FAILED(hr)) return hr;
  struct Call {
    ODI_ENUM_COMPUTER_CALLBACK callback;
    void* context;
  } call{callback, context};
  return ForEachItem(
      list.get() ? list.get() : u"", false,
      [](void* raw, CODIRecord* record) {
        auto* c = static_cast<Call*>(raw);
        if (c->callback) c->callback(c->context, record, record->computer ? record->computer->c_str() : nullptr);
      },
      &call);
}

HRESULT odi_enumObjectList(const WCHAR* caller, const WCHAR* filter, ODI_ENUM_OBJECT_CALLBACK callback,
                           void* context) {
  Text list;
  const HRESULT hr = odi_getObjectList(caller, filter, list.out());
  if (FAILED(hr)) return hr;
  struct Call {
    ODI_ENUM_OBJECT_CALLBACK callback;
    void* context;
  } call{callback, context};
  return ForEachItem(
      list.get() ? list.get() : u"", true,
      [](void* raw, CODIRecord* record) {
        auto* c = static_cast<Call*>(raw);
        if (c->callback)
          c->callback(c->context, record, record->namePart ? record->namePart->c_str() : nullptr,
                      record->data ? record->data->c_str() : nullptr);
      },
      &call);
}

HRESULT odi_getComputerInfo(const WCHAR* caller, const WCHAR* computer, const WCHAR* key, BSTR* answer) {
  return ComputerInfo(caller, computer, key, answer);
}

HRESULT odi_resolveComputerIP(const WCHAR* caller, DWORD address, BSTR* name) {
  if (!name) return E_POINTER;
  return ComputerInfo(caller, AddressText(address).c_str(), u"ResolveIP", name);
}

HRESULT odi_resolveComputerName(const WCHAR* caller, const WCHAR* name, DWORD* address, DWORD* mask) {
  if (!address) return E_POINTER;
  Text text;
  const HRESULT hr = ComputerInfo(caller, name, u"IP", text.out());
  if (FAILED(hr)) return hr;
  const DWORD value = ipStringToAddress(text.get());
  // An answer that is no address is no success: only the four numbers of an
  // address, each below 256, read back as the same text.
  if (AddressText(value) != text.str()) return E_INVALIDARG;
  *address = value;
  if (mask) {
    Text mask_text;
    *mask = SUCCEEDED(ComputerInfo(caller, name, u"Mask", mask_text.out())) ? ipStringToAddress(mask_text.get()) : 0;
  }
  return hr;
}

HRESULT odi_getObjectInfo(const WCHAR* caller, LONG id, const WCHAR* request, BSTR* answer) {
  Text caller_text(SysAllocString(caller));
  Text request_text(SysAllocString(request));
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  hr = agent->getObjectInfo(caller_text.get(), id, request_text.get(), answer);
  agent->Release();
  return hr;
}

HRESULT odi_getObjIDFromFQName(const WCHAR*, const WCHAR* fq_name, LONG* id) {
  Text name(SysAllocString(fq_name));
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  hr = agent->lookUpObject(name.get(), id);
  agent->Release();
  return hr;
}

HRESULT odi_getObjectDataByFQName(const WCHAR* caller, const WCHAR* fq_name, BSTR* answer) {
  Text caller_text(SysAllocString(caller));
  Text name(SysAllocString(fq_name));
  Text request(SysAllocString(u"Data"));
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  hr = agent->getObjectInfoByName(caller_text.get(), name.get(), request.get(), answer);
  agent->Release();
  return hr;
}

HRESULT sendV60String(const WCHAR* data, const WCHAR* address) {
  Text data_text(SysAllocString(data));
  Text address_text(SysAllocString(address));
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  hr = agent->sendV60String(data_text.get(), address_text.get());
  agent->Release();
  return hr;
}

}  // extern "C"

// ---- CODIRequest ----

CODIRequest::CODIRequest(const WCHAR* caller) : m_callerId(caller ? SysAllocString(caller) : nullptr) {}
CODIRequest::~CODIRequest() { SysFreeString(m_callerId); }
CODIRequest::CODIRequest(const CODIRequest& other)
    : m_callerId(other.m_callerId ? SysAllocStringLen(other.m_callerId, SysStringLen(other.m_callerId)) : nullptr) {}
CODIRequest& CODIRequest::operator=(const CODIRequest& other) {
  if (this != &other) {
    BSTR copy = other.m_callerId ? SysAllocStringLen(other.m_callerId, SysStringLen(other.m_callerId)) : nullptr;
    SysFreeString(m_callerId);
    m_callerId = copy;
  }
  return *this;
}

void CODIRequest::onEnumObject(void*, const WCHAR*, const WCHAR*) {}
void CODIRequest::onEnumComputer(void*, const WCHAR*) {}

HRESULT CODIRequest::ostrigTalk(WCHAR* command, WCHAR** answer) { return odi_ostrigTalk(m_callerId, command, answer); }
HRESULT CODIRequest::getComputerList(const WCHAR* filter, WCHAR** list) {
  return odi_getComputerList(m_callerId, filter, list);
}
HRESULT CODIRequest::enumComputerList(const WCHAR* filter) {
  return odi_enumComputerList(
      m_callerId, filter,
      [](void* self, void* record, const WCHAR* computer) -> HRESULT {
        static_cast<CODIRequest*>(self)->onEnumComputer(record, computer);
        return S_OK;
      },
      this);
}
HRESULT CODIRequest::getComputerInfo(const WCHAR* computer, const WCHAR* key, WCHAR** answer) {
  return odi_getComputerInfo(m_callerId, computer, key, answer);
}
HRESULT CODIRequest::resolveComputerIP(DWORD address, WCHAR** name) {
  return odi_resolveComputerIP(m_callerId, address, name);
}
HRESULT CODIRequest::resolveComputerName(const WCHAR* name, DWORD* address, DWORD* mask) {
  return odi_resolveComputerName(m_callerId, name, address, mask);
}
HRESULT CODIRequest::getObjectList(const WCHAR* filter, WCHAR** list) {
  return odi_getObjectList(m_callerId, filter, list);
}
HRESULT CODIRequest::enumObjectList(const WCHAR* filter) {
  return odi_enumObjectList(
      m_callerId, filter,
      [](void* self, void* record, const WCHAR* name, const WCHAR* data) -> HRESULT {
        static_cast<CODIRequest*>(self)->onEnumObject(record, name, data);
        return S_OK;
      },
      this);
}
HRESULT CODIRequest::getObjectInfo(LONG id, const WCHAR* request, WCHAR** answer) {
  return odi_getObjectInfo(m_callerId, id, request, answer);
}
HRESULT CODIRequest::getObjectProp(LONG id, const WCHAR* request, WCHAR** answer) {
  return odi_getObjectInfo(m_callerId, id, request, answer);
}
HRESULT CODIRequest::lookUpObject(const WCHAR* name, LONG* id) { return odi_getObjIDFromFQName(m_callerId, name, id); }
HRESULT CODIRequest::setMyID(const WCHAR* id) {
  if (!id) return E_FAIL;
  BSTR copy = SysAllocString(id);
  if (!copy) return E_OUTOFMEMORY;
  SysFreeString(m_callerId);
  m_callerId = copy;
  return S_OK;
}
