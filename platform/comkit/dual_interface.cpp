// Loading and caching the type information of dual interfaces.
#include "platform/comkit/dual_interface.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/base/guid.h"
#include "platform/com/type_lib_registration.h"

namespace zyl::com {
namespace {

using zyl::platform::FormatGuid;

std::u16string FormatNumber(unsigned n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// Type information kept for the process's lifetime (deliberately never
// released: dual-interface objects may be called until the very end).
std::mutex g_cache_lock;
std::map<std::u16string, ITypeInfo*>& Cache() {
  static auto* cache = new std::map<std::u16string, ITypeInfo*>();
  return *cache;
}

}  // namespace

HRESULT LoadTypeLibrary(const TypeLibrary& lib, ITypeLib** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (lib.file != nullptr) return LoadTypeLib(lib.file, out);
  if (lib.libid == nullptr) return E_INVALIDARG;
  return LoadRegTypeLib(*lib.libid, lib.major, lib.minor, 0, out);
}

HRESULT GetTypeInfoOf(const TypeLibrary& lib, REFIID iid, ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // libid|major.minor|file|iid names one entry.
  std::u16string key = FormatGuid(lib.libid != nullptr ? *lib.libid : GUID_NULL) + u"|" +
                       FormatNumber(lib.major) + u"." + FormatNumber(lib.minor) + u"|" +
                       (lib.file != nullptr ? std::u16string(lib.file) : std::u16string()) + u"|" +
                       FormatGuid(iid);
  std::lock_guard<std::mutex> guard(g_cache_lock);
  auto it = Cache().find(key);
  if (it == Cache().end()) {
    ITypeLib* tlb = nullptr;
    HRESULT hr = LoadTypeLibrary(lib, &tlb);
    if (FAILED(hr)) return hr;
    ITypeInfo* info = nullptr;
    hr = tlb->GetTypeInfoOfGuid(iid, &info);
    tlb->Release();
    if (FAILED(hr)) return hr;
    it = Cache().emplace(key, info).first;
  }
  it->second->AddRef();
  *out = it->second;
  return S_OK;
}

}  // namespace zyl::com
