#include "platform/apartment/method_table.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/com/classes_root.h"
#include "platform/com/object_interfaces.h"
#include "platform/com/type_info_holders.h"
#include "platform/com/type_lib.h"
#include "platform/com/type_lib_registration.h"
#include "platform/oleaut/bstr.h"

namespace zyl::platform::com {
namespace {

// VARIANT (24 bytes: passed in memory) and DECIMAL (16 bytes, two integer
// eightbytes) by value, as the calling convention classifies them.
// Sizes are laid out once, before any thread shares the types.
ffi_type* LaidOut(ffi_type* type) {
  ffi_cif cif;
  ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 1, &ffi_type_void, &type);
  return type;
}
ffi_type* VariantType() {
  static ffi_type* elements[] = {&ffi_type_uint64, &ffi_type_uint64, &ffi_type_uint64, nullptr};
  static ffi_type type{0, 0, FFI_TYPE_STRUCT, elements};
  static ffi_type* ready = LaidOut(&type);
  return ready;
}
ffi_type* DecimalType() {
  static ffi_type* elements[] = {&ffi_type_uint64, &ffi_type_uint64, nullptr};
  static ffi_type type{0, 0, FFI_TYPE_STRUCT, elements};
  static ffi_type* ready = LaidOut(&type);
  return ready;
}

struct Cache {
  std::mutex mu;
  std::map<IID, const MethodTable*, GuidLess> tables;
  std::map<IID, ITypeInfo*, GuidLess> registered;
};
Cache& C() {
  static Cache* c = new Cache;
  return *c;
}

bool MapType(ITypeInfo* ti, const TYPEDESC& td, ffi_type** out, int depth = 0) {
  if (depth > 16) return false;
  switch (td.vt) {
    case VT_I1:
      *out = &ffi_type_sint8;
      return true;
    case VT_UI1:
      *out = &ffi_type_uint8;
      return true;
    case VT_I2:
    case VT_BOOL:
      *out = &ffi_type_sint16;
      return true;
    case VT_UI2:
      *out = &ffi_type_uint16;
      return true;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT:
      *out = &ffi_type_sint32;
      return true;
    case VT_UI4:
    case VT_UINT:
      *out = &ffi_type_uint32;
      return true;
    case VT_I8:
    case VT_CY:
    case VT_INT_PTR:
      *out = &ffi_type_sint64;
      return true;
    case VT_UI8:
    case VT_UINT_PTR:
      *out = &ffi_type_uint64;
      return true;
    case VT_R4:
      *out = &ffi_type_float;
      return true;
    case VT_R8:
    case VT_DATE:
      *out = &ffi_type_double;
      return true;
    case VT_VOID:
      *out = &ffi_type_void;
      return true;
    case VT_BSTR:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_PTR:
    case VT_SAFEARRAY:
    case VT_CARRAY:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      *out = &ffi_type_pointer;
      return true;
    case VT_VARIANT:
      *out = VariantType();
      return true;
    case VT_DECIMAL:
      *out = DecimalType();
      return true;
    case VT_USERDEFINED: {
      ScopedTypeInfo ref;
      if (FAILED(ti->GetRefTypeInfo(td.hreftype, &ref.ti)) || !ref.ti) return false;
      ScopedTypeAttr attr(ref.ti);
      if (!attr) return false;
      switch (attr->typekind) {
        case TKIND_ENUM:
          *out = &ffi_type_sint32;
          return true;
        case TKIND_ALIAS:
          return MapType(ref.ti, attr->tdescAlias, out, depth + 1);
        case TKIND_INTERFACE:
        case TKIND_DISPATCH:
        case TKIND_COCLASS:
          *out = &ffi_type_pointer;
          return true;
        default:
          return false;  // records and unions by value: no generic proxy
      }
    }
    default:
      return false;
  }
}

// An interface pointer value: IUnknown*, IDispatch* or pointer to a
// described interface.
bool InterfaceValue(ITypeInfo* ti, const TYPEDESC& td, IID* iid) {
  if (td.vt == VT_UNKNOWN) {
    *iid = IID_IUnknown;
    return true;
  }
  if (td.vt == VT_DISPATCH) {
    *iid = IID_IDispatch;
    return true;
  }
  if (td.vt != VT_PTR || !td.lptdesc || td.lptdesc->vt != VT_USERDEFINED) return false;
  ScopedTypeInfo ref;
  if (FAILED(ti->GetRefTypeInfo(td.lptdesc->hreftype, &ref.ti)) || !ref.ti) return false;
  ScopedTypeAttr attr(ref.ti);
  if (!attr || (attr->typekind != TKIND_INTERFACE && attr->typekind != TKIND_DISPATCH))
    return false;
  *iid = attr->guid;
  return true;
}

bool PrepareSlot(SlotInfo* s) {
  s->arg_types.insert(s->arg_types.begin(), &ffi_type_pointer);
  for (auto& p : s->params)
    if (p.kind != ParamKind::kPlain) s->has_interfaces = true;
  s->integer_result = s->result->type == FFI_TYPE_SINT32 || s->result->type == FFI_TYPE_UINT32;
  return ffi_prep_cif(&s->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(s->arg_types.size()),
                      s->result, s->arg_types.data()) == FFI_OK;
}

void Put(MethodTable* t, std::unique_ptr<SlotInfo> s) {
  size_t slot = static_cast<size_t>(s->slot);
  if (t->slots.size() <= slot) t->slots.resize(slot + 1);
  t->slots[slot] = std::move(s);
}

// A method written out by hand: result HRESULT, arguments as given.
struct Arg {
  ffi_type* type;
  ParamInfo info;
};
void AddBuiltin(MethodTable* t, int slot, std::initializer_list<Arg> args) {
  auto s = std::make_unique<SlotInfo>();
  s->slot = slot;
  s->result = &ffi_type_sint32;
  for (const Arg& a : args) {
    s->arg_types.push_back(a.type);
    s->params.push_back(a.info);
  }
  PrepareSlot(s.get());
  Put(t, std::move(s));
}

ParamInfo Plain() { return {}; }
ParamInfo InItf(const IID& iid) { return {ParamKind::kInInterface, true, false, iid, -1}; }
ParamInfo OutItf(const IID& iid) { return {ParamKind::kOutInterface, false, true, iid, -1}; }

void AddDispatch(MethodTable* t) {
  ffi_type* p = &ffi_type_pointer;
  AddBuiltin(t, 3, {{p, Plain()}});
  // ITypeInfo objects of this platform are free-threaded: passed as they are.
  AddBuiltin(t, 4, {{&ffi_type_uint32, Plain()}, {&ffi_type_uint32, Plain()}, {p, Plain()}});
  AddBuiltin(t, 5,
             {{p, Plain()},
              {p, Plain()},
              {&ffi_type_uint32, Plain()},
              {&ffi_type_uint32, Plain()},
              {p, Plain()}});
  AddBuiltin(t, 6,
             {{&ffi_type_sint32, Plain()},
              {p, Plain()},
              {&ffi_type_uint32, Plain()},
              {&ffi_type_uint16, Plain()},
              {p, {ParamKind::kDispParams, true, false, {}, -1}},
              {p, {ParamKind::kVariantPointer, false, true, {}, -1}},
              {p, Plain()},
              {p, Plain()}});
}

bool AddBuiltinInterface(REFIID iid, MethodTable* t) {
  ffi_type* p = &ffi_type_pointer;
  if (iid == IID_IUnknown) return true;
  if (iid == IID_IDispatch) {
    AddDispatch(t);
    return true;
  }
  if (iid == IID_IClassFactory) {
    AddBuiltin(t, 3,
               {{p, {ParamKind::kAggregator, true, false, {}, -1}},
                {p, Plain()},
                {p, {ParamKind::kOutInterfaceIidIs, false, true, {}, 1}}});
    AddBuiltin(t, 4, {{&ffi_type_sint32, Plain()}});
    return true;
  }
  if (iid == IID_ISupportErrorInfo) {
    AddBuiltin(t, 3, {{p, Plain()}});
    return true;
  }
  if (iid == IID_IConnectionPointContainer) {
    AddBuiltin(t, 3, {{p, OutItf(IID_IEnumConnectionPoints)}});
    AddBuiltin(t, 4, {{p, Plain()}, {p, OutItf(IID_IConnectionPoint)}});
    return true;
  }
  if (iid == IID_IConnectionPoint) {
    AddBuiltin(t, 3, {{p, Plain()}});
    AddBuiltin(t, 4, {{p, OutItf(IID_IConnectionPointContainer)}});
    AddBuiltin(t, 5, {{p, InItf(IID_IUnknown)}, {p, Plain()}});
    AddBuiltin(t, 6, {{&ffi_type_uint32, Plain()}});
    AddBuiltin(t, 7, {{p, OutItf(IID_IEnumConnections)}});
    return true;
  }
  return false;
}

bool AddFromTypeInfo(ITypeInfo* ti, MethodTable* t, int depth) {
  if (depth > 32) return false;
  ScopedTypeAttr attr(ti);
  if (!attr) return false;
  if (attr->typekind == TKIND_DISPATCH) {
    if (!(attr->wTypeFlags & TYPEFLAG_FDUAL)) {
      AddDispatch(t);  // a pure dispinterface travels as IDispatch
      return true;
    }
    HREFTYPE href;
    ScopedTypeInfo view;
    if (FAILED(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) ||
        FAILED(ti->GetRefTypeInfo(href, &view.ti)) || !view.ti)
      return false;
    return AddFromTypeInfo(view.ti, t, depth + 1);
  }
  if (attr->typekind != TKIND_INTERFACE) return false;
  if (AddBuiltinInterface(attr->guid, t)) return true;
  if (attr->cImplTypes > 0) {
    HREFTYPE href;
    ScopedTypeInfo base;
    if (FAILED(ti->GetRefTypeOfImplType(0, &href)) || FAILED(ti->GetRefTypeInfo(href, &base.ti)) ||
        !base.ti)
      return false;
    if (!AddFromTypeInfo(base.ti, t, depth + 1)) return false;
  }
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(ti->GetFuncDesc(i, &fd)) || !fd) return false;
    auto s = std::make_unique<SlotInfo>();
    s->slot = fd->oVft / static_cast<SHORT>(sizeof(void*));
    bool ok = s->slot >= 3 && MapType(ti, fd->elemdescFunc.tdesc, &s->result);
    for (SHORT j = 0; ok && j < fd->cParams; ++j) {
      const ELEMDESC& e = fd->lprgelemdescParam[j];
      ffi_type* type = nullptr;
      ok = MapType(ti, e.tdesc, &type);
      if (!ok) break;
      ParamInfo p;
      USHORT flags = e.paramdesc.wParamFlags;
      p.out = (flags & PARAMFLAG_FOUT) != 0;
      p.in = (flags & PARAMFLAG_FIN) != 0 || !p.out;
      IID iid;
      if (InterfaceValue(ti, e.tdesc, &iid)) {
        p.kind = ParamKind::kInInterface;
        p.iid = iid;
      } else if (e.tdesc.vt == VT_PTR && e.tdesc.lptdesc && p.out &&
                 InterfaceValue(ti, *e.tdesc.lptdesc, &iid)) {
        p.kind = ParamKind::kOutInterface;
        p.iid = iid;
      } else if (e.tdesc.vt == VT_VARIANT) {
        p.kind = ParamKind::kVariant;
      } else if (e.tdesc.vt == VT_PTR && e.tdesc.lptdesc && e.tdesc.lptdesc->vt == VT_VARIANT) {
        p.kind = ParamKind::kVariantPointer;
      }
      s->arg_types.push_back(type);
      s->params.push_back(p);
    }
    ti->ReleaseFuncDesc(fd);
    if (!ok || !PrepareSlot(s.get())) return false;
    Put(t, std::move(s));
  }
  return true;
}

// C++ type information for proxies, as the compiler would have made it for
// the interface's declaration (a class in the global namespace derived from
// its base interface): what the sanitizer's dynamic-type check compares.
const std::type_info* BuiltinType(REFIID iid) {
  if (iid == IID_IUnknown) return &typeid(IUnknown);
  if (iid == IID_IDispatch) return &typeid(IDispatch);
  if (iid == IID_IClassFactory) return &typeid(IClassFactory);
  if (iid == IID_ISupportErrorInfo) return &typeid(ISupportErrorInfo);
  if (iid == IID_IConnectionPointContainer) return &typeid(IConnectionPointContainer);
  if (iid == IID_IConnectionPoint) return &typeid(IConnectionPoint);
  if (iid == IID_IEnumConnections) return &typeid(IEnumConnections);
  if (iid == IID_IEnumConnectionPoints) return &typeid(IEnumConnectionPoints);
  if (iid == IID_IEnumVARIANT) return &typeid(IEnumVARIANT);
  if (iid == IID_IEnumUnknown) return &typeid(IEnumUnknown);
  if (iid == IID_IEnumString) return &typeid(IEnumString);
  if (iid == IID_ISequentialStream) return &typeid(ISequentialStream);
  if (iid == IID_IStream) return &typeid(IStream);
  if (iid == IID_IPersist) return &typeid(IPersist);
  if (iid == IID_IPersistStream) return &typeid(IPersistStream);
  if (iid == IID_IMoniker) return &typeid(IMoniker);
  if (iid == IID_IBindCtx) return &typeid(IBindCtx);
  if (iid == IID_IParseDisplayName) return &typeid(IParseDisplayName);
  return nullptr;
}

const std::type_info* CxxTypeOf(ITypeInfo* ti, int depth) {
  ScopedTypeAttr attr(ti);
  if (!attr || depth > 32) return nullptr;
  // A built-in interface keeps the platform's own type, unless a type
  // library describes its IID under a name of its own (callers then hold the
  // pointer as that interface).
  if (const std::type_info* known = BuiltinType(attr->guid)) {
    BSTR own = nullptr;
    bool same_name = true;
    if (SUCCEEDED(ti->GetDocumentation(MEMBERID_NIL, &own, nullptr, nullptr, nullptr)) && own) {
      std::string plain;
      for (OLECHAR* c = own; *c; ++c) plain.push_back(static_cast<char>(*c));
      SysFreeString(own);
      same_name = std::to_string(plain.size()) + plain == known->name();
    }
    if (same_name) return known;
  }
  const std::type_info* base = &typeid(IUnknown);
  if (attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL)) {
    HREFTYPE href;
    ScopedTypeInfo view;
    if (FAILED(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) ||
        FAILED(ti->GetRefTypeInfo(href, &view.ti)) || !view.ti)
      return nullptr;
    return CxxTypeOf(view.ti, depth + 1);
  }
  if (attr->typekind == TKIND_DISPATCH) {
    base = &typeid(IDispatch);
  } else if (attr->cImplTypes > 0) {
    HREFTYPE href;
    ScopedTypeInfo ref;
    if (SUCCEEDED(ti->GetRefTypeOfImplType(0, &href)) &&
        SUCCEEDED(ti->GetRefTypeInfo(href, &ref.ti)) && ref.ti)
      base = CxxTypeOf(ref.ti, depth + 1);
  }
  if (!base) return nullptr;
  BSTR name = nullptr;
  if (FAILED(ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) || !name)
    return nullptr;
  std::string plain;
  for (OLECHAR* c = name; *c; ++c) plain.push_back(static_cast<char>(*c));
  SysFreeString(name);
  // One per name, kept for the life of the process like the tables that
  // point at them; the name lives in the map's key.
  static std::mutex mu;
  static auto* types = new std::map<std::string, const std::type_info*>;
  std::lock_guard<std::mutex> lock(mu);
  auto [it, inserted] = types->emplace(std::to_string(plain.size()) + plain, nullptr);
  if (inserted)
    it->second = new abi::__si_class_type_info(it->first.c_str(),
                                               static_cast<const abi::__class_type_info*>(base));
  return it->second;
}

// The registered type library's description of `iid`, or null.
ITypeInfo* LookUpTypeInfo(REFIID iid) {
  {
    std::lock_guard<std::mutex> lock(C().mu);
    auto it = C().registered.find(iid);
    if (it != C().registered.end()) {
      it->second->AddRef();
      return it->second;
    }
  }
  std::u16string key = u"Interface\\" + FormatGuid(iid) + u"\\TypeLib";
  std::u16string text;
  GUID libid;
  if (!GetClassesString(key, nullptr, &text) || !ParseGuid(std::u16string_view(text), &libid))
    return nullptr;
  unsigned major = 1, minor = 0;
  if (GetClassesString(key, u"Version", &text) && !ParseTypeLibVersion(text, &major, &minor))
    return nullptr;
  ITypeLib* lib = nullptr;
  if (FAILED(LoadRegTypeLib(libid, major, minor, 0, &lib)) || !lib) return nullptr;
  ITypeInfo* info = nullptr;
  HRESULT hr = lib->GetTypeInfoOfGuid(iid, &info);
  lib->Release();
  return SUCCEEDED(hr) ? info : nullptr;
}

}  // namespace

void* MakeProxyClosure(ffi_cif* cif, void (*call)(ffi_cif*, void*, void**, void*),
                       void* user_data) {
  void* code = nullptr;
  auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
  if (!closure) return nullptr;
  if (ffi_prep_closure_loc(closure, cif, call, user_data, code) != FFI_OK) return nullptr;
  return code;  // closures live as long as the process, like the tables they serve
}

const MethodTable* MethodTableFor(REFIID iid, const ProxyEntryPoints& entry) {
  {
    std::lock_guard<std::mutex> lock(C().mu);
    auto it = C().tables.find(iid);
    if (it != C().tables.end()) return it->second;
  }
  auto table = std::make_unique<MethodTable>();
  table->iid = iid;
  const std::type_info* type = BuiltinType(iid);
  if (!AddBuiltinInterface(iid, table.get())) {
    ITypeInfo* info = LookUpTypeInfo(iid);
    if (!info) return nullptr;
    bool ok = AddFromTypeInfo(info, table.get(), 0);
    if (ok) type = CxxTypeOf(info, 0);
    info->Release();
    if (!ok) return nullptr;
  }
  if (!LayOutProxyVtable(entry, type, &table->slots, &table->layout)) return nullptr;
  std::lock_guard<std::mutex> lock(C().mu);
  auto [it, inserted] = C().tables.emplace(iid, table.get());
  if (inserted) table.release();
  return it->second;
}

}  // namespace zyl::platform::com

ITypeInfo* zyl::platform::TypeInfoForInterface(REFIID iid) {
  return zyl::platform::com::LookUpTypeInfo(iid);
}

const std::type_info* zyl::platform::CxxTypeForInterface(REFIID iid) {
  if (const std::type_info* known = zyl::platform::com::BuiltinType(iid)) return known;
  ITypeInfo* info = TypeInfoForInterface(iid);
  if (!info) return nullptr;
  const std::type_info* type = zyl::platform::com::CxxTypeOf(info, 0);
  info->Release();
  return type;
}

ffi_type* zyl::platform::FfiTypeOfVarType(VARTYPE vt) {
  if (vt == VT_USERDEFINED) return nullptr;
  TYPEDESC td{};
  td.vt = vt;
  ffi_type* type = nullptr;
  return zyl::platform::com::MapType(nullptr, td, &type) ? type : nullptr;
}

const std::type_info* zyl::platform::CxxTypeForTypeInfo(ITypeInfo* info) {
  return info ? zyl::platform::com::CxxTypeOf(info, 0) : nullptr;
}

HRESULT zyl::platform::RegisterInterfaceTypeInfo(REFIID iid, ITypeInfo* info) {
  if (!info) return E_INVALIDARG;
  info->AddRef();
  auto& c = zyl::platform::com::C();
  std::lock_guard<std::mutex> lock(c.mu);
  auto [it, inserted] = c.registered.emplace(iid, info);
  if (!inserted) {
    it->second->Release();
    it->second = info;
  }
  return S_OK;
}
