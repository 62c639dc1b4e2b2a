// Parsing and checking of type-library files; the built-in standard library.
#include "platform/com/type_lib_model.h"

#include <cstring>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/com/type_lib_format.h"
#include "platform/oleaut/dispatch.h"

namespace zyl::platform::tlb {
namespace {

// A bounded reader over the file; every read checks the remaining length and
// a failed read sticks, so callers check `ok()` once per record.
class Cursor {
 public:
  // The cursor borrows the buffer, which must outlive it. Strings and numbers are copied out as
  // they are read, so the parsed model keeps no pointer into the file.
  Cursor(const std::uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  void Fail() { ok_ = false; }

  // A read is all or nothing: when fewer than n bytes are left the position stays put and the
  // output is zeroed. Callers can therefore read several fields in a row and test ok() afterwards
  // without touching indeterminate values.
  bool Bytes(void* out, size_t n) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      std::memset(out, 0, n);
      return false;
    }
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  template <typename T>
  T Read() {
    // Copying through Bytes instead of casting the pointer matters because fields in the file are
    // packed and may sit at any address. T has to be trivially copyable.
    T v{};
    Bytes(&v, sizeof v);  // the host is little-endian like the format
    return v;
  }
  std::uint8_t U8() { return Read<std::uint8_t>(); }
  std::uint16_t U16() { return Read<std::uint16_t>(); }
  std::uint32_t U32() { return Read<std::uint32_t>(); }
  std::int32_t I32() { return Read<std::int32_t>(); }

  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    Bytes(g.Data4, 8);
    return g;
  }

  // The byte count is compared with what is left before the view is built, so a corrupt length
  // cannot reach past the buffer. A zero length is valid and gives an empty string; callers that
  // need a name test for that themselves.
  std::u16string Str() {
    std::uint32_t n = U32();
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return {};
    }
    std::u16string out;
    if (!Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p_), n), &out)) ok_ = false;
    p_ += n;
    return out;
  }

  // A count of records that each take at least `min_size` bytes: larger than
  // what is left means a corrupt count.
  size_t Count16(size_t min_size) { return CheckCount(U16(), min_size); }
  size_t Count32(size_t min_size) { return CheckCount(U32(), min_size); }

 private:
  size_t CheckCount(size_t n, size_t min_size) {
    // With 100 bytes left and 12 bytes per record, a count of 8 needs 96 and passes, while 9 needs
    // 108 and fails the cursor. A failure is returned as 0, so the caller's loop does not run on a
    // corrupt count.
    if (ok_ && n * min_size > remaining()) ok_ = false;
    return ok_ ? n : 0;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

// Accepts the types that may end a type chain. VT_PTR, VT_SAFEARRAY and VT_CARRAY are missing
// because ReadTypeChain handles them before it asks. A new type with data after its vt also needs
// a branch there.
bool IsValidBaseVt(VARTYPE vt) {
  switch (vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN: case VT_DECIMAL:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
    case VT_VOID: case VT_HRESULT: case VT_LPSTR: case VT_LPWSTR: case VT_USERDEFINED:
      return true;
    default:
      return false;
  }
}

// Translates a reference as stored in the file into the in-memory HREFTYPE. *ok is written only on
// failure, so the caller must set it to true first and must not use the returned 0 when it turns
// false.
HREFTYPE MapFileHref(std::uint32_t file_href, size_t type_count, bool* ok) {
  if (file_href == kHrefIUnknown) return kHrefStdUnknown;
  if (file_href == kHrefIDispatch) return kHrefStdDispatch;
  if (file_href >= type_count) {
    *ok = false;
    return 0;
  }
  return HrefOfType(file_href);
}

// Flattens a nested typedesc into a list, outermost node first. A pointer to type 5 is read as
// VT_PTR, then VT_USERDEFINED with its href, and gives two nodes. The base type ends the chain and
// counts towards the depth limit, so 15 pointers around a base type fit and 16 do not. On failure
// *out may hold a partial chain.
bool ReadTypeChain(Cursor& c, size_t type_count, TypeChain* out) {
  for (int depth = 0; depth < kMaxTypeDescDepth; ++depth) {
    TypeNode node;
    node.vt = c.U16();
    if (!c.ok()) return false;
    if (node.vt == VT_PTR || node.vt == VT_SAFEARRAY) {
      out->push_back(std::move(node));
      continue;
    }
    if (node.vt == VT_CARRAY) {
      // Each dimension takes 8 bytes, a count and a lower bound. A truncated or corrupt count
      // comes back as 0 and is refused by the same test as an array without dimensions.
      size_t dims = c.Count16(8);
      if (dims == 0 || dims > kMaxArrayDims) return false;
      for (size_t i = 0; i < dims; ++i) {
        SAFEARRAYBOUND b;
        b.cElements = c.U32();
        b.lLbound = c.I32();
        node.bounds.push_back(b);
      }
      out->push_back(std::move(node));
      continue;
    }
    if (!IsValidBaseVt(node.vt)) return false;
    if (node.vt == VT_USERDEFINED) {
      bool ok = true;
      node.href = MapFileHref(c.U32(), type_count, &ok);
      if (!ok) return false;
    }
    out->push_back(std::move(node));
    // This also catches a file that ends inside the href of a VT_USERDEFINED node, which would
    // have been read as 0.
    return c.ok();
  }
  return false;  // nested deeper than any real type
}

bool ReadValue(Cursor& c, ConstValue* v) {
  v->vt = c.U16();
  switch (v->vt) {
    case VT_I4:
      v->i = c.Read<std::int64_t>();
      // The 64-bit field holds either a signed or an unsigned 32-bit constant: -1 and 4294967295
      // both pass and stay distinct, 4294967296 is refused.
      if (v->i < INT32_MIN || v->i > UINT32_MAX) return false;
      break;
    case VT_R8:
      v->r = c.Read<double>();
      break;
    case VT_BSTR:
      v->s = c.Str();
      break;
    default:
      return false;
  }
  return c.ok();
}

// Reads one type record, in exactly the field order of the format, since nothing in the file
// allows resynchronising after a misread. Only checks local to the record happen here. References
// may point to types further on, so rules that involve another type wait for CheckLibrary.
HRESULT ReadType(Cursor& c, size_t type_count, TypeModel* t) {
  std::uint8_t kind = c.U8();
  // At the end of the data U8 yields 0, which passes this test as TKIND_ENUM; the ok() test after
  // the fixed fields then rejects the record.
  if (kind >= TKIND_MAX || kind == TKIND_MODULE || kind == TKIND_UNION) return TYPE_E_INVDATAREAD;
  t->kind = static_cast<TYPEKIND>(kind);
  t->flags = c.U16();
  t->guid = c.Guid();
  t->major = c.U16();
  t->minor = c.U16();
  t->name = c.Str();
  t->doc = c.Str();
  t->help_context = c.U32();
  t->size = c.U32();
  t->alignment = c.U16();
  if (!c.ok() || t->name.empty()) return TYPE_E_INVDATAREAD;
  if (t->kind == TKIND_ALIAS && !ReadTypeChain(c, type_count, &t->alias)) return TYPE_E_INVDATAREAD;

  size_t impls = c.Count16(8);
  for (size_t i = 0; i < impls; ++i) {
    ImplType impl;
    bool ok = true;
    impl.href = MapFileHref(c.U32(), type_count, &ok);
    impl.flags = static_cast<INT>(c.U32());
    if (!ok) return TYPE_E_INVDATAREAD;
    t->impls.push_back(impl);
  }
  // The smallest function record has 23 bytes of fixed fields, counts and string lengths, plus one
  // byte because the name may not be empty.
  size_t funcs = c.Count16(24);
  for (size_t i = 0; i < funcs && c.ok(); ++i) {
    FuncModel f;
    f.memid = c.I32();
    std::uint8_t funckind = c.U8();
    std::uint8_t invkind = c.U8();
    std::uint8_t callconv = c.U8();
    if (funckind > FUNC_DISPATCH || callconv >= CC_MAX ||
        (invkind != INVOKE_FUNC && invkind != INVOKE_PROPERTYGET && invkind != INVOKE_PROPERTYPUT &&
         invkind != INVOKE_PROPERTYPUTREF))
      return TYPE_E_INVDATAREAD;
    f.funckind = static_cast<FUNCKIND>(funckind);
    f.invkind = static_cast<INVOKEKIND>(invkind);
    f.callconv = static_cast<CALLCONV>(callconv);
    f.flags = c.U16();
    std::uint16_t slot = c.U16();
    // The missing slot becomes -1, a value that cannot match the expected slot in CheckLibrary, so
    // an interface function without a slot is refused there.
    f.slot = slot == kNoSlot ? -1 : slot;
    f.name = c.Str();
    f.doc = c.Str();
    if (!c.ok() || f.name.empty() || !ReadTypeChain(c, type_count, &f.result)) return TYPE_E_INVDATAREAD;
    size_t params = c.Count16(12);
    for (size_t p = 0; p < params && c.ok(); ++p) {
      ParamModel pm;
      pm.name = c.Str();
      if (!ReadTypeChain(c, type_count, &pm.type)) return TYPE_E_INVDATAREAD;
      pm.flags = c.U16();
      // Refuses bits above PARAMFLAG_FHASDEFAULT (0x20). Accepting a further flag means widening
      // this mask.
      if (pm.flags & ~0x3Fu) return TYPE_E_INVDATAREAD;
      if ((pm.flags & PARAMFLAG_FHASDEFAULT) && !ReadValue(c, &pm.default_value)) return TYPE_E_INVDATAREAD;
      pm.size_is = c.U16();
      pm.length_is = c.U16();
      // The indices are compared with the announced parameter count, not with the parameters read
      // so far, because an array may come before its length: parameter 0 may name parameter 2.
      // Later code can use them as vector indices without another range check.
      if ((pm.size_is != kNoParamIndex && pm.size_is >= params) ||
          (pm.length_is != kNoParamIndex && pm.length_is >= params))
        return TYPE_E_INVDATAREAD;
      f.params.push_back(std::move(pm));
    }
    t->funcs.push_back(std::move(f));
  }
  size_t vars = c.Count16(22);
  for (size_t i = 0; i < vars && c.ok(); ++i) {
    VarModel v;
    v.memid = c.I32();
    std::uint8_t varkind = c.U8();
    if (varkind > VAR_DISPATCH) return TYPE_E_INVDATAREAD;
    v.varkind = static_cast<VARKIND>(varkind);
    v.flags = c.U16();
    v.offset = c.U32();
    v.name = c.Str();
    v.doc = c.Str();
    if (!c.ok() || v.name.empty() || !ReadTypeChain(c, type_count, &v.type)) return TYPE_E_INVDATAREAD;
    if (v.varkind == VAR_CONST && !ReadValue(c, &v.value)) return TYPE_E_INVDATAREAD;
    // A field must start inside the instance: with a size of 16, offset 15 passes and 16 does not.
    // A record of size 0 can therefore have no VAR_PERINSTANCE fields.
    if (v.varkind == VAR_PERINSTANCE && v.offset >= t->size) return TYPE_E_INVDATAREAD;
    t->vars.push_back(std::move(v));
  }
  // The loops above also stop when the cursor fails, so this test tells a complete record from one
  // cut short.
  return c.ok() ? S_OK : TYPE_E_INVDATAREAD;
}

// Compares the stored kind, so a dual interface counts as TKIND_INTERFACE here. An href that does
// not resolve gives false.
bool IsInterfaceKind(const LibraryModel& lib, HREFTYPE href, TYPEKIND kind) {
  TypeRef ref;
  return ResolveHref(lib, href, &ref) && !ref.interface_view && ref.lib->types[ref.index].kind == kind;
}

// Vtable slots of interface `index`, following bases; -1 on a cycle, a
// missing or non-interface base.
int CountSlots(const LibraryModel& lib, size_t index, int depth) {
  // The depth limit is what ends a cycle: a type that names itself as its base would otherwise
  // recurse forever.
  if (depth > 64) return -1;
  const TypeModel& t = lib.types[index];
  if (t.kind != TKIND_INTERFACE) return -1;
  if (t.impls.empty()) return static_cast<int>(t.funcs.size());  // a root such as IUnknown
  TypeRef base;
  if (t.impls.size() != 1 || !ResolveHref(lib, t.impls[0].href, &base) || base.interface_view) return -1;
  // Hrefs are relative to the library that holds them, so the recursion continues in base.lib. An
  // interface with 2 functions deriving from IDispatch counts 2 + 4 + 3 = 9.
  int below = CountSlots(*base.lib, base.index, depth + 1);
  return below < 0 ? -1 : below + static_cast<int>(t.funcs.size());
}

// The dispatch view of a function: FUNC_DISPATCH, with an [out, retval]
// parameter turned into the result, an HRESULT result dropped and [lcid]
// parameters left out (Invoke carries the locale itself).
FuncModel DispatchViewOf(const FuncModel& f, bool inherited) {
  // Starting from a copy keeps memid, slot, invkind and names, so a function in the dispatch view
  // can still be matched to its vtable entry. `inherited` is passed as true for functions of the
  // standard library only; those keep their parameters and result and merely become restricted.
  FuncModel d = f;
  d.funckind = FUNC_DISPATCH;
  if (inherited) d.flags |= FUNCFLAG_FRESTRICTED;
  if (!inherited) {
    // Dropping an [lcid] parameter shifts the ones after it, so the array links must be
    // renumbered. For parameters array, lcid, count, a size_is of 2 becomes 1. A link to the
    // dropped parameter itself turns into kNoParamIndex.
    std::vector<USHORT> new_index(f.params.size(), kNoParamIndex);
    d.params.clear();
    for (size_t i = 0; i < f.params.size(); ++i) {
      if (f.params[i].flags & PARAMFLAG_FLCID) continue;
      new_index[i] = static_cast<USHORT>(d.params.size());
      d.params.push_back(f.params[i]);
    }
    for (ParamModel& p : d.params) {
      if (p.size_is != kNoParamIndex) p.size_is = new_index[p.size_is];
      if (p.length_is != kNoParamIndex) p.length_is = new_index[p.length_is];
    }
  }
  bool hresult = !f.result.empty() && f.result[0].vt == VT_HRESULT;
  if (hresult && !inherited) {
    // The retval parameter has to be last, after [lcid] removal, and a pointer to something.
    // Taking off the leading VT_PTR gives the value type: a BSTR* parameter with chain VT_PTR,
    // VT_BSTR leaves the result VT_BSTR.
    if (!d.params.empty() && (d.params.back().flags & PARAMFLAG_FRETVAL) && d.params.back().type.size() > 1 &&
        d.params.back().type[0].vt == VT_PTR) {
      d.result.assign(d.params.back().type.begin() + 1, d.params.back().type.end());
      d.params.pop_back();
    } else {
      d.result = TypeChain{TypeNode{VT_VOID, 0, {}}};
    }
  }
  return d;
}

// Recursing into the base before adding own functions keeps the list in vtable order: for a dual
// interface directly on IDispatch, entries 0 to 2 come from IUnknown, 3 to 6 from IDispatch, and
// its own start at 7. It has no depth limit, so it may run only after CountSlots has accepted the
// chain.
void CollectDispatchFuncs(const LibraryModel& lib, size_t index, bool top, std::vector<FuncModel>* out) {
  const TypeModel& t = lib.types[index];
  TypeRef base;
  if (!t.impls.empty() && ResolveHref(lib, t.impls[0].href, &base))
    CollectDispatchFuncs(*base.lib, base.index, false, out);
  // Recognises the standard library by the address of its single shared model. Functions of a base
  // interface from the file itself are not `standard` and get the full conversion.
  bool standard = &lib == StandardLibraryModel().get();
  for (const FuncModel& f : t.funcs) out->push_back(DispatchViewOf(f, standard));
  (void)top;
}

// Enforces the rules that span types, and fills in vtable_slots and dispatch_funcs. The two passes
// must stay separate: the second follows base chains without cycle checks of its own for the
// function lists, relying on the first having validated all interfaces.
HRESULT CheckLibrary(LibraryModel* lib) {
  for (size_t i = 0; i < lib->types.size(); ++i) {
    TypeModel& t = lib->types[i];
    switch (t.kind) {
      case TKIND_INTERFACE: {
        int slots = CountSlots(*lib, i, 0);
        if (slots < 0) return TYPE_E_INVDATAREAD;
        t.vtable_slots = slots;
        // Own functions must fill the slots right after the base, in order. With 9 slots in total
        // and 2 own functions, first is 7 and the stored slots must be 7 and 8; a gap, a duplicate
        // or a swap is refused.
        int first = slots - static_cast<int>(t.funcs.size());
        for (size_t f = 0; f < t.funcs.size(); ++f)
          if (t.funcs[f].slot != first + static_cast<int>(f) || t.funcs[f].funckind == FUNC_DISPATCH)
            return TYPE_E_INVDATAREAD;
        if (!t.vars.empty()) return TYPE_E_INVDATAREAD;
        break;
      }
      case TKIND_DISPATCH:
        // A pure dispinterface must name the built-in IDispatch as its one base, and its members
        // must be of the dispatch kinds, as they have no vtable slot or instance offset to go by.
        if (t.impls.size() != 1 || t.impls[0].href != kHrefStdDispatch) return TYPE_E_INVDATAREAD;
        for (const FuncModel& f : t.funcs)
          if (f.funckind != FUNC_DISPATCH) return TYPE_E_INVDATAREAD;
        for (const VarModel& v : t.vars)
          if (v.varkind != VAR_DISPATCH) return TYPE_E_INVDATAREAD;
        break;
      case TKIND_COCLASS:
        if (!t.funcs.empty() || !t.vars.empty()) return TYPE_E_INVDATAREAD;
        for (const ImplType& impl : t.impls)
          if (!IsInterfaceKind(*lib, impl.href, TKIND_INTERFACE) && !IsInterfaceKind(*lib, impl.href, TKIND_DISPATCH))
            return TYPE_E_INVDATAREAD;
        break;
      case TKIND_ENUM:
      case TKIND_RECORD:
      case TKIND_ALIAS:
        if (!t.funcs.empty() || !t.impls.empty()) return TYPE_E_INVDATAREAD;
        break;
      default:
        return TYPE_E_INVDATAREAD;
    }
  }
  for (size_t i = 0; i < lib->types.size(); ++i) {
    TypeModel& t = lib->types[i];
    if (t.kind == TKIND_INTERFACE && (t.flags & TYPEFLAG_FDUAL)) {
      // A dual interface must derive from IDispatch.
      bool dispatch = false;
      const LibraryModel* l = lib;
      size_t k = i;
      // Climbs from the dual interface towards the root until a type names the built-in IDispatch
      // as its base. An interface in the file that merely looks like IDispatch does not count;
      // reaching a type without a base means the flag is wrong and the library is refused.
      for (int depth = 0; depth < 64; ++depth) {
        const TypeModel& cur = l->types[k];
        if (cur.impls.empty()) break;
        if (cur.impls[0].href == kHrefStdDispatch && l == lib) {
          dispatch = true;
          break;
        }
        TypeRef base;
        if (!ResolveHref(*l, cur.impls[0].href, &base)) break;
        l = base.lib;
        k = base.index;
      }
      if (!dispatch) return TYPE_E_INVDATAREAD;
      CollectDispatchFuncs(*lib, i, true, &t.dispatch_funcs);
    }
  }
  return S_OK;
}

std::shared_ptr<const LibraryModel> BuildStandardLibrary() {
  auto lib = std::make_shared<LibraryModel>();
  // {00020430-0000-0000-C000-000000000046}
  lib->guid = GUID{0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  lib->major = 2;
  lib->name = u"stdole";
  lib->doc = u"OLE Automation";
  auto node = [](VARTYPE vt, HREFTYPE href = 0) { return TypeNode{vt, href, {}}; };
  auto ptr_to = [&](TypeChain inner) {
    inner.insert(inner.begin(), node(VT_PTR));
    return inner;
  };
  auto param = [](std::u16string name, TypeChain type, USHORT flags) {
    ParamModel p;
    p.name = std::move(name);
    p.type = std::move(type);
    p.flags = flags;
    return p;
  };
  auto func = [&](std::u16string name, int slot, std::vector<ParamModel> params, VARTYPE result) {
    FuncModel f;
    // The number has a base per inheritance level, then the position within that level: Release in
    // slot 2 gets 0x60000002, GetIDsOfNames in slot 5 gets 0x60010002.
    f.memid = slot < 3 ? 0x60000000 + slot : 0x60010000 + (slot - 3);  // level 0 and level 1
    f.funckind = FUNC_PUREVIRTUAL;
    f.flags = FUNCFLAG_FRESTRICTED;
    f.slot = slot;
    f.name = std::move(name);
    f.result = {node(result)};
    f.params = std::move(params);
    return f;
  };
  // These positions are fixed before the types exist and must agree with the push order at the end
  // of this function.
  const HREFTYPE guid_href = HrefOfType(2);
  const HREFTYPE dispparams_href = HrefOfType(3);
  const HREFTYPE excepinfo_href = HrefOfType(4);

  TypeModel unk;
  unk.name = u"IUnknown";
  unk.guid = IID_IUnknown;
  unk.size = 8;
  unk.alignment = 8;
  unk.flags = TYPEFLAG_FHIDDEN;
  unk.funcs.push_back(func(u"QueryInterface", 0,
                           {param(u"riid", ptr_to({node(VT_USERDEFINED, guid_href)}), PARAMFLAG_FIN),
                            param(u"ppvObj", ptr_to(ptr_to({node(VT_VOID)})), PARAMFLAG_FOUT)},
                           VT_HRESULT));
  unk.funcs.push_back(func(u"AddRef", 1, {}, VT_UI4));
  unk.funcs.push_back(func(u"Release", 2, {}, VT_UI4));
  // Set by hand, because CheckLibrary does not run over this built-in model. It has to equal the
  // number of functions, bases included.
  unk.vtable_slots = 3;

  TypeModel disp;
  disp.name = u"IDispatch";
  disp.guid = IID_IDispatch;
  disp.size = 8;
  disp.alignment = 8;
  disp.impls.push_back(ImplType{kHrefStdUnknown, 0});
  disp.funcs.push_back(
      func(u"GetTypeInfoCount", 3, {param(u"pctinfo", ptr_to({node(VT_UINT)}), PARAMFLAG_FOUT)}, VT_HRESULT));
  disp.funcs.push_back(func(u"GetTypeInfo", 4,
                            {param(u"itinfo", {node(VT_UINT)}, PARAMFLAG_FIN),
                             param(u"lcid", {node(VT_UI4)}, PARAMFLAG_FIN),
                             param(u"pptinfo", ptr_to(ptr_to({node(VT_VOID)})), PARAMFLAG_FOUT)},
                            VT_HRESULT));
  disp.funcs.push_back(func(u"GetIDsOfNames", 5,
                            {param(u"riid", ptr_to({node(VT_USERDEFINED, guid_href)}), PARAMFLAG_FIN),
                             param(u"rgszNames", ptr_to(ptr_to({node(VT_I1)})), PARAMFLAG_FIN),
                             param(u"cNames", {node(VT_UINT)}, PARAMFLAG_FIN),
                             param(u"lcid", {node(VT_UI4)}, PARAMFLAG_FIN),
                             param(u"rgdispid", ptr_to({node(VT_I4)}), PARAMFLAG_FOUT)},
                            VT_HRESULT));
  // Parameter 2 is cNames, which gives the length of both rgszNames and rgdispid. Inserting a
  // parameter before it would require changing these indices.
  disp.funcs.back().params[1].size_is = 2;
  disp.funcs.back().params[4].size_is = 2;
  disp.funcs.push_back(func(u"Invoke", 6,
                            {param(u"dispidMember", {node(VT_I4)}, PARAMFLAG_FIN),
                             param(u"riid", ptr_to({node(VT_USERDEFINED, guid_href)}), PARAMFLAG_FIN),
                             param(u"lcid", {node(VT_UI4)}, PARAMFLAG_FIN),
                             param(u"wFlags", {node(VT_UI2)}, PARAMFLAG_FIN),
                             param(u"pdispparams", ptr_to({node(VT_USERDEFINED, dispparams_href)}), PARAMFLAG_FIN),
                             param(u"pvarResult", ptr_to({node(VT_VARIANT)}), PARAMFLAG_FOUT),
                             param(u"pexcepinfo", ptr_to({node(VT_USERDEFINED, excepinfo_href)}), PARAMFLAG_FOUT),
                             param(u"puArgErr", ptr_to({node(VT_UINT)}), PARAMFLAG_FOUT)},
                            VT_HRESULT));
  disp.vtable_slots = 7;

  auto record = [&](std::u16string name, ULONG size, WORD align,
                    std::vector<std::pair<std::u16string, std::pair<ULONG, TypeChain>>> members) {
    TypeModel r;
    r.kind = TKIND_RECORD;
    r.name = std::move(name);
    r.size = size;
    r.alignment = align;
    // Fields are numbered upwards from this base in declaration order, so Data4, the fourth field
    // of GUID, gets 0x40000003.
    MEMBERID id = 0x40000000;
    for (auto& [mname, rest] : members) {
      VarModel v;
      v.memid = id++;
      v.name = mname;
      v.offset = rest.first;
      v.type = rest.second;
      r.vars.push_back(std::move(v));
    }
    return r;
  };
  // A fixed array is a VT_CARRAY node with its bounds followed by the element type: here 8
  // elements from index 0, each VT_UI1, filling bytes 8 to 15 of the GUID.
  TypeNode data4 = node(VT_CARRAY);
  data4.bounds.push_back(SAFEARRAYBOUND{8, 0});
  TypeModel guid = record(u"GUID", 16, 4,
                          {{u"Data1", {0, {node(VT_UI4)}}},
                           {u"Data2", {4, {node(VT_UI2)}}},
                           {u"Data3", {6, {node(VT_UI2)}}},
                           {u"Data4", {8, {data4, node(VT_UI1)}}}});
  TypeModel dispparams = record(u"DISPPARAMS", 24, 8,
                                {{u"rgvarg", {0, ptr_to({node(VT_VARIANT)})}},
                                 {u"rgdispidNamedArgs", {8, ptr_to({node(VT_I4)})}},
                                 {u"cArgs", {16, {node(VT_UINT)}}},
                                 {u"cNamedArgs", {20, {node(VT_UINT)}}}});
  // The offsets follow 64-bit alignment: wReserved ends at 4 but the first BSTR starts at 8, and
  // pvReserved starts at 40 although dwHelpContext ends at 36. scode ends at 60 and padding brings
  // the size to 64.
  TypeModel excepinfo = record(u"EXCEPINFO", 64, 8,
                               {{u"wCode", {0, {node(VT_UI2)}}},
                                {u"wReserved", {2, {node(VT_UI2)}}},
                                {u"bstrSource", {8, {node(VT_BSTR)}}},
                                {u"bstrDescription", {16, {node(VT_BSTR)}}},
                                {u"bstrHelpFile", {24, {node(VT_BSTR)}}},
                                {u"dwHelpContext", {32, {node(VT_UI4)}}},
                                {u"pvReserved", {40, ptr_to({node(VT_VOID)})}},
                                {u"pfnDeferredFillIn", {48, ptr_to({node(VT_VOID)})}},
                                {u"scode", {56, {node(VT_ERROR)}}}});
  // The order is part of the contract: ResolveHref expects IUnknown at 0 and IDispatch at 1, and
  // the hrefs built above expect GUID, DISPPARAMS and EXCEPINFO at 2, 3 and 4.
  lib->types.push_back(std::move(unk));
  lib->types.push_back(std::move(disp));
  lib->types.push_back(std::move(guid));
  lib->types.push_back(std::move(dispparams));
  lib->types.push_back(std::move(excepinfo));
  return lib;
}

}  // namespace

const std::shared_ptr<const LibraryModel>& StandardLibraryModel() {
  // Built on first use, with the thread-safe initialisation of a local static. The shared_ptr is
  // allocated and not deleted, so raw pointers to this model, as in TypeRef, stay valid even
  // during static destruction.
  static const auto* lib = new std::shared_ptr<const LibraryModel>(BuildStandardLibrary());
  return *lib;
}

// Turns an href into a library and a type index. The two standard references are tested first and
// lead to the built-in library whatever `lib` is. On failure *out is left untouched. The pointer
// in out->lib does not own anything, so the caller keeps the library alive.
bool ResolveHref(const LibraryModel& lib, HREFTYPE href, TypeRef* out) {
  if (href == kHrefStdUnknown || href == kHrefStdDispatch) {
    out->lib = StandardLibraryModel().get();
    out->index = href == kHrefStdUnknown ? 0 : 1;
    out->interface_view = false;
    return true;
  }
  // Bit 1 has no meaning in an href of this library, so a value with it set is refused. The type
  // index starts at bit 2: 20 >> 2 is type 5.
  if ((href & 2) != 0) return false;
  size_t index = href >> 2;
  if (index >= lib.types.size()) return false;
  bool view = (href & kHrefInterfaceView) != 0;
  // Only a dual interface has two views, so the view bit on any other type makes the href invalid.
  if (view && !(lib.types[index].kind == TKIND_INTERFACE && (lib.types[index].flags & TYPEFLAG_FDUAL))) return false;
  out->lib = &lib;
  out->index = index;
  out->interface_view = view;
  return true;
}

// Checks the header, reads the records front to back, then validates the whole. A wrong magic or
// version gives TYPE_E_UNSUPFORMAT, meaning some other kind of file; damage after that gives
// TYPE_E_INVDATAREAD.
HRESULT ParseTypeLibrary(const std::uint8_t* data, std::size_t size, LibraryModel* out) {
  Cursor c(data, size);
  char magic[8];
  c.Bytes(magic, sizeof magic);
  if (!c.ok() || std::memcmp(magic, kMagic, sizeof magic) != 0) return TYPE_E_UNSUPFORMAT;
  std::uint32_t version = c.U32();
  std::uint32_t length = c.U32();
  if (!c.ok() || version != kFormatVersion) return TYPE_E_UNSUPFORMAT;
  // The recorded length must match exactly, which catches a truncated or extended file before any
  // record is read.
  if (length != size) return TYPE_E_INVDATAREAD;

  LibraryModel lib;
  lib.guid = c.Guid();
  lib.major = c.U16();
  lib.minor = c.U16();
  lib.lcid = c.U32();
  std::uint16_t syskind = c.U16();
  if (syskind > SYS_WIN64) return TYPE_E_INVDATAREAD;
  lib.syskind = static_cast<SYSKIND>(syskind);
  lib.flags = c.U16();
  lib.name = c.Str();
  lib.doc = c.Str();
  lib.help_context = c.U32();
  if (!c.ok() || lib.name.empty()) return TYPE_E_INVDATAREAD;
  size_t types = c.Count32(40);
  // An href keeps its type index above the two low bits, which leaves 30 bits, so the largest
  // accepted count is 0x3FFFFFFF.
  if (!c.ok() || types > 0x3FFFFFFF) return TYPE_E_INVDATAREAD;
  for (size_t i = 0; i < types; ++i) {
    TypeModel t;
    HRESULT hr = ReadType(c, types, &t);
    if (FAILED(hr)) return hr;
    lib.types.push_back(std::move(t));
  }
  // Bytes left over after the last type are an error too, since they mean that writer and reader
  // disagree about the layout.
  if (!c.ok() || c.remaining() != 0) return TYPE_E_INVDATAREAD;
  // The work is done on a local model that is moved to *out only after this check, so a failed
  // parse leaves the caller's model as it was.
  HRESULT hr = CheckLibrary(&lib);
  if (FAILED(hr)) return hr;
  *out = std::move(lib);
  return S_OK;
}

}  // namespace zyl::platform::tlb
