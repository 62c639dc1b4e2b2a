/*
 * Turns parameter values into bytes that travel between processes and back, as the WireType of
 * each directs. EncodeValue and DecodeValue handle one value and recurse into record fields; the
 * array functions apply them per element, and FreeValue releases what a decode made. DISPPARAMS
 * makes a round trip: the callee's copy lives in one block with a holder behind each by-reference
 * argument, EncodeDispParamsBack returns those values, and the caller decodes the whole reply
 * before CommitDispParamsBack stores any of it. The reply carries no argument indexes, so both
 * sides must walk the arguments in the same order.
 */
#include "platform/remoting/param_values.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/oleaut/bstr.h"

namespace zyl::platform::remoting {
namespace {

// Takes the place of the length for a null pointer, so that null and the empty string (length 0)
// stay distinct on the wire.
constexpr std::uint32_t kNullString = 0xFFFFFFFFu;
// Arguments and named arguments of one Invoke.
constexpr std::uint32_t kMaxDispArgs = 0x10000;

HRESULT WriteLpwstr(Writer* w, const char16_t* s) {
  if (!s) {
    w->Put(kNullString);
    return S_OK;
  }
  size_t n = std::char_traits<char16_t>::length(s);
  // Tested while n is still a size_t, before it is narrowed to the 32-bit length. n counts UTF-16
  // units, hence half of the byte limit.
  if (n >= kMaxFrameBody / 2) return E_INVALIDARG;
  w->Put(static_cast<std::uint32_t>(n));
  w->Bytes(s, n * sizeof(char16_t));
  return S_OK;
}

HRESULT ReadLpwstr(Reader* r, char16_t** out) {
  *out = nullptr;
  std::uint32_t n;
  if (!r->Get(&n)) return BadData();
  if (n == kNullString) return S_OK;
  // Tested before allocating, so a false length cannot claim more memory than the frame has bytes
  // for: with 9 bytes left, n may be at most 4. It also guarantees the bytes of the read below,
  // whose result is therefore not looked at.
  if (n > r->left() / 2) return BadData();
  auto* s = static_cast<char16_t*>(CoTaskMemAlloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (!s) return E_OUTOFMEMORY;
  r->Bytes(s, n * sizeof(char16_t));
  s[n] = 0;
  *out = s;
  return S_OK;
}

// Bytes of the value a VT_BYREF argument of base type `vt` points at, or 0
// for types that do not travel by reference.
size_t ByRefSize(VARTYPE vt) {
  // An array argument points at a SAFEARRAY pointer whatever its element type, so the flag is
  // tested before the switch, whose cases are plain types.
  if (vt & VT_ARRAY) return sizeof(SAFEARRAY*);
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// The VARIANT holding (without owning) what a by-reference argument points at.
VARIANT ByRefView(VARTYPE base, const void* target) {
  // A bitwise copy: a string, array or interface pointer in it still belongs to the target. Clear
  // the view only to destroy the target's value, as CommitDispParamsBack does. `base` must be a
  // type for which ByRefSize is not 0.
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  if (base == VT_VARIANT) return *static_cast<const VARIANT*>(target);
  // A DECIMAL overlays the VARIANT from its first byte, with its reserved word where vt lies. It
  // is therefore copied to the start, and vt is set only after the copy.
  if (base == VT_DECIMAL) {
    std::memcpy(&v, target, sizeof(DECIMAL));
  } else {
    std::memcpy(reinterpret_cast<char*>(&v) + offsetof(VARIANT, llVal), target, ByRefSize(base));
  }
  v.vt = base;
  return v;
}

// The callee's side: arguments, then one holder per argument, then the
// named-argument ids, in one block that rgvarg points at.
struct DispBlock {
  static size_t Bytes(std::uint32_t args, std::uint32_t named) {
    // With a 24-byte VARIANT, 3 arguments of which 1 is named take 2 * 3 * 24 + 4 = 148 bytes. The
    // ids come last because they need no stricter alignment than the VARIANTs before them.
    return 2 * static_cast<size_t>(args) * sizeof(VARIANT) + static_cast<size_t>(named) * sizeof(DISPID);
  }
  static VARIANT* Holders(const DISPPARAMS* p) { return p->rgvarg + p->cArgs; }
};

// Layout: both counts, the named ids, then for each argument a flag byte and its VARIANT. A
// by-reference argument has its base type between the two, so the reader can tell a reference to a
// VARIANT from a reference to the type that VARIANT holds.
HRESULT WriteDispParams(Writer* w, RefCodec* refs, const DISPPARAMS* p) {
  if ((p->cArgs && !p->rgvarg) || (p->cNamedArgs && !p->rgdispidNamedArgs) ||
      p->cNamedArgs > p->cArgs || p->cArgs > kMaxDispArgs)
    return E_INVALIDARG;
  w->Put(static_cast<std::uint32_t>(p->cArgs));
  w->Put(static_cast<std::uint32_t>(p->cNamedArgs));
  for (UINT i = 0; i < p->cNamedArgs; ++i) w->Put(static_cast<std::int32_t>(p->rgdispidNamedArgs[i]));
  for (UINT i = 0; i < p->cArgs; ++i) {
    const VARIANT& a = p->rgvarg[i];
    bool by_ref = (a.vt & VT_BYREF) != 0;
    w->Put(static_cast<std::uint8_t>(by_ref));
    HRESULT hr;
    if (by_ref) {
      VARTYPE base = a.vt & ~VT_BYREF;
      if (!ByRefSize(base) || !a.byref) return DISP_E_BADVARTYPE;
      w->Put(static_cast<std::uint16_t>(base));
      VARIANT view = ByRefView(base, a.byref);
      hr = WriteVariant(w, refs, &view);
    } else {
      hr = WriteVariant(w, refs, &a);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Works on a block from ReadDispParams, also one filled only in part: the block starts zeroed, so
// arguments and holders not yet read are VT_EMPTY and clearing them does nothing. It must not be
// given a caller's own DISPPARAMS, which has no holders behind its arguments.
void FreeDispParams(DISPPARAMS* p) {
  if (!p->rgvarg) return;
  VARIANT* holders = DispBlock::Holders(p);
  for (UINT i = 0; i < p->cArgs; ++i) {
    // The argument only points into its holder, so the holder alone is cleared. Its type is set
    // again first, because VariantClear goes by it. A VT_VARIANT holder keeps its own type, since
    // the callee may have stored a value of another type there.
    if (p->rgvarg[i].vt & VT_BYREF) {
      VARTYPE base = p->rgvarg[i].vt & ~VT_BYREF;
      if (base == VT_DECIMAL) holders[i].vt = VT_DECIMAL;  // the value overlaid the type
      else if (base != VT_VARIANT) holders[i].vt = base;
    } else {
      VariantClear(&p->rgvarg[i]);
    }
    VariantClear(&holders[i]);
  }
  CoTaskMemFree(p->rgvarg);
  std::memset(p, 0, sizeof *p);
}

HRESULT ReadDispParams(Reader* r, RefCodec* refs, DISPPARAMS* out) {
  std::memset(out, 0, sizeof *out);
  std::uint32_t args, named;
  // Each argument takes at least its flag byte and each named id 4 bytes, so 3 arguments with 1
  // named need 7 bytes or more. This bounds the allocation by what really arrived.
  if (!r->Get(&args) || !r->Get(&named) || args > kMaxDispArgs || named > args ||
      static_cast<size_t>(named) * 4 + args > r->left())
    return BadData();
  // There can be no named ids here either, as named > args was refused above.
  if (args == 0) return S_OK;
  void* block = CoTaskMemAlloc(DispBlock::Bytes(args, named));
  if (!block) return E_OUTOFMEMORY;
  std::memset(block, 0, DispBlock::Bytes(args, named));
  out->rgvarg = static_cast<VARIANT*>(block);
  // Set before any argument is read, so that FreeDispParams covers the whole block if a later one
  // fails.
  out->cArgs = args;
  VARIANT* holders = DispBlock::Holders(out);
  if (named) {
    out->rgdispidNamedArgs = reinterpret_cast<DISPID*>(holders + args);
    out->cNamedArgs = named;
    for (std::uint32_t i = 0; i < named; ++i) {
      std::int32_t id = 0;
      r->Get(&id);
      out->rgdispidNamedArgs[i] = id;
    }
  }
  HRESULT hr = S_OK;
  for (std::uint32_t i = 0; i < args && SUCCEEDED(hr); ++i) {
    std::uint8_t by_ref;
    if (!r->Get(&by_ref) || by_ref > 1) {
      hr = BadData();
      break;
    }
    if (!by_ref) {
      hr = ReadVariant(r, refs, &out->rgvarg[i]);
      continue;
    }
    VARTYPE base;
    if (!r->Get(&base) || !ByRefSize(base)) {
      hr = BadData();
      break;
    }
    hr = ReadVariant(r, refs, &holders[i]);
    if (FAILED(hr)) break;
    // The callee will write through a pointer typed by `base`. If the flag said VT_I4 and the
    // holder contained a BSTR, it would take the string pointer for an integer. On a mismatch the
    // argument is still VT_EMPTY, and FreeDispParams clears the holder by the type it was read
    // with.
    if (base != VT_VARIANT && holders[i].vt != base) {  // a typed reference keeps its type
      hr = BadData();
      break;
    }
    VARIANT& a = out->rgvarg[i];
    a.vt = static_cast<VARTYPE>(base | VT_BYREF);
    if (base == VT_VARIANT) {
      a.pvarVal = &holders[i];
      continue;
    }
    a.byref = base == VT_DECIMAL ? static_cast<void*>(&holders[i].decVal)
                                 : reinterpret_cast<char*>(&holders[i]) + offsetof(VARIANT, llVal);
  }
  if (FAILED(hr)) FreeDispParams(out);
  return hr;
}

}  // namespace

size_t ValueSize(const WireType& t) {
  switch (t.kind) {
    case WireKind::kScalar:
    case WireKind::kRecord:
      return t.size;
    case WireKind::kVariant:
      return sizeof(VARIANT);
    case WireKind::kDispParams:
      return sizeof(DISPPARAMS);
    default:
      return sizeof(void*);
  }
}

// `iid` matters only to kInterfaceIidIs; without one the reference travels as IUnknown, which is
// also the case inside records and arrays, as they pass null.
HRESULT EncodeValue(Writer* w, RefCodec* refs, const WireType& t, const void* value, const IID* iid) {
  switch (t.kind) {
    case WireKind::kScalar:
      w->Bytes(value, t.size);
      return S_OK;
    case WireKind::kBstr:
      return WriteBstr(w, *static_cast<const BSTR*>(value));
    case WireKind::kVariant:
      return WriteVariant(w, refs, static_cast<const VARIANT*>(value));
    case WireKind::kSafeArray:
      return WriteSafeArray(w, refs, *static_cast<SAFEARRAY* const*>(value));
    case WireKind::kInterface:
      if (t.no_aggregation && *static_cast<IUnknown* const*>(value)) return CLASS_E_NOAGGREGATION;
      return refs->WriteRef(w, *static_cast<IUnknown* const*>(value), t.iid);
    case WireKind::kInterfaceIidIs:
      return refs->WriteRef(w, *static_cast<IUnknown* const*>(value), iid ? *iid : IID_IUnknown);
    case WireKind::kLpwstr:
      return WriteLpwstr(w, *static_cast<const char16_t* const*>(value));
    case WireKind::kRecord:
      // Fields travel one by one, so padding between them is not sent. The decoder must use the
      // same field order.
      for (const WireField& f : t.fields) {
        HRESULT hr = EncodeValue(w, refs, *f.type, static_cast<const char*>(value) + f.offset, nullptr);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    case WireKind::kDispParams:
      return WriteDispParams(w, refs, static_cast<const DISPPARAMS*>(value));
    case WireKind::kPointer:
    case WireKind::kArray:
      // Pointers and arrays must be resolved by the caller, which encodes the pointee or uses
      // EncodeArray.
      return E_UNEXPECTED;
  }
  return E_UNEXPECTED;
}

HRESULT DecodeValue(Reader* r, RefCodec* refs, const WireType& t, void* value, const IID* iid) {
  switch (t.kind) {
    case WireKind::kScalar:
      return r->Bytes(value, t.size) ? S_OK : BadData();
    case WireKind::kBstr:
      return ReadBstr(r, static_cast<BSTR*>(value));
    case WireKind::kVariant:
      return ReadVariant(r, refs, static_cast<VARIANT*>(value));
    case WireKind::kSafeArray:
      return ReadSafeArray(r, refs, static_cast<SAFEARRAY**>(value));
    case WireKind::kInterface:
      return refs->ReadRef(r, t.iid, static_cast<void**>(value));
    case WireKind::kInterfaceIidIs:
      return refs->ReadRef(r, iid ? *iid : IID_IUnknown, static_cast<void**>(value));
    case WireKind::kLpwstr:
      return ReadLpwstr(r, static_cast<char16_t**>(value));
    case WireKind::kRecord:
      for (size_t i = 0; i < t.fields.size(); ++i) {
        const WireField& f = t.fields[i];
        HRESULT hr = DecodeValue(r, refs, *f.type, static_cast<char*>(value) + f.offset, nullptr);
        if (FAILED(hr)) {
          // Undoes the fields already decoded, so a failed record leaves nothing in them to free.
          // Field i itself is left to its own decoder.
          for (size_t j = 0; j < i; ++j)
            FreeValue(*t.fields[j].type, static_cast<char*>(value) + t.fields[j].offset);
          return hr;
        }
      }
      return S_OK;
    case WireKind::kDispParams:
      return ReadDispParams(r, refs, static_cast<DISPPARAMS*>(value));
    case WireKind::kPointer:
    case WireKind::kArray:
      return BadData();
  }
  return BadData();
}

void FreeValue(const WireType& t, void* value) {
  switch (t.kind) {
    case WireKind::kBstr:
      SysFreeString(*static_cast<BSTR*>(value));
      break;
    case WireKind::kVariant:
      VariantClear(static_cast<VARIANT*>(value));
      break;
    case WireKind::kSafeArray:
      if (*static_cast<SAFEARRAY**>(value)) SafeArrayDestroy(*static_cast<SAFEARRAY**>(value));
      break;
    case WireKind::kInterface:
    case WireKind::kInterfaceIidIs:
      if (*static_cast<IUnknown**>(value)) (*static_cast<IUnknown**>(value))->Release();
      break;
    case WireKind::kLpwstr:
      CoTaskMemFree(*static_cast<void**>(value));
      break;
    case WireKind::kRecord:
      for (const WireField& f : t.fields) FreeValue(*f.type, static_cast<char*>(value) + f.offset);
      break;
    case WireKind::kDispParams:
      FreeDispParams(static_cast<DISPPARAMS*>(value));
      break;
    default:
      break;
  }
  // Zeroing makes a second FreeValue on the same value harmless and leaves no dangling pointer
  // behind. Scalars own nothing and are just zeroed.
  std::memset(value, 0, ValueSize(t));
}

HRESULT EncodeArray(Writer* w, RefCodec* refs, const WireType& element, const void* base, std::uint32_t n) {
  const size_t size = ValueSize(element);
  // A null base is accepted with a count of 0, which still writes the count.
  if (n && !base) return E_INVALIDARG;
  if (static_cast<std::uint64_t>(n) * size > kMaxArrayBytes) return E_INVALIDARG;
  w->Put(n);
  if (element.kind == WireKind::kScalar) {
    w->Bytes(base, n * size);
    return S_OK;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    HRESULT hr = EncodeValue(w, refs, element, static_cast<const char*>(base) + i * size, nullptr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT DecodeArray(Reader* r, RefCodec* refs, const WireType& element, void* base, std::uint32_t n,
                    std::uint32_t* read) {
  *read = 0;
  std::uint32_t count;
  // `n` is the room at `base`, in elements. Fewer may arrive: with n = 10 and a count of 4,
  // `*read` becomes 4 and the other 6 are not touched. On failure `*read` stays 0.
  if (!r->Get(&count) || count > n) return BadData();
  const size_t size = ValueSize(element);
  if (element.kind == WireKind::kScalar) {
    if (!r->Bytes(base, count * size)) return BadData();
    *read = count;
    return S_OK;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    HRESULT hr = DecodeValue(r, refs, element, static_cast<char*>(base) + i * size, nullptr);
    if (FAILED(hr)) {
      // Element i failed, so exactly the i elements before it are freed.
      FreeArray(element, base, i);
      return hr;
    }
  }
  *read = count;
  return S_OK;
}

void FreeArray(const WireType& element, void* base, std::uint32_t n) {
  if (element.kind == WireKind::kScalar || !base) return;
  const size_t size = ValueSize(element);
  for (std::uint32_t i = 0; i < n; ++i) FreeValue(element, static_cast<char*>(base) + i * size);
}

// Takes the callee's DISPPARAMS as ReadDispParams built it, after the call and before it is freed,
// since the values sent are those the callee left there.
HRESULT EncodeDispParamsBack(Writer* w, RefCodec* refs, const DISPPARAMS* p) {
  const VARIANT* holders = p->rgvarg ? DispBlock::Holders(p) : nullptr;
  for (UINT i = 0; i < p->cArgs; ++i) {
    if (!(p->rgvarg[i].vt & VT_BYREF)) continue;
    VARTYPE base = p->rgvarg[i].vt & ~VT_BYREF;
    VARIANT view = base == VT_VARIANT ? holders[i] : ByRefView(base, p->rgvarg[i].byref);
    HRESULT hr = WriteVariant(w, refs, &view);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT DecodeDispParamsBack(Reader* r, RefCodec* refs, const DISPPARAMS* caller,
                             std::vector<VARIANT>* values) {
  values->clear();
  HRESULT hr = S_OK;
  for (UINT i = 0; i < caller->cArgs && SUCCEEDED(hr); ++i) {
    if (!(caller->rgvarg[i].vt & VT_BYREF)) continue;
    VARTYPE base = caller->rgvarg[i].vt & ~VT_BYREF;
    // The new entry is zeroed, and it is added before the read so that the cleanup below covers it
    // too.
    values->emplace_back();
    VARIANT& v = values->back();
    hr = ReadVariant(r, refs, &v);
    // A typed reference keeps its type.
    if (SUCCEEDED(hr) && base != VT_VARIANT && v.vt != base) hr = BadData();
  }
  if (FAILED(hr)) {
    for (VARIANT& v : *values) VariantClear(&v);
    values->clear();
  }
  return hr;
}

// Needs the values of a successful DecodeDispParamsBack for the same `caller`. No step here
// reports failure, so the caller's variables are not left half updated by a bad reply.
void CommitDispParamsBack(const DISPPARAMS* caller, std::vector<VARIANT>* values) {
  size_t k = 0;
  for (UINT i = 0; i < caller->cArgs && k < values->size(); ++i) {
    const VARIANT& a = caller->rgvarg[i];
    if (!(a.vt & VT_BYREF)) continue;
    VARTYPE base = a.vt & ~VT_BYREF;
    // k counts by-reference arguments only: if arguments 1 and 3 of four are by reference, they
    // take values 0 and 1.
    VARIANT& v = (*values)[k++];
    if (base == VT_VARIANT) {
      VariantClear(a.pvarVal);
      *a.pvarVal = v;
      continue;
    }
    // The old value goes, the new one takes its place.
    VARIANT old = ByRefView(base, a.byref);
    VariantClear(&old);
    if (base == VT_DECIMAL) {
      v.vt = 0;  // the reserved word of the DECIMAL
      std::memcpy(a.byref, &v, sizeof(DECIMAL));
    } else {
      std::memcpy(a.byref, reinterpret_cast<char*>(&v) + offsetof(VARIANT, llVal), ByRefSize(base));
    }
  }
  // Ownership went to the caller's variables with the bitwise copies, so the entries are dropped
  // without VariantClear, which would free what was just handed over.
  values->clear();
}

}  // namespace zyl::platform::remoting
