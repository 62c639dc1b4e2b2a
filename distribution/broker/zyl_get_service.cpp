#include "distribution/broker/zyl_get_service.h"

#include <string>

#include "generic_proxy_lib.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "zylsvcpublisher.h"

namespace {

bool IsThisComputer(const WCHAR* host) {
  if (host == nullptr || *host == 0) return true;
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return false;
  return CompareStringOrdinal(host, -1, name, static_cast<int>(size), TRUE) == CSTR_EQUAL;
}

HRESULT LocalService(const WCHAR* progid, REFIID iid, void** object) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progid, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, iid, object);
}

HRESULT RemoteService(const WCHAR* host, const WCHAR* progid, REFIID iid, void** object) {
  IQvGenericProxy* proxy = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_GenericProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericProxy,
                                reinterpret_cast<void**>(&proxy));
  if (FAILED(hr)) return hr;
  BSTR server = SysAllocString(host);
  BSTR name = SysAllocString(progid);
  hr = server && name ? proxy->Initialize(server, name) : E_OUTOFMEMORY;
  SysFreeString(server);
  SysFreeString(name);
  IZylSvcPublisher* connector = nullptr;
  if (SUCCEEDED(hr)) hr = proxy->QueryInterface(IID_IZylSvcPublisher, reinterpret_cast<void**>(&connector));
  proxy->Release();
  if (FAILED(hr)) return hr;
  IUnknown* made = nullptr;
  hr = connector->CreateObject(0, &made);
  connector->Release();
  if (FAILED(hr)) return hr;
  if (made == nullptr) return E_FAIL;
  hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

}  // namespace

HRESULT ZylGetService(const WCHAR* host, const WCHAR* progid, void*, void*, REFIID iid, void** object, void*,
                      void*) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (progid == nullptr || *progid == 0) return E_INVALIDARG;
  return IsThisComputer(host) ? LocalService(progid, iid, object) : RemoteService(host, progid, iid, object);
}
