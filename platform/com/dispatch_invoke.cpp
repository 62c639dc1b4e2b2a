// Late-bound calls from type information through libffi.
#include "platform/com/dispatch_invoke.h"

#include <ffi.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/oleaut/variant_change_type.h"

// The thread's error object lives in the apartment library, which is built
// after this one; it is bound when that library is part of the process.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) __attribute__((weak));

namespace zyl::platform {
namespace {

using tlb::FuncModel;
using tlb::LibraryModel;
using tlb::ParamModel;
using tlb::TypeChain;
using tlb::TypeModel;

// The 24-byte VARIANT and the 16-byte DECIMAL as libffi aggregates, so that
// by-value arguments follow the platform's calling convention.
ffi_type* VariantFfiType() {
  static ffi_type* elements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                                 &ffi_type_uint16, &ffi_type_uint64, &ffi_type_uint64,
                                 nullptr};
  static ffi_type type{0, 0, FFI_TYPE_STRUCT, elements};
  return &type;
}

ffi_type* DecimalFfiType() {
  static ffi_type* elements[] = {&ffi_type_uint16, &ffi_type_uint8,  &ffi_type_uint8,
                                 &ffi_type_uint32, &ffi_type_uint64, nullptr};
  static ffi_type type{0, 0, FFI_TYPE_STRUCT, elements};
  return &type;
}

// How a value of one automation type travels by value.
ffi_type* ScalarFfiType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
      return &ffi_type_sint8;
    case VT_UI1:
      return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL:
      return &ffi_type_sint16;
    case VT_UI2:
      return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT:
      return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT:
      return &ffi_type_uint32;
    case VT_I8:
    case VT_CY:  // an 8-byte union: passed like a 64-bit integer
      return &ffi_type_sint64;
    case VT_UI8:
      return &ffi_type_uint64;
    case VT_R4:
      return &ffi_type_float;
    case VT_R8:
    case VT_DATE:
      return &ffi_type_double;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return &ffi_type_pointer;
    case VT_VARIANT:
      return VariantFfiType();
    case VT_DECIMAL:
      return DecimalFfiType();
    default:
      return nullptr;
  }
}

// A type as late binding sees it: the automation VARTYPE of the value
// (VT_ARRAY | element for SAFEARRAYs) and, for interfaces, the IID.
struct AutoType {
  VARTYPE vt = VT_EMPTY;
  IID iid{};
  bool specific_iid = false;  // an interface other than IUnknown / IDispatch
};

bool IsInterfaceType(const LibraryModel& lib, HREFTYPE href, AutoType* out);

// Resolves chain[i..] to an automation type that travels by value; false
// when it is no automation type.
bool ResolveValue(const LibraryModel& lib, const TypeChain& chain, size_t i, AutoType* out,
                  int depth = 0) {
  if (i >= chain.size() || depth > 16) return false;
  const tlb::TypeNode& n = chain[i];
  switch (n.vt) {
    case VT_SAFEARRAY: {
      AutoType elem;
      if (!ResolveValue(lib, chain, i + 1, &elem, depth + 1)) return false;
      if (elem.vt & VT_ARRAY) return false;
      out->vt = static_cast<VARTYPE>(VT_ARRAY | elem.vt);
      return true;
    }
    case VT_PTR:
      // Only an interface pointer is a value.
      if (i + 1 < chain.size() && chain[i + 1].vt == VT_USERDEFINED)
        return IsInterfaceType(lib, chain[i + 1].href, out);
      return false;
    case VT_USERDEFINED: {
      tlb::TypeRef ref;
      if (!tlb::ResolveHref(lib, n.href, &ref)) return false;
      const TypeModel& t = ref.lib->types[ref.index];
      if (t.kind == TKIND_ENUM) {
        out->vt = VT_I4;
        return true;
      }
      if (t.kind == TKIND_ALIAS) return ResolveValue(*ref.lib, t.alias, 0, out, depth + 1);
      return false;
    }
    case VT_DISPATCH:
      out->vt = VT_DISPATCH;
      out->iid = IID_IDispatch;
      return true;
    case VT_UNKNOWN:
      out->vt = VT_UNKNOWN;
      out->iid = IID_IUnknown;
      return true;
    default:
      if (ScalarFfiType(n.vt) == nullptr || n.vt == VT_HRESULT) return false;
      out->vt = n.vt;
      return true;
  }
}

bool IsInterfaceType(const LibraryModel& lib, HREFTYPE href, AutoType* out) {
  tlb::TypeRef ref;
  if (!tlb::ResolveHref(lib, href, &ref)) return false;
  const TypeModel& t = ref.lib->types[ref.index];
  if (t.kind == TKIND_ALIAS) {
    if (t.alias.size() != 1 || t.alias[0].vt != VT_USERDEFINED) return false;
    return IsInterfaceType(*ref.lib, t.alias[0].href, out);
  }
  if (t.kind != TKIND_INTERFACE && t.kind != TKIND_DISPATCH) return false;
  bool dispatch = t.kind == TKIND_DISPATCH || (t.flags & TYPEFLAG_FDUAL) || t.guid == IID_IDispatch;
  out->vt = dispatch ? VT_DISPATCH : VT_UNKNOWN;
  out->iid = t.guid;
  out->specific_iid = t.guid != IID_IUnknown && t.guid != IID_IDispatch;
  return true;
}

enum class ParamKind {
  kValue,      // by value: scalar, BSTR, VARIANT, DECIMAL, SAFEARRAY*, interface
  kReference,  // pointer to an automation value: served by VT_BYREF arguments
  kLcid,       // gets the locale
  kRetval,     // [out, retval]: a pointer to the result
};

struct ParamPlan {
  ParamKind kind = ParamKind::kValue;
  AutoType type;  // of the value (the pointed-to value for kReference/kRetval)
  USHORT flags = 0;
  const ParamModel* model = nullptr;
};

enum class ResultKind { kHresult, kVoid, kValue };

struct FuncPlan {
  const FuncModel* func = nullptr;
  bool callable = false;  // every parameter has an automation type
  std::vector<ParamPlan> params;
  std::vector<size_t> dispatch_params;  // positions seen by late binding
  int retval = -1;
  ResultKind result = ResultKind::kHresult;
  AutoType result_type;
  ffi_cif cif{};
  std::vector<ffi_type*> arg_types;  // `this` first
};

// The functions of an interface with their call descriptions.
struct InterfacePlan {
  std::weak_ptr<const LibraryModel> lib;
  IID iid{};
  bool has_vtable = false;
  // A pure dispinterface: calls go to the instance's own IDispatch::Invoke
  // for these members (DISPID, allowed DISPATCH_* flags).
  bool dispinterface = false;
  std::vector<std::pair<MEMBERID, WORD>> members;
  std::vector<std::unique_ptr<FuncPlan>> funcs;
};

void PlanFunction(const LibraryModel& lib, const FuncModel& f, FuncPlan* plan) {
  plan->func = &f;
  plan->callable = true;
  plan->params.resize(f.params.size());
  bool hresult = !f.result.empty() && f.result[0].vt == VT_HRESULT;
  for (size_t i = 0; i < f.params.size(); ++i) {
    const ParamModel& p = f.params[i];
    ParamPlan& pp = plan->params[i];
    pp.model = &p;
    pp.flags = p.flags;
    bool last = i + 1 == f.params.size();
    if (p.flags & PARAMFLAG_FLCID) {
      pp.kind = ParamKind::kLcid;
      pp.type.vt = VT_I4;
      continue;
    }
    if (hresult && last && (p.flags & PARAMFLAG_FRETVAL) && p.type.size() > 1 &&
        p.type[0].vt == VT_PTR) {
      pp.kind = ParamKind::kRetval;
      plan->retval = static_cast<int>(i);
      if (!ResolveValue(lib, p.type, 1, &pp.type)) plan->callable = false;
      continue;
    }
    plan->dispatch_params.push_back(i);
    if (ResolveValue(lib, p.type, 0, &pp.type)) {
      pp.kind = ParamKind::kValue;
    } else if (p.type.size() > 1 && p.type[0].vt == VT_PTR &&
               ResolveValue(lib, p.type, 1, &pp.type)) {
      pp.kind = ParamKind::kReference;
    } else {
      plan->callable = false;
    }
  }
  if (hresult) {
    plan->result = ResultKind::kHresult;
  } else if (f.result.empty() || f.result[0].vt == VT_VOID) {
    plan->result = ResultKind::kVoid;
  } else {
    plan->result = ResultKind::kValue;
    if (!ResolveValue(lib, f.result, 0, &plan->result_type) || plan->result_type.vt == VT_VARIANT ||
        plan->result_type.vt == VT_DECIMAL)
      plan->callable = false;
  }
  if (!plan->callable || f.slot < 0) {
    plan->callable = false;
    return;
  }
  plan->arg_types.push_back(&ffi_type_pointer);
  for (const ParamPlan& pp : plan->params) {
    if (pp.kind == ParamKind::kValue)
      plan->arg_types.push_back((pp.type.vt & VT_ARRAY) ? &ffi_type_pointer
                                                        : ScalarFfiType(pp.type.vt));
    else if (pp.kind == ParamKind::kLcid)
      plan->arg_types.push_back(&ffi_type_uint32);
    else
      plan->arg_types.push_back(&ffi_type_pointer);
  }
  ffi_type* rtype = &ffi_type_sint32;
  if (plan->result == ResultKind::kVoid) rtype = &ffi_type_void;
  if (plan->result == ResultKind::kValue)
    rtype =
        (plan->result_type.vt & VT_ARRAY) ? &ffi_type_pointer : ScalarFfiType(plan->result_type.vt);
  if (ffi_prep_cif(&plan->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(plan->arg_types.size()),
                   rtype, plan->arg_types.data()) != FFI_OK)
    plan->callable = false;
}

// Collects the functions of interface `index` and its bases, bases first,
// leaving out IUnknown's and IDispatch's.
void CollectChain(const LibraryModel& lib, size_t index, int depth,
                  std::vector<std::pair<const LibraryModel*, const FuncModel*>>* out) {
  if (depth > 64 || &lib == tlb::StandardLibraryModel().get()) return;
  const TypeModel& t = lib.types[index];
  tlb::TypeRef base;
  if (!t.impls.empty() && tlb::ResolveHref(lib, t.impls[0].href, &base))
    CollectChain(*base.lib, base.index, depth + 1, out);
  for (const FuncModel& f : t.funcs) out->push_back({&lib, &f});
}

std::shared_ptr<const InterfacePlan> BuildPlan(const TypeInfoView& view) {
  auto plan = std::make_shared<InterfacePlan>();
  plan->lib = view.lib;
  plan->iid = view.type->guid;
  if (view.type->kind == TKIND_DISPATCH) {
    plan->dispinterface = true;
    for (const FuncModel& f : view.type->funcs)
      plan->members.emplace_back(f.memid, static_cast<WORD>(f.invkind));
    for (const tlb::VarModel& v : view.type->vars)
      plan->members.emplace_back(
          v.memid, static_cast<WORD>(DISPATCH_PROPERTYGET |
                                     ((v.flags & VARFLAG_FREADONLY) ? 0 : DISPATCH_PROPERTYPUT)));
    return plan;
  }
  if (view.type->kind != TKIND_INTERFACE) return plan;
  plan->has_vtable = true;
  size_t index = static_cast<size_t>(view.type - view.lib->types.data());
  std::vector<std::pair<const LibraryModel*, const FuncModel*>> funcs;
  CollectChain(*view.lib, index, 0, &funcs);
  for (const auto& [lib, f] : funcs) {
    auto fp = std::make_unique<FuncPlan>();
    PlanFunction(*lib, *f, fp.get());
    plan->funcs.push_back(std::move(fp));
  }
  return plan;
}

std::mutex g_plans_lock;
std::map<const TypeModel*, std::shared_ptr<const InterfacePlan>> g_plans;

// Whether `plan` was built from `lib`. A model at the same address may
// belong to a newer library; the plan's weak reference keeps the old
// library's control block, so equal owners mean the same library.
bool SameLibrary(const InterfacePlan& plan, const std::shared_ptr<const LibraryModel>& lib) {
  return !plan.lib.owner_before(lib) && !lib.owner_before(plan.lib);
}

std::shared_ptr<const InterfacePlan> PlanOf(const TypeInfoView& view) {
  // The last plan this thread used: repeated calls on one interface take
  // no lock.
  thread_local std::shared_ptr<const InterfacePlan> last;
  thread_local const TypeModel* last_type = nullptr;
  if (last_type == view.type && last != nullptr && SameLibrary(*last, view.lib)) return last;
  {
    std::lock_guard<std::mutex> guard(g_plans_lock);
    auto it = g_plans.find(view.type);
    if (it != g_plans.end() && SameLibrary(*it->second, view.lib)) {
      last = it->second;
      last_type = view.type;
      return last;
    }
  }
  std::shared_ptr<const InterfacePlan> plan = BuildPlan(view);
  std::lock_guard<std::mutex> guard(g_plans_lock);
  for (auto it = g_plans.begin(); it != g_plans.end();) {
    if (it->second->lib.expired())
      it = g_plans.erase(it);
    else
      ++it;
  }
  g_plans[view.type] = plan;
  last = plan;
  last_type = view.type;
  return plan;
}

// The default value of a parameter as a VARIANT.
void DefaultValue(const ParamModel& p, VARIANT* v) {
  VariantInit(v);
  switch (p.default_value.vt) {
    case VT_I4:
      v->vt = VT_I4;
      v->lVal = static_cast<LONG>(p.default_value.i);
      break;
    case VT_R8:
      v->vt = VT_R8;
      v->dblVal = p.default_value.r;
      break;
    case VT_BSTR:
      v->vt = VT_BSTR;
      v->bstrVal =
          SysAllocStringLen(p.default_value.s.data(), static_cast<UINT>(p.default_value.s.size()));
      break;
    default:
      break;
  }
}

bool IsMissing(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// A zero-filled array of n trivially copyable values, inline up to 8.
template <typename T>
class Scratch {
 public:
  explicit Scratch(size_t n) : size_(n) {
    if (n > kInline) {
      heap_.assign(n, T{});
      data_ = heap_.data();
    } else {
      data_ = inline_;
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator[](size_t i) { return data_[i]; }
  T* data() { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

 private:
  static constexpr size_t kInline = 8;
  size_t size_;
  T inline_[kInline]{};
  std::vector<T> heap_;
  T* data_;
};

// Everything one call owns until it returns.
struct CallState {
  explicit CallState(size_t n) : values(n), holders(n), slots(n), words(n) {
    for (VARIANT& v : values) VariantInit(&v);
  }
  ~CallState() {
    for (VARIANT& v : values) VariantClear(&v);
    for (IUnknown* u : holders)
      if (u != nullptr) u->Release();
  }
  Scratch<VARIANT> values;     // converted copies, defaults, missing markers
  Scratch<IUnknown*> holders;  // interfaces from QueryInterface
  Scratch<void*> slots;        // what libffi reads per parameter
  Scratch<std::uint64_t> words;
};

// Where libffi reads the value held by `v` (of the parameter's type).
void* ValueAddress(VARIANT* v) {
  if (v->vt == VT_VARIANT || v->vt == (VT_VARIANT | VT_BYREF)) return v;
  if (v->vt == VT_DECIMAL) return &v->decVal;
  return &v->llVal;
}

// Makes the argument for a by-value parameter from `arg` (not null).
HRESULT PrepareValue(const ParamPlan& pp, VARIANT* arg, LCID lcid, CallState* st, size_t i) {
  VARIANT* out = &st->values[i];
  const AutoType& t = pp.type;
  if (t.vt == VT_VARIANT) {
    // A VARIANT parameter takes the argument as given (a VT_BYREF VARIANT
    // is passed on as the VARIANT it refers to).
    const VARIANT* src = arg;
    if (src != nullptr && src->vt == (VT_BYREF | VT_VARIANT) && src->pvarVal != nullptr)
      src = src->pvarVal;
    std::memcpy(out, src, sizeof(VARIANT));
    st->slots[i] = out;
    // A shallow copy: clearing it would free the caller's value.
    return S_OK;
  }
  HRESULT hr;
  if (arg->vt == t.vt) {
    hr = VariantCopy(out, arg);
  } else {
    hr = VariantChangeTypeEx(out, arg, lcid, 0, t.vt);
  }
  if (FAILED(hr)) return hr;
  if (t.specific_iid && out->punkVal != nullptr) {
    IUnknown* specific = nullptr;
    if (FAILED(out->punkVal->QueryInterface(t.iid, reinterpret_cast<void**>(&specific))))
      return DISP_E_TYPEMISMATCH;
    st->holders[i] = specific;
    st->words[i] = reinterpret_cast<std::uintptr_t>(specific);
    st->slots[i] = &st->words[i];
    return S_OK;
  }
  st->slots[i] = ValueAddress(out);
  return S_OK;
}

// A by-reference parameter: the argument must refer to a value of the
// parameter's type (directly, or through a VT_BYREF VARIANT).
HRESULT PrepareReference(const ParamPlan& pp, VARIANT* arg, CallState* st, size_t i) {
  const AutoType& t = pp.type;
  void* target = nullptr;
  if (t.vt == VT_VARIANT) {
    if (arg->vt == (VT_BYREF | VT_VARIANT))
      target = arg->pvarVal;
    else if (!(pp.flags & PARAMFLAG_FOUT) && !(arg->vt & VT_BYREF))
      target = arg;  // [in] VARIANT*: the argument itself, read only
  } else if (arg->vt == (VT_BYREF | t.vt)) {
    target = arg->byref;
  } else if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal != nullptr) {
    VARIANT* inner = arg->pvarVal;
    if (inner->vt == (VT_BYREF | t.vt))
      target = inner->byref;
    else if (inner->vt == t.vt)
      target = ValueAddress(inner);
  }
  if (target == nullptr) return DISP_E_TYPEMISMATCH;
  st->words[i] = reinterpret_cast<std::uintptr_t>(target);
  st->slots[i] = &st->words[i];
  return S_OK;
}

void FillException(void* instance, const IID& iid, HRESULT hr, EXCEPINFO* ei) {
  if (ei == nullptr) return;
  std::memset(ei, 0, sizeof(*ei));
  ei->scode = hr;
  ISupportErrorInfo* support = nullptr;
  auto* unk = static_cast<IUnknown*>(instance);
  if (FAILED(unk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) ||
      support == nullptr)
    return;
  bool supported = support->InterfaceSupportsErrorInfo(iid) == S_OK;
  support->Release();
  if (!supported || GetErrorInfo == nullptr) return;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return;
  info->GetSource(&ei->bstrSource);
  info->GetDescription(&ei->bstrDescription);
  info->GetHelpFile(&ei->bstrHelpFile);
  info->GetHelpContext(&ei->dwHelpContext);
  info->Release();
}

const FuncPlan* FindMember(const InterfacePlan& plan, DISPID member, WORD flags,
                           const DISPPARAMS& params) {
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) ==
      (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    // Both asked for: an object value goes to the putref, any other value to
    // the put, when the member has that one.
    bool object = false;
    for (UINT n = 0; n < params.cNamedArgs; ++n) {
      if (params.rgdispidNamedArgs[n] != DISPID_PROPERTYPUT) continue;
      const VARIANT* v = &params.rgvarg[n];
      if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
      VARTYPE vt = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
      object = vt == VT_DISPATCH || vt == VT_UNKNOWN;
    }
    WORD preferred = object ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
    for (const auto& f : plan.funcs)
      if (f->func->memid == member && static_cast<WORD>(f->func->invkind) == preferred)
        return f.get();
  }
  for (const auto& f : plan.funcs)
    if (f->func->memid == member && (static_cast<WORD>(f->func->invkind) & flags) != 0)
      return f.get();
  return nullptr;
}

}  // namespace

HRESULT InvokeFromTypeInfo(void* instance, ITypeInfo* info, DISPID member, WORD flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo, UINT* arg_err,
                           LCID lcid) {
  if (instance == nullptr || info == nullptr || params == nullptr) return E_INVALIDARG;
  if ((params->cArgs > 0 && params->rgvarg == nullptr) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  if (flags == 0 || (flags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT |
                               DISPATCH_PROPERTYPUTREF)) != 0)
    return E_INVALIDARG;
  TypeInfoView view;
  if (!GetTypeInfoView(info, &view)) return E_INVALIDARG;
  std::shared_ptr<const InterfacePlan> plan = PlanOf(view);
  if (plan->dispinterface) {
    bool known = false;
    for (const auto& [id, allowed] : plan->members)
      known = known || (id == member && (allowed & flags) != 0);
    if (!known) return DISP_E_MEMBERNOTFOUND;
    return static_cast<IDispatch*>(instance)->Invoke(member, GUID_NULL, lcid, flags, params, result,
                                                     excepinfo, arg_err);
  }
  if (!plan->has_vtable) return DISP_E_MEMBERNOTFOUND;
  const FuncPlan* fp = FindMember(*plan, member, flags, *params);
  if (fp == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (!fp->callable) return DISP_E_BADVARTYPE;
  if (result != nullptr) VariantInit(result);

  const bool put =
      fp->func->invkind == INVOKE_PROPERTYPUT || fp->func->invkind == INVOKE_PROPERTYPUTREF;
  const UINT cargs = params->cArgs;
  const UINT cnamed = params->cNamedArgs;
  const size_t ndisp = fp->dispatch_params.size();

  // arg_of[k]: index into rgvarg of the argument for dispatch parameter k.
  constexpr UINT kNone = ~0u;
  Scratch<UINT> arg_of(ndisp);
  for (UINT& a : arg_of) a = kNone;
  bool value_named = false;
  bool other_named = false;
  for (UINT n = 0; n < cnamed; ++n) {
    DISPID id = params->rgdispidNamedArgs[n];
    size_t k;
    if (id == DISPID_PROPERTYPUT) {
      if (!put || ndisp == 0) {
        if (arg_err != nullptr) *arg_err = n;
        return DISP_E_PARAMNOTFOUND;
      }
      k = ndisp - 1;
      value_named = true;
    } else {
      if (put) return DISP_E_NONAMEDARGS;
      if (id < 0 || static_cast<size_t>(id) >= ndisp) {
        if (arg_err != nullptr) *arg_err = n;
        return DISP_E_PARAMNOTFOUND;
      }
      k = static_cast<size_t>(id);
      other_named = true;
    }
    if (arg_of[k] != kNone) {
      if (arg_err != nullptr) *arg_err = n;
      return DISP_E_PARAMNOTFOUND;
    }
    arg_of[k] = n;
  }
  if (put && !value_named) return DISP_E_PARAMNOTOPTIONAL;
  const UINT positional = cargs - cnamed;
  const size_t positional_room = put ? ndisp - 1 : ndisp;
  if (positional > positional_room) return DISP_E_BADPARAMCOUNT;
  for (UINT p = 0; p < positional; ++p) {
    UINT index = cargs - 1 - p;
    if (arg_of[p] != kNone) {
      // Given both by position and by name.
      if (arg_err != nullptr) *arg_err = arg_of[p];
      return DISP_E_PARAMNOTFOUND;
    }
    arg_of[p] = index;
  }

  CallState st(fp->params.size());
  // Shallow copies of the caller's VARIANTs (marked in `words`) must not be
  // cleared with the call's own values; this runs before CallState's end.
  struct ShallowGuard {
    CallState* st;
    const FuncPlan* fp;
    ~ShallowGuard() {
      for (size_t i = 0; i < fp->params.size(); ++i)
        if (fp->params[i].kind == ParamKind::kValue && fp->params[i].type.vt == VT_VARIANT &&
            st->words[i] == 1)
          VariantInit(&st->values[i]);
    }
  } shallow{&st, fp};
  LCID locale = lcid;
  for (size_t i = 0; i < fp->params.size(); ++i) {
    const ParamPlan& pp = fp->params[i];
    if (pp.kind == ParamKind::kLcid) {
      st.words[i] = locale;
      st.slots[i] = &st.words[i];
    }
  }
  // The [retval] target.
  VARIANT retval;
  VariantInit(&retval);
  std::memset(&retval, 0, sizeof(retval));
  if (fp->retval >= 0) {
    size_t r = static_cast<size_t>(fp->retval);
    st.words[r] = reinterpret_cast<std::uintptr_t>(
        fp->params[r].type.vt == VT_VARIANT   ? static_cast<void*>(&retval)
        : fp->params[r].type.vt == VT_DECIMAL ? static_cast<void*>(&retval.decVal)
                                              : static_cast<void*>(&retval.llVal));
    st.slots[r] = &st.words[r];
  }

  for (size_t k = 0; k < ndisp; ++k) {
    size_t i = fp->dispatch_params[k];
    const ParamPlan& pp = fp->params[i];
    VARIANT* arg = arg_of[k] == kNone ? nullptr : &params->rgvarg[arg_of[k]];
    if (arg == nullptr || IsMissing(*arg)) {
      if (pp.flags & PARAMFLAG_FHASDEFAULT) {
        VARIANT def;
        DefaultValue(*pp.model, &def);
        HRESULT hr = S_OK;
        if (pp.kind == ParamKind::kValue) {
          hr = PrepareValue(pp, &def, lcid, &st, i);
          if (pp.type.vt == VT_VARIANT) {
            VariantInit(&def);  // now owned by st.values[i]
          }
        } else {
          hr = DISP_E_BADVARTYPE;
        }
        VariantClear(&def);
        if (FAILED(hr)) return hr;
        continue;
      }
      bool optional = (pp.flags & PARAMFLAG_FOPT) != 0;
      if (optional && pp.type.vt == VT_VARIANT) {
        VARIANT* v = &st.values[i];
        v->vt = VT_ERROR;
        v->scode = DISP_E_PARAMNOTFOUND;
        if (pp.kind == ParamKind::kValue) {
          st.slots[i] = v;
        } else {
          st.words[i] = reinterpret_cast<std::uintptr_t>(v);
          st.slots[i] = &st.words[i];
        }
        continue;
      }
      if (arg == nullptr && !other_named && !put) return DISP_E_BADPARAMCOUNT;
      if (arg != nullptr && arg_err != nullptr) *arg_err = arg_of[k];
      return DISP_E_PARAMNOTOPTIONAL;
    }
    HRESULT hr = pp.kind == ParamKind::kValue ? PrepareValue(pp, arg, lcid, &st, i)
                                              : PrepareReference(pp, arg, &st, i);
    if (FAILED(hr)) {
      if (arg_err != nullptr) *arg_err = arg_of[k];
      return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    if (pp.kind == ParamKind::kValue && pp.type.vt == VT_VARIANT) st.words[i] = 1;
  }

  void** vtable = *static_cast<void***>(instance);
  auto fn = reinterpret_cast<void (*)()>(vtable[fp->func->slot]);
  Scratch<void*> args(fp->params.size() + 1);
  args[0] = &instance;
  for (size_t i = 0; i < fp->params.size(); ++i) args[i + 1] = st.slots[i];
  union {
    ffi_arg word;
    std::uint64_t u64;
    double r8;
    float r4;
    void* ptr;
    unsigned char bytes[16];
  } rvalue{};
  ffi_call(const_cast<ffi_cif*>(&fp->cif), fn, &rvalue, args.data());

  if (fp->result == ResultKind::kHresult) {
    auto hr = static_cast<HRESULT>(static_cast<std::int32_t>(rvalue.word));
    if (FAILED(hr)) {
      FillException(instance, plan->iid, hr, excepinfo);
      return DISP_E_EXCEPTION;
    }
    if (fp->retval >= 0) {
      VARTYPE vt = fp->params[static_cast<size_t>(fp->retval)].type.vt;
      if (vt != VT_VARIANT) retval.vt = vt;  // after the value: DECIMAL overlays vt
      if (result != nullptr)
        std::memcpy(result, &retval, sizeof(VARIANT));
      else
        VariantClear(&retval);
    }
    return S_OK;
  }
  if (fp->result == ResultKind::kValue && result != nullptr) {
    VARTYPE vt = fp->result_type.vt;
    result->vt = vt;
    switch (ScalarFfiType(vt) == nullptr ? 0 : ScalarFfiType(vt)->size) {
      case 1:
        result->bVal = static_cast<BYTE>(rvalue.word);
        break;
      case 2:
        result->uiVal = static_cast<USHORT>(rvalue.word);
        break;
      case 4:
        if (vt == VT_R4)
          result->fltVal = rvalue.r4;
        else
          result->ulVal = static_cast<ULONG>(rvalue.word);
        break;
      default:
        if (vt == VT_R8 || vt == VT_DATE)
          result->dblVal = rvalue.r8;
        else
          result->ullVal = rvalue.u64;
        break;
    }
  }
  return S_OK;
}

namespace {

// The dispatch object of CreateStdDispatch: IDispatch over an instance and
// its type information, aggregatable.
class StdDispatch final : public IDispatch {
 public:
  StdDispatch(IUnknown* outer, void* instance, ITypeInfo* info)
      : outer_(outer != nullptr ? outer : &inner_), instance_(instance), info_(info) {
    inner_.self = this;
    info_->AddRef();
  }

  IUnknown* inner() { return &inner_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return outer_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }

  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_INVALIDARG;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    info_->AddRef();
    *ppTInfo = info_;
    return S_OK;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                             DISPID* rgDispId) override {
    if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return DispGetIDsOfNames(info_, rgszNames, cNames, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                      UINT* puArgErr) override {
    if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return InvokeFromTypeInfo(instance_, info_, dispIdMember, wFlags, pDispParams, pVarResult,
                              pExcepInfo, puArgErr, lcid);
  }

 private:
  struct Inner final : IUnknown {
    StdDispatch* self = nullptr;
    std::atomic<ULONG> refs{1};
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
      } else if (riid == IID_IDispatch) {
        *ppv = static_cast<IDispatch*>(self);
      } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      static_cast<IUnknown*>(*ppv)->AddRef();
      return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
      ULONG n = --refs;
      if (n == 0) delete self;
      return n;
    }
  };

  ~StdDispatch() { info_->Release(); }

  Inner inner_;
  IUnknown* outer_;
  void* instance_;
  ITypeInfo* info_;
};

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, OLECHAR** rgszNames, UINT cNames, DISPID* rgdispid) {
  if (ptinfo == nullptr) return E_INVALIDARG;
  return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                   DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                   UINT* puArgErr) {
  return InvokeFromTypeInfo(_this, ptinfo, dispidMember, wFlags, pparams, pvarResult, pexcepinfo,
                            puArgErr, LOCALE_USER_DEFAULT);
}

HRESULT DispGetParam(DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, VARIANT* pvarResult,
                     UINT* puArgErr) {
  if (pdispparams == nullptr || pvarResult == nullptr) return E_INVALIDARG;
  if ((pdispparams->cArgs > 0 && pdispparams->rgvarg == nullptr) ||
      pdispparams->cNamedArgs > pdispparams->cArgs ||
      (pdispparams->cNamedArgs > 0 && pdispparams->rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  VariantInit(pvarResult);
  if ((vtTarg & (VT_BYREF | VT_ARRAY | VT_VECTOR)) != 0 || vtTarg == VT_VARIANT ||
      vtTarg == VT_EMPTY || vtTarg == VT_NULL ||
      (ScalarFfiType(vtTarg) == nullptr && vtTarg != VT_ERROR))
    return DISP_E_BADVARTYPE;
  UINT index = ~0u;
  for (UINT n = 0; n < pdispparams->cNamedArgs; ++n)
    if (pdispparams->rgdispidNamedArgs[n] == static_cast<DISPID>(position)) index = n;
  UINT positional = pdispparams->cArgs - pdispparams->cNamedArgs;
  if (index == ~0u && position < positional) index = pdispparams->cArgs - 1 - position;
  if (index == ~0u) return DISP_E_PARAMNOTFOUND;
  HRESULT hr = VariantChangeType(pvarResult, &pdispparams->rgvarg[index], 0, vtTarg);
  if (FAILED(hr)) {
    if (puArgErr != nullptr) *puArgErr = index;
    return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo,
                          IUnknown** ppunkStdDisp) {
  if (ppunkStdDisp == nullptr) return E_INVALIDARG;
  *ppunkStdDisp = nullptr;
  if (pvThis == nullptr || ptinfo == nullptr) return E_INVALIDARG;
  auto* disp = new (std::nothrow) StdDispatch(punkOuter, pvThis, ptinfo);
  if (disp == nullptr) return E_OUTOFMEMORY;
  *ppunkStdDisp = disp->inner();
  return S_OK;
}
