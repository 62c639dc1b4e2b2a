/*
 * Turns interface pointers into fixed-size references that travel in a stream or are held by entry
 * number, and turns them back into pointers for the caller's apartment. MakeEntry exports the
 * object, files it in a process-wide table and fills an ObjRef; on the way back ReadRef checks the
 * ObjRef, TakeEntry fetches the object and Deliver obtains the interface. Normal entries are used
 * up by the first unmarshal, while table entries stay until released or their object is
 * disconnected. If process hooks are set, MSHCTX_LOCAL marshalling goes to them, and their data is
 * recognised by its leading magic.
 */
#include "platform/apartment/marshal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/apartment/hglobal_stream.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"

namespace zyl::platform::com {
namespace {

constexpr std::uint32_t kMagic = 0x4F4C595Au;  // "ZYLO"
constexpr std::uint16_t kVersion = 1;

// Written to the stream as raw bytes. The check must stay last, since it covers everything before
// it, and the layout must stay free of padding: 16 bytes up to reserved, 24 for the three numbers,
// 16 for the iid and 8 for the check make 64.
struct ObjRef {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t flags;
  std::uint32_t process;
  std::uint32_t reserved;
  std::uint64_t apartment;
  std::uint64_t oid;
  std::uint64_t entry;
  GUID iid;
  std::uint64_t check;
};
static_assert(sizeof(ObjRef) == 64, "object reference layout");
constexpr ULONG kObjRefSize = sizeof(ObjRef);

// Drawn once per process from a new GUID, so references written by a separately started process
// are not expected to pass the check here. Setting the low bit keeps the value non-zero.
std::uint64_t Secret() {
  static const std::uint64_t secret = [] {
    GUID g{};
    CoCreateGuid(&g);
    std::uint64_t s;
    std::memcpy(&s, &g, sizeof s);
    return s | 1;
  }();
  return secret;
}

// A keyed FNV-1a over everything before the check field: tells our own data
// from anything else in the stream.
std::uint64_t CheckOf(const ObjRef& r) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ Secret();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = 0; i < offsetof(ObjRef, check); ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h ^ (Secret() >> 7);
}

// The strong pointer keeps the export alive while a marshalled reference is outstanding. The other
// fields are what TakeEntry compares with the reference read from a stream.
struct Entry {
  std::shared_ptr<ExportedObject> strong;
  std::uint64_t oid = 0;
  std::uint64_t apartment = 0;
  IID iid{};
  DWORD flags = 0;
};

struct Table {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Entry> entries;
  // Counts upwards without reuse, so a stale reference finds no entry instead of somebody else's
  // object.
  std::uint64_t next = 1;
};
Table& T() {
  static Table* t = new Table;
  return *t;
}

// MSHLFLAGS_NORMAL has no bits set and passes; strong and weak together are refused.
HRESULT CheckFlags(DWORD flags) {
  if (flags & ~static_cast<DWORD>(MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK | MSHLFLAGS_NOPING))
    return E_INVALIDARG;
  if ((flags & MSHLFLAGS_TABLESTRONG) && (flags & MSHLFLAGS_TABLEWEAK)) return E_INVALIDARG;
  return S_OK;
}

HRESULT MakeEntry(IUnknown* object, REFIID iid, DWORD flags, ObjRef* ref) {
  if (!object) return E_INVALIDARG;
  HRESULT hr = CheckFlags(flags);
  if (FAILED(hr)) return hr;
  std::shared_ptr<ExportedObject> exported;
  hr = ExportForTransfer(object, iid, &exported);
  if (FAILED(hr)) return hr;
  Entry e;
  e.oid = exported->oid();
  e.apartment = exported->home()->id();
  e.iid = iid;
  // MSHLFLAGS_NOPING is accepted but not stored. An entry marshalled with just that flag therefore
  // equals MSHLFLAGS_NORMAL in TakeEntry and is used up by one unmarshal.
  e.flags = flags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK);
  e.strong = std::move(exported);
  std::memset(ref, 0, sizeof *ref);
  ref->magic = kMagic;
  ref->version = kVersion;
  ref->flags = static_cast<std::uint16_t>(e.flags);
  ref->process = static_cast<std::uint32_t>(getpid());
  ref->apartment = e.apartment;
  ref->oid = e.oid;
  ref->iid = iid;
  // Locked only now, so the export above runs without the table's mutex.
  std::lock_guard<std::mutex> lock(T().mu);
  ref->entry = T().next++;
  // Must follow every other field, including the entry number assigned just above, or ReadRef
  // would reject the reference.
  ref->check = CheckOf(*ref);
  T().entries.emplace(ref->entry, std::move(e));
  return S_OK;
}

HRESULT ReadRef(IStream* stream, ObjRef* ref) {
  if (!stream) return E_INVALIDARG;
  ULONG got = 0;
  HRESULT hr = stream->Read(ref, kObjRefSize, &got);
  if (FAILED(hr)) return hr;
  if (got != kObjRefSize) return STG_E_READFAULT;
  // The process id matters even with a matching check: a child made by fork inherits a secret that
  // was already drawn, and only the id tells the two processes apart.
  if (ref->magic != kMagic || ref->version != kVersion || ref->check != CheckOf(*ref) ||
      ref->process != static_cast<std::uint32_t>(getpid()))
    return RPC_E_INVALID_OBJREF;
  return S_OK;
}

// Takes the entry's object for unmarshalling (using up NORMAL entries) or
// removes the entry (release).
HRESULT TakeEntry(std::uint64_t id, const ObjRef* expected, bool release,
                  std::shared_ptr<ExportedObject>* out, IID* iid) {
  // Declared before the lock: a last reference goes after it is released.
  Entry removed;
  // Also outlives the lock, so an early return cannot destroy the export while the mutex is held.
  std::shared_ptr<ExportedObject> object;
  std::lock_guard<std::mutex> lock(T().mu);
  auto it = T().entries.find(id);
  if (it == T().entries.end()) return CO_E_OBJNOTCONNECTED;
  Entry& e = it->second;
  // Applies to references read from a stream; callers that hold a bare entry number pass null. A
  // mismatch leaves the entry in place.
  if (expected && (e.oid != expected->oid || e.apartment != expected->apartment ||
                   e.iid != expected->iid || e.flags != expected->flags))
    return RPC_E_INVALID_OBJREF;
  object = e.strong;
  if (iid) *iid = e.iid;
  // A second unmarshal of the same normal reference finds nothing and gets CO_E_OBJNOTCONNECTED.
  // Entries whose object has been disconnected are dropped here too, whatever their flags.
  if (release || e.flags == MSHLFLAGS_NORMAL || !object || object->disconnected()) {
    removed = std::move(e);
    T().entries.erase(it);
  }
  // Releasing succeeds even for a disconnected object, and it returns before out is written, which
  // lets release callers pass null.
  if (release) return S_OK;
  if (!object || object->disconnected()) return CO_E_OBJNOTCONNECTED;
  *out = std::move(object);
  return S_OK;
}

// Obtains the interface that was marshalled and, if another is wanted, queries it from there.
// IID_NULL asks for the marshalled one, whose reference passes straight to the caller.
HRESULT Deliver(const std::shared_ptr<ExportedObject>& object, REFIID marshalled, REFIID wanted,
                void** out) {
  IUnknown* itf = nullptr;
  HRESULT hr = ObtainInterface(object, marshalled, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  if (wanted == IID_NULL || wanted == marshalled) {
    *out = itf;
    return S_OK;
  }
  hr = itf->QueryInterface(wanted, out);
  // The intermediate reference is dropped whether or not the query succeeded; on success the
  // caller holds its own.
  itf->Release();
  return hr;
}

class StandardMarshaler final : public IMarshal {
 public:
  // The reference taken here keeps the object valid for as long as the marshaler lives.
  explicit StandardMarshaler(IUnknown* object) : object_(object) { object_->AddRef(); }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMarshal) {
      AddRef();
      *out = static_cast<IMarshal*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* cid) override {
    if (!cid) return E_POINTER;
    *cid = CLSID_StdMarshal;
    return S_OK;
  }
  STDMETHODIMP GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* size) override {
    if (!size) return E_POINTER;
    *size = kObjRefSize;
    return S_OK;
  }
  STDMETHODIMP MarshalInterface(IStream* stream, REFIID iid, void* pv, DWORD context,
                                void* pv_context, DWORD flags) override {
    // A null pointer stands for the object this marshaler was made for.
    IUnknown* what = pv ? static_cast<IUnknown*>(pv) : object_;
    return CoMarshalInterface(stream, iid, what, context, pv_context, flags);
  }
  STDMETHODIMP UnmarshalInterface(IStream* stream, REFIID iid, void** out) override {
    return CoUnmarshalInterface(stream, iid, out);
  }
  STDMETHODIMP ReleaseMarshalData(IStream* stream) override { return CoReleaseMarshalData(stream); }
  STDMETHODIMP DisconnectObject(DWORD) override { return CoDisconnectObject(object_, 0); }

 private:
  ~StandardMarshaler() { object_->Release(); }
  std::atomic<ULONG> refs_{1};
  IUnknown* object_;
};

}  // namespace

HRESULT CreateStandardMarshaler(IUnknown* object, IMarshal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_INVALIDARG;
  *out = new StandardMarshaler(object);
  return S_OK;
}

HRESULT MarshalToTable(IUnknown* object, REFIID iid, DWORD flags, std::uint64_t* entry) {
  ObjRef ref;
  HRESULT hr = MakeEntry(object, iid, flags, &ref);
  // The caller's variable is written on success only.
  if (SUCCEEDED(hr)) *entry = ref.entry;
  return hr;
}

HRESULT UnmarshalFromTable(std::uint64_t entry, REFIID iid, void** out) {
  std::shared_ptr<ExportedObject> object;
  IID marshalled;
  HRESULT hr = TakeEntry(entry, nullptr, false, &object, &marshalled);
  if (FAILED(hr)) return hr;
  return Deliver(object, marshalled, iid, out);
}

HRESULT ReleaseTableEntry(std::uint64_t entry) {
  return TakeEntry(entry, nullptr, true, nullptr, nullptr);
}

}  // namespace zyl::platform::com

using namespace zyl::platform::com;

namespace {

struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const zyl::platform::ProcessMarshalHooks> hooks;
};
HookSlot& Hooks() {
  static HookSlot* h = new HookSlot;
  return *h;
}
// Returns a counted copy, so hooks replaced by another thread stay alive until the call using them
// ends.
std::shared_ptr<const zyl::platform::ProcessMarshalHooks> CurrentHooks() {
  std::lock_guard<std::mutex> lock(Hooks().mu);
  return Hooks().hooks;
}

// True when the stream's data begins with the hooks' magic (the stream is
// then positioned after it); otherwise the stream is where it was.
bool IsProcessData(IStream* stream, const zyl::platform::ProcessMarshalHooks* hooks) {
  // With no hooks the stream is left untouched, and a null stream is left for ReadRef to reject.
  if (!stream || !hooks) return false;
  std::uint32_t magic = 0;
  ULONG got = 0;
  if (FAILED(stream->Read(&magic, sizeof magic, &got))) return false;
  if (got == sizeof magic && magic == hooks->magic) return true;
  LARGE_INTEGER back;
  // Goes back by the count actually read, not by the size of the magic: after a short read of 2
  // bytes the offset is -2.
  back.QuadPart = -static_cast<LONGLONG>(got);
  stream->Seek(back, STREAM_SEEK_CUR, nullptr);
  return false;
}

}  // namespace

void zyl::platform::SetProcessMarshalHooks(ProcessMarshalHooks hooks) {
  auto shared = std::make_shared<const ProcessMarshalHooks>(std::move(hooks));
  std::lock_guard<std::mutex> lock(Hooks().mu);
  // Hooks without a marshal function clear the slot, which brings back the built-in references for
  // MSHCTX_LOCAL.
  Hooks().hooks = shared->marshal ? shared : nullptr;
}

HRESULT CoMarshalInterface(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD dwDestContext, LPVOID,
                           DWORD mshlflags) {
  if (!pStm || !pUnk) return E_INVALIDARG;
  if (dwDestContext != MSHCTX_INPROC && dwDestContext != MSHCTX_LOCAL) return E_INVALIDARG;
  // Without hooks a local context falls through to the built-in reference, which ReadRef accepts
  // only in the process that wrote it.
  if (dwDestContext == MSHCTX_LOCAL) {
    if (auto hooks = CurrentHooks()) {
      HRESULT checked = CheckFlags(mshlflags);
      if (FAILED(checked)) return checked;
      return hooks->marshal(pStm, riid, pUnk, mshlflags);
    }
  }
  ObjRef ref;
  HRESULT hr = MakeEntry(pUnk, riid, mshlflags, &ref);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = pStm->Write(&ref, kObjRefSize, &written);
  if (FAILED(hr) || written != kObjRefSize) {
    // The entry already exists, but no complete reference reached the stream, so nobody else could
    // release it and the object would stay held.
    ReleaseTableEntry(ref.entry);
    return FAILED(hr) ? hr : STG_E_MEDIUMFULL;
  }
  return S_OK;
}

HRESULT CoUnmarshalInterface(IStream* pStm, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  auto hooks = CurrentHooks();
  // The stream now stands just after the magic, and the hook continues from there.
  if (IsProcessData(pStm, hooks.get())) return hooks->unmarshal(pStm, riid, ppv);
  ObjRef ref;
  HRESULT hr = ReadRef(pStm, &ref);
  if (FAILED(hr)) return hr;
  std::shared_ptr<ExportedObject> object;
  hr = TakeEntry(ref.entry, &ref, false, &object, nullptr);
  if (FAILED(hr)) return hr;
  // TakeEntry has confirmed that ref.iid equals the entry's own, so the stream's copy can be used.
  return Deliver(object, ref.iid, riid, ppv);
}

HRESULT CoReleaseMarshalData(IStream* pStm) {
  auto hooks = CurrentHooks();
  if (IsProcessData(pStm, hooks.get())) return hooks->release(pStm);
  ObjRef ref;
  HRESULT hr = ReadRef(pStm, &ref);
  if (FAILED(hr)) return hr;
  return TakeEntry(ref.entry, &ref, true, nullptr, nullptr);
}

HRESULT CoGetMarshalSizeMax(ULONG* pulSize, REFIID, IUnknown* pUnk, DWORD dwDestContext, LPVOID,
                            DWORD mshlflags) {
  if (!pulSize || !pUnk) return E_INVALIDARG;
  HRESULT hr = CheckFlags(mshlflags);
  if (FAILED(hr)) return hr;
  // Mirrors the choice in CoMarshalInterface, so the size fits the format that will be written.
  auto hooks = dwDestContext == MSHCTX_LOCAL ? CurrentHooks() : nullptr;
  *pulSize = hooks ? hooks->size_max : kObjRefSize;
  return S_OK;
}

HRESULT CoGetStandardMarshal(REFIID, IUnknown* pUnk, DWORD, LPVOID, DWORD mshlflags,
                             IMarshal** ppMarshal) {
  if (!ppMarshal) return E_INVALIDARG;
  *ppMarshal = nullptr;
  HRESULT hr = CheckFlags(mshlflags);
  if (FAILED(hr)) return hr;
  return CreateStandardMarshaler(pUnk, ppMarshal);
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, LPSTREAM* ppStm) {
  if (!ppStm) return E_INVALIDARG;
  *ppStm = nullptr;
  if (!pUnk) return E_INVALIDARG;
  IStream* stream = nullptr;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  hr = CoMarshalInterface(stream, riid, pUnk, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  LARGE_INTEGER zero{};
  // Writing left the position at 64, and unmarshalling reads from the current position, so the
  // receiver needs it back at the start.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  *ppStm = stream;
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
  if (!pStm) return E_INVALIDARG;
  HRESULT hr = CoUnmarshalInterface(pStm, iid, ppv);
  // Released on failure as well: once a non-null stream is passed in, the caller must not use that
  // reference again, whatever the result.
  pStm->Release();
  return hr;
}

HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD) {
  if (!pUnk) return E_INVALIDARG;
  if (ExportOfProxy(pUnk)) return S_OK;  // a proxy has no stub of its own here
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (!current) return CO_E_NOTINITIALIZED;
  std::shared_ptr<ExportedObject> object = ExportedObject::Find(pUnk, current);
  // Nothing exported means nothing to disconnect, which counts as success.
  if (!object) return S_OK;
  {
    // The entries go first, so references already handed out no longer find the object. The local
    // pointer keeps the export alive while they are destroyed under the lock, and Disconnect runs
    // after the lock is gone.
    std::lock_guard<std::mutex> lock(T().mu);
    std::erase_if(T().entries, [&](const auto& kv) { return kv.second.oid == object->oid(); });
  }
  object->Disconnect();
  return S_OK;
}
