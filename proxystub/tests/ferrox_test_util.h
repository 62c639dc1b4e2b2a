// Shared pieces of the generic proxy and stub tests: a real object of the
// probe interface, a work object that carries calls through the whole
// frame -> telegram -> frame road in one process (with an object-key table
// for interface arguments), and value formatting for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ferrox_probe.h"
#include "platform/base/guid.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/core/tlb_interface.h"
#include "proxystub/tests/loopback_work.h"

namespace ferrox_test {

using namespace zyl::ferrox;

inline std::string Hex(const void* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

inline std::string ShowBstr(BSTR s) { return s ? "b'" + Hex(s, SysStringByteLen(s)) + "'" : "null"; }

inline std::string ShowVariant(const VARIANT& v);

// Inside a VARIANT a null BSTR and an empty one are the same value (the
// encoding carries a character count only).
inline std::string ShowVariantBstr(BSTR s) { return s ? ShowBstr(s) : "b''"; }

inline std::string ShowArray(VARTYPE vt, SAFEARRAY* a) {
  if (!a) return "noarray";
  std::string s = "dims" + std::to_string(a->cDims) + "[";
  for (UINT d = 1; d <= a->cDims; ++d) {
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(a, d, &lo);
    SafeArrayGetUBound(a, d, &hi);
    s += std::to_string(lo) + ".." + std::to_string(hi) + ";";
  }
  s += "]";
  ULONG count = 1;
  for (UINT d = 0; d < a->cDims; ++d) count *= a->rgsabound[d].cElements;
  VARTYPE base = vt & 0x0FFF;
  for (ULONG i = 0; i < count; ++i) {
    const char* e = static_cast<const char*>(a->pvData) + size_t(i) * a->cbElements;
    if (base == VT_VARIANT)
      s += ShowVariant(*reinterpret_cast<const VARIANT*>(e)) + ",";
    else if (base == VT_BSTR)
      s += ShowVariantBstr(*reinterpret_cast<const BSTR*>(e)) + ",";
    else
      s += Hex(e, a->cbElements) + ",";
  }
  return s;
}

inline std::string ShowVariant(const VARIANT& v) {
  std::string s = "vt" + std::to_string(v.vt) + ":";
  if (v.vt & VT_ARRAY) return s + ShowArray(v.vt, v.parray);
  switch (v.vt) {
    case VT_EMPTY: case VT_NULL: return s;
    case VT_BSTR: return s + ShowVariantBstr(v.bstrVal);
    case VT_DECIMAL: return s + Hex(reinterpret_cast<const char*>(&v) + 2, 14);
    case VT_UNKNOWN: case VT_DISPATCH: return s + (v.punkVal ? "obj" : "null");
    case VT_BYREF | VT_I4: return s + "ref" + std::to_string(v.plVal ? *v.plVal : -999);
    case VT_BYREF | VT_BSTR: return s + "ref" + (v.pbstrVal ? ShowBstr(*v.pbstrVal) : "none");
    default: return s + Hex(&v.llVal, ElementSize(v.vt) <= 8 ? ElementSize(v.vt) : 8);  // the value's own bytes
  }
}

// A real object of the probe interface; its results are plain functions of
// the arguments, so a direct call and a carried call must agree.
class Probe : public IFerroxProbe {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IFerroxProbe) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 7;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    if (count != 1 || !names[0]) return E_INVALIDARG;
    ids[0] = static_cast<DISPID>(std::u16string(names[0]).size() * 100 + lcid);
    return S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exc, UINT* arg_err) override {
    if (id == 99) {
      if (exc) {
        exc->wCode = 5;
        exc->scode = E_ABORT;
        exc->dwHelpContext = 42;
      }
      if (arg_err) *arg_err = 1;
      return DISP_E_EXCEPTION;
    }
    std::string seen = std::to_string(id) + "/" + std::to_string(lcid) + "/" + std::to_string(flags) + "/";
    for (UINT i = 0; i < params->cArgs; ++i) {
      VARIANT& a = params->rgvarg[i];
      seen += ShowVariant(a) + ";";
      if (a.vt == (VT_BYREF | VT_I4) && a.plVal) *a.plVal += 100;
      if (a.vt == (VT_BYREF | VT_BSTR) && a.pbstrVal) {
        SysFreeString(*a.pbstrVal);
        *a.pbstrVal = SysAllocString(u"back");
      }
    }
    for (UINT i = 0; i < params->cNamedArgs; ++i) seen += "n" + std::to_string(params->rgdispidNamedArgs[i]);
    if (result) {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocStringByteLen(seen.data(), static_cast<UINT>(seen.size()));
    }
    return S_OK;
  }
  STDMETHODIMP Mix(LONG a, DOUBLE b, SHORT c, FLOAT d, LONGLONG e, DOUBLE f, UCHAR g, DOUBLE h, LONG i,
                   DOUBLE j, DOUBLE k, DOUBLE l, DOUBLE m, DOUBLE n, LONG o, DOUBLE* sum) override {
    *sum = a * 1.0 + b * 2 + c * 3 + d * 4 + double(e) * 5 + f * 6 + g * 7 + h * 8 + i * 9 + j * 10 + k * 11 +
           l * 12 + m * 13 + n * 14 + o * 15;
    return S_OK;
  }
  STDMETHODIMP Echo(BSTR text, BSTR* copy, LONG* length) override {
    *copy = text ? SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text)) : nullptr;
    *length = text ? static_cast<LONG>(SysStringByteLen(text)) : -1;
    return text ? S_OK : S_FALSE;
  }
  STDMETHODIMP Swap(BSTR* text, LONG* counter) override {
    std::u16string s = *text ? std::u16string(*text, SysStringLen(*text)) : u"was-null";
    std::u16string r(s.rbegin(), s.rend());
    SysFreeString(*text);
    *text = SysAllocStringLen(r.data(), static_cast<UINT>(r.size()));
    *counter += 1;
    return S_OK;
  }
  STDMETHODIMP Reshape(VARIANT value, VARIANT* copy, LONG* elements) override {
    VariantInit(copy);
    HRESULT hr = VariantCopy(copy, &value);
    *elements = -1;
    if ((value.vt & VT_ARRAY) && value.parray) {
      LONG n = 1;
      for (UINT d = 0; d < value.parray->cDims; ++d) n *= static_cast<LONG>(value.parray->rgsabound[d].cElements);
      *elements = n;
    }
    return hr;
  }
  STDMETHODIMP Refine(VARIANT* value) override {
    if (value->vt == VT_I4) {
      value->lVal += 1;
    } else if (value->vt == VT_BSTR) {
      std::u16string s(value->bstrVal, SysStringLen(value->bstrVal));
      s += u"!";
      SysFreeString(value->bstrVal);
      value->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    } else if (value->vt == (VT_ARRAY | VT_I4) && value->parray) {
      ULONG n = 1;
      for (UINT d = 0; d < value->parray->cDims; ++d) n *= value->parray->rgsabound[d].cElements;
      for (ULONG i = 0; i < n; ++i) static_cast<LONG*>(value->parray->pvData)[i] *= 2;
    } else {
      VariantClear(value);
      value->vt = VT_ERROR;
      value->scode = E_INVALIDARG;
    }
    return S_OK;
  }
  STDMETHODIMP Points(ProbePoint p, ProbePair q, ProbeColor color, DOUBLE* sum) override {
    *sum = p.x + p.y * 10 + q.count * 100 + q.scale * 1000 + double(color) * 10000;
    return S_OK;
  }
  STDMETHODIMP Hold(IUnknown* other, IUnknown** back) override {
    *back = other;
    if (other) other->AddRef();
    return other ? S_OK : S_FALSE;
  }
  STDMETHODIMP Fail(LONG code) override { return static_cast<HRESULT>(code); }
  STDMETHODIMP Scalars(CY money, DATE when, VARIANT_BOOL flag, DECIMAL big, CY* money_out, DATE* when_out,
                       VARIANT_BOOL* flag_out, DECIMAL* big_out) override {
    money_out->int64 = money.int64 * 2;
    *when_out = when + 1;
    *flag_out = flag ? VARIANT_FALSE : VARIANT_TRUE;
    *big_out = big;
    big_out->sign ^= 0x80;
    return S_OK;
  }
  STDMETHODIMP Nothing() override { return S_FALSE; }

  std::atomic<ULONG> refs{1};
};

// The probe library's descriptions in a configuration.
class ProbeModel : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig());
    ASSERT_EQ(config_->AddTypeLibrary(u"ferrox_probe.tlb"), S_OK);
  }
  void TearDown() override {
    if (config_) config_->UnloadAll();
  }
  ComPtr<CGenMuxConfig> config_;
};

}  // namespace ferrox_test
