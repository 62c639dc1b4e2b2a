#include "discovery/common/wmi_request.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/trace_helper.h"
#include "discovery/common/wbem_providers.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/registry/computer_name.h"

namespace zyl::discovery {
namespace {

constexpr DWORD kTraceLevel = 0x80200000u;
constexpr size_t kMaxQueryChars = 4090;
constexpr size_t kMaxValueChars = 1023;
constexpr size_t kMaxPropertyLineChars = 2047;

std::u16string ComputerPath(const WCHAR* name_space) {
  WCHAR name[256] = {};
  DWORD size = 256;
  GetComputerNameW(name, &size);
  return std::u16string(u"\\\\") + name + u"\\root\\" + (name_space ? name_space : u"");
}

// Opens the namespace the way a management connection would: the only
// failure here is an unknown namespace, traced as a failed connection.
HRESULT Connect(const WCHAR* name_space, const char16_t* operation) {
  if (IsKnownNamespace(name_space)) return S_OK;
  const HRESULT hr = WBEM_E_INVALID_NAMESPACE;
  QvDTraceHelper::logError(kTraceLevel, u"CWMIRequest::%ls: pWmiLoc->ConnectServer(%ls) failed! (0x%X)\n",
                           operation, ComputerPath(name_space).c_str(), hr);
  return hr;
}

std::u16string Cut(std::u16string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::u16string ArrayText(SAFEARRAY* array) {
  std::u16string text;
  LONG low = 0, high = -1;
  if (!array || SafeArrayGetLBound(array, 1, &low) != S_OK || SafeArrayGetUBound(array, 1, &high) != S_OK)
    return text;
  for (LONG k = low; k <= high; ++k) {
    BSTR element = nullptr;
    if (SafeArrayGetElement(array, &k, &element) == S_OK && element && *element) {
      text += element;
      if (k < high) text += u'\t';
    }
    SysFreeString(element);
  }
  return text;
}

}  // namespace

// ---- CWMIResult -------------------------------------------------------------

CWMIResult::CWMIResult(LONG capacity) {
  if (capacity <= 0) return;
  m_objects = new (std::nothrow) IWbemClassObject*[static_cast<size_t>(capacity)]();
  m_capacity = m_objects ? capacity : 0;
}

CWMIResult::~CWMIResult() {
  for (LONG k = 0; k < m_count; ++k) m_objects[k]->Release();
  delete[] m_objects;
}

IWbemClassObject* CWMIResult::getObject(LONG index) const {
  return index >= 0 && index < m_count ? m_objects[index] : nullptr;
}

// ---- CWMIRequest --------------------------------------------------------------

HRESULT CWMIRequest::onObject(IWbemClassObject* object, LONG) { return dumpProperties(object); }

HRESULT CWMIRequest::onProperty(IWbemClassObject*, BSTR name, VARIANT value) {
  BSTR text = nullptr;
  variantToString(value, &text);
  std::u16string line = std::u16string(name ? name : u"") + u" : " + (text ? text : u"");
  SysFreeString(text);
  line = Cut(line, kMaxPropertyLineChars - 1) + u"\n";
  QvDTraceHelper::toOutputDebug(line.c_str());
  return S_OK;
}

HRESULT CWMIRequest::execQuery(const WCHAR* name_space, const WCHAR* wql, IEnumWbemClassObject** enumerator) {
  if (!wql || !enumerator) return E_POINTER;
  HRESULT hr = Connect(name_space, u"execQuery");
  if (FAILED(hr)) return hr;
  std::vector<IWbemClassObject*> rows;
  hr = RunWqlQuery(name_space, wql, &rows);
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kTraceLevel, u"CWMIRequest::execQuery: pWmiServ->ExecQuery(WQL, %ls) failed! (0x%X)\n",
                             wql, hr);
    return hr;
  }
  *enumerator = MakeWbemEnumerator(std::move(rows));
  return S_OK;
}

HRESULT CWMIRequest::execMethod(const WCHAR* name_space, const WCHAR* object_path, const WCHAR* method) {
  if (!object_path || !method) return E_POINTER;
  HRESULT hr = Connect(name_space, u"execMethod");
  if (FAILED(hr)) return hr;
  IWbemClassObject* out = nullptr;
  hr = RunWbemMethod(name_space, object_path, method, &out);
  if (SUCCEEDED(hr) && out) {
    VARIANT value;
    VariantInit(&value);
    hr = out->Get(u"ReturnValue", 0, &value, nullptr, nullptr);
    if (SUCCEEDED(hr) && value.vt == VT_I4 && value.lVal != 0) hr = HRESULT_FROM_WIN32(static_cast<DWORD>(value.lVal));
    VariantClear(&value);
    out->Release();
  }
  if (FAILED(hr))
    QvDTraceHelper::logError(kTraceLevel, u"CWMIRequest::execMethod: pWmiServ->ExecMethod(%ls, %ls) failed! (0x%X)\n",
                             object_path, method, hr);
  return hr;
}

HRESULT CWMIRequest::doRequest(CWMIResult& result, const WCHAR* name_space, const WCHAR* format, ...) {
  if (!format) return E_INVALIDARG;
  WCHAR wql[kMaxQueryChars + 1];
  va_list args;
  va_start(args, format);
  const int written = _vsnwprintf(wql, kMaxQueryChars, format, args);
  va_end(args);
  if (written < 0) return E_INVALIDARG;
  wql[written] = 0;
  IEnumWbemClassObject* enumerator = nullptr;
  HRESULT hr = execQuery(name_space, wql, &enumerator);
  if (FAILED(hr)) return hr;
  ULONG returned = 0;
  hr = enumerator->Next(6000, static_cast<ULONG>(result.m_capacity), result.m_objects, &returned);
  if (hr == WBEM_S_TIMEDOUT) {
    hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  } else if (SUCCEEDED(hr)) {
    result.m_count = static_cast<LONG>(returned);
  }
  enumerator->Release();
  return hr;
}

LONG CWMIRequest::forEachObject(const WCHAR* name_space, const WCHAR* wql) {
  IEnumWbemClassObject* enumerator = nullptr;
  if (FAILED(execQuery(name_space, wql, &enumerator))) return 0;
  LONG index = 0;
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(2000, 1, &object, &returned);
    if (hr == WBEM_S_TIMEDOUT || FAILED(hr) || returned == 0) break;
    onObject(object, index++);
    object->Release();
  }
  enumerator->Release();
  return index;
}

HRESULT CWMIRequest::dumpProperties(IWbemClassObject* object) {
  if (!object) return E_POINTER;
  SAFEARRAY* names = nullptr;
  HRESULT hr = object->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &names);
  if (FAILED(hr)) return hr;
  QvDTraceHelper::toOutputDebug((std::u16string(56, u'-') + u"\n").c_str());
  LONG low = 0, high = -1;
  SafeArrayGetLBound(names, 1, &low);
  SafeArrayGetUBound(names, 1, &high);
  for (LONG k = low; k <= high; ++k) {
    BSTR name = nullptr;
    hr = SafeArrayGetElement(names, &k, &name);
    if (FAILED(hr)) break;
    VARIANT value;
    VariantInit(&value);
    hr = object->Get(name, 0, &value, nullptr, nullptr);
    if (SUCCEEDED(hr) && ((value.vt != VT_EMPTY && value.vt != VT_NULL) || (m_flags & kReportEmpty)))
      hr = onProperty(object, name, value);
    VariantClear(&value);
    SysFreeString(name);
  }
  SafeArrayDestroy(names);
  return hr;
}

HRESULT CWMIRequest::getPropertyVariant(const CWMIResult& result, LONG index, const WCHAR* name, VARIANT* value) {
  IWbemClassObject* object = result.getObject(index);
  if (!object || !value) return E_POINTER;
  return object->Get(name, 0, value, nullptr, nullptr);
}

HRESULT CWMIRequest::getPropertyString(const CWMIResult& result, LONG index, const WCHAR* name, BSTR* text) {
  IWbemClassObject* object = result.getObject(index);
  if (!object || !text) return E_POINTER;
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = object->Get(name, 0, &value, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  hr = variantToString(value, text);
  if (SUCCEEDED(hr) && (value.vt == VT_EMPTY || value.vt == VT_NULL)) hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  VariantClear(&value);
  return hr;
}

HRESULT CWMIRequest::getPropertyToBuffer(const CWMIResult& result, LONG index, const WCHAR* name, WCHAR* buffer,
                                         DWORD size) {
  if (!buffer || size == 0) return E_POINTER;
  BSTR text = nullptr;
  const HRESULT hr = getPropertyString(result, index, name, &text);
  if (text) {
    const size_t n = SysStringLen(text) < size - 1 ? SysStringLen(text) : size - 1;
    std::memcpy(buffer, text, n * sizeof(WCHAR));
    buffer[n] = 0;
    SysFreeString(text);
  }
  return hr;
}

HRESULT CWMIRequest::variantToString(const VARIANT& value, BSTR* text) {
  if (!text) return E_POINTER;
  std::u16string out;
  WCHAR number[32];
  switch (value.vt) {
    case VT_EMPTY: out = u"(EMPTY)"; break;
    case VT_NULL: out = u"(NULL)"; break;
    case VT_I2: swprintf_s(number, 32, u"%d", value.iVal); out = number; break;
    case VT_I1: swprintf_s(number, 32, u"%d", value.cVal); out = number; break;
    case VT_UI1: swprintf_s(number, 32, u"%d", value.bVal); out = number; break;
    case VT_I4: swprintf_s(number, 32, u"%ld", value.lVal); out = number; break;
    case VT_UI2: swprintf_s(number, 32, u"%u", value.uiVal); out = number; break;
    case VT_UI4: swprintf_s(number, 32, u"%lu", value.ulVal); out = number; break;
    case VT_BSTR: out = value.bstrVal ? std::u16string(value.bstrVal, SysStringLen(value.bstrVal)) : u""; break;
    case VT_BOOL: out = (value.boolVal & 0xFF) ? u"TRUE" : u"FALSE"; break;
    case VT_UNKNOWN: out = u"(VT_UNKNOWN)"; break;
    case VT_ARRAY | VT_BSTR: out = ArrayText(value.parray); break;
    default: swprintf_s(number, 32, u"Unknown(%d)", static_cast<int>(value.vt)); out = number; break;
  }
  out = Cut(out, kMaxValueChars);
  BSTR result = SysAllocStringLen(out.data(), static_cast<UINT>(out.size()));
  if (!result) return E_OUTOFMEMORY;
  *text = result;
  return S_OK;
}

}  // namespace zyl::discovery
