#include "proxystub/core/tlb_parser.h"

#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "platform/apartment/method_table.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/com/type_info_holders.h"
#include "platform/oleaut/bstr.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/core/special_methods.h"
#include "proxystub/core/tlb_type_lib.h"

namespace zyl::ferrox {
namespace {

using platform::ScopedTypeAttr;
using platform::ScopedTypeInfo;

constexpr int kMaxChain = 32;
constexpr int kMaxAliasDepth = 16;

// One C++ type description per IID for the life of the process: the
// universal vtables of every description of the interface share it.
const std::type_info* CxxTypeFor(const IID& iid, ITypeInfo* info) {
  static std::mutex mu;
  static auto* known = new std::map<IID, const std::type_info*, platform::GuidLess>;
  std::lock_guard<std::mutex> lock(mu);
  auto it = known->find(iid);
  if (it != known->end()) return it->second;
  const std::type_info* type = platform::CxxTypeForTypeInfo(info);
  if (type) known->emplace(iid, type);
  return type;
}

std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

}  // namespace

HRESULT CTLBParser::Walk(ITypeLib* lib) {
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  library_->SetAttributes(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->syskind,
                          attr->lcid);
  lib->ReleaseTLibAttr(attr);
  UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    TYPEKIND kind;
    if (FAILED(hr = lib->GetTypeInfoType(i, &kind))) return hr;
    if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) continue;
    ScopedTypeInfo info;
    if (FAILED(hr = lib->GetTypeInfo(i, &info.ti))) return hr;
    ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(DescribeInterface(info.ti, &hr));
    if (!itf) return hr;
    library_->AddInterface(itf.get());
  }
  return S_OK;
}

CTLBInterface* CTLBParser::DescribeInterface(ITypeInfo* top, HRESULT* hr) {
  ScopedTypeAttr top_attr(top);
  if (!top_attr) {
    *hr = E_FAIL;
    return nullptr;
  }
  const IID iid = top_attr->guid;
  int kind = top_attr->typekind;
  if (kind == TKIND_DISPATCH) {
    // Only an interface whose fourth method is GetTypeInfoCount is carried
    // as a dispatch interface.
    bool dispatch = false;
    if (top_attr->cFuncs > 3) {
      FUNCDESC* fd = nullptr;
      if (SUCCEEDED(top->GetFuncDesc(3, &fd)) && fd) {
        BSTR name = nullptr;
        UINT n = 0;
        if (SUCCEEDED(top->GetNames(fd->memid, &name, 1, &n)) && n == 1)
          dispatch = Text(name) == u"GetTypeInfoCount";
        SysFreeString(name);
        top->ReleaseFuncDesc(fd);
      }
    }
    if (!dispatch) kind = TKIND_INTERFACE;
  }
  // The vtable view of a dual interface, else the type itself.
  ScopedTypeInfo view;
  HREFTYPE href;
  ITypeInfo* start = top;
  if (SUCCEEDED(top->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) &&
      SUCCEEDED(top->GetRefTypeInfo(href, &view.ti)) && view.ti)
    start = view.ti;
  // The chain down to the type whose base is IUnknown.
  std::vector<ITypeInfo*> chain;
  int total = 0;
  ITypeInfo* current = start;
  current->AddRef();
  *hr = S_OK;
  while (current && chain.size() < kMaxChain) {
    ITypeInfo* base = nullptr;
    bool bottom = false;
    {
      ScopedTypeAttr attr(current);
      bottom = !attr || attr->guid == IID_IUnknown;
      if (!bottom) {
        total += attr->cFuncs;
        if (attr->cImplTypes > 0 && SUCCEEDED(current->GetRefTypeOfImplType(0, &href)))
          current->GetRefTypeInfo(href, &base);
      }
    }
    if (bottom) {
      current->Release();
      current = nullptr;
      break;
    }
    chain.push_back(current);
    current = base;
  }
  if (current) current->Release();  // a chain deeper than any real interface
  BSTR name = nullptr;
  top->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
  auto* itf = new CTLBInterface();
  itf->Define(iid, Text(name), kind, top_attr->cbSizeInstance, top_attr->cbSizeVft, total);
  SysFreeString(name);
  itf->SetCxxType(CxxTypeFor(iid, start));
  for (auto it = chain.rbegin(); it != chain.rend() && SUCCEEDED(*hr); ++it) {
    ScopedTypeAttr attr(*it);
    for (UINT i = 0; attr && i < attr->cFuncs && SUCCEEDED(*hr); ++i) {
      FUNCDESC* fd = nullptr;
      if (FAILED(*hr = (*it)->GetFuncDesc(i, &fd))) break;
      int index = (fd->oVft - 24) / 8;
      if (fd->oVft >= 24 && index < total) {
        ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(itf->GetFunction(index));
        *hr = DescribeFunction(*it, fd, itf, f.get());
      }
      (*it)->ReleaseFuncDesc(fd);
    }
  }
  for (ITypeInfo* t : chain) t->Release();
  if (FAILED(*hr)) {
    itf->Release();
    return nullptr;
  }
  ApplySpecialTables(itf);
  return itf;
}

HRESULT CTLBParser::DescribeFunction(ITypeInfo* info, const FUNCDESC* fd, CTLBInterface* itf,
                                     CTLBFunction* f) {
  if (!f) return E_POINTER;
  std::vector<BSTR> names(static_cast<size_t>(fd->cParams) + 1, nullptr);
  UINT got = 0;
  info->GetNames(fd->memid, names.data(), static_cast<UINT>(names.size()), &got);
  std::u16string fname = got > 0 ? Text(names[0]) : std::u16string();
  uint32_t mode = config_ ? config_->CallModeOf(itf->iid(), f->index()) : 0;
  HRESULT hr = f->Define(fname, fd->callconv, fd->funckind, fd->invkind, fd->oVft, fd->cParams, 1, mode);
  for (SHORT i = 0; SUCCEEDED(hr) && i < fd->cParams; ++i) {
    CTLBParameter* p = f->GetParameter(i);
    if (!p) {
      hr = E_POINTER;
      break;
    }
    p->SetName(static_cast<UINT>(i) + 1 < got ? Text(names[static_cast<size_t>(i) + 1]) : u"");
    const ELEMDESC& e = fd->lprgelemdescParam[i];
    hr = DescribeElement(info, e.tdesc, e.paramdesc.wParamFlags, f, p);
  }
  if (SUCCEEDED(hr)) {
    CTLBParameter* result = f->GetParameter(-1);
    result->SetName(u"result");
    hr = DescribeElement(info, fd->elemdescFunc.tdesc, 0, f, result);
  }
  for (BSTR n : names) SysFreeString(n);
  f->ComputeLayout();
  f->UpdateInterfaceFlag();
  return hr;
}

HRESULT CTLBParser::DescribeElement(ITypeInfo* info, const TYPEDESC& type, USHORT flags,
                                    CTLBFunction* f, CTLBParameter* p) {
  USHORT direction = flags & (kDirIn | kDirOut);
  if (direction == 0) direction = kDirIn;
  direction |= flags & ~(kDirIn | kDirOut);
  const TYPEDESC* td = &type;
  int pointers = 0;
  ScopedTypeInfo alias_info[kMaxAliasDepth];
  std::vector<std::unique_ptr<ScopedTypeAttr>> alias_attrs;  // keep tdescAlias alive
  ITypeInfo* scope = info;
  for (int depth = 0;; ++depth) {
    while (td->vt == VT_PTR && td->lptdesc) {
      ++pointers;
      td = td->lptdesc;
    }
    if (td->vt != VT_USERDEFINED || depth >= kMaxAliasDepth) break;
    // Aliases are transparent: describe what they stand for.
    ITypeInfo* ref = nullptr;
    if (FAILED(scope->GetRefTypeInfo(td->hreftype, &ref)) || !ref) return E_FAIL;
    alias_info[depth].ti = ref;
    alias_attrs.push_back(std::make_unique<ScopedTypeAttr>(ref));
    const ScopedTypeAttr& attr = *alias_attrs.back();
    if (!attr) return E_FAIL;
    if (attr->typekind != TKIND_ALIAS) {
      int kind = attr->typekind;
      if (kind == TKIND_COCLASS) kind = TKIND_INTERFACE;
      if (kind == TKIND_INTERFACE || kind == TKIND_DISPATCH) {
        // The element is the interface pointer itself.
        p->Define(f, direction, pointers > 0 ? pointers - 1 : 0, kBaseUserDefined, {});
        HRESULT hr = p->DefineUserType(3, attr->typekind == TKIND_COCLASS ? IID_IUnknown : attr->guid, 8, 1);
        if (FAILED(hr)) return hr;
        p->GetMember(0)->Define(kDirIn, 0, kind == TKIND_DISPATCH ? VT_DISPATCH : VT_UNKNOWN, {});
        return S_OK;
      }
      p->Define(f, direction, pointers, kBaseUserDefined, {});
      int vars = kind == TKIND_ENUM ? 0 : attr->cVars;
      HRESULT hr = p->DefineUserType(kind, attr->guid, attr->cbSizeInstance, vars);
      if (FAILED(hr)) return hr;
      for (int v = 0; v < vars; ++v) {
        VARDESC* vd = nullptr;
        if (FAILED(ref->GetVarDesc(static_cast<UINT>(v), &vd)) || !vd) return E_FAIL;
        CTLBUserDefParam* m = p->GetMember(static_cast<size_t>(v));
        BSTR mname = nullptr;
        UINT got = 0;
        ref->GetNames(vd->memid, &mname, 1, &got);
        m->SetName(Text(mname), vd->varkind, vd->varkind == VAR_PERINSTANCE ? vd->oInst : 0);
        SysFreeString(mname);
        const TYPEDESC* mt = &vd->elemdescVar.tdesc;
        int mptr = 0;
        while (mt->vt == VT_PTR && mt->lptdesc) {
          ++mptr;
          mt = mt->lptdesc;
        }
        std::vector<uint32_t> dims;
        VARTYPE mvt = mt->vt;
        if (mvt == VT_CARRAY && mt->lpadesc) {
          for (USHORT d = 0; d < mt->lpadesc->cDims; ++d)
            dims.push_back(mt->lpadesc->rgbounds[d].cElements);
          mvt = mt->lpadesc->tdescElem.vt;
        }
        if (mvt == VT_USERDEFINED) {
          ScopedTypeInfo inner;
          mvt = kBaseUserDefined;
          if (SUCCEEDED(ref->GetRefTypeInfo(mt->hreftype, &inner.ti)) && inner.ti) {
            ScopedTypeAttr ia(inner.ti);
            if (ia && ia->typekind == TKIND_ENUM) mvt = VT_I4;
            if (ia && ia->typekind == TKIND_ALIAS) mvt = ia->tdescAlias.vt;
          }
        }
        m->Define(kDirIn, mptr, mvt, std::move(dims));
        ref->ReleaseVarDesc(vd);
      }
      return S_OK;
    }
    td = &attr->tdescAlias;
    scope = ref;
  }
  std::vector<uint32_t> dims;
  USHORT base = td->vt;
  if (base == VT_UNKNOWN || base == VT_DISPATCH) {
    p->Define(f, direction, pointers, kBaseUserDefined, {});
    HRESULT hr = p->DefineUserType(3, base == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, 8, 1);
    if (FAILED(hr)) return hr;
    p->GetMember(0)->Define(kDirIn, 0, base, {});
    return S_OK;
  }
  if (base == VT_VOID && pointers > 0) base = VT_VOID;  // a buffer of bytes (24)
  p->Define(f, direction, pointers, base, std::move(dims));
  return S_OK;
}

}  // namespace zyl::ferrox
