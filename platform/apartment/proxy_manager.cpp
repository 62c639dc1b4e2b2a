/*
 * Carries calls from one apartment to an object living in another, in the same process.
 * ObtainInterface gives out the object itself at home and elsewhere an InterfaceProxy, found or
 * made by the ProxyManager that the calling apartment keeps for that export. A call on a proxy
 * lands in ProxyCall, which exports incoming interfaces on the caller's thread, obtains them and
 * calls the target in the home apartment, exports what came back there, and turns that into
 * proxies again in the caller's apartment. Pointers cross between apartments as ExportedObject
 * references, because an interface pointer is usable only in the apartment that obtained it.
 */
#include "platform/apartment/proxy_manager.h"

#include <cstring>
#include <map>

#include "platform/apartment/error_info.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/method_table.h"
#include "platform/base/errors.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/variant.h"

namespace zyl::platform::com {
namespace {

// {7A3C51E2-94B0-4C6F-8D21-5E0B7F3A9C14}: asked of an object to learn
// whether it is one of our proxy managers.
constexpr IID kIidProxyManager{
    0x7A3C51E2, 0x94B0, 0x4C6F, {0x8D, 0x21, 0x5E, 0x0B, 0x7F, 0x3A, 0x9C, 0x14}};

class ProxyManager;

// What a client holds as its interface pointer. It has no count of its own: its IUnknown slots
// forward to the manager, which owns it and deletes it.
struct InterfaceProxy {
  // Must stay the first member, because callers read the vtable pointer from the start of the
  // object.
  void* const* vtable;
  ProxyManager* manager;
  IUnknown* target;  // borrowed from the export; used only in the home apartment
  const MethodTable* table;
};

HRESULT ProxyQueryInterface(InterfaceProxy* self, REFIID iid, void** out);
ULONG ProxyAddRef(InterfaceProxy* self);
ULONG ProxyRelease(InterfaceProxy* self);
void ProxyCall(ffi_cif* cif, void* result, void** args, void* slot_info);

// The three IUnknown functions are reached through vtable slots, so each takes the proxy as an
// explicit first parameter where a member function would have its this pointer.
const ProxyEntryPoints kEntryPoints{reinterpret_cast<void*>(&ProxyQueryInterface),
                                    reinterpret_cast<void*>(&ProxyAddRef),
                                    reinterpret_cast<void*>(&ProxyRelease), &ProxyCall};

struct Managers {
  std::mutex mu;
  // Keyed by client apartment id, then export oid. The pointers are not counted; a manager takes
  // its own entry out when its last reference goes.
  std::map<std::pair<std::uint64_t, std::uint64_t>, ProxyManager*> by_key;
};
// Allocated once and never destroyed, so a proxy released during static destruction still finds
// the mutex and the map.
Managers& M() {
  static Managers* m = new Managers;
  return *m;
}

class ProxyManager final : public IUnknown {
 public:
  ProxyManager(std::shared_ptr<ExportedObject> object, std::uint64_t client)
      : object_(std::move(object)), client_(client) {}

  // The manager of `object` in apartment `client`, with one reference.
  static ProxyManager* Get(std::uint64_t client, const std::shared_ptr<ExportedObject>& object) {
    // Held over both the lookup and the revival below. A manager whose count has reached zero
    // needs this mutex before it can delete itself, so the one in the slot can still be read here.
    std::lock_guard<std::mutex> lock(M().mu);
    auto& slot = M().by_key[{client, object->oid()}];
    if (slot) {
      // Adds a reference only while the count is above zero. If n is 1 and another thread releases
      // first, the exchange fails, n is reloaded as 0, the loop ends and a new manager is made.
      ULONG n = slot->refs_.load();
      while (n != 0 && !slot->refs_.compare_exchange_weak(n, n + 1)) {
      }
      if (n != 0) return slot;  // revived; otherwise it is on its way out
    }
    // May overwrite the entry of a manager that is being released; that one sees a different
    // pointer in the map and leaves the new entry alone.
    slot = new ProxyManager(object, client);
    slot->refs_ = 1;
    return slot;
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered with the manager itself, whichever proxy was asked, so comparing
    // IUnknown pointers shows that two proxies stand for the same object, as COM requires.
    if (iid == IID_IUnknown || iid == kIidProxyManager) {
      AddRef();
      *out = static_cast<IUnknown*>(this);
      return S_OK;
    }
    // Answered here without asking the object, so marshalling a proxy goes through the standard
    // marshaler made for this manager.
    if (iid == IID_IMarshal)
      return CreateStandardMarshaler(this, reinterpret_cast<IMarshal**>(out));
    {
      // An interface obtained before needs no trip home. The scope ends the lock before
      // RunInApartment, since code run while waiting could come back into this manager and need
      // mu_.
      std::lock_guard<std::mutex> lock(mu_);
      for (InterfaceProxy* p : proxies_) {
        if (p->table->iid == iid) {
          AddRef();
          *out = p;
          return S_OK;
        }
      }
    }
    if (object_->disconnected()) return RPC_E_DISCONNECTED;
    // Looked up before the object is asked: without a call description no vtable can be built, so
    // the answer is E_NOINTERFACE even when the object has the interface.
    const MethodTable* table = MethodTableFor(iid, kEntryPoints);
    if (!table) return E_NOINTERFACE;
    IUnknown* target = nullptr;
    if (!object_->CachedInterface(iid, &target)) {
      HRESULT hr =
          RunInApartment(object_->home(), [&] { return object_->GetInterface(iid, &target); });
      if (FAILED(hr)) return hr;
    }
    // Searched again because another thread may have added the same interface while the lock was
    // not held. Using that one keeps a single proxy per IID, and the target just fetched is
    // borrowed, so nothing has to be given back.
    std::lock_guard<std::mutex> lock(mu_);
    InterfaceProxy* proxy = nullptr;
    for (InterfaceProxy* p : proxies_)
      if (p->table->iid == iid) proxy = p;
    if (!proxy) {
      proxy = new InterfaceProxy{table->entries(), this, target, table};
      proxies_.push_back(proxy);
    }
    AddRef();
    *out = proxy;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) {
      {
        std::lock_guard<std::mutex> lock(M().mu);
        auto it = M().by_key.find({client_, object_->oid()});
        // Compares the pointer as well as the key, since Get may already have put a successor
        // under the same key.
        if (it != M().by_key.end() && it->second == this) M().by_key.erase(it);
      }
      // Runs after the mutex is let go. Dropping object_ may end the export and release the real
      // object, whose code could come back here for the same mutex.
      delete this;
    }
    return left;
  }

  const std::shared_ptr<ExportedObject>& object() const { return object_; }

 private:
  ~ProxyManager() {
    // The targets are not released: those references belong to the export.
    for (InterfaceProxy* p : proxies_) delete p;
  }

  // Keeps the export, and through it the borrowed targets, for as long as a client holds a proxy.
  std::shared_ptr<ExportedObject> object_;
  const std::uint64_t client_;
  std::atomic<ULONG> refs_{0};
  std::mutex mu_;
  std::vector<InterfaceProxy*> proxies_;
};

HRESULT ProxyQueryInterface(InterfaceProxy* self, REFIID iid, void** out) {
  return self->manager->QueryInterface(iid, out);
}
ULONG ProxyAddRef(InterfaceProxy* self) { return self->manager->AddRef(); }
ULONG ProxyRelease(InterfaceProxy* self) { return self->manager->Release(); }

// Matches the two types exactly. A null pointer counts as no interface, since there is nothing to
// translate.
bool IsInterfaceVariant(const VARIANT& v) {
  return (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) && v.punkVal;
}
const IID& VariantIid(const VARIANT& v) {
  return v.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

// Per-parameter state of one call with interface translation.
struct ParamState {
  std::shared_ptr<ExportedObject> in;   // what goes to the home apartment
  std::shared_ptr<ExportedObject> out;  // what comes back
  IID out_iid{};
  // In the [in] kinds the reference is released after the call; in the [in, out] kinds it is
  // handed to the callee.
  IUnknown* local = nullptr;  // the [in] interface as the home apartment sees it
  // The libffi argument array holds addresses of values, so a substituted pointer needs storage
  // that outlives the call.
  void* pointer = nullptr;    // replacement pointer argument
  VARIANT variant{};
  DISPPARAMS params{};
  std::vector<VARIANT> args;
  // Parallel to args by index, as is arg_locals; a null entry marks an argument that needs no
  // translation.
  std::vector<std::shared_ptr<ExportedObject>> arg_exports;
  std::vector<IUnknown*> arg_locals;
};

// Gives the caller an answer when the call could not be completed. An HRESULT is written widened
// to ffi_sarg, as libffi expects of small integers. Other results are zeroed, over at least
// sizeof(ffi_arg) bytes: with an 8-byte ffi_arg, a 2-byte result clears 8 and a 16-byte structure
// clears 16.
void WriteFailure(const SlotInfo* slot, ffi_cif* cif, void* result, HRESULT hr) {
  if (slot->integer_result) {
    *static_cast<ffi_sarg*>(result) = hr;
  } else if (cif->rtype->size) {
    std::memset(result, 0, std::max(cif->rtype->size, sizeof(ffi_arg)));
  }
}

// Runs in the home apartment: the real call, and the error object it left.
void InvokeTarget(InterfaceProxy* proxy, const SlotInfo* slot, ffi_cif* cif, void* result,
                  void** args, IErrorInfo** error) {
  IUnknown* self = proxy->target;
  void* saved = args[0];
  // The entry must be the address of a variable holding the interface pointer, hence self. It is
  // put back after the call because self is a local.
  args[0] = &self;
  // Takes the function from the real object's vtable at the same index, so slot 3 of the proxy
  // calls slot 3 of the target.
  void* fn = (*reinterpret_cast<void***>(self))[slot->slot];
  ffi_call(cif, reinterpret_cast<void (*)()>(fn), result, args);
  args[0] = saved;
  if (slot->integer_result && FAILED(static_cast<HRESULT>(*static_cast<ffi_sarg*>(result)))) {
    IErrorInfo* info = nullptr;
    // Error objects belong to a thread, so this one has to be fetched here, before control returns
    // to the caller's thread.
    if (GetErrorInfo(0, &info) == S_OK) {
      *error = CopyErrorInfo(info);
      info->Release();
    }
  }
}

void PassErrorInfo(const SlotInfo* slot, void* result, IErrorInfo* error) {
  if (slot->integer_result && FAILED(static_cast<HRESULT>(*static_cast<ffi_sarg*>(result)))) {
    // Also done when error is null, which clears an older error object that the caller would
    // otherwise take for this failure's.
    SetErrorInfo(0, error);
  }
  if (error) error->Release();
}

void ProxyCall(ffi_cif* cif, void* result, void** args, void* slot_info) {
  auto* slot = static_cast<const SlotInfo*>(slot_info);
  auto* proxy = *static_cast<InterfaceProxy**>(args[0]);
  const std::shared_ptr<ExportedObject>& object = proxy->manager->object();
  if (object->disconnected()) return WriteFailure(slot, cif, result, RPC_E_DISCONNECTED);
  IErrorInfo* error = nullptr;

  // Without interfaces to translate, the caller's own argument array is used as it stands.
  if (!slot->has_interfaces) {
    HRESULT hr = RunInApartment(object->home(), [&] {
      if (!object->EnterCall()) return RPC_E_DISCONNECTED;
      InvokeTarget(proxy, slot, cif, result, args, &error);
      object->LeaveCall();
      return S_OK;
    });
    if (FAILED(hr)) return WriteFailure(slot, cif, result, hr);
    return PassErrorInfo(slot, result, error);
  }

  const size_t n = slot->params.size();
  // Sized once and never grown, because call_args will hold addresses inside the elements.
  std::vector<ParamState> state(n);
  // One entry more than the parameters: entry 0 is the interface pointer, so parameter i is at i +
  // 1.
  std::vector<void*> call_args(args, args + n + 1);

  // In the caller's apartment: what the [in] interfaces are.
  for (size_t i = 0; i < n; ++i) {
    const ParamInfo& p = slot->params[i];
    void* arg = args[i + 1];
    HRESULT hr = S_OK;
    switch (p.kind) {
      case ParamKind::kAggregator:
        if (*static_cast<void**>(arg)) hr = CLASS_E_NOAGGREGATION;
        break;
      case ParamKind::kInInterface:
        if (auto* itf = *static_cast<IUnknown**>(arg))
          hr = ExportForTransfer(itf, p.iid, &state[i].in);
        break;
      case ParamKind::kOutInterface:
        if (p.in) {
          auto** where = *static_cast<IUnknown***>(arg);
          if (where && *where) hr = ExportForTransfer(*where, p.iid, &state[i].in);
        }
        break;
      case ParamKind::kVariant: {
        auto* v = static_cast<VARIANT*>(arg);
        if (IsInterfaceVariant(*v))
          hr = ExportForTransfer(v->punkVal, VariantIid(*v), &state[i].in);
        break;
      }
      case ParamKind::kVariantPointer: {
        auto* v = *static_cast<VARIANT**>(arg);
        if (p.in && v && IsInterfaceVariant(*v))
          hr = ExportForTransfer(v->punkVal, VariantIid(*v), &state[i].in);
        break;
      }
      case ParamKind::kDispParams: {
        auto* d = *static_cast<DISPPARAMS**>(arg);
        if (!d || !d->rgvarg) break;
        // Sized even when no argument is an interface, since the home side indexes it for each of
        // the cArgs entries.
        state[i].arg_exports.resize(d->cArgs);
        for (UINT k = 0; k < d->cArgs && SUCCEEDED(hr); ++k)
          if (IsInterfaceVariant(d->rgvarg[k]))
            hr = ExportForTransfer(d->rgvarg[k].punkVal, VariantIid(d->rgvarg[k]),
                                   &state[i].arg_exports[k]);
        break;
      }
      default:
        break;
    }
    // Nothing has reached the object yet; the exports gathered so far go with state.
    if (FAILED(hr)) return WriteFailure(slot, cif, result, hr);
  }

  HRESULT hr = RunInApartment(object->home(), [&]() -> HRESULT {
    HRESULT step = S_OK;
    // The [in] interfaces as this apartment sees them.
    for (size_t i = 0; i < n && SUCCEEDED(step); ++i) {
      const ParamInfo& p = slot->params[i];
      ParamState& s = state[i];
      void* arg = args[i + 1];
      switch (p.kind) {
        case ParamKind::kInInterface:
          if (s.in) {
            step = ObtainInterface(s.in, p.iid, reinterpret_cast<void**>(&s.local));
            s.pointer = s.local;
            call_args[i + 1] = &s.pointer;
          }
          break;
        case ParamKind::kOutInterface:
        case ParamKind::kOutInterfaceIidIs:
          if (!*static_cast<void**>(arg)) break;  // null out pointer: the callee answers it
          if (s.in) step = ObtainInterface(s.in, p.iid, reinterpret_cast<void**>(&s.local));
          // Null for a pure [out] parameter, so a callee that writes nothing hands back nothing.
          s.variant.punkVal = s.local;  // the callee's slot for the pointer
          s.pointer = &s.variant.punkVal;
          call_args[i + 1] = &s.pointer;
          break;
        case ParamKind::kVariant:
          if (s.in) {
            s.variant = *static_cast<VARIANT*>(arg);
            step = ObtainInterface(s.in, VariantIid(s.variant), reinterpret_cast<void**>(&s.local));
            s.variant.punkVal = s.local;
            call_args[i + 1] = &s.variant;
          }
          break;
        case ParamKind::kVariantPointer: {
          // Only an interface coming in needs a stand-in VARIANT; otherwise
          // the callee works on the caller's VARIANT itself.
          if (!s.in) break;
          s.variant = **static_cast<VARIANT**>(arg);
          step = ObtainInterface(s.in, VariantIid(s.variant), reinterpret_cast<void**>(&s.local));
          s.variant.punkVal = s.local;
          s.pointer = &s.variant;
          call_args[i + 1] = &s.pointer;
          break;
        }
        case ParamKind::kDispParams: {
          auto* d = *static_cast<DISPPARAMS**>(arg);
          if (!d || !d->rgvarg) break;
          s.params = *d;
          // Works on a copy of the array, so that the caller's VARIANTs keep their own interface
          // pointers.
          s.args.assign(d->rgvarg, d->rgvarg + d->cArgs);
          s.arg_locals.assign(d->cArgs, nullptr);
          for (UINT k = 0; k < d->cArgs && SUCCEEDED(step); ++k) {
            if (!s.arg_exports[k]) continue;
            step = ObtainInterface(s.arg_exports[k], VariantIid(s.args[k]),
                                   reinterpret_cast<void**>(&s.arg_locals[k]));
            s.args[k].punkVal = s.arg_locals[k];
          }
          s.params.rgvarg = s.args.data();
          s.pointer = &s.params;
          call_args[i + 1] = &s.pointer;
          break;
        }
        default:
          break;
      }
    }
    if (SUCCEEDED(step)) {
      // Between EnterCall and LeaveCall a Disconnect only marks the export, and the target stays
      // referenced until the last call leaves. The check at the top of ProxyCall is not enough,
      // because the object may be disconnected on the way here.
      if (object->EnterCall()) {
        InvokeTarget(proxy, slot, cif, result, call_args.data(), &error);
        object->LeaveCall();
      } else {
        step = RPC_E_DISCONNECTED;
      }
    }

    // What the callee handed back, as exports for the caller's apartment;
    // then this apartment's references go.
    for (size_t i = 0; i < n; ++i) {
      const ParamInfo& p = slot->params[i];
      ParamState& s = state[i];
      void* arg = args[i + 1];
      IUnknown* back = nullptr;
      switch (p.kind) {
        case ParamKind::kInInterface:
        case ParamKind::kVariant:
          if (s.local) s.local->Release();
          break;
        case ParamKind::kOutInterface:
        case ParamKind::kOutInterfaceIidIs:
          if (!*static_cast<void**>(arg)) break;
          back = s.variant.punkVal;  // in/out: the callee released or kept what it got
          // For the IidIs kind the IID is read from another argument. A REFIID travels as a
          // pointer, so its entry is dereferenced twice; with iid_param 0 it is args[1]. The
          // default of -1 would land on the interface pointer, so this kind needs a real index.
          s.out_iid = p.kind == ParamKind::kOutInterface
                          ? p.iid
                          : **static_cast<const IID**>(args[p.iid_param + 1]);
          break;
        case ParamKind::kVariantPointer: {
          if (s.pointer) {
            if (!p.out) {
              s.local->Release();
            } else if (IsInterfaceVariant(s.variant)) {
              back = s.variant.punkVal;  // the callee's reference (kept or replaced)
              s.out_iid = VariantIid(s.variant);
            }
          } else if (p.out) {
            auto* v = *static_cast<VARIANT**>(arg);
            if (v && IsInterfaceVariant(*v)) {
              back = v->punkVal;
              s.out_iid = VariantIid(*v);
              // The reference moves to back and is released below, so the caller's VARIANT must
              // not go on showing this apartment's pointer.
              v->punkVal = nullptr;
            }
          }
          break;
        }
        case ParamKind::kDispParams:
          for (IUnknown* local : s.arg_locals)
            if (local) local->Release();
          break;
        default:
          break;
      }
      if (back) {
        // Exported before the release, so the export holds its own references by the time this one
        // goes. After a failure the pointer is only released.
        if (SUCCEEDED(step)) step = ExportForTransfer(back, s.out_iid, &s.out);
        back->Release();
      }
    }
    return step;
  });
  if (FAILED(hr)) {
    if (error) error->Release();
    return WriteFailure(slot, cif, result, hr);
  }

  // Back in the caller's apartment: the [out] interfaces as proxies here.
  for (size_t i = 0; i < n; ++i) {
    const ParamInfo& p = slot->params[i];
    ParamState& s = state[i];
    void* arg = args[i + 1];
    IUnknown* local = nullptr;
    if (s.out) {
      // Done on the caller's thread, because ObtainInterface picks between object and proxy by the
      // current apartment. An object that came from this apartment therefore returns as itself.
      HRESULT got = ObtainInterface(s.out, s.out_iid, reinterpret_cast<void**>(&local));
      // Turns a call that succeeded into a failure; local stays null, and that is what the
      // caller's out parameter receives.
      if (FAILED(got)) WriteFailure(slot, cif, result, got);
    }
    switch (p.kind) {
      case ParamKind::kOutInterface:
      case ParamKind::kOutInterfaceIidIs: {
        auto** where = *static_cast<IUnknown***>(arg);
        if (!where) break;
        if (p.in && *where) (*where)->Release();  // the callee took over the caller's reference
        *where = local;
        break;
      }
      case ParamKind::kVariantPointer: {
        auto* v = *static_cast<VARIANT**>(arg);
        if (!v || !p.out) break;
        if (s.pointer) {
          v->punkVal->Release();  // the callee took over the caller's reference
          *v = s.variant;
          if (IsInterfaceVariant(s.variant)) v->punkVal = local;
        } else if (s.out) {
          v->punkVal = local;
        }
        break;
      }
      default:
        if (local) local->Release();
        break;
    }
  }
  PassErrorInfo(slot, result, error);
}

}  // namespace

HRESULT ObtainInterface(const std::shared_ptr<ExportedObject>& object, REFIID iid, void** out) {
  *out = nullptr;
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (!current) return CO_E_NOTINITIALIZED;
  if (object->disconnected()) return CO_E_OBJNOTCONNECTED;
  if (object->home()->id() == current->id()) {
    IUnknown* itf = nullptr;
    HRESULT hr = object->GetInterface(iid, &itf);
    if (FAILED(hr)) return hr;
    // GetInterface lends its pointer, while the caller of this function is owed a reference.
    itf->AddRef();
    *out = itf;
    return S_OK;
  }
  ProxyManager* manager = ProxyManager::Get(current->id(), object);
  HRESULT hr = manager->QueryInterface(iid, out);
  // Drops the reference from Get. On success the one taken by QueryInterface keeps the manager; on
  // failure this may delete a manager made just now.
  manager->Release();
  return hr;
}

std::shared_ptr<ExportedObject> ExportOfProxy(IUnknown* object) {
  if (!object) return nullptr;
  void* const* vtable = *reinterpret_cast<void* const**>(object);
  // Recognises a proxy by its first vtable slot, without a call. The manager's own IUnknown has an
  // ordinary C++ vtable and is found by the private IID below.
  if (vtable[0] == kEntryPoints.query_interface)
    return reinterpret_cast<InterfaceProxy*>(object)->manager->object();
  IUnknown* manager = nullptr;
  if (FAILED(object->QueryInterface(kIidProxyManager, reinterpret_cast<void**>(&manager))) ||
      !manager)
    return nullptr;
  // Copied before the release, because object() refers to a member of the manager.
  std::shared_ptr<ExportedObject> found = static_cast<ProxyManager*>(manager)->object();
  manager->Release();
  return found;
}

}  // namespace zyl::platform::com
