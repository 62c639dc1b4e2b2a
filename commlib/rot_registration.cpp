#include "commlib/rot_registration.h"

#include "platform/base/errors.h"
#include "platform/remoting/running_object_table.h"

extern "C" HRESULT RegisterInROT(LPCWSTR name, IUnknown* object, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (name == nullptr || object == nullptr) return E_INVALIDARG;
  IMoniker* moniker = nullptr;
  HRESULT hr = CreateItemMoniker(u"!", name, &moniker);
  if (FAILED(hr)) return hr;
  IRunningObjectTable* table = nullptr;
  hr = GetRunningObjectTable(0, &table);
  if (SUCCEEDED(hr)) {
    hr = table->IsRunning(moniker);
    if (SUCCEEDED(hr)) {
      DWORD registered = 0;
      hr = table->Register(0, object, moniker, &registered);
      if (SUCCEEDED(hr)) {
        *cookie = registered;
        hr = S_OK;
      }
    }
    table->Release();
  }
  moniker->Release();
  return hr;
}

extern "C" HRESULT UnregisterInROT(DWORD cookie) {
  IRunningObjectTable* table = nullptr;
  HRESULT hr = GetRunningObjectTable(0, &table);
  if (FAILED(hr)) return hr;
  hr = table->Revoke(cookie);
  table->Release();
  return SUCCEEDED(hr) ? S_OK : hr;
}
