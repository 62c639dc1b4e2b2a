#include "platform/remoting/param_values.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::platform::remoting {

size_t ValueSize(const WireType& t) {
  switch (t.kind) {
    case WireKind::kScalar:
      return t.size;
    case WireKind::kVariant:
      return sizeof(VARIANT);
    default:
      return sizeof(void*);
  }
}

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
      return refs->WriteRef(w, *static_cast<IUnknown* const*>(value), t.iid);
    case WireKind::kInterfaceIidIs:
      return refs->WriteRef(w, *static_cast<IUnknown* const*>(value), iid ? *iid : IID_IUnknown);
    case WireKind::kPointer:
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
    case WireKind::kPointer:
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
    default:
      break;
  }
  std::memset(value, 0, ValueSize(t));
}

}  // namespace zyl::platform::remoting
