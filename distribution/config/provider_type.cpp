#include "distribution/config/provider_type.h"

#include "common/base/diagnosis_base.h"
#include "distribution/broker/zyl_get_service.h"
#include "distribution/config/dc_map.h"
#include "distribution/config/mirrick_diagnosis.h"
#include "distribution/config/mirrick_module.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/base/guid.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/running_object_table.h"

namespace zyl::mirrick {
namespace {

using zyl::com::ComPtr;

bool Listed(const std::u16string& name) {
  return RegGetValueW(HKEY_LOCAL_MACHINE, kFirstLevelProvidersKey, name.c_str(), RRF_RT_ANY, nullptr, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

bool IsLocalHost(const std::u16string& host, const std::u16string& computer) {
  return _wcsicmp(host.c_str(), u"localhost") == 0 ||
         (!computer.empty() && _wcsicmp(host.c_str(), computer.c_str()) == 0);
}

std::u16string Text(BSTR b) { return std::u16string(b == nullptr ? u"" : b, SysStringLen(b)); }

}  // namespace

HRESULT CProviderType::CreateObject(BSTR server_bstr, BSTR host_bstr, IUnknown** object) {
  if (SysStringLen(server_bstr) == 0 || SysStringLen(host_bstr) == 0 || object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  const std::u16string server = Text(server_bstr);
  const std::u16string host = Text(host_bstr);
  const size_t colon = server.find(u':');
  if (colon != std::u16string::npos) {
    if (!Listed(server.substr(0, colon + 1))) {
      MIRRICK_TRACE(kTraceWarning, kLevelCalls, u"CProviderType::CreateObject - %s is no listed provider",
                    server.c_str());
      return REGDB_E_CLASSNOTREG;
    }
    const std::u16string name = u"host:" + host + u"!" + server;
    return CoGetObject(name.c_str(), nullptr, IID_IUnknown, reinterpret_cast<void**>(object));
  }
  const std::u16string prog_id = !server.empty() && server[0] == u'@' ? server.substr(1) : server;
  if (prog_id.empty() || !Listed(prog_id)) {
    MIRRICK_TRACE(kTraceWarning, kLevelCalls, u"CProviderType::CreateObject - %s is no listed provider",
                  prog_id.c_str());
    return REGDB_E_CLASSNOTREG;
  }
  if (!IsLocalHost(host, computer_)) {
    // Only what that computer publishes: never an activation there.
    HRESULT hr = ZylGetService(host.c_str(), prog_id.c_str(), nullptr, nullptr, IID_IUnknown,
                               reinterpret_cast<void**>(object), nullptr, nullptr);
    if (FAILED(hr))
      MIRRICK_TRACE(kTraceWarning, kLevelCalls, u"CProviderType::CreateObject - %s on %s through the broker => 0x%08X",
                    prog_id.c_str(), host.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(prog_id.c_str(), &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                          IID_IUnknown, reinterpret_cast<void**>(object));
}

HRESULT CProviderType::PrefixMap(ICDCMap** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  ComPtr<ICDCMap> map;
  HRESULT hr = zyl::com::CreateObject<CCDCMap>(MirrickModule(), map.out());
  if (FAILED(hr)) return hr;
  ComPtr<IDistConfAdmin> admin;
  if (owner_ == nullptr) return E_POINTER;
  hr = owner_->QueryInterface(IID_IDistConfAdmin, admin.out_void());
  if (FAILED(hr)) return hr;
  VARIANT rows;
  VariantInit(&rows);
  hr = admin->GetServerPrefixes(server_type_, &rows);
  if (FAILED(hr)) {
    VariantClear(&rows);
    return hr;
  }
  if (rows.vt != (VT_ARRAY | VT_VARIANT) || rows.parray == nullptr) {
    VariantClear(&rows);
    return E_FAIL;
  }
  SAFEARRAY* table = rows.parray;
  if (SafeArrayGetDim(table) == 2) {
    LONG low0 = 0, high0 = -1, low1 = 0, high1 = -1;
    SafeArrayGetLBound(table, 1, &low0);
    SafeArrayGetUBound(table, 1, &high0);
    SafeArrayGetLBound(table, 2, &low1);
    SafeArrayGetUBound(table, 2, &high1);
    const LONG count = high0 - low0 + 1;
    for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) {
      if (high1 - low1 + 1 != 2) {
        hr = E_INVALIDARG;
        break;
      }
      VARIANT key, value;
      VariantInit(&key);
      VariantInit(&value);
      LONG at_key[2] = {low0 + i, low1};
      LONG at_value[2] = {low0 + i, low1 + 1};
      hr = SafeArrayGetElement(table, at_key, &key);
      if (SUCCEEDED(hr)) hr = SafeArrayGetElement(table, at_value, &value);
      if (SUCCEEDED(hr) && key.vt == VT_BSTR && value.vt == VT_BSTR) {
        if (_wcsicmp(value.bstrVal == nullptr ? u"" : value.bstrVal, u"localhost") == 0) {
          BSTR name = SysAllocString(computer_.c_str());
          if (name == nullptr) hr = E_OUTOFMEMORY;
          SysFreeString(value.bstrVal);
          value.bstrVal = name;
        }
        if (SUCCEEDED(hr)) hr = map->SetAt(key.bstrVal, value.bstrVal);
      }
      VariantClear(&key);
      VariantClear(&value);
    }
  }
  VariantClear(&rows);
  if (FAILED(hr)) return hr;
  return map->QueryInterface(IID_ICDCMap, reinterpret_cast<void**>(out));
}

HRESULT CProviderType::HandOver(IUnknown* object, ICDCMap* map) {
  if (object == nullptr || map == nullptr) return E_INVALIDARG;
  if (owner_ == nullptr) return E_POINTER;
  ComPtr<IUnknown> owner;
  HRESULT hr = owner_->QueryInterface(IID_IUnknown, owner.out_void());
  if (FAILED(hr)) return hr;
  ComPtr<IPutConfig2> put2;
  if (SUCCEEDED(object->QueryInterface(IID_IPutConfig2, put2.out_void())) && put2)
    return put2->PutConfig(owner.get(), map, server_type_);
  ComPtr<IPutConfig> put;
  if (SUCCEEDED(object->QueryInterface(IID_IPutConfig, put.out_void())) && put)
    return put->PutConfig(owner.get(), map);
  return S_OK;
}

HRESULT CProviderType::CreateProvider(BSTR iid_text, BSTR host, BSTR server, IUnknown** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (owner_ == nullptr) return E_POINTER;
  ComPtr<IUnknown> object;
  HRESULT hr = CreateObject(server, host, object.out());
  if (FAILED(hr)) return hr;
  if (!object) return E_FAIL;
  IID iid{};
  hr = CLSIDFromString(iid_text == nullptr ? u"" : iid_text, &iid);
  if (FAILED(hr)) return hr;
  ComPtr<ICDCMap> map;
  hr = PrefixMap(map.out());
  if (FAILED(hr)) return hr;
  hr = HandOver(object.get(), map.get());
  if (FAILED(hr)) return hr;
  return object->QueryInterface(iid, reinterpret_cast<void**>(out));
}

}  // namespace zyl::mirrick
