#include "proxystub/core/tlb_type_lib.h"

#include <cstddef>
#include <typeinfo>
#include <vector>

#include "platform/com/object_interfaces.h"
#include "platform/com/type_lib.h"
#include "platform/com/type_lib_registration.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/core/special_methods.h"
#include "proxystub/core/tlb_parser.h"

namespace zyl::ferrox {
namespace {

constexpr IID kIEnumVARIANT{0x00020404, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct MemberSpec {
  const char16_t* name;
  uint32_t offset;
  int indirection;
  USHORT type;
  uint32_t dim = 0;
};

struct ParamSpec {
  const char16_t* name;
  USHORT direction;
  int indirection;
  USHORT base;
  uint32_t user_size = 0;
  std::vector<MemberSpec> members = {};
  IID interface_iid = {};
};

void AddFunction(CTLBInterface* itf, int index, const char16_t* name,
                 const std::vector<ParamSpec>& params, bool with_result = true) {
  ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(itf->GetFunction(index));
  f->Define(name, 4, 1, 1, 24 + 8 * index, static_cast<int>(params.size()), 1, 0);
  for (size_t i = 0; i < params.size(); ++i) {
    const ParamSpec& s = params[i];
    CTLBParameter* p = f->GetParameter(static_cast<int>(i));
    p->SetName(s.name);
    p->Define(f.get(), s.direction, s.indirection, s.base, {});
    if (s.base == kBaseUserDefined && s.interface_iid != GUID{}) {
      p->DefineUserType(3, s.interface_iid, 8, 1);
      p->GetMember(0)->Define(kDirIn, 0, VT_UNKNOWN, {});
    } else if (s.base == kBaseUserDefined || s.base == kBaseDispParams) {
      p->DefineUserType(1, GUID{}, s.user_size, static_cast<int>(s.members.size()));
      for (size_t m = 0; m < s.members.size(); ++m) {
        CTLBUserDefParam* member = p->GetMember(m);
        member->SetName(s.members[m].name, 0, s.members[m].offset);
        std::vector<uint32_t> dims;
        if (s.members[m].dim) dims.push_back(s.members[m].dim);
        member->Define(kDirIn, s.members[m].indirection, s.members[m].type, dims);
      }
    }
  }
  CTLBParameter* result = f->GetParameter(-1);
  if (with_result && result) {
    result->SetName(u"result");
    result->Define(f.get(), kDirIn, 0, VT_HRESULT, {});
  }
  f->ComputeLayout();
  f->UpdateInterfaceFlag();
}

}  // namespace

CTLBTypeLib::CTLBTypeLib(CGenMuxConfig* config, TypeLibSource source)
    : source_(source), config_(config) {}

CTLBTypeLib::~CTLBTypeLib() { Clear(); }

CTLBTypeLib* CTLBTypeLib::CreateBuiltIn(CGenMuxConfig* config) {
  auto* lib = new CTLBTypeLib(config, TypeLibSource::kBuiltIn);
  lib->BuildBuiltIns();
  return lib;
}

CTLBTypeLib* CTLBTypeLib::CreateFromPath(CGenMuxConfig* config, const std::u16string& path) {
  auto* lib = new CTLBTypeLib(config, TypeLibSource::kPath);
  lib->path_ = path;
  return lib;
}

CTLBTypeLib* CTLBTypeLib::CreateFromRegistry(CGenMuxConfig* config, const GUID& libid,
                                             USHORT major, USHORT minor, LCID lcid) {
  auto* lib = new CTLBTypeLib(config, TypeLibSource::kRegistry);
  lib->SetAttributes(libid, major, minor, 1, lcid);
  BSTR path = nullptr;
  if (SUCCEEDED(QueryPathOfRegTypeLib(libid, major, minor, lcid, &path)) && path)
    lib->path_.assign(path, SysStringLen(path));
  SysFreeString(path);
  return lib;
}

HRESULT CTLBTypeLib::Parse() {
  if (source_ == TypeLibSource::kBuiltIn) return S_OK;
  ITypeLib* lib = nullptr;
  HRESULT hr = source_ == TypeLibSource::kPath
                   ? LoadTypeLib(path_.c_str(), &lib)
                   : LoadRegTypeLib(libid_, major_, minor_, lcid_, &lib);
  if (FAILED(hr)) return hr;
  if (!lib) return E_FAIL;
  CTLBParser parser(this, config_);
  hr = parser.Walk(lib);
  lib->Release();
  return hr;
}

CTLBInterface* CTLBTypeLib::FindInterface(const IID& iid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = interfaces_.find(iid);
  if (it == interfaces_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CTLBTypeLib::AddInterface(CTLBInterface* description) {
  description->AddRef();
  CTLBInterface* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    CTLBInterface*& slot = interfaces_[description->iid()];
    old = slot;
    slot = description;
  }
  if (old) old->Release();
}

void CTLBTypeLib::Clear() {
  std::map<IID, CTLBInterface*, platform::GuidLess> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(interfaces_);
  }
  for (auto& [iid, itf] : taken) {
    itf->Clear();
    itf->Release();
  }
}

void CTLBTypeLib::BuildBuiltIns() {
  const std::vector<MemberSpec> guid_members = {
      {u"Data1", 0, 0, VT_UI4}, {u"Data2", 4, 0, VT_UI2}, {u"Data3", 6, 0, VT_UI2}, {u"Data4", 8, 0, VT_UI1, 8}};
  const std::vector<MemberSpec> dispparams_members = {
      {u"rgvarg", offsetof(DISPPARAMS, rgvarg), 1, VT_VARIANT},
      {u"rgdispidNamedArgs", offsetof(DISPPARAMS, rgdispidNamedArgs), 1, VT_I4},
      {u"cArgs", offsetof(DISPPARAMS, cArgs), 0, VT_UINT},
      {u"cNamedArgs", offsetof(DISPPARAMS, cNamedArgs), 0, VT_UINT}};
  const std::vector<MemberSpec> excepinfo_members = {
      {u"wCode", offsetof(EXCEPINFO, wCode), 0, VT_UI2},
      {u"wReserved", offsetof(EXCEPINFO, wReserved), 0, VT_UI2},
      {u"bstrSource", offsetof(EXCEPINFO, bstrSource), 0, VT_BSTR},
      {u"bstrDescription", offsetof(EXCEPINFO, bstrDescription), 0, VT_BSTR},
      {u"bstrHelpFile", offsetof(EXCEPINFO, bstrHelpFile), 0, VT_BSTR},
      {u"dwHelpContext", offsetof(EXCEPINFO, dwHelpContext), 0, VT_UI4},
      {u"pvReserved", offsetof(EXCEPINFO, pvReserved), 1, VT_VOID},
      {u"pfnDeferredFillIn", offsetof(EXCEPINFO, pfnDeferredFillIn), 1, VT_VOID},
      {u"scode", offsetof(EXCEPINFO, scode), 0, VT_ERROR}};

  auto* unknown = new CTLBInterface();
  unknown->Define(IID_IGenericUnknown, u"", 3, 0, 24, 0);
  // The C++ types the universal objects of the built-in interfaces show to
  // the sanitizer's dynamic-type test.
  unknown->SetCxxType(&typeid(IUnknown));
  AddInterface(unknown);
  unknown->Release();

  auto* dispatch = new CTLBInterface();
  dispatch->Define(IID_IDispatch, u"IDispatch", 3, 0, 56, 4);
  dispatch->SetCxxType(&typeid(IDispatch));
  AddFunction(dispatch, 0, u"GetTypeInfoCount", {{u"pctinfo", kDirOut, 1, VT_UINT}});
  AddFunction(dispatch, 1, u"GetTypeInfo",
              {{u"itinfo", kDirIn, 0, VT_UINT}, {u"lcid", kDirIn, 0, VT_UI4}, {u"pptinfo", kDirOut, 2, VT_VOID}});
  AddFunction(dispatch, 2, u"GetIDsOfNames",
              {{u"riid", kDirIn, 1, kBaseUserDefined, sizeof(GUID), guid_members},
               {u"rgszNames", kDirIn, 1, VT_LPWSTR},
               {u"cNames", kDirIn, 0, VT_UINT},
               {u"lcid", kDirIn, 0, VT_UI4},
               {u"rgdispid", kDirOut, 1, VT_I4}});
  AddFunction(dispatch, 3, u"Invoke",
              {{u"dispidMember", kDirIn, 0, VT_I4},
               {u"riid", kDirIn, 1, kBaseUserDefined, sizeof(GUID), guid_members},
               {u"lcid", kDirIn, 0, VT_UI4},
               {u"wFlags", kDirIn, 0, VT_UI2},
               {u"pdispparams", kDirIn, 1, kBaseUserDefined, sizeof(DISPPARAMS), dispparams_members},
               {u"pvarResult", kDirOut, 1, VT_VARIANT},
               {u"pexcepinfo", kDirOut, 1, kBaseUserDefined, sizeof(EXCEPINFO), excepinfo_members},
               {u"puArgErr", kDirOut, 1, VT_UINT}});
  ApplySpecialTables(dispatch);
  AddInterface(dispatch);
  dispatch->Release();

  auto* enumerator = new CTLBInterface();
  enumerator->Define(kIEnumVARIANT, u"IEnumVARIANT", 3, 0, 56, 4);
  enumerator->SetCxxType(&typeid(IEnumVARIANT));
  AddFunction(enumerator, 0, u"Next",
              {{u"celt", kDirIn, 0, VT_UI4}, {u"rgvar", kDirOut, 1, kBaseVariantArray},
               {u"pceltFetched", kDirOut, 1, VT_UI4}});
  AddFunction(enumerator, 1, u"Skip", {{u"celt", kDirIn, 0, VT_UI4}});
  AddFunction(enumerator, 2, u"Reset", {});
  AddFunction(enumerator, 3, u"Clone",
              {{u"ppenum", kDirOut, 1, kBaseUserDefined, 8, {}, kIEnumVARIANT}});
  ApplySpecialTables(enumerator);
  AddInterface(enumerator);
  enumerator->Release();
}

}  // namespace zyl::ferrox
