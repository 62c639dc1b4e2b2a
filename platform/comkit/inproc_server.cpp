// The class table and exports of in-process servers.
#include "platform/comkit/inproc_server.h"

#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace zyl::com {

HRESULT InprocServer::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (const ClassEntry& entry : classes_) {
    if (entry.registration.clsid == nullptr || *entry.registration.clsid != rclsid) continue;
    ClassFactory* factory = ClassFactory::New(&module_, entry.create, true);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

std::u16string InprocServer::LibraryPath() const {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(this), &module))
    return {};
  std::u16string path(4096, u'\0');
  DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return path;
}

HRESULT InprocServer::RegisterServer() {
  const std::u16string path = LibraryPath();
  if (path.empty()) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  for (const ClassEntry& entry : classes_) {
    hr = RegisterComClass(entry.registration, ServerKind::kInproc, path);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr) && type_lib_ != nullptr && type_lib_->file != nullptr)
    hr = RegisterTypeLibrary(*type_lib_, path.substr(0, path.rfind(u'/')));
  if (FAILED(hr)) UnregisterServer();
  return hr;
}

HRESULT InprocServer::UnregisterServer() {
  HRESULT hr = S_OK;
  for (const ClassEntry& entry : classes_) {
    HRESULT step = UnregisterComClass(entry.registration);
    if (FAILED(step) && SUCCEEDED(hr)) hr = step;
  }
  if (type_lib_ != nullptr && type_lib_->file != nullptr) {
    const std::u16string path = LibraryPath();
    HRESULT step = UnregisterTypeLibrary(*type_lib_, path.substr(0, path.rfind(u'/')));
    // A library that was never registered is nothing to undo.
    if (FAILED(step) && step != TYPE_E_REGISTRYACCESS && SUCCEEDED(hr)) hr = step;
  }
  return hr;
}

}  // namespace zyl::com
