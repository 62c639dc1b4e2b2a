// The test in-process server (libAptProbeServer.so): five classes over one
// probe object, registered with different threading models (AptProbeNoAgg's
// factory refuses aggregation), plus the registration entry points.
#include <atomic>
#include <cstdlib>
#include <string>

#include "apt_probe.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/error_info.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/com/type_lib.h"
#include "platform/com/type_lib_registration.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"

namespace {

std::atomic<long> g_live{0};  // objects, factories in use and server locks

class Probe final : public IAptProbe, public ISupportErrorInfo {
 public:
  explicit Probe(IUnknown* outer) : outer_(outer) {
    inner_.owner = this;
    ++g_live;
  }

  // The non-delegating IUnknown an aggregating outer object holds.
  struct Inner final : IUnknown {
    Probe* owner = nullptr;
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
      return owner->OwnQueryInterface(iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++owner->refs_; }
    STDMETHODIMP_(ULONG) Release() override {
      ULONG left = --owner->refs_;
      if (left == 0) delete owner;
      return left;
    }
  };
  IUnknown* inner() { return &inner_; }

  HRESULT OwnQueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown) {
      *out = outer_ ? static_cast<IUnknown*>(&inner_)
                    : static_cast<IUnknown*>(static_cast<IAptProbe*>(this));
    } else if (iid == IID_IDispatch || iid == IID_IAptProbe) {
      *out = static_cast<IAptProbe*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
      *out = static_cast<ISupportErrorInfo*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*out)->AddRef();
    return S_OK;
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return outer_ ? outer_->QueryInterface(iid, out) : OwnQueryInterface(iid, out);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return outer_ ? outer_->Release() : inner_.Release(); }

  // IDispatch: just enough late binding for the tests (Echo, Advise,
  // CreateChild by DISPID).
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) {
      std::u16string name = names[i];
      ids[i] = name == u"Echo"          ? 2
               : name == u"Advise"      ? 4
               : name == u"CreateChild" ? 6
                                        : DISPID(-1);
      if (ids[i] == -1) return DISP_E_UNKNOWNNAME;
    }
    return S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    switch (id) {
      case 2:
        if (params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        if (result) {
          result->vt = VT_BSTR;
          return Echo(params->rgvarg[0].bstrVal, &result->bstrVal);
        }
        return S_OK;
      case 4: {
        if (params->cArgs != 1 || params->rgvarg[0].vt != VT_UNKNOWN || !params->rgvarg[0].punkVal)
          return DISP_E_TYPEMISMATCH;
        IAptSink* sink = nullptr;
        HRESULT hr = params->rgvarg[0].punkVal->QueryInterface(IID_IAptSink,
                                                               reinterpret_cast<void**>(&sink));
        if (FAILED(hr)) return hr;
        hr = Advise(sink);
        sink->Release();
        return hr;
      }
      case 6: {
        if (!result) return E_INVALIDARG;
        IAptProbe* child = nullptr;
        HRESULT hr = CreateChild(&child);
        result->vt = VT_DISPATCH;
        result->pdispVal = child;
        return hr;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  STDMETHODIMP Nop() override { return S_OK; }
  STDMETHODIMP Echo(BSTR text, BSTR* result) override {
    *result = SysAllocStringLen(text, SysStringLen(text));
    return S_OK;
  }
  STDMETHODIMP ThreadId(LONG* tid) override {
    *tid = static_cast<LONG>(GetCurrentThreadId());
    return S_OK;
  }
  STDMETHODIMP Advise(IAptSink* sink) override {
    if (!sink) return E_POINTER;
    sink->AddRef();
    if (sink_) sink_->Release();
    sink_ = sink;
    return S_OK;
  }
  STDMETHODIMP Fire(LONG value, LONG* answer) override {
    if (!sink_) return E_UNEXPECTED;
    BSTR text = SysAllocString(u"fired");
    HRESULT hr = sink_->Notify(value, text, answer);
    SysFreeString(text);
    return hr;
  }
  STDMETHODIMP CreateChild(IAptProbe** child) override {
    *child = new Probe(nullptr);
    return S_OK;
  }
  STDMETHODIMP Fail(BSTR description) override {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
      create->SetDescription(description);
      create->SetSource(const_cast<LPOLESTR>(u"AptProbe"));
      create->SetGUID(IID_IAptProbe);
      IErrorInfo* info = nullptr;
      create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
      SetErrorInfo(0, info);
      info->Release();
      create->Release();
    }
    return E_FAIL;
  }
  STDMETHODIMP Mix(DOUBLE a, SHORT b, VARIANT v, FLOAT c, DOUBLE* sum) override {
    double extra = 0;
    if (v.vt == VT_I4) extra = v.lVal;
    if (v.vt == VT_R8) extra = v.dblVal;
    if (v.vt == VT_DISPATCH && v.pdispVal) {  // a probe: its thread id counts
      IAptProbe* other = nullptr;
      if (SUCCEEDED(v.pdispVal->QueryInterface(IID_IAptProbe, reinterpret_cast<void**>(&other)))) {
        LONG tid = 0;
        other->ThreadId(&tid);
        other->Release();
        extra = tid;
      }
    }
    *sum = a + b + extra + c;
    return S_OK;
  }
  STDMETHODIMP ApartmentKind(LONG* kind) override {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    *kind = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? type : -2;
    return S_OK;
  }
  STDMETHODIMP Unadvise() override {
    if (sink_) sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  STDMETHODIMP Swap(VARIANT* value) override {
    if (value->vt == VT_I4) {
      value->lVal *= 2;
    } else if (value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) {
      // Replaced by a new child; the reference that came in is released.
      IAptProbe* child = nullptr;
      CreateChild(&child);
      if (value->punkVal) value->punkVal->Release();
      value->vt = VT_DISPATCH;
      value->pdispVal = child;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }

  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override {
    return iid == IID_IAptProbe ? S_OK : S_FALSE;
  }

 private:
  ~Probe() {
    if (sink_) sink_->Release();
    --g_live;
  }
  std::atomic<ULONG> refs_{1};
  IUnknown* outer_;
  Inner inner_;
  IAptSink* sink_ = nullptr;
};

class Factory final : public IClassFactory {
 public:
  explicit Factory(bool aggregatable) : aggregatable_(aggregatable) { ++g_live; }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      AddRef();
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer && (!aggregatable_ || iid != IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* probe = new Probe(outer);
    HRESULT hr = outer ? probe->inner()->QueryInterface(iid, out) : probe->QueryInterface(iid, out);
    probe->inner()->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    lock ? ++g_live : --g_live;
    return S_OK;
  }

 private:
  ~Factory() { --g_live; }
  std::atomic<ULONG> refs_{1};
  bool aggregatable_;
};

struct ClassEntry {
  const CLSID* clsid;
  const char16_t* progid;
  const char16_t* model;  // null: no ThreadingModel value
};
const ClassEntry kClasses[] = {
    {&CLSID_AptProbe, u"AptProbe.Probe", u"Apartment"},
    {&CLSID_AptProbeFree, u"AptProbe.Free", u"Free"},
    {&CLSID_AptProbeBoth, u"AptProbe.Both", u"Both"},
    {&CLSID_AptProbeNoAgg, u"AptProbe.NoAgg", u"Both"},
    {&CLSID_AptProbeSingle, u"AptProbe.Single", nullptr},
};

LSTATUS SetText(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const ClassEntry& c : kClasses) {
    if (*c.clsid == clsid) {
      auto* factory = new Factory(clsid != CLSID_AptProbeNoAgg);
      HRESULT hr = factory->QueryInterface(iid, out);
      factory->Release();
      return hr;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Tells the tests (through the process environment) that the library was
// given back for good.
extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) setenv("APT_PROBE_SERVER_DETACHED", "1", 1);
  if (reason == DLL_PROCESS_ATTACH) unsetenv("APT_PROBE_SERVER_DETACHED");
  return TRUE;
}

extern "C" HRESULT DllCanUnloadNow() { return g_live.load() == 0 ? S_OK : S_FALSE; }

// Registers the classes under ProgIDs "<name>.1" (with version-independent
// "<name>" and CurVer), the Windows-style library name and the type library.
extern "C" HRESULT DllRegisterServer() {
  using zyl::platform::FormatGuid;
  const std::u16string libid = FormatGuid(LIBID_AptProbeLib);
  for (const ClassEntry& c : kClasses) {
    const std::u16string key = u"CLSID\\" + FormatGuid(*c.clsid);
    const std::u16string versioned = std::u16string(c.progid) + u".1";
    if (SetText(key, nullptr, c.progid) != ERROR_SUCCESS ||
        SetText(key + u"\\InprocServer32", nullptr, u"AptProbeServer_x64.dll") != ERROR_SUCCESS ||
        SetText(key + u"\\ProgID", nullptr, versioned) != ERROR_SUCCESS ||
        SetText(key + u"\\VersionIndependentProgID", nullptr, c.progid) != ERROR_SUCCESS ||
        SetText(key + u"\\TypeLib", nullptr, libid) != ERROR_SUCCESS ||
        SetText(versioned + u"\\CLSID", nullptr, FormatGuid(*c.clsid)) != ERROR_SUCCESS ||
        SetText(c.progid, nullptr, c.progid) != ERROR_SUCCESS ||
        SetText(std::u16string(c.progid) + u"\\CurVer", nullptr, versioned) != ERROR_SUCCESS)
      return E_FAIL;
    if (c.model && SetText(key + u"\\InprocServer32", u"ThreadingModel", c.model) != ERROR_SUCCESS)
      return E_FAIL;
  }
  std::string dir(zyl::platform::LibraryDirectory());
  std::u16string path(dir.begin(), dir.end());
  path += u"/apt_probe.tlb";
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(path.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, path.c_str(), nullptr);
  lib->Release();
  return hr;
}

extern "C" HRESULT DllUnregisterServer() {
  using zyl::platform::FormatGuid;
  for (const ClassEntry& c : kClasses) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + FormatGuid(*c.clsid)).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, c.progid);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::u16string(c.progid) + u".1").c_str());
  }
  return UnRegisterTypeLib(LIBID_AptProbeLib, 1, 0, 0, SYS_WIN64);
}
