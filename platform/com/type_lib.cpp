// ITypeLib / ITypeInfo over the type-library model; LoadTypeLib.
#include "platform/com/type_lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/com/dispatch_invoke.h"
#include "platform/com/type_lib_registration.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"

namespace zyl::platform {
namespace {

using tlb::ConstValue;
using tlb::FuncModel;
using tlb::LibraryModel;
using tlb::TypeChain;
using tlb::TypeModel;
using tlb::VarModel;

// 64 << 20 is 67,108,864 bytes. ReadWholeFile checks it before sizing its buffer, so a huge file
// cannot force a huge allocation.
constexpr size_t kMaxFileSize = 64u << 20;

// How a type is presented. A dual interface is one TypeModel with two faces: kDualDispatch lists
// dispatch_funcs and claims IDispatch as its base, kDualInterface lists the vtable functions and
// the real bases. All other types use kPlain. The view is part of the cache key, so the two faces
// are separate objects.
enum class View { kPlain, kDualDispatch, kDualInterface };

// ASCII letters are folded by hand, for example 0x47 to 0x67, and do not depend on the locale.
// Everything else goes through towlower, which follows the C locale of the process, one UTF-16
// unit at a time.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

// A match implies equal length in UTF-16 units. IsName and FindName rely on this when they write
// the library's spelling over the caller's buffer: the text fits exactly and the existing
// terminator stays in place. The second argument must be a terminated string.
bool EqualsNoCase(const std::u16string& a, const OLECHAR* b) {
  size_t n = WideLength(b);
  if (n != a.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// The length is passed explicitly, so embedded nulls survive. The caller owns the result.
BSTR ToBstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// Overwrites the target without clearing it, so it must not hold a value that needs freeing. A
// string constant becomes a new BSTR that the VARIANT owns. A value of any type other than the
// three handled here leaves it VT_EMPTY.
void SetVariant(const ConstValue& value, VARIANT* v) {
  VariantInit(v);
  switch (value.vt) {
    case VT_I4:
      v->vt = VT_I4;
      v->lVal = static_cast<LONG>(value.i);
      break;
    case VT_R8:
      v->vt = VT_R8;
      v->dblVal = value.r;
      break;
    case VT_BSTR:
      v->vt = VT_BSTR;
      v->bstrVal = ToBstr(value.s);
      break;
    default:
      break;
  }
}

// Everything one FUNCDESC / VARDESC / TYPEATTR points to, in one owner.
class DescArena {
 public:
  DescArena() = default;
  DescArena(const DescArena&) = delete;
  DescArena& operator=(const DescArena&) = delete;
  // The BSTRs held by default values and constants are not freed by the containers, so each
  // VARIANT is cleared before the containers go away.
  ~DescArena() {
    for (PARAMDESCEX& p : paramdescex_) VariantClear(&p.varDefaultValue);
    for (VARIANT& v : variants_) VariantClear(&v);
  }

  // Turns the chain from node i onward into linked TYPEDESCs and returns the head by value; the
  // nodes it points to stay in the arena. For the chain VT_PTR, VT_I4 the call for node 1 returns
  // a plain VT_I4, which is stored, and node 0 returns VT_PTR pointing at it. Running off the end
  // of the chain gives VT_EMPTY.
  TYPEDESC Type(const TypeChain& chain, size_t i = 0) {
    TYPEDESC t{};
    if (i >= chain.size()) {
      t.vt = VT_EMPTY;
      return t;
    }
    const tlb::TypeNode& n = chain[i];
    t.vt = n.vt;
    if (n.vt == VT_PTR || n.vt == VT_SAFEARRAY) {
      // The inner call finishes its own push_backs before this one runs, so back() is the element
      // just built. A deque is required: it does not move its elements when it grows at the end,
      // and a vector would leave earlier lptdesc pointers dangling.
      typedescs_.push_back(Type(chain, i + 1));
      t.lptdesc = &typedescs_.back();
    } else if (n.vt == VT_CARRAY) {
      size_t bytes = offsetof(ARRAYDESC, rgbounds) + n.bounds.size() * sizeof(SAFEARRAYBOUND);
      // Placement new below initialises a whole ARRAYDESC, including its one declared bound and
      // any tail padding, so the block may not be smaller than the struct even when there are no
      // bounds.
      if (bytes < sizeof(ARRAYDESC)) bytes = sizeof(ARRAYDESC);
      // Allocating in units of max_align_t, rounded up, gives memory aligned for ARRAYDESC. The
      // blocks_ vector may reallocate during the recursion below, but only the owning pointers
      // move, so `a` stays valid.
      blocks_.emplace_back(new std::max_align_t[(bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]);
      auto* a = new (blocks_.back().get()) ARRAYDESC{};
      a->tdescElem = Type(chain, i + 1);
      a->cDims = static_cast<USHORT>(n.bounds.size());
      for (size_t d = 0; d < n.bounds.size(); ++d) a->rgbounds[d] = n.bounds[d];
      t.lpadesc = a;
    } else if (n.vt == VT_USERDEFINED) {
      t.hreftype = n.href;
    }
    return t;
  }

  // Returns the ELEMDESC by value while its type chain and default value stay in the arena, so the
  // result is usable only as long as this arena lives.
  ELEMDESC Param(const tlb::ParamModel& p) {
    ELEMDESC e{};
    e.tdesc = Type(p.type);
    e.paramdesc.wParamFlags = p.flags;
    if (p.flags & PARAMFLAG_FHASDEFAULT) {
      paramdescex_.emplace_back();
      // The address of this element is handed out, which again depends on the deque keeping its
      // elements in place as later parameters add theirs.
      PARAMDESCEX& ex = paramdescex_.back();
      ex.cBytes = sizeof(PARAMDESCEX);
      SetVariant(p.default_value, &ex.varDefaultValue);
      e.paramdesc.pparamdescex = &ex;
    }
    return e;
  }

  VARIANT* Constant(const ConstValue& value) {
    variants_.emplace_back();
    SetVariant(value, &variants_.back());
    return &variants_.back();
  }

  // func, var and attr are the descriptors whose addresses callers receive, and each arena serves
  // just one of them. The arena must therefore stay at a fixed heap address; only the unique_ptr
  // to it is moved.
  std::vector<ELEMDESC> params;
  FUNCDESC func{};
  VARDESC var{};
  TYPEATTR attr{};

 private:
  std::deque<TYPEDESC> typedescs_;
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  std::deque<PARAMDESCEX> paramdescex_;
  std::deque<VARIANT> variants_;
};

class TypeLibObject;
class TypeInfoObject;
HRESULT MakeTypeInfo(TypeLibObject* lib, size_t index, View view, ITypeInfo** out);

// The library object shares an immutable model with its type information objects. It starts with
// one reference, which belongs to whoever created it, and each TypeInfoObject holds another, so
// the library outlives the last of them.
class TypeLibObject final : public ITypeLib {
 public:
  TypeLibObject(std::shared_ptr<const LibraryModel> model, bool immortal)
      : model_(std::move(model)), immortal_(immortal) {}

  const std::shared_ptr<const LibraryModel>& model() const { return model_; }

  // The view under which GetTypeInfo presents type `index`.
  View DefaultView(size_t index) const {
    const TypeModel& t = model_->types[index];
    return t.kind == TKIND_INTERFACE && (t.flags & TYPEFLAG_FDUAL) ? View::kDualDispatch : View::kPlain;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeLib) {
      *ppv = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    // The immortal standard library is kept even at count zero, because StandardLibrary hands out
    // the same pointer for the life of the process.
    if (n == 0 && !immortal_) delete this;
    return n;
  }

  STDMETHODIMP_(UINT) GetTypeInfoCount() override { return static_cast<UINT>(model_->types.size()); }

  STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= model_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    return MakeTypeInfo(this, index, DefaultView(index), ppTInfo);
  }

  // Gives the same kind that GetTypeAttr would report on the object from GetTypeInfo, hence
  // TKIND_DISPATCH for a dual interface, without creating that object.
  STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (pTKind == nullptr) return E_INVALIDARG;
    if (index >= model_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = DefaultView(index) == View::kDualDispatch ? TKIND_DISPATCH : model_->types[index].kind;
    return S_OK;
  }

  STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (ppTinfo == nullptr) return E_INVALIDARG;
    *ppTinfo = nullptr;
    // The first type with the GUID wins. GUID_NULL finds nothing, even if there are types that
    // carry it.
    for (size_t i = 0; i < model_->types.size(); ++i)
      if (model_->types[i].guid == guid && guid != GUID_NULL) return MakeTypeInfo(this, i, DefaultView(i), ppTinfo);
    return TYPE_E_ELEMENTNOTFOUND;
  }

  STDMETHODIMP GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (ppTLibAttr == nullptr) return E_INVALIDARG;
    // A plain heap object, not an arena: TLIBATTR points to nothing else. ReleaseTLibAttr deletes
    // it directly and keeps no record, so each pointer must be given back exactly once.
    auto* a = new (std::nothrow) TLIBATTR{};
    if (a == nullptr) return E_OUTOFMEMORY;
    a->guid = model_->guid;
    a->lcid = model_->lcid;
    a->syskind = model_->syskind;
    a->wMajorVerNum = model_->major;
    a->wMinorVerNum = model_->minor;
    a->wLibFlags = model_->flags;
    *ppTLibAttr = a;
    return S_OK;
  }

  STDMETHODIMP GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp != nullptr) *ppTComp = nullptr;
    return E_NOTIMPL;
  }

  // Index -1 describes the library itself and 0 upward its types. Every output is optional; an
  // empty doc string is returned as a null BSTR, and no help file is ever reported.
  STDMETHODIMP GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override {
    const std::u16string* name;
    const std::u16string* doc;
    DWORD context;
    if (index == -1) {
      name = &model_->name;
      doc = &model_->doc;
      context = model_->help_context;
    } else if (index >= 0 && static_cast<size_t>(index) < model_->types.size()) {
      name = &model_->types[index].name;
      doc = &model_->types[index].doc;
      context = model_->types[index].help_context;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (pBstrName != nullptr) *pBstrName = ToBstr(*name);
    if (pBstrDocString != nullptr) *pBstrDocString = doc->empty() ? nullptr : ToBstr(*doc);
    if (pdwHelpContext != nullptr) *pdwHelpContext = context;
    if (pBstrHelpFile != nullptr) *pBstrHelpFile = nullptr;
    return S_OK;
  }

  // Looks through type, function, parameter and variable names, in library order, and stops at the
  // first match. Finding nothing is still S_OK, with *pfName FALSE.
  STDMETHODIMP IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (szNameBuf == nullptr || pfName == nullptr) return E_INVALIDARG;
    *pfName = FALSE;
    for (const TypeModel& t : model_->types) {
      if (const std::u16string* found = FindAny(t, szNameBuf)) {
        // The caller's buffer gets the spelling of the library.
        std::copy(found->begin(), found->end(), szNameBuf);
        *pfName = TRUE;
        break;
      }
    }
    return S_OK;
  }

  // *pcFound is the capacity on entry and the number of hits on return. Each type contributes at
  // most one hit, its own name first, then functions, then variables; parameter names are not
  // searched. With capacity 2 and matches in types 0, 3 and 5, the result is types 0 and 3.
  STDMETHODIMP FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                        USHORT* pcFound) override {
    if (szNameBuf == nullptr || ppTInfo == nullptr || rgMemId == nullptr || pcFound == nullptr)
      return E_INVALIDARG;
    USHORT found = 0;
    for (size_t i = 0; i < model_->types.size() && found < *pcFound; ++i) {
      const TypeModel& t = model_->types[i];
      MEMBERID memid = MEMBERID_NIL;
      const std::u16string* hit = EqualsNoCase(t.name, szNameBuf) ? &t.name : nullptr;
      for (size_t f = 0; hit == nullptr && f < t.funcs.size(); ++f)
        if (EqualsNoCase(t.funcs[f].name, szNameBuf)) {
          memid = t.funcs[f].memid;
          hit = &t.funcs[f].name;
        }
      for (size_t v = 0; hit == nullptr && v < t.vars.size(); ++v)
        if (EqualsNoCase(t.vars[v].name, szNameBuf)) {
          memid = t.vars[v].memid;
          hit = &t.vars[v].name;
        }
      if (hit == nullptr) continue;
      HRESULT hr = MakeTypeInfo(this, i, DefaultView(i), &ppTInfo[found]);
      if (FAILED(hr)) {
        // The caller gets no count on failure, so the references already stored have to be given
        // up here.
        for (USHORT k = 0; k < found; ++k) ppTInfo[k]->Release();
        return hr;
      }
      rgMemId[found++] = memid;
      // Changing the buffer in the middle of the search is harmless, because the new text differs
      // from the old only in case and later comparisons ignore case.
      std::copy(hit->begin(), hit->end(), szNameBuf);
    }
    *pcFound = found;
    return S_OK;
  }

  STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

 private:
  // Private, so that Release is the only way to destroy the object.
  ~TypeLibObject() = default;

  static const std::u16string* FindAny(const TypeModel& t, const OLECHAR* name) {
    if (EqualsNoCase(t.name, name)) return &t.name;
    for (const FuncModel& f : t.funcs) {
      if (EqualsNoCase(f.name, name)) return &f.name;
      for (const auto& p : f.params)
        if (EqualsNoCase(p.name, name)) return &p.name;
    }
    for (const VarModel& v : t.vars)
      if (EqualsNoCase(v.name, name)) return &v.name;
    return nullptr;
  }

  std::shared_ptr<const LibraryModel> model_;
  std::atomic<ULONG> refs_{1};
  bool immortal_;

 public:
  // The live type information objects of this library, so that every path to
  // one type and view yields the same object (as on Windows: descriptions
  // handed out by it can be released through any of those paths). Entries
  // do not own their objects; an object removes its entry when it dies.
  std::mutex cache_lock;
  // Holds raw pointers, and an entry may name an object whose count has already reached zero but
  // whose destructor has not yet taken cache_lock. Take a pointer from here only under the lock
  // and through TryAddRef.
  std::map<std::pair<size_t, View>, TypeInfoObject*> cache;
};

TypeLibObject* StandardLibrary() {
  // Created on first use, thread-safe as a function-local static, and never destroyed, so type
  // information that refers to it stays valid during process exit.
  static TypeLibObject* lib = new TypeLibObject(tlb::StandardLibraryModel(), true);
  return lib;
}

// One type under one view. Objects come only from MakeTypeInfo, which keeps them unique per
// library, index and view. Descriptors handed out are owned by the object until released, and any
// left over are freed with it.
class TypeInfoObject final : public ITypeInfo {
 public:
  TypeInfoObject(TypeLibObject* lib, size_t index, View view)
      : lib_(lib), model_(lib->model()), index_(index), view_(view), type_(model_->types[index]) {
    lib_->AddRef();
  }

  // Every method that lists or searches functions goes through here, so the indexes, counts and
  // memids seen by a caller all belong to the same view.
  const std::vector<FuncModel>& Funcs() const {
    return view_ == View::kDualDispatch ? type_.dispatch_funcs : type_.funcs;
  }
  const std::vector<VarModel>& Vars() const { return type_.vars; }
  const std::shared_ptr<const LibraryModel>& model() const { return model_; }
  const TypeModel& type() const { return type_; }
  bool dispatch_view() const { return view_ == View::kDualDispatch; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
      *ppv = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // AddRef unless the object is already on its way out (count 0).
  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n != 0)
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }

  STDMETHODIMP GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (ppTypeAttr == nullptr) return E_INVALIDARG;
    auto arena = std::make_unique<DescArena>();
    TYPEATTR& a = arena->attr;
    a.guid = type_.guid;
    a.lcid = model_->lcid;
    a.memidConstructor = MEMBERID_NIL;
    a.memidDestructor = MEMBERID_NIL;
    a.cbSizeInstance = type_.size;
    a.cFuncs = static_cast<WORD>(Funcs().size());
    a.cVars = static_cast<WORD>(Vars().size());
    a.cbAlignment = type_.alignment;
    a.wTypeFlags = type_.flags;
    a.wMajorVerNum = type_.major;
    a.wMinorVerNum = type_.minor;
    switch (view_) {
      case View::kDualDispatch:
        a.typekind = TKIND_DISPATCH;
        // The single implemented type is IDispatch, which GetRefTypeOfImplType returns for index
        // 0; both must change together.
        a.cImplTypes = 1;
        // Seven slots: three from IUnknown and four from IDispatch, 56 bytes with 8-byte pointers.
        // The interface's own methods are not counted in this view.
        a.cbSizeVft = 7 * sizeof(void*);
        break;
      case View::kDualInterface:
        a.typekind = TKIND_INTERFACE;
        a.cImplTypes = static_cast<WORD>(type_.impls.size());
        a.cbSizeVft = static_cast<WORD>(type_.vtable_slots * sizeof(void*));
        break;
      case View::kPlain:
        a.typekind = type_.kind;
        a.cImplTypes = static_cast<WORD>(type_.impls.size());
        // Kinds other than interface and dispatch keep the zero from the value-initialised
        // descriptor.
        if (type_.kind == TKIND_INTERFACE) a.cbSizeVft = static_cast<WORD>(type_.vtable_slots * sizeof(void*));
        if (type_.kind == TKIND_DISPATCH) a.cbSizeVft = 7 * sizeof(void*);
        if (type_.kind == TKIND_ALIAS) a.tdescAlias = arena->Type(type_.alias);
        break;
    }
    *ppTypeAttr = &a;
    Keep(&a, std::move(arena));
    return S_OK;
  }

  STDMETHODIMP GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp != nullptr) *ppTComp = nullptr;
    return E_NOTIMPL;
  }

  STDMETHODIMP GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    if (ppFuncDesc == nullptr) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (index >= Funcs().size()) return TYPE_E_ELEMENTNOTFOUND;
    const FuncModel& f = Funcs()[index];
    auto arena = std::make_unique<DescArena>();
    FUNCDESC& d = arena->func;
    d.memid = f.memid;
    d.funckind = f.funckind;
    d.invkind = f.invkind;
    d.callconv = f.callconv;
    d.cParams = static_cast<SHORT>(f.params.size());
    // Counts the unbroken run of optional parameters without a default at the end of the list;
    // anything else resets it. For required, optional, optional with default, optional, the count
    // goes 0, 1, 0, 1, and the result is 1.
    SHORT optional = 0;
    for (const auto& p : f.params) {
      if ((p.flags & PARAMFLAG_FOPT) && !(p.flags & PARAMFLAG_FHASDEFAULT))
        ++optional;
      else
        optional = 0;
    }
    d.cParamsOpt = optional;
    // A negative slot marks a function without a vtable entry and yields 0. Otherwise the slot
    // number becomes a byte offset: slot 7 gives 56 with 8-byte pointers.
    d.oVft = f.slot < 0 ? 0 : static_cast<SHORT>(f.slot * sizeof(void*));
    d.elemdescFunc.tdesc = arena->Type(f.result);
    d.wFuncFlags = f.flags;
    arena->params.reserve(f.params.size());
    for (const auto& p : f.params) arena->params.push_back(arena->Param(p));
    // Taken only after the last push_back, since growth of the vector would move the entries.
    d.lprgelemdescParam = arena->params.empty() ? nullptr : arena->params.data();
    *ppFuncDesc = &d;
    Keep(&d, std::move(arena));
    return S_OK;
  }

  STDMETHODIMP GetVarDesc(UINT index, VARDESC** ppVarDesc) override {
    if (ppVarDesc == nullptr) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    if (index >= Vars().size()) return TYPE_E_ELEMENTNOTFOUND;
    const VarModel& v = Vars()[index];
    auto arena = std::make_unique<DescArena>();
    VARDESC& d = arena->var;
    d.memid = v.memid;
    d.varkind = v.varkind;
    d.wVarFlags = v.flags;
    d.elemdescVar.tdesc = arena->Type(v.type);
    // varkind selects the union member: constants get a VARIANT owned by the arena, all other
    // kinds the stored offset.
    if (v.varkind == VAR_CONST)
      d.lpvarValue = arena->Constant(v.value);
    else
      d.oInst = v.offset;
    *ppVarDesc = &d;
    Keep(&d, std::move(arena));
    return S_OK;
  }

  // Writes the function's name, then its parameter names in order, up to cMaxNames; with room for
  // 2, a three-parameter function gives its name and the first parameter. Only the first function
  // with the memid is used, so accessors that share an id yield the names of the one listed first.
  // The caller frees the strings.
  STDMETHODIMP GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override {
    if (rgBstrNames == nullptr || pcNames == nullptr) return E_INVALIDARG;
    *pcNames = 0;
    for (const FuncModel& f : Funcs()) {
      if (f.memid != memid) continue;
      UINT n = 0;
      if (n < cMaxNames) rgBstrNames[n++] = ToBstr(f.name);
      for (size_t p = 0; p < f.params.size() && n < cMaxNames; ++p) rgBstrNames[n++] = ToBstr(f.params[p].name);
      *pcNames = n;
      return S_OK;
    }
    for (const VarModel& v : Vars()) {
      if (v.memid != memid) continue;
      if (cMaxNames > 0) {
        rgBstrNames[0] = ToBstr(v.name);
        *pcNames = 1;
      }
      return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override {
    if (pRefType == nullptr) return E_INVALIDARG;
    if (view_ == View::kDualDispatch) {
      if (index == 0) {
        *pRefType = tlb::kHrefStdDispatch;
        return S_OK;
      }
      // Index -1, which arrives as 0xFFFFFFFF, is the way from the dispatch view to the vtable
      // view of the same type. The reference is the type's own href with the interface-view bit
      // added, and GetRefTypeInfo turns that bit into kDualInterface.
      if (index == static_cast<UINT>(-1)) {
        *pRefType = tlb::HrefOfType(index_) | tlb::kHrefInterfaceView;
        return S_OK;
      }
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (index >= type_.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = type_.impls[index].href;
    return S_OK;
  }

  STDMETHODIMP GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override {
    if (pImplTypeFlags == nullptr) return E_INVALIDARG;
    if (view_ == View::kDualDispatch) {
      if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
      *pImplTypeFlags = 0;
      return S_OK;
    }
    if (index >= type_.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = type_.impls[index].flags;
    return S_OK;
  }

  STDMETHODIMP GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
    if (rgszNames == nullptr || pMemId == nullptr || cNames == 0) return E_INVALIDARG;
    // Every slot gets a defined value before any lookup, so after a partial failure the caller can
    // tell which names were not matched.
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
    if (rgszNames[0] == nullptr) return E_INVALIDARG;
    for (const FuncModel& f : Funcs()) {
      if (!EqualsNoCase(f.name, rgszNames[0])) continue;
      pMemId[0] = f.memid;
      HRESULT hr = S_OK;
      // Names after the first are parameters, and their ids are positions in the parameter list.
      // For a function with parameters x and y, asking for its name and "y" gives the memid and 1.
      // An unknown name does not end the loop: the rest are still filled in, and the call returns
      // DISP_E_UNKNOWNNAME.
      for (UINT i = 1; i < cNames; ++i) {
        bool found = false;
        for (size_t p = 0; p < f.params.size() && rgszNames[i] != nullptr; ++p) {
          if (EqualsNoCase(f.params[p].name, rgszNames[i])) {
            pMemId[i] = static_cast<MEMBERID>(p);
            found = true;
            break;
          }
        }
        if (!found) hr = DISP_E_UNKNOWNNAME;
      }
      return hr;
    }
    for (const VarModel& v : Vars()) {
      if (!EqualsNoCase(v.name, rgszNames[0])) continue;
      pMemId[0] = v.memid;
      // A variable has no parameters, so any further name is unknown; the id of the variable
      // itself is still returned.
      return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    return DISP_E_UNKNOWNNAME;
  }

  STDMETHODIMP Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    // ITypeInfo::Invoke has no locale parameter, so the user default is supplied here.
    return InvokeFromTypeInfo(pvInstance, this, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr,
                              LOCALE_USER_DEFAULT);
  }

  STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) override {
    const std::u16string* name = nullptr;
    const std::u16string* doc = nullptr;
    DWORD context = 0;
    // The help context is filled in for the type only; for a member it stays 0.
    if (memid == MEMBERID_NIL) {
      name = &type_.name;
      doc = &type_.doc;
      context = type_.help_context;
    } else {
      for (const FuncModel& f : Funcs())
        if (f.memid == memid) {
          name = &f.name;
          doc = &f.doc;
          break;
        }
      if (name == nullptr)
        for (const VarModel& v : Vars())
          if (v.memid == memid) {
            name = &v.name;
            doc = &v.doc;
            break;
          }
      if (name == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    }
    if (pBstrName != nullptr) *pBstrName = ToBstr(*name);
    if (pBstrDocString != nullptr) *pBstrDocString = doc->empty() ? nullptr : ToBstr(*doc);
    if (pdwHelpContext != nullptr) *pdwHelpContext = context;
    if (pBstrHelpFile != nullptr) *pBstrHelpFile = nullptr;
    return S_OK;
  }

  STDMETHODIMP GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }

  STDMETHODIMP GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    tlb::TypeRef ref;
    if (!tlb::ResolveHref(*model_, hRefType, &ref)) return TYPE_E_ELEMENTNOTFOUND;
    // A reference leads either into this library or into the built-in standard one. The owner must
    // match ref.lib, because ref.index counts within that library's types.
    TypeLibObject* owner = ref.lib == model_.get() ? lib_ : StandardLibrary();
    View view = ref.interface_view ? View::kDualInterface : owner->DefaultView(ref.index);
    // A dual interface named as a base or implemented interface is its
    // interface view, as for any TKIND_INTERFACE reference.
    if (!ref.interface_view && view == View::kDualDispatch && type_.kind == TKIND_INTERFACE) view = View::kDualInterface;
    return MakeTypeInfo(owner, ref.index, view, ppTInfo);
  }

  STDMETHODIMP AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID, PVOID* ppvObj) override {
    if (ppvObj != nullptr) *ppvObj = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetMops(MEMBERID, BSTR* pBstrMops) override {
    if (pBstrMops != nullptr) *pBstrMops = nullptr;
    return E_NOTIMPL;
  }

  // Either output may be null. The index does not carry the view: for an object with the dual
  // interface view, GetTypeInfo with this index returns the dispatch view instead.
  STDMETHODIMP GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override {
    if (ppTLib != nullptr) {
      *ppTLib = lib_;
      lib_->AddRef();
    }
    if (pIndex != nullptr) *pIndex = static_cast<UINT>(index_);
    return S_OK;
  }

  STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { Drop(pTypeAttr); }
  STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { Drop(pFuncDesc); }
  STDMETHODIMP_(void) ReleaseVarDesc(VARDESC* pVarDesc) override { Drop(pVarDesc); }

 private:
  ~TypeInfoObject() {
    {
      std::lock_guard<std::mutex> guard(lib_->cache_lock);
      auto it = lib_->cache.find({index_, view_});
      // The entry may be gone already or belong to a replacement that MakeTypeInfo created after
      // this object's count reached zero. Erasing without the comparison would drop the live
      // replacement from the cache.
      if (it != lib_->cache.end() && it->second == this) lib_->cache.erase(it);
    }
    // Must come after the guard's scope ends: this can be the last reference, and deleting the
    // library destroys the mutex as well.
    lib_->Release();
  }

  // The key is the address of the descriptor inside the arena, the same pointer the caller will
  // pass to the Release call. It stays valid as the unique_ptr moves, because the arena itself
  // does not.
  void Keep(const void* key, std::unique_ptr<DescArena> arena) {
    std::lock_guard<std::mutex> guard(lock_);
    descs_[key] = std::move(arena);
  }
  // Unknown pointers (not ours, or released twice) are ignored.
  void Drop(const void* key) {
    // Declared before the guard so that it is destroyed after it: the lock is released first, and
    // the freeing of the descriptor happens outside it.
    std::unique_ptr<DescArena> arena;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = descs_.find(key);
    if (it == descs_.end()) return;
    arena = std::move(it->second);
    descs_.erase(it);
  }

  TypeLibObject* lib_;
  std::shared_ptr<const LibraryModel> model_;
  size_t index_;
  View view_;
  // Refers into *model_, so model_ has to be initialised first and keeps the target alive.
  const TypeModel& type_;
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;  // guards descs_
  std::map<const void*, std::unique_ptr<DescArena>> descs_;
};

// Returns the live object for this library, index and view, or creates it, with one reference for
// the caller. The lock spans lookup and insertion, so two threads cannot create twins. A
// TypeInfoObject must not be released while cache_lock is held: its destructor takes the same
// non-recursive mutex.
HRESULT MakeTypeInfo(TypeLibObject* lib, size_t index, View view, ITypeInfo** out) {
  std::lock_guard<std::mutex> guard(lib->cache_lock);
  // operator[] inserts a null entry when the key is new, which is why the out-of-memory path has
  // to erase it.
  TypeInfoObject*& slot = lib->cache[{index, view}];
  if (slot != nullptr && slot->TryAddRef()) {
    *out = slot;
    return S_OK;
  }
  auto* info = new (std::nothrow) TypeInfoObject(lib, index, view);
  if (info == nullptr) {
    lib->cache.erase({index, view});
    return E_OUTOFMEMORY;
  }
  // This may overwrite a pointer to an object that is just being destroyed; its destructor sees
  // that the entry is no longer its own and leaves it alone.
  slot = info;
  *out = info;
  return S_OK;
}

// The error code matters to LoadTypeLib: TYPE_E_CANTLOADLIBRARY, for a path that cannot be opened
// or is not a regular file, permits a second try in the library directory, while the other errors
// are final. An empty file succeeds with no bytes.
HRESULT ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TYPE_E_CANTLOADLIBRARY;
  struct stat st;
  // Checking the open descriptor rather than the path makes sure that the type and size belong to
  // the file that is then read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return TYPE_E_CANTLOADLIBRARY;
  }
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
    close(fd);
    return TYPE_E_INVDATAREAD;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = read(fd, out->data() + done, out->size() - done);
    // A signal may interrupt read before any data arrives; that is no error, and the read is
    // repeated. End of file or a real error leaves the loop early and is caught by the size check
    // after it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != out->size()) return TYPE_E_IOERROR;
  return S_OK;
}

}  // namespace

HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  // Null with size 0 is let through to the parser, as an empty vector may well have a null data().
  if (data == nullptr && size != 0) return E_INVALIDARG;
  auto model = std::make_shared<LibraryModel>();
  HRESULT hr = tlb::ParseTypeLibrary(static_cast<const std::uint8_t*>(data), size, model.get());
  if (FAILED(hr)) return hr;
  auto* lib = new (std::nothrow) TypeLibObject(std::move(model), false);
  if (lib == nullptr) return E_OUTOFMEMORY;
  *pptlib = lib;
  return S_OK;
}

// Gives internal callers direct access to the model behind an ITypeInfo. It returns false for null
// and for other implementations of the interface. No reference is added to info; out->lib shares
// ownership of the model, and that keeps the type and funcs pointers valid after info is released.
bool GetTypeInfoView(ITypeInfo* info, TypeInfoView* out) {
  auto* ours = dynamic_cast<TypeInfoObject*>(info);
  if (ours == nullptr || out == nullptr) return false;
  out->lib = ours->model();
  out->type = &ours->type();
  out->dispatch_view = ours->dispatch_view();
  out->funcs = &ours->Funcs();
  return true;
}

}  // namespace zyl::platform

using namespace zyl::platform;

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  if (szFile == nullptr) return E_INVALIDARG;
  std::string path;
  if (!Utf16ToUtf8(std::u16string_view(szFile, WideLength(szFile)), &path) || path.empty())
    return TYPE_E_CANTLOADLIBRARY;
  std::vector<std::uint8_t> bytes;
  HRESULT hr = ReadWholeFile(path, &bytes);
  // Only a bare file name is looked up again in the library directory; a path with a slash is
  // taken as given. Thus "a.tlb" is tried relative to the current directory first, then beside the
  // platform's libraries.
  if (hr == TYPE_E_CANTLOADLIBRARY && path.find('/') == std::string::npos)
    hr = ReadWholeFile(std::string(LibraryDirectory()) + "/" + path, &bytes);
  if (FAILED(hr)) return hr;
  return LoadTypeLibFromMemory(bytes.data(), bytes.size(), pptlib);
}

// Only REGKIND_REGISTER registers the library; the other two kinds behave exactly like
// LoadTypeLib. Loading and registering succeed or fail as one: if registration fails, the loaded
// library is released and the caller gets null.
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (regkind != REGKIND_NONE && regkind != REGKIND_DEFAULT && regkind != REGKIND_REGISTER) return E_INVALIDARG;
  HRESULT hr = LoadTypeLib(szFile, pptlib);
  if (FAILED(hr) || regkind != REGKIND_REGISTER) return hr;
  hr = RegisterTypeLib(*pptlib, szFile, nullptr);
  if (FAILED(hr)) {
    (*pptlib)->Release();
    *pptlib = nullptr;
  }
  return hr;
}
