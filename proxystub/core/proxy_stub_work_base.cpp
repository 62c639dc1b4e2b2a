#include "proxystub/core/proxy_stub_work_base.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/memory.h"
#include "platform/base/unknown.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/flattened_variant.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/core/tlb_interface.h"
#include "proxystub/core/variant_holder.h"

namespace zyl::ferrox {
namespace {

constexpr uint32_t kNullString = 0xFFFFFFFFu;

void Trace(const char* what, int parameter) {
  std::fprintf(stderr, "[Ferrox] %s (parameter %d)\n", what, parameter);
}

// A plain value that travels as its bytes (scalars, DECIMAL, enumerations).
bool IsPlain(USHORT t) {
  switch (t) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_BOOL: case VT_UI2: case VT_I4: case VT_R4:
    case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: case VT_HRESULT: case VT_R8: case VT_CY:
    case VT_DATE: case VT_I8: case VT_UI8: case VT_DECIMAL:
      return true;
    default: return false;
  }
}

// Values that are addresses in the sender's process: never carried.
bool IsAddress(USHORT t) {
  return t == VT_PTR || t == VT_CARRAY || t == VT_LPSTR || t == VT_SAFEARRAY || t == VT_VOID ||
         t == VT_INT_PTR || t == VT_UINT_PTR;
}

// A record's bytes with every member that holds an address (strings,
// pointers, interfaces) zeroed: the receiver never sees an address.
void ClearAddressMembers(const CTLBParameter* p, uint8_t* record) {
  for (size_t m = 0; m < p->member_count(); ++m) {
    const CTLBUserDefParam& member = p->member(m);
    USHORT t = member.member_type();
    bool address = member.indirection() > 0 || t == VT_BSTR || t == VT_UNKNOWN || t == VT_DISPATCH ||
                   t == VT_LPWSTR || t == VT_LPSTR || t == VT_SAFEARRAY || t == VT_VARIANT ||
                   t == VT_PTR || t == VT_CARRAY || t == kBaseUserDefined;
    if (!address) continue;
    uint64_t width = member.indirection() > 0 ? 8 : ElementSize(t);
    if (t == kBaseUserDefined || !width) width = p->user_size() - member.offset();  // unknown width: the rest
    width *= (t == kBaseUserDefined ? 1 : member.element_count());
    if (member.offset() < p->user_size())
      std::memset(record + member.offset(), 0,
                  std::min<uint64_t>(width, p->user_size() - member.offset()));
  }
}

bool CarriedIn(const CTLBParameter* p, bool request) {
  USHORT t = p->EffectiveType();
  if (t == VT_UNKNOWN || t == VT_DISPATCH) return true;
  return request ? p->is_in() : p->is_out();
}

void PatchSize(std::string* t, int p, uint32_t size) {
  std::memcpy(t->data() + kTelegramHeaderSize + 4 * size_t(p), &size, 4);
}

}  // namespace

CProxyStubWorkBase::CProxyStubWorkBase() { CoCreateGuid(&id_); }

CProxyStubWorkBase::CProxyStubWorkBase(const IID& iid, uint32_t work_kind)
    : iid_(iid), work_kind_(work_kind) {
  CoCreateGuid(&id_);
}

CProxyStubWorkBase::~CProxyStubWorkBase() {
  if (held_) held_->Release();
  if (universal_ && owns_universal_) universal_->Release();
  if (registry_) registry_->Release();
}

HRESULT CProxyStubWorkBase::Register(WorkRegistry* registry) {
  if (!registry) return E_FAIL;
  {
    std::lock_guard<std::mutex> lock(universal_mu_);
    if (registry_) return E_FAIL;
    registry->AddRef();
    registry_ = registry;
  }
  return registry->Add(this, id_);
}

WorkRegistry* CProxyStubWorkBase::registry() {
  std::lock_guard<std::mutex> lock(universal_mu_);
  if (registry_) registry_->AddRef();
  return registry_;
}

void CProxyStubWorkBase::Unregister() {
  WorkRegistry* registry = nullptr;
  {
    std::lock_guard<std::mutex> lock(universal_mu_);
    registry = std::exchange(registry_, nullptr);
  }
  if (!registry) return;
  registry->Remove(id_);  // may drop the registry's reference on this object
  registry->Release();
}

void CProxyStubWorkBase::DropUniversalObject() {
  QvMuxUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(universal_mu_);
    if (owns_universal_) object = universal_;
    universal_ = nullptr;
    owns_universal_ = false;
  }
  if (object) object->Release();
}

CProxyStubWorkBase* CProxyStubWorkBase::FindWork(const GUID& id) {
  if (id == GUID{}) return nullptr;
  if (WorkRegistry* own = registry()) {
    CProxyStubWorkBase* work = own->Find(id);
    own->Release();
    if (work) return work;
  }
  return FindWorkElsewhere(id);
}

IUnknown* CProxyStubWorkBase::GetHeldObject() {
  std::lock_guard<std::mutex> lock(held_mu_);
  if (held_) held_->AddRef();
  return held_;
}

void CProxyStubWorkBase::SetHeldObject(IUnknown* object) {
  if (object) object->AddRef();
  IUnknown* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(held_mu_);
    old = std::exchange(held_, object);
  }
  if (old) old->Release();
}

void CProxyStubWorkBase::SetUniversalObject(QvMuxUnknown* object, bool owns) {
  if (object && owns) object->AddRef();
  QvMuxUnknown* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(universal_mu_);
    if (owns_universal_) old = universal_;
    universal_ = object;
    owns_universal_ = object && owns;
  }
  if (old) old->Release();
}

QvMuxUnknown* CProxyStubWorkBase::GetUniversalObject() {
  std::lock_guard<std::mutex> lock(universal_mu_);
  if (universal_) universal_->AddRef();
  return universal_;
}

void CProxyStubWorkBase::Disconnect() {
  SetHeldObject(nullptr);
  if (QvMuxUnknown* object = GetUniversalObject()) {
    object->Disconnect();
    object->Release();
  }
  DropUniversalObject();
}

HRESULT CProxyStubWorkBase::Execute(CFunctionData*) { return RPC_E_DISCONNECTED; }

HRESULT CProxyStubWorkBase::OnQueryInterface(REFIID, void** out) {
  if (out) *out = nullptr;
  return E_NOINTERFACE;
}

void CProxyStubWorkBase::KeyForObject(IUnknown*, const IID&, uint32_t* flag, GUID* key) {
  *flag = 0;
  *key = GUID{};
}

IUnknown* CProxyStubWorkBase::ObjectForKey(uint32_t, const GUID&, const IID&) { return nullptr; }

bool CProxyStubWorkBase::BuildTelegram(std::string* out, CFunctionData* frame, bool request) {
  if (!out || !frame) return false;
  const int count = frame->ParameterCount();
  WireWriter w;
  std::string& t = w.buffer();
  t.assign(kTelegramHeaderSize + 4 * size_t(count), '\0');
  const HRESULT result = frame->result();
  const uint32_t param_count = static_cast<uint32_t>(count);
  std::memcpy(t.data() + kOffResult, &result, 4);
  std::memcpy(t.data() + kOffParamCount, &param_count, 4);
  for (int p = 0; p < count; ++p) {
    const CTLBParameter* param = frame->GetParameter(p);
    if (!param) return false;
    const USHORT type = param->EffectiveType();
    const size_t start = t.size();
    void* src = frame->ValueSource(p);
    if (!CarriedIn(param, request)) {
      // By-reference arguments of Invoke travel back to the caller.
      if (!request && type == kBaseDispParams) {
        auto* d = static_cast<DISPPARAMS*>(src);
        uint32_t n = d && d->rgvarg ? d->cArgs : 0;
        w.Put<uint32_t>(n);
        for (uint32_t i = 0; i < n; ++i) {
          const VARIANT& v = d->rgvarg[i];
          if (!(v.vt & VT_BYREF)) continue;
          w.Put<uint32_t>(0);
          if (!FlattenVariant(&v, &w, this)) {
            Trace("a by-reference argument cannot travel back", p);
            return false;
          }
        }
        PatchSize(&t, p, static_cast<uint32_t>(t.size() - start));
      }
      continue;
    }
    if (IsAddress(type) && p != frame->array_index()) {
      Trace("a pointer-typed value cannot travel", p);
      return false;
    }
    if (p == frame->array_index()) {
      uint32_t n = frame->CountValue();
      if (n > frame->ArrayCapacity(p)) n = frame->ArrayCapacity(p);
      if (!src) n = 0;
      if (type == kBaseVariantArray) {
        uint32_t last = 0;
        for (uint32_t i = 0; i < n; ++i) {
          const VARIANT* v = static_cast<const VARIANT*>(src) + i;
          w.Put<uint32_t>((v->vt & VT_ARRAY) ? 1 : 0);
          size_t before = t.size();
          if (!((v->vt & VT_ARRAY) ? FlattenVariantMulti(v, &w, this) : FlattenVariant(v, &w, this))) {
            Trace("an array element cannot travel", p);
            return false;
          }
          last = static_cast<uint32_t>(t.size() - before);
        }
        PatchSize(&t, p, last);
        continue;
      }
      const uint32_t size = param->ElementBytes();
      if (!(IsPlain(type) || type == VT_VOID || (type == kBaseUserDefined && !param->is_interface())) ||
          !size) {
        Trace("an array of this element type cannot travel", p);
        return false;
      }
      w.Put<uint32_t>(n);
      size_t at = t.size();
      w.Bytes(src, size_t(n) * size);
      if (type == kBaseUserDefined)
        for (uint32_t i = 0; i < n; ++i)
          ClearAddressMembers(param, reinterpret_cast<uint8_t*>(t.data() + at) + size_t(i) * size);
      PatchSize(&t, p, static_cast<uint32_t>(size_t(n) * size + 4));
      continue;
    }
    switch (type) {
      case VT_BSTR: {
        BSTR s = src ? *static_cast<BSTR*>(src) : nullptr;
        if (!s) {
          w.Put<uint32_t>(0);
          PatchSize(&t, p, kNullString);
        } else {
          uint32_t bytes = SysStringByteLen(s);  // the whole string, NULs included
          w.Bytes(s, bytes);
          PatchSize(&t, p, bytes);
        }
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        uint32_t flag = 0;
        GUID key{};
        bool sends = request ? param->is_in() : param->is_out();
        IUnknown* object = src ? *static_cast<IUnknown**>(src) : nullptr;
        if (sends && object) {
          const IID& iid = param->user_kind() == 3 || param->user_kind() == 4 ? param->user_guid()
                           : type == VT_DISPATCH                          ? IID_IDispatch
                                                                           : IID_IUnknown;
          KeyForObject(object, iid, &flag, &key);
        }
        w.Put<uint32_t>(flag);
        w.Put<GUID>(key);
        PatchSize(&t, p, 16);
        break;
      }
      case VT_VARIANT: {
        VARIANT empty;
        VariantInit(&empty);
        // A missing VARIANT travels as an empty one, so the reader stays in step.
        const VARIANT* v = src ? static_cast<const VARIANT*>(src) : &empty;
        const bool multi = v->vt & VT_ARRAY;
        w.Put<uint32_t>(multi ? 1 : 0);
        size_t before = t.size();
        if (!(multi ? FlattenVariantMulti(v, &w, this) : FlattenVariant(v, &w, this))) {
          Trace("a VARIANT value cannot travel", p);
          return false;
        }
        PatchSize(&t, p, static_cast<uint32_t>(t.size() - before));
        break;
      }
      case VT_LPWSTR:
      case kBaseNames: {
        const OLECHAR* s = src ? *static_cast<OLECHAR**>(src) : nullptr;
        if (!s) {
          if (type == VT_LPWSTR) w.Put<uint64_t>(0);
          PatchSize(&t, p, 0);
          break;
        }
        size_t n = 0;
        while (s[n] && n < kMaxWireSize / 2) ++n;
        w.Bytes(s, n * sizeof(OLECHAR));
        w.Put<OLECHAR>(0);
        PatchSize(&t, p, static_cast<uint32_t>(n + 1));
        break;
      }
      case kBaseDispParams: {
        DISPPARAMS empty{};
        const DISPPARAMS* d = src ? static_cast<const DISPPARAMS*>(src) : &empty;
        uint32_t args = d->rgvarg ? d->cArgs : 0;
        uint32_t named = d->rgdispidNamedArgs ? d->cNamedArgs : 0;
        w.Put<uint32_t>(args);
        for (uint32_t i = 0; i < args; ++i) {
          const VARIANT* v = &d->rgvarg[i];
          const bool multi = v->vt & VT_ARRAY;
          w.Put<uint32_t>(multi ? 1 : 0);
          if (!(multi ? FlattenVariantMulti(v, &w, this) : FlattenVariant(v, &w, this))) {
            Trace("an Invoke argument cannot travel", p);
            return false;
          }
          // Each flattened value is padded to a multiple of 4 bytes.
          while ((t.size() - start) % 4) w.Put<uint8_t>(0);
        }
        w.Put<uint32_t>(named);
        w.Bytes(d->rgdispidNamedArgs, size_t(named) * sizeof(DISPID));
        w.Put<uint32_t>(1);
        w.Put<uint32_t>(args);
        w.Put<uint32_t>(1);
        w.Put<uint32_t>(named);
        PatchSize(&t, p, static_cast<uint32_t>(t.size() - start));
        break;
      }
      default: {
        if (type == kBaseUserDefined && param->is_interface()) {
          Trace("an interface of a type that is not described cannot travel", p);
          return false;
        }
        uint32_t size = param->ElementBytes();
        if (!(IsPlain(type) || type == kBaseUserDefined)) size = 0;  // no value (VT_EMPTY, VT_NULL)
        uint8_t zeros[16] = {};
        size_t at = t.size();
        if (src)
          w.Bytes(src, size);
        else
          for (uint32_t left = size; left;) {
            uint32_t chunk = left < sizeof zeros ? left : sizeof zeros;
            w.Bytes(zeros, chunk);
            left -= chunk;
          }
        if (type == kBaseUserDefined) ClearAddressMembers(param, reinterpret_cast<uint8_t*>(t.data() + at));
        PatchSize(&t, p, size);
        break;
      }
    }
  }
  *out = std::move(t);
  return true;
}

namespace {

// Writes a by-reference value that came back into the caller's own
// reference (same type only); `from` is left to be cleared by the caller.
void StoreBack(VARIANT* caller, VARIANT* from) {
  if (caller->vt != from->vt || !caller->byref || !from->byref) return;
  const VARTYPE base = caller->vt & 0x0FFF;
  switch (base) {
    case VT_BSTR:
      SysFreeString(*caller->pbstrVal);
      *caller->pbstrVal = *from->pbstrVal;
      *from->pbstrVal = nullptr;
      break;
    case VT_VARIANT:
      VariantClear(caller->pvarVal);
      VariantCopy(caller->pvarVal, from->pvarVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (*caller->ppunkVal) (*caller->ppunkVal)->Release();
      *caller->ppunkVal = *from->ppunkVal;
      *from->ppunkVal = nullptr;
      break;
    default:
      if (uint32_t width = ElementSize(base); width && width <= 16) std::memcpy(caller->byref, from->byref, width);
      break;
  }
}

bool ReadVariantValue(WireReader* r, VARIANT* target, CProxyStubWorkBase* work, VariantHolder* holder) {
  uint32_t flag;
  if (!r->Get(&flag) || flag > 1) return false;
  return flag ? UnflattenVariantMulti(r, target, work, false, holder)
              : UnflattenVariant(r, target, work, false, holder);
}

}  // namespace

bool CProxyStubWorkBase::PrepareInParams(const uint8_t* telegram, size_t length, CGenMuxConfig* config,
                                         CFunctionData** frame_io, int direction) {
  TelegramHeader h;
  if (!frame_io || !ReadTelegramHeader(telegram, length, &h) || h.method < 0) return false;
  if (!*frame_io) {
    if (!config) return false;
    ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(config->GetInterface(h.iid));
    if (!itf) return false;
    ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(itf->GetFunction(h.method));
    if (!f) return false;
    *frame_io = f->CreateCallFrame();
  }
  CFunctionData* frame = *frame_io;
  const int count = frame->ParameterCount();
  if (h.param_count != static_cast<uint32_t>(count) || h.method != frame->MethodIndex()) {
    Trace("telegram does not match the method", -1);
    return false;
  }
  frame->SetResult(h.result);
  frame->SetDirection(direction);
  const size_t table = kTelegramHeaderSize + 4 * size_t(count);
  if (length < table) {
    Trace("telegram shorter than its size table", -1);
    return false;
  }
  uint64_t needed = table;
  for (int p = 0; p < count; ++p) {
    uint32_t size;
    std::memcpy(&size, telegram + kTelegramHeaderSize + 4 * size_t(p), 4);
    if (size < kMaxWireSize) needed += size;
  }
  if (length < needed) {
    std::fprintf(stderr, "[Ferrox] PrepareInParams wrong size datasize %zu - needed size %llu\n", length,
                 static_cast<unsigned long long>(needed));
    return false;
  }
  const bool request = direction == 0;
  VariantHolder* holder = frame->Holder();
  WireReader r(telegram + table, length - table);
  for (int p = 0; p < count; ++p) {
    const CTLBParameter* param = frame->GetParameter(p);
    const USHORT type = param->EffectiveType();
    uint32_t size_entry;
    std::memcpy(&size_entry, telegram + kTelegramHeaderSize + 4 * size_t(p), 4);
    if (!CarriedIn(param, request)) {
      if (!request && type == kBaseDispParams) {
        auto* d = static_cast<DISPPARAMS*>(frame->ValueSource(p));
        uint32_t n;
        if (!r.Get(&n) || n != (d && d->rgvarg ? d->cArgs : 0)) return false;
        for (uint32_t i = 0; i < n; ++i) {
          VARIANT& caller = d->rgvarg[i];
          if (!(caller.vt & VT_BYREF)) continue;
          VariantHolder local;
          VARIANT back;
          VariantInit(&back);
          uint32_t flag;
          if (!r.Get(&flag) || !UnflattenVariant(&r, &back, this, true, &local)) return false;
          StoreBack(&caller, &back);
          VariantClear(&back);
        }
      }
      continue;
    }
    if (IsAddress(type) && p != frame->array_index()) {
      Trace("a pointer-typed value is refused", p);
      return false;
    }
    if (p == frame->array_index()) {
      uint32_t n = 0;
      if (type == kBaseVariantArray) {
        n = frame->CountValue();
        if (n > kMaxWireSize || uint64_t(n) * 6 > r.left()) return false;
      } else {
        if (!r.Get(&n) || n > kMaxWireSize) return false;
      }
      if (!request && n > frame->ArrayCapacity(p)) {
        Trace("reply carries more elements than the caller's array holds", p);
        return false;
      }
      if (type == kBaseVariantArray) {
        auto* target = static_cast<VARIANT*>(frame->ValueTarget(p, n));
        for (uint32_t i = 0; i < n; ++i) {
          VARIANT scratch;
          VARIANT* v = target ? target + i : &scratch;
          if (target && !request && param->is_in()) VariantClear(v);
          if (!ReadVariantValue(&r, v, this, holder)) return false;
          if (!target) VariantClear(&scratch);
        }
        continue;
      }
      const uint32_t size = param->ElementBytes();
      if (!(IsPlain(type) || type == VT_VOID || (type == kBaseUserDefined && !param->is_interface())) ||
          !size || uint64_t(n) * size > r.left())
        return false;
      auto* target = static_cast<uint8_t*>(frame->ValueTarget(p, n));
      if (target) {
        r.Bytes(target, size_t(n) * size);
        if (type == kBaseUserDefined)
          for (uint32_t i = 0; i < n; ++i) ClearAddressMembers(param, target + size_t(i) * size);
      } else {
        std::unique_ptr<uint8_t[]> skip(new uint8_t[size_t(n) * size + 1]);
        r.Bytes(skip.get(), size_t(n) * size);
      }
      continue;
    }
    void* target = frame->ValueTarget(p, 1);
    const bool replace = !request && param->is_in();  // an in-out value the caller handed in
    switch (type) {
      case VT_BSTR: {
        BSTR s = nullptr;
        if (size_entry == kNullString) {
          uint32_t zero;
          if (!r.Get(&zero)) return false;
        } else {
          if (size_entry > r.left()) return false;
          s = SysAllocStringByteLen(nullptr, size_entry);
          if (!s) return false;
          r.Bytes(s, size_entry);
        }
        if (target) {
          if (replace) SysFreeString(*static_cast<BSTR*>(target));
          *static_cast<BSTR*>(target) = s;
        } else {
          SysFreeString(s);
        }
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        uint32_t flag;
        GUID key;
        if (!r.Get(&flag) || !r.Get(&key) || flag > 1) return false;
        bool receives = request ? param->is_in() : param->is_out();
        IUnknown* object = nullptr;
        if (receives && (flag == 1 || key != GUID{})) {
          const IID& iid = param->user_kind() == 3 || param->user_kind() == 4 ? param->user_guid()
                           : type == VT_DISPATCH                          ? IID_IDispatch
                                                                           : IID_IUnknown;
          object = ObjectForKey(flag, key, iid);
        }
        if (target && receives) {
          auto** slot = static_cast<IUnknown**>(target);
          if (replace && *slot) (*slot)->Release();
          *slot = object;
        } else if (object) {
          object->Release();
        }
        break;
      }
      case VT_VARIANT: {
        VARIANT scratch;
        auto* v = target ? static_cast<VARIANT*>(target) : &scratch;
        if (target && replace) VariantClear(v);
        if (!ReadVariantValue(&r, v, this, holder)) return false;
        if (!target) VariantClear(&scratch);
        break;
      }
      case VT_LPWSTR:
      case kBaseNames: {
        OLECHAR* s = nullptr;
        if (size_entry == 0) {
          if (type == VT_LPWSTR) {
            uint64_t zero;
            if (!r.Get(&zero)) return false;
          }
        } else {
          if (size_entry > r.left() / sizeof(OLECHAR)) return false;
          s = static_cast<OLECHAR*>(CoTaskMemAlloc(size_t(size_entry) * sizeof(OLECHAR)));
          if (!s) return false;
          r.Bytes(s, size_t(size_entry) * sizeof(OLECHAR));
          s[size_entry - 1] = 0;  // terminated whatever arrived
        }
        if (target) {
          auto** slot = static_cast<OLECHAR**>(target);
          if (replace) CoTaskMemFree(*slot);
          *slot = s;
        } else {
          CoTaskMemFree(s);
        }
        break;
      }
      case kBaseDispParams: {
        auto* d = static_cast<DISPPARAMS*>(target);
        if (!d || d->rgvarg || d->rgdispidNamedArgs) return false;
        uint32_t args, named, one, value;
        if (!r.Get(&args) || args > kMaxWireSize || uint64_t(args) * 6 > r.left()) return false;
        d->rgvarg = static_cast<VARIANT*>(std::calloc(args ? args : 1, sizeof(VARIANT)));
        if (!d->rgvarg) return false;
        d->cArgs = args;  // every element starts empty
        size_t start = r.left();
        for (uint32_t i = 0; i < args; ++i) {
          if (!ReadVariantValue(&r, &d->rgvarg[i], this, holder)) return false;
          uint8_t pad[4];
          size_t used = (start - r.left()) + 4;  // the count word counts too
          if (!r.Bytes(pad, (4 - used % 4) % 4)) return false;
        }
        if (!r.Get(&named) || named > kMaxWireSize || uint64_t(named) * sizeof(DISPID) > r.left()) return false;
        d->rgdispidNamedArgs = static_cast<DISPID*>(std::calloc(named ? named : 1, sizeof(DISPID)));
        if (!d->rgdispidNamedArgs) return false;
        d->cNamedArgs = named;
        r.Bytes(d->rgdispidNamedArgs, size_t(named) * sizeof(DISPID));
        // The two counts follow as plain members; the arrays' own counts win.
        for (int m = 0; m < 2; ++m)
          if (!r.Get(&one) || one != 1 || !r.Get(&value)) return false;
        break;
      }
      default: {
        uint32_t size = param->ElementBytes();
        if (!(IsPlain(type) || type == kBaseUserDefined)) size = 0;
        if (type == kBaseUserDefined && param->is_interface()) return false;
        if (size > r.left()) return false;
        if (target) {
          r.Bytes(target, size);
          if (type == kBaseUserDefined) ClearAddressMembers(param, static_cast<uint8_t*>(target));
        } else {
          std::unique_ptr<uint8_t[]> skip(new uint8_t[size + 1]);
          r.Bytes(skip.get(), size);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace zyl::ferrox
