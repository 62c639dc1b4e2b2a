#include "platform/remoting/exporter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/apartment.h"
#include "platform/apartment/error_info.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/instance/instance.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/connection.h"
#include "platform/remoting/interface_desc.h"
#include "platform/remoting/param_values.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {
namespace {

using com::ExportedObject;


HRESULT Unavailable() { return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE); }

// Marks proxies of this layer: QueryInterface for it gives the ProxyObject.
// {5C3E1A07-9B2D-4F68-A1C4-7E0D2B9F6A31}
constexpr IID IID_RemoteProxy{0x5C3E1A07, 0x9B2D, 0x4F68, {0xA1, 0xC4, 0x7E, 0x0D, 0x2B, 0x9F, 0x6A, 0x31}};

thread_local const ucred* t_caller = nullptr;

class ProxyObject;

struct ExportEntry {
  std::shared_ptr<ExportedObject> object;
  std::map<pid_t, std::uint64_t> refs;  // references held by each process
};

struct State {
  std::mutex mu;
  int listen_fd = -1;
  std::string endpoint;
  std::vector<std::string> own_endpoints;  // every endpoint this process listened at
  // Exporters whose connection ended: an endpoint names one process's
  // exporter, which never comes back once its connection is gone.
  std::set<std::string> gone;
  // Marshal data written by CoMarshalInterface(MSHCTX_LOCAL): entry -> object.
  struct DataEntry {
    std::uint64_t oid;
    DWORD flags;
  };
  std::map<std::uint64_t, DataEntry> data;
  std::uint64_t next_data = 1;
  std::map<std::uint64_t, ExportEntry> exports;
  std::map<std::string, std::shared_ptr<Connection>> outgoing;
  std::map<pid_t, int> peer_connections;
  std::map<std::pair<std::string, std::uint64_t>, ProxyObject*> proxies;
  // Locks of class objects (IClassFactory::LockServer) each process holds,
  // given back for it when it is gone.
  struct ServerLock {
    std::shared_ptr<ExportedObject> factory;
    long count = 0;
  };
  std::map<std::pair<pid_t, std::uint64_t>, ServerLock> server_locks;
};
// The holder of the references of marshal-data entries.
constexpr pid_t kMarshalData = -1;

State& S() {
  static State* s = new State;
  return *s;
}

void ServeConnection(std::shared_ptr<Connection> c);
HRESULT Connect(const std::string& endpoint, std::shared_ptr<Connection>* out);

void AddPeer(pid_t pid) {
  std::lock_guard<std::mutex> lock(S().mu);
  ++S().peer_connections[pid];
}

// The last connection with `pid` closed: the process is gone, its
// references are given back.
void RemovePeer(pid_t pid) {
  std::vector<std::shared_ptr<ExportedObject>> drop;
  std::vector<State::ServerLock> locks;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (--S().peer_connections[pid] > 0) return;
    S().peer_connections.erase(pid);
    for (auto it = S().server_locks.lower_bound({pid, 0});
         it != S().server_locks.end() && it->first.first == pid;) {
      locks.push_back(std::move(it->second));
      it = S().server_locks.erase(it);
    }
    for (auto it = S().exports.begin(); it != S().exports.end();) {
      it->second.refs.erase(pid);
      if (it->second.refs.empty()) {
        drop.push_back(std::move(it->second.object));
        it = S().exports.erase(it);
      } else {
        ++it;
      }
    }
  }
  drop.clear();  // releases in the home apartments, outside the lock
  // The locks the process took on servers and never gave back.
  for (State::ServerLock& held : locks) {
    com::RunInApartment(held.factory->home(), [&]() -> HRESULT {
      IUnknown* itf = nullptr;
      if (FAILED(held.factory->GetInterface(IID_IClassFactory, &itf))) return S_OK;
      for (long i = 0; i < held.count; ++i) static_cast<IClassFactory*>(itf)->LockServer(FALSE);
      return S_OK;
    });
  }
}

// Counts a successful LockServer of process `peer` on a class object.
void NoteServerLock(pid_t peer, const std::shared_ptr<ExportedObject>& factory, bool lock) {
  std::lock_guard<std::mutex> guard(S().mu);
  auto key = std::make_pair(peer, factory->oid());
  auto it = S().server_locks.find(key);
  if (lock) {
    State::ServerLock& held = S().server_locks[key];
    held.factory = factory;
    ++held.count;
  } else if (it != S().server_locks.end() && --it->second.count == 0) {
    S().server_locks.erase(it);
  }
}

std::shared_ptr<ExportedObject> FindExport(std::uint64_t oid) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().exports.find(oid);
  return it == S().exports.end() ? nullptr : it->second.object;
}

bool IsOwnEndpoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(S().mu);
  for (const auto& e : S().own_endpoints)
    if (e == endpoint) return true;
  return false;
}

// A request to `endpoint` whose answer is a result only.
HRESULT Request(const std::string& endpoint, std::uint16_t type, const std::string& body) {
  std::shared_ptr<Connection> c;
  HRESULT hr = Connect(endpoint, &c);
  if (FAILED(hr)) return hr;
  std::string answer;
  hr = c->Call(type, body, &answer);
  if (FAILED(hr)) return hr;
  Reader r(answer.data(), answer.size());
  return r.Get(&hr) ? hr : BadData();
}

// ---------------------------------------------------------------------------
// Proxies

struct ProxyItf {
  void* const* vtable;
  ProxyObject* owner;
  const WireInterface* desc;
};

class ProxyObject final : public IUnknown {
 public:
  ProxyObject(std::string endpoint, std::uint64_t oid) : endpoint_(std::move(endpoint)), oid_(oid) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  const std::string& endpoint() const { return endpoint_; }
  std::uint64_t oid() const { return oid_; }
  std::atomic<ULONG>& refs() { return refs_; }
  std::uint64_t remote_refs = 0;  // guarded by S().mu

 private:
  using Itf = ProxyItf;
  const std::string endpoint_;
  const std::uint64_t oid_;
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::vector<std::unique_ptr<Itf>> itfs_;
  friend void ProxyCall(ffi_cif*, void*, void**, void*);
  friend HRESULT ProxyQueryInterface(void*, REFIID, void**);
  friend ULONG ProxyAddRef(void*);
  friend ULONG ProxyRelease(void*);
};

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** out) {
  return static_cast<ProxyItf*>(self)->owner->QueryInterface(iid, out);
}
ULONG ProxyAddRef(void* self) { return static_cast<ProxyItf*>(self)->owner->AddRef(); }
ULONG ProxyRelease(void* self) { return static_cast<ProxyItf*>(self)->owner->Release(); }
void ProxyCall(ffi_cif* cif, void* result, void** args, void* method);

const ProxyEntries& Entries() {
  static const ProxyEntries e{reinterpret_cast<void*>(&ProxyQueryInterface),
                              reinterpret_cast<void*>(&ProxyAddRef),
                              reinterpret_cast<void*>(&ProxyRelease), &ProxyCall};
  return e;
}

HRESULT ProxyObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_RemoteProxy) {
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& i : itfs_)
      if (i->desc->iid == iid) {
        AddRef();
        *out = i.get();
        return S_OK;
      }
  }
  const WireInterface* desc = WireInterfaceFor(iid, Entries());
  if (!desc) return E_NOINTERFACE;
  Writer w;
  w.Put(oid_);
  w.Put(iid);
  HRESULT hr = Request(endpoint_, kQuery, w.buffer());
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& i : itfs_)
    if (i->desc->iid == iid) {
      AddRef();
      *out = i.get();
      return S_OK;
    }
  itfs_.push_back(std::make_unique<Itf>(Itf{desc->entries(), this, desc}));
  AddRef();
  *out = itfs_.back().get();
  return S_OK;
}

ULONG ProxyObject::Release() {
  ULONG left;
  std::uint64_t give_back = 0;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    left = --refs_;
    if (left == 0) {
      S().proxies.erase({endpoint_, oid_});
      give_back = remote_refs;
    }
  }
  if (left) return left;
  if (give_back) {
    std::shared_ptr<Connection> c;
    if (SUCCEEDED(Connect(endpoint_, &c))) {
      Writer w;
      w.Put(oid_);
      w.Put(give_back);
      c->Send(kRelease, 0, w.buffer());
    }
  }
  delete this;
  return 0;
}

// The proxy of (endpoint, oid), holding `counted` more references of the
// owner; one local reference for the caller.
ProxyObject* ProxyFor(const std::string& endpoint, std::uint64_t oid, std::uint64_t counted) {
  std::lock_guard<std::mutex> lock(S().mu);
  ProxyObject*& p = S().proxies[{endpoint, oid}];
  if (p) {
    ++p->refs();
  } else {
    p = new ProxyObject(endpoint, oid);
  }
  p->remote_refs += counted;
  return p;
}

// ---------------------------------------------------------------------------
// Object references

// kCountedRef: a reference of the sender's own object, counted for the
// receiver. kHandedRef: a reference of another process's object that the
// sender holds a proxy of; the sender has set one of its own counted
// references of the owner aside for it, so that the object stays while the
// reference is on its way (the sender may let its proxy go at once). The
// receiver takes that reference over: the owner itself drops it once it has
// the object in hand, any other process has it moved to its own count.
enum RefKind : std::uint8_t { kNullRef = 0, kCountedRef = 1, kHandedRef = 2 };

// A reference to an export of this process for process `peer` (one counted
// reference for it).
void WriteOwnRef(Writer* w, const std::shared_ptr<ExportedObject>& object, pid_t peer) {
  std::string endpoint;
  EnsureListening(&endpoint);
  {
    std::lock_guard<std::mutex> lock(S().mu);
    ExportEntry& e = S().exports[object->oid()];
    e.object = object;
    ++e.refs[peer];
  }
  w->Put(static_cast<std::uint8_t>(kCountedRef));
  w->Put(static_cast<std::uint16_t>(endpoint.size()));
  w->Bytes(endpoint.data(), endpoint.size());
  w->Put(object->oid());
}

// Gives up `count` references process `holder` holds on export `oid`
// (fewer when it holds fewer); the export goes with its last reference.
void DropRefs(std::uint64_t oid, pid_t holder, std::uint64_t count) {
  std::shared_ptr<ExportedObject> drop;
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().exports.find(oid);
  if (it == S().exports.end()) return;
  auto held = it->second.refs.find(holder);
  if (held != it->second.refs.end()) {
    held->second -= std::min(held->second, count);
    if (held->second == 0) it->second.refs.erase(held);
  }
  if (it->second.refs.empty()) {
    drop = std::move(it->second.object);  // released after the lock (declared first)
    S().exports.erase(it);
  }
}

// Sets one counted reference of the proxy's owner aside for a reference
// about to be written: one of those the proxy holds when it has more than
// one, else a new one asked of the owner.
HRESULT SetReferenceAside(ProxyObject* p) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (p->remote_refs > 1) {
      --p->remote_refs;
      return S_OK;
    }
  }
  Writer w;
  w.Put(p->oid());
  w.Put(std::uint64_t{1});
  return Request(p->endpoint(), kAddRef, w.buffer());
}

class ConnectionRefs final : public RefCodec {
 public:
  explicit ConnectionRefs(pid_t peer) : peer_(peer) {}

  HRESULT WriteRef(Writer* w, IUnknown* object, REFIID iid) override {
    if (!object) {
      w->Put(static_cast<std::uint8_t>(kNullRef));
      return S_OK;
    }
    IUnknown* proxy = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_RemoteProxy, reinterpret_cast<void**>(&proxy)))) {
      auto* p = static_cast<ProxyObject*>(proxy);
      HRESULT hr = SetReferenceAside(p);
      if (SUCCEEDED(hr)) {
        w->Put(static_cast<std::uint8_t>(kHandedRef));
        w->Put(static_cast<std::uint16_t>(p->endpoint().size()));
        w->Bytes(p->endpoint().data(), p->endpoint().size());
        w->Put(p->oid());
        written_.push_back({p->endpoint(), p->oid()});
      }
      proxy->Release();
      return hr;
    }
    std::shared_ptr<ExportedObject> exported;
    HRESULT hr = com::ExportForTransfer(object, iid, &exported);
    if (FAILED(hr)) return hr;
    WriteOwnRef(w, exported, peer_);
    written_.push_back({std::string(), exported->oid()});
    return S_OK;
  }

  // Gives back the references written so far, for a message that will not
  // be sent after all.
  void Unwrite() {
    for (const Written& r : written_) {
      if (r.endpoint.empty()) {
        DropRefs(r.oid, peer_, 1);
        continue;
      }
      std::shared_ptr<Connection> c;
      if (FAILED(Connect(r.endpoint, &c))) continue;
      Writer w;
      w.Put(r.oid);
      w.Put(std::uint64_t{1});
      c->Send(kRelease, 0, w.buffer());
    }
    written_.clear();
  }

  HRESULT ReadRef(Reader* r, REFIID iid, void** out) override {
    *out = nullptr;
    std::uint8_t kind;
    if (!r->Get(&kind)) return BadData();
    if (kind == kNullRef) return S_OK;
    std::uint16_t length;
    if ((kind != kCountedRef && kind != kHandedRef) || !r->Get(&length) ||
        length >= sizeof(sockaddr_un::sun_path) || length == 0 || length > r->left())
      return BadData();
    std::string endpoint(length, '\0');
    r->Bytes(endpoint.data(), length);
    std::uint64_t oid;
    if (!r->Get(&oid)) return BadData();
    if (IsOwnEndpoint(endpoint)) {  // one of our own objects, back home
      std::shared_ptr<ExportedObject> exported = FindExport(oid);
      HRESULT hr = exported ? com::ObtainInterface(exported, iid, out) : CO_E_OBJNOTCONNECTED;
      // The reference the sender set aside has done its work.
      if (kind == kHandedRef) DropRefs(oid, peer_, 1);
      return hr;
    }
    if (kind == kHandedRef) {  // the sender's reference becomes ours
      Writer w;
      w.Put(oid);
      w.Put(static_cast<std::int32_t>(peer_));
      HRESULT hr = Request(endpoint, kMoveRef, w.buffer());
      if (FAILED(hr)) return hr;
    }
    ProxyObject* proxy = ProxyFor(endpoint, oid, 1);
    HRESULT hr = proxy->QueryInterface(iid, out);
    proxy->Release();
    return hr;
  }

 private:
  struct Written {
    std::string endpoint;  // empty for an object of this process
    std::uint64_t oid;
  };
  pid_t peer_;
  std::vector<Written> written_;
};

// The IID of an [iid_is] parameter on the caller's side.
const IID* CallerIid(const WireType& t, void** args) {
  if (t.kind != WireKind::kInterfaceIidIs || t.iid_param < 0) return nullptr;
  return *static_cast<const IID* const*>(args[t.iid_param + 1]);
}

// The element count of an array parameter on the caller's side.
std::uint32_t CallerCount(const WireType& t, void** args) {
  return *static_cast<const std::uint32_t*>(args[t.size_param + 1]);
}

void SetResult(const WireMethod& m, void* result, HRESULT hr) {
  if (m.result != &ffi_type_void) *static_cast<ffi_arg*>(result) = static_cast<ffi_sarg>(hr);
}

void ClearOuts(const WireMethod& m, void** args) {
  for (size_t i = 0; i < m.params.size(); ++i) {
    const WireParam& p = m.params[i];
    if (p.in || !p.out) continue;
    void* target = *static_cast<void**>(args[i + 1]);
    if (!target) continue;
    if (p.type.kind == WireKind::kPointer)
      std::memset(target, 0, ValueSize(*p.type.pointee));
    else if (p.type.kind == WireKind::kArray)
      std::memset(target, 0, static_cast<size_t>(CallerCount(p.type, args)) * ValueSize(*p.type.pointee));
  }
}

HRESULT WriteErrorInfo(Writer* w, IErrorInfo* error) {
  GUID guid{};
  error->GetGUID(&guid);
  w->Put(guid);
  HRESULT (STDMETHODCALLTYPE IErrorInfo::*texts[])(BSTR*) = {
      &IErrorInfo::GetSource, &IErrorInfo::GetDescription, &IErrorInfo::GetHelpFile};
  for (auto get : texts) {
    BSTR text = nullptr;
    if (FAILED((error->*get)(&text))) text = nullptr;
    HRESULT hr = WriteBstr(w, text);
    SysFreeString(text);
    if (FAILED(hr)) return hr;
  }
  DWORD context = 0;
  error->GetHelpContext(&context);
  w->Put(context);
  return S_OK;
}

HRESULT ReadErrorInfo(Reader* r, IErrorInfo** out) {
  *out = nullptr;
  GUID guid;
  if (!r->Get(&guid)) return BadData();
  BSTR texts[3] = {};
  HRESULT hr = S_OK;
  for (BSTR& t : texts)
    if (SUCCEEDED(hr)) hr = ReadBstr(r, &t);
  DWORD context = 0;
  if (SUCCEEDED(hr) && !r->Get(&context)) hr = BadData();
  ICreateErrorInfo* made = nullptr;
  if (SUCCEEDED(hr)) hr = CreateErrorInfo(&made);
  if (SUCCEEDED(hr)) {
    made->SetGUID(guid);
    made->SetSource(texts[0]);
    made->SetDescription(texts[1]);
    made->SetHelpFile(texts[2]);
    made->SetHelpContext(context);
    hr = made->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(out));
    made->Release();
  }
  for (BSTR t : texts) SysFreeString(t);
  return hr;
}

// The [out] values of an answer, read into temporaries first so that a bad
// answer leaves the caller's values as they were, then put in place.
class AnswerValues {
 public:
  AnswerValues(const WireMethod& m, void** args) : m_(m), args_(args), values_(m.params.size()), read_(m.params.size()) {}
  ~AnswerValues() { Discard(); }

  HRESULT Read(Reader* r, RefCodec* refs) {
    for (size_t i = 0; i < m_.params.size(); ++i) {
      const WireParam& p = m_.params[i];
      void* target = *static_cast<void**>(args_[i + 1]);
      if (!p.out || !target) continue;  // a null pointer: the callee had none either
      HRESULT hr = S_OK;
      const WireType& t = *p.type.pointee;
      if (p.type.kind == WireKind::kArray) {
        std::uint32_t n = CallerCount(p.type, args_);
        values_[i].assign(std::max<size_t>(static_cast<size_t>(n) * ValueSize(t), 1), 0);
        hr = DecodeArray(r, refs, t, values_[i].data(), n, &read_[i]);
      } else if (t.kind == WireKind::kDispParams) {
        hr = DecodeDispParamsBack(r, refs, static_cast<const DISPPARAMS*>(target), &by_ref_);
      } else {
        values_[i].assign(std::max<size_t>(ValueSize(t), 8), 0);
        hr = DecodeValue(r, refs, t, values_[i].data(), CallerIid(t, args_));
      }
      if (FAILED(hr)) {
        values_[i].clear();
        return hr;
      }
    }
    // An array filled in part comes with its count.
    for (size_t i = 0; i < m_.params.size(); ++i) {
      const WireType& t = m_.params[i].type;
      if (t.kind != WireKind::kArray || t.length_param < 0 || values_[i].empty()) continue;
      const auto& length = values_[static_cast<size_t>(t.length_param)];
      std::uint32_t filled = 0;
      if (!length.empty()) std::memcpy(&filled, length.data(), sizeof filled);
      if (!length.empty() && filled != read_[i]) return BadData();
    }
    return S_OK;
  }

  void Commit() {
    for (size_t i = 0; i < m_.params.size(); ++i) {
      const WireParam& p = m_.params[i];
      void* target = *static_cast<void**>(args_[i + 1]);
      if (!p.out || !target) continue;
      const WireType& t = *p.type.pointee;
      if (t.kind == WireKind::kDispParams) {
        CommitDispParamsBack(static_cast<const DISPPARAMS*>(target), &by_ref_);
      } else if (p.type.kind == WireKind::kArray) {
        std::memcpy(target, values_[i].data(), static_cast<size_t>(read_[i]) * ValueSize(t));
      } else if (!values_[i].empty()) {
        if (p.in) FreeValue(t, target);  // [in, out]: the old value goes
        std::memcpy(target, values_[i].data(), ValueSize(t));
      }
      values_[i].clear();
    }
  }

 private:
  void Discard() {
    for (size_t i = 0; i < m_.params.size(); ++i) {
      if (values_[i].empty()) continue;
      const WireParam& p = m_.params[i];
      if (p.type.kind == WireKind::kArray) FreeArray(*p.type.pointee, values_[i].data(), read_[i]);
      else FreeValue(*p.type.pointee, values_[i].data());
    }
    for (VARIANT& v : by_ref_) VariantClear(&v);
    by_ref_.clear();
  }

  const WireMethod& m_;
  void** args_;
  std::vector<std::vector<unsigned char>> values_;
  std::vector<std::uint32_t> read_;  // elements read, of arrays
  std::vector<VARIANT> by_ref_;      // by-reference arguments of Invoke
};

void ProxyCall(ffi_cif*, void* result, void** args, void* method_info) {
  const auto& m = *static_cast<const WireMethod*>(method_info);
  auto* self = *static_cast<ProxyItf**>(args[0]);
  ProxyObject* proxy = self->owner;
  if (!m.supported) {
    ClearOuts(m, args);
    return SetResult(m, result, E_NOTIMPL);
  }
  std::shared_ptr<Connection> c;
  HRESULT hr = Connect(proxy->endpoint(), &c);
  if (FAILED(hr)) {
    ClearOuts(m, args);
    return SetResult(m, result, hr);
  }
  ConnectionRefs refs(c->peer().pid);
  Writer w;
  w.Put(proxy->oid());
  w.Put(self->desc->iid);
  w.Put(static_cast<std::uint32_t>(m.slot));
  for (size_t i = 0; i < m.params.size() && SUCCEEDED(hr); ++i) {
    const WireParam& p = m.params[i];
    if (p.type.kind == WireKind::kPointer || p.type.kind == WireKind::kArray) {
      void* target = *static_cast<void**>(args[i + 1]);
      bool array = p.type.kind == WireKind::kArray;
      if (!target && p.out && !p.optional && (!array || CallerCount(p.type, args))) hr = E_POINTER;
      if (array && p.in) {
        hr = EncodeArray(&w, &refs, *p.type.pointee, target, CallerCount(p.type, args));
        continue;
      }
      w.Put(static_cast<std::uint8_t>(target != nullptr));
      if (target && p.in && !array)
        hr = EncodeValue(&w, &refs, *p.type.pointee, target, CallerIid(*p.type.pointee, args));
      continue;
    }
    hr = EncodeValue(&w, &refs, p.type, args[i + 1], nullptr);
  }
  if (FAILED(hr)) refs.Unwrite();  // nothing was sent
  std::string answer;
  if (SUCCEEDED(hr)) hr = c->Call(kCall, w.buffer(), &answer);
  if (FAILED(hr)) {
    ClearOuts(m, args);
    return SetResult(m, result, hr);
  }
  // The callee's [out] values travel whatever its result: a failure may
  // come with a reason in an [in, out] value.
  Reader r(answer.data(), answer.size());
  std::uint8_t parts = 0;
  HRESULT step = S_OK;
  IErrorInfo* error = nullptr;
  AnswerValues values(m, args);
  if (!r.Get(&hr) || !r.Get(&parts) || (parts & ~(kOutValues | kErrorInfo))) step = BadData();
  if (SUCCEEDED(step) && (parts & kOutValues)) step = values.Read(&r, &refs);
  if (SUCCEEDED(step) && (parts & kErrorInfo)) step = ReadErrorInfo(&r, &error);
  if (SUCCEEDED(step) && r.left()) step = BadData();
  if (FAILED(step)) {
    if (error) error->Release();
    ClearOuts(m, args);
    if (step == BadData()) {
      TraceRemoting("bad answer dropped the connection", static_cast<int>(c->peer().pid));
      c->Fail();
    }
    return SetResult(m, result, step);
  }
  if (parts & kOutValues) values.Commit();
  else ClearOuts(m, args);
  // As between apartments: a failure leaves the callee's error object on
  // this thread (or none when it set none).
  if (m.result != &ffi_type_void && FAILED(hr)) SetErrorInfo(0, error);
  if (error) error->Release();
  SetResult(m, result, hr);
}

// ---------------------------------------------------------------------------
// The server side

// The answer to a call that sends no [out] values back.
std::string AnswerWithoutOuts(HRESULT hr) {
  Writer w;
  w.Put(hr);
  w.Put(static_cast<std::uint8_t>(0));
  return std::move(w.buffer());
}

// One parameter of a call on the server side.
struct ArgSlot {
  alignas(16) unsigned char value[32];
  std::vector<unsigned char> pointee;  // what a pointer or array points at
  void* pointer = nullptr;
  bool send_back = false;   // the caller's pointer was not null
  std::uint32_t count = 0;  // elements of an array
  bool decoded = false;     // holds values to free
};

// Whether parameter `i` receives the count an array was filled with.
bool IsLengthTarget(const WireMethod& m, size_t i) {
  for (const WireParam& p : m.params)
    if (p.type.kind == WireKind::kArray && p.type.length_param == static_cast<int>(i)) return true;
  return false;
}

void FreeArgs(const WireMethod& m, std::vector<ArgSlot>& slots) {
  for (size_t i = 0; i < slots.size(); ++i) {
    const WireParam& p = m.params[i];
    ArgSlot& s = slots[i];
    if (!s.decoded) continue;
    if (p.type.kind == WireKind::kArray) FreeArray(*p.type.pointee, s.pointer, s.count);
    else if (p.type.kind == WireKind::kPointer) FreeValue(*p.type.pointee, s.pointer);
    else FreeValue(p.type, s.value);
    s.decoded = false;
  }
}

// Reads the [in] values of a call into `slots` and makes room for the
// [out] ones.
HRESULT DecodeArgs(const WireMethod& m, Reader* r, RefCodec* refs, std::vector<ArgSlot>& slots,
                   std::vector<void*>& argv) {
  const size_t n = m.params.size();
  auto iid_of = [&](const WireType& t, size_t done) -> const IID* {
    if (t.kind != WireKind::kInterfaceIidIs || t.iid_param < 0 ||
        static_cast<size_t>(t.iid_param) >= done || !slots[t.iid_param].pointer)
      return nullptr;
    return static_cast<const IID*>(slots[t.iid_param].pointer);
  };
  for (size_t i = 0; i < n; ++i) {
    const WireParam& p = m.params[i];
    ArgSlot& s = slots[i];
    std::memset(s.value, 0, sizeof s.value);
    argv[i + 1] = s.value;
    HRESULT hr = S_OK;
    if (p.type.kind == WireKind::kArray) {
      argv[i + 1] = &s.pointer;
      const size_t size = ValueSize(*p.type.pointee);
      if (p.in) {
        Reader peek = *r;
        std::uint32_t count;
        if (!peek.Get(&count) || static_cast<std::uint64_t>(count) * size > kMaxArrayBytes ||
            count > peek.left())
          return BadData();
        s.pointee.assign(std::max<size_t>(count * size, 1), 0);
        s.pointer = s.pointee.data();
        hr = DecodeArray(r, refs, *p.type.pointee, s.pointer, count, &s.count);
        if (FAILED(hr)) return hr;
        s.decoded = true;
        continue;
      }
      std::uint8_t present;
      if (!r->Get(&present) || present > 1) return BadData();
      s.send_back = present;  // room is made once the count is known
      continue;
    }
    if (p.type.kind != WireKind::kPointer) {
      hr = DecodeValue(r, refs, p.type, s.value, nullptr);
      if (FAILED(hr)) return hr;
      s.decoded = true;
      continue;
    }
    std::uint8_t present;
    if (!r->Get(&present) || present > 1) return BadData();
    // The count a partly filled array comes with always has a place, as
    // callees of enumerators expect.
    if (!present && !IsLengthTarget(m, i)) continue;  // a null pointer stays null
    s.send_back = present;
    s.pointee.assign(std::max<size_t>(ValueSize(*p.type.pointee), 16), 0);
    s.pointer = s.pointee.data();
    std::memcpy(s.value, &s.pointer, sizeof s.pointer);
    s.decoded = true;
    if (p.in) {
      hr = DecodeValue(r, refs, *p.type.pointee, s.pointer, iid_of(*p.type.pointee, i));
      if (FAILED(hr)) {
        s.decoded = false;
        return hr;
      }
    }
  }
  if (r->left() != 0) return BadData();
  // Arrays against their counts.
  for (size_t i = 0; i < n; ++i) {
    const WireParam& p = m.params[i];
    if (p.type.kind != WireKind::kArray) continue;
    ArgSlot& s = slots[i];
    std::uint32_t count;
    std::memcpy(&count, slots[static_cast<size_t>(p.type.size_param)].value, sizeof count);
    if (p.in) {
      if (count != s.count) return BadData();
      continue;
    }
    if (!s.send_back) continue;
    const size_t size = ValueSize(*p.type.pointee);
    if (static_cast<std::uint64_t>(count) * size > kMaxArrayBytes) return E_OUTOFMEMORY;
    s.pointee.assign(std::max<size_t>(count * size, 1), 0);
    s.pointer = s.pointee.data();
    s.count = count;
    s.decoded = true;
  }
  return S_OK;
}

// Writes the [out] values after the call (and frees every argument).
HRESULT EncodeOuts(const WireMethod& m, Writer* out, RefCodec* refs, std::vector<ArgSlot>& slots) {
  const size_t n = m.params.size();
  for (size_t i = 0; i < n; ++i) {
    const WireParam& p = m.params[i];
    if (p.type.kind == WireKind::kPointer && p.out && slots[i].pointer && p.type.pointee->prepare)
      p.type.pointee->prepare(slots[i].pointer);
  }
  HRESULT step = S_OK;
  for (size_t i = 0; i < n && SUCCEEDED(step); ++i) {
    const WireParam& p = m.params[i];
    ArgSlot& s = slots[i];
    if (!p.out || !s.send_back) continue;
    const WireType& t = *p.type.pointee;
    if (p.type.kind == WireKind::kArray) {
      std::uint32_t filled = s.count;
      if (p.type.length_param >= 0) {
        auto* length = static_cast<std::uint32_t*>(slots[static_cast<size_t>(p.type.length_param)].pointer);
        if (*length > s.count) *length = s.count;  // never more than there is room for
        filled = *length;
      }
      step = EncodeArray(out, refs, t, s.pointer, filled);
    } else if (t.kind == WireKind::kDispParams) {
      step = EncodeDispParamsBack(out, refs, static_cast<const DISPPARAMS*>(s.pointer));
    } else {
      const IID* iid = nullptr;
      if (t.kind == WireKind::kInterfaceIidIs && t.iid_param >= 0)
        iid = static_cast<const IID*>(slots[static_cast<size_t>(t.iid_param)].pointer);
      step = EncodeValue(out, refs, t, s.pointer, iid);
    }
  }
  FreeArgs(m, slots);
  return step;
}

constexpr std::uint32_t kLockServerSlot = 4;  // IClassFactory::LockServer

// Runs one call; gives the answer body, or false for undecodable input.
bool RunCall(const std::shared_ptr<Connection>& c, Reader* r, std::string* answer) {
  std::uint64_t oid;
  IID iid;
  std::uint32_t slot;
  if (!r->Get(&oid) || !r->Get(&iid) || !r->Get(&slot)) return false;
  std::shared_ptr<ExportedObject> exported = FindExport(oid);
  const WireInterface* desc = WireInterfaceFor(iid, Entries());
  if (!exported || !desc || slot < 3 || slot >= desc->methods.size() ||
      !desc->methods[slot]->supported) {
    *answer = AnswerWithoutOuts(!exported ? RPC_E_DISCONNECTED
                                : !desc   ? E_NOINTERFACE
                                          : RPC_E_INVALID_OBJECT);
    return true;  // a well-formed call of something not there
  }
  const WireMethod& m = *desc->methods[slot];
  bool decoded = true;
  HRESULT hr = com::RunInApartment(exported->home(), [&]() -> HRESULT {
    if (!exported->EnterCall()) return RPC_E_DISCONNECTED;
    ConnectionRefs refs(c->peer().pid);
    const size_t n = m.params.size();
    std::vector<ArgSlot> slots(n);
    std::vector<void*> argv(n + 1);
    HRESULT step = DecodeArgs(m, r, &refs, slots, argv);
    if (FAILED(step)) {
      // Bytes that do not fit the description drop the connection; a value
      // that could not be taken up (a reference to a process that is gone)
      // fails only the call.
      decoded = step != BadData();
      FreeArgs(m, slots);
      exported->LeaveCall();
      return step;
    }
    IUnknown* itf = nullptr;
    HRESULT result = exported->GetInterface(iid, &itf);
    IErrorInfo* error = nullptr;
    if (SUCCEEDED(result)) {
      argv[0] = &itf;
      void* fn = (*reinterpret_cast<void***>(itf))[slot];
      ffi_arg rc = 0;
      const ucred* outer = t_caller;  // calls may nest on an STA's thread
      t_caller = &c->peer();
      // The thread's own error object (an STA may be inside a call of its
      // own) is kept aside: only what the callee sets travels.
      IErrorInfo* kept = nullptr;
      GetErrorInfo(0, &kept);
      ffi_call(const_cast<ffi_cif*>(&m.cif), FFI_FN(fn), &rc, argv.data());
      t_caller = outer;
      result = m.result == &ffi_type_void ? S_OK : static_cast<HRESULT>(rc);
      if (m.result != &ffi_type_void && FAILED(result)) GetErrorInfo(0, &error);
      SetErrorInfo(0, kept);
      if (kept) kept->Release();
      if (iid == IID_IClassFactory && slot == kLockServerSlot && SUCCEEDED(result)) {
        BOOL lock = FALSE;
        std::memcpy(&lock, slots[0].value, sizeof lock);
        NoteServerLock(c->peer().pid, exported, lock != FALSE);
      }
    }
    // [out] values travel back whatever the result (the slots started
    // zeroed, so a callee that failed without touching them sends nulls).
    Writer out;
    out.Put(result);
    out.Put(static_cast<std::uint8_t>(kOutValues | (error ? kErrorInfo : 0)));
    step = EncodeOuts(m, &out, &refs, slots);
    if (error) {
      if (SUCCEEDED(step)) step = WriteErrorInfo(&out, error);
      error->Release();
    }
    exported->LeaveCall();
    // An [out] value that cannot travel fails the call (and the references
    // written before it go back).
    if (FAILED(step)) refs.Unwrite();
    *answer = FAILED(step) ? AnswerWithoutOuts(step) : std::move(out.buffer());
    return S_OK;
  });
  if (!decoded) return false;
  if (answer->empty()) *answer = AnswerWithoutOuts(hr);  // the call did not run
  return true;
}

// Uses a marshal-data entry: for an unmarshal (`release` false) one
// reference for process `claimer` (0: this process, which gets the export
// through *object); for a release, the entry goes. A NORMAL entry is used up
// by either.
HRESULT TakeData(std::uint64_t entry, pid_t claimer, bool release,
                 std::shared_ptr<ExportedObject>* object) {
  std::shared_ptr<ExportedObject> drop;
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().data.find(entry);
  if (it == S().data.end()) return CO_E_OBJNOTCONNECTED;
  auto e = S().exports.find(it->second.oid);
  if (e == S().exports.end() || e->second.object->disconnected()) {
    S().data.erase(it);
    return CO_E_OBJNOTCONNECTED;
  }
  if (object) *object = e->second.object;
  if (!release && claimer != 0) ++e->second.refs[claimer];
  bool used_up = release || (it->second.flags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK)) == 0;
  if (used_up) {
    S().data.erase(it);
    auto held = e->second.refs.find(kMarshalData);
    if (held != e->second.refs.end() && --held->second == 0) e->second.refs.erase(held);
    if (e->second.refs.empty()) {
      drop = std::move(e->second.object);  // released after the lock (declared first)
      S().exports.erase(e);
    }
  }
  return S_OK;
}

bool HandleRequest(const std::shared_ptr<Connection>& c, const FrameHeader& h, const std::string& body) {
  Reader r(body.data(), body.size());
  std::string answer;
  std::uint16_t type = h.type;
  pid_t peer = c->peer().pid;
  switch (type) {
    case kCall:
      if (!RunCall(c, &r, &answer)) return false;
      break;
    case kQuery: {
      std::uint64_t oid;
      IID iid;
      if (!r.Get(&oid) || !r.Get(&iid) || r.left()) return false;
      std::shared_ptr<ExportedObject> exported = FindExport(oid);
      HRESULT hr = RPC_E_DISCONNECTED;
      if (exported) {
        hr = WireInterfaceFor(iid, Entries()) ? S_OK : E_NOINTERFACE;
        if (SUCCEEDED(hr))
          hr = com::RunInApartment(exported->home(), [&]() -> HRESULT {
            IUnknown* itf = nullptr;
            return exported->GetInterface(iid, &itf);
          });
      }
      Writer w;
      w.Put(hr);
      answer = std::move(w.buffer());
      break;
    }
    case kAddRef:
    case kRelease: {
      std::uint64_t oid, count;
      if (!r.Get(&oid) || !r.Get(&count) || r.left()) return false;
      if (type == kRelease) {
        DropRefs(oid, peer, count);
        return true;
      }
      HRESULT hr = S_OK;
      {
        std::lock_guard<std::mutex> lock(S().mu);
        auto it = S().exports.find(oid);
        if (it == S().exports.end()) hr = RPC_E_DISCONNECTED;
        else it->second.refs[peer] += count;
      }
      Writer w;
      w.Put(hr);
      answer = std::move(w.buffer());
      break;
    }
    case kMoveRef: {
      std::uint64_t oid;
      std::int32_t from;
      if (!r.Get(&oid) || !r.Get(&from) || r.left()) return false;
      HRESULT hr = S_OK;
      {
        std::lock_guard<std::mutex> lock(S().mu);
        auto it = S().exports.find(oid);
        if (it == S().exports.end()) {
          hr = RPC_E_DISCONNECTED;
        } else {
          ++it->second.refs[peer];
          // The reference the sender set aside (none when the sender has
          // gone meanwhile, and its references with it).
          auto held = it->second.refs.find(static_cast<pid_t>(from));
          if (from > 0 && from != peer && held != it->second.refs.end() && --held->second == 0)
            it->second.refs.erase(held);
        }
      }
      Writer w;
      w.Put(hr);
      answer = std::move(w.buffer());
      break;
    }
    case kCreate:
    case kGetClass: {
      CLSID clsid;
      IID iid;
      if (!r.Get(&clsid) || !r.Get(&iid) || r.left()) return false;
      std::shared_ptr<ExportedObject> made;
      HRESULT hr = type == kCreate ? com::CreateFromLocalClass(clsid, iid, &made)
                                   : com::ClassObjectOfLocalClass(clsid, iid, &made);
      Writer w;
      w.Put(hr);
      if (SUCCEEDED(hr)) WriteOwnRef(&w, made, peer);
      answer = std::move(w.buffer());
      break;
    }
    case kClaim:
    case kDropData: {
      std::uint64_t entry;
      if (!r.Get(&entry) || r.left()) return false;
      Writer w;
      w.Put(TakeData(entry, type == kClaim ? peer : 0, type == kDropData, nullptr));
      answer = std::move(w.buffer());
      break;
    }
    default:
      return false;
  }
  // An answer that cannot be written: the peer has gone (it may die in the
  // middle of a call), which is no fault of its request.
  if (!c->Send(static_cast<std::uint16_t>(type | kAnswer), h.call_id, answer)) c->Fail();
  return true;
}

// Threads for incoming calls. The thread that reads a call from a
// connection runs it itself (no hand-off on the way of a short call); a
// call that runs longer than kTakeOver gives the reading of its connection
// to another thread (a call may wait for calls back or for another call of
// the same peer, so calls never queue behind each other for longer). Idle
// threads stay for later work; one is made when none is idle.
constexpr std::chrono::milliseconds kTakeOver{1};

// The reading of one incoming connection, passed between threads.
struct Reading {
  explicit Reading(std::shared_ptr<Connection> connection) : c(std::move(connection)) {}
  const std::shared_ptr<Connection> c;
  std::chrono::steady_clock::time_point since;  // the running call began; guarded by W().mu
  std::uint64_t turn = 0;  // counts hand-overs: which thread reads; guarded by W().mu
};

struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  int running = 0;  // incoming calls not yet answered
  std::condition_variable calls_done;
  // Readings whose thread runs a call now, watched by one thread for calls
  // that outlast kTakeOver. It sleeps without a bound (watch_asleep) only
  // after a quiet spell, so a busy stream of calls does not wake it each.
  std::set<std::shared_ptr<Reading>> busy;
  std::condition_variable watch_cv;
  bool watching = false;
  bool watch_asleep = false;
  std::uint64_t calls_begun = 0;
};
Workers& W() {
  static Workers* w = new Workers;
  return *w;
}

void WorkerLoop() {
  std::unique_lock<std::mutex> lock(W().mu);
  for (;;) {
    ++W().idle;
    W().cv.wait(lock, [] { return !W().jobs.empty(); });
    --W().idle;
    std::function<void()> job = std::move(W().jobs.front());
    W().jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

// With W().mu held.
void SubmitLocked(std::function<void()> job) {
  W().jobs.push_back(std::move(job));
  if (static_cast<int>(W().jobs.size()) <= W().idle) {
    W().cv.notify_one();
  } else {
    std::thread(WorkerLoop).detach();
  }
}

void ReadCalls(std::shared_ptr<Reading> r, std::uint64_t turn);

void WatchLongCalls() {
  std::unique_lock<std::mutex> lock(W().mu);
  int quiet_ticks = 0;
  std::uint64_t seen = W().calls_begun;
  for (;;) {
    if (W().busy.empty() && quiet_ticks >= 100) {
      W().watch_asleep = true;
      // No bound: a call that begins wakes it.
      W().watch_cv.wait(lock, [] { return !W().busy.empty(); });
      W().watch_asleep = false;
      quiet_ticks = 0;
    }
    W().watch_cv.wait_for(lock, kTakeOver);
    quiet_ticks = W().calls_begun == seen && W().busy.empty() ? quiet_ticks + 1 : 0;
    seen = W().calls_begun;
    auto now = std::chrono::steady_clock::now();
    for (auto it = W().busy.begin(); it != W().busy.end();) {
      if (now - (*it)->since < kTakeOver) {
        ++it;
        continue;
      }
      std::shared_ptr<Reading> r = *it;
      it = W().busy.erase(it);
      std::uint64_t turn = ++r->turn;
      SubmitLocked([r, turn] { ReadCalls(r, turn); });
    }
  }
}

// Reads and runs the calls of one incoming connection until the connection
// ends or a long call hands the reading on. `turn`: the hand-over that made
// this thread the reader. The Reading is in W().busy only while its
// present reader runs a call.
void ReadCalls(std::shared_ptr<Reading> r, std::uint64_t turn) {
  const std::shared_ptr<Connection>& c = r->c;
  FrameHeader h;
  std::string body;
  while (c->ReadFrame(&h, &body)) {
    if (h.type == kRelease) {
      if (!HandleRequest(c, h, body)) break;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(W().mu);
      ++W().running;
      ++W().calls_begun;
      r->since = std::chrono::steady_clock::now();
      W().busy.insert(r);
      if (!W().watching) {
        W().watching = true;
        std::thread(WatchLongCalls).detach();
      } else if (W().watch_asleep) {
        W().watch_cv.notify_one();
      }
    }
    if (!HandleRequest(c, h, body)) {
      TraceRemoting("bad request dropped the connection", static_cast<int>(c->peer().pid));
      c->Fail();
    }
    body.clear();
    bool handed;
    {
      std::lock_guard<std::mutex> lock(W().mu);
      handed = r->turn != turn;
      if (!handed) W().busy.erase(r);
      if (--W().running == 0) W().calls_done.notify_all();
    }
    if (handed) return;  // another thread reads the connection now
  }
  c->Fail();
  RemovePeer(c->peer().pid);
  NoteClientConnection(false);
}

void ServeConnection(std::shared_ptr<Connection> c) {
  AddPeer(c->peer().pid);
  if (!c->outgoing()) {
    NoteClientConnection(true);
    std::thread([r = std::make_shared<Reading>(std::move(c))] { ReadCalls(r, 0); }).detach();
    return;
  }
  std::thread([c] {
    c->WatchAnswers();  // ends with Fail, which records the endpoint gone
    RemovePeer(c->peer().pid);
  }).detach();
}

bool FillAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

HRESULT Connect(const std::string& endpoint, std::shared_ptr<Connection>* out) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().outgoing.find(endpoint);
    if (it != S().outgoing.end()) {
      if (!it->second->dead()) {
        *out = it->second;
        return S_OK;
      }
      // Its reader has not yet entered the endpoint as gone; it will, and
      // a broken connection is never made again (as below).
      return Unavailable();
    }
    if (S().gone.count(endpoint)) return Unavailable();
  }
  sockaddr_un a;
  if (!FillAddress(endpoint, &a)) return Unavailable();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unavailable();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Unavailable();
  }
  auto c = std::make_shared<Connection>(fd, true, endpoint);
  // The exporter at the other end never comes back once this connection
  // ends: recorded by whichever thread meets the end first, so that no call
  // made after a caller learnt of it tries the endpoint again.
  c->OnEnd([endpoint, weak = std::weak_ptr<Connection>(c)] {
    std::lock_guard<std::mutex> lock(S().mu);
    S().gone.insert(endpoint);
    auto it = S().outgoing.find(endpoint);
    if (it != S().outgoing.end() && it->second == weak.lock()) S().outgoing.erase(it);
  });
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().gone.count(endpoint)) return Unavailable();  // ended meanwhile
    auto& slot = S().outgoing[endpoint];
    if (slot && !slot->dead()) {  // another thread was quicker
      *out = slot;
      return S_OK;
    }
    slot = c;
  }
  ServeConnection(c);
  *out = c;
  return S_OK;
}

}  // namespace

HRESULT EnsureListening(std::string* endpoint) {
  std::string dir = ComDir();
  if (dir.empty()) return E_ACCESSDENIED;  // a link or a foreign directory: never listen there
  std::lock_guard<std::mutex> lock(S().mu);
  if (S().listen_fd >= 0) {
    // Still listening where the instance's runtime directory is now? (A
    // process that moves to another instance, as tests do, listens anew;
    // references naming the old socket stay its own.)
    struct stat st;
    if (S().endpoint.compare(0, dir.size() + 1, dir + "/") == 0 &&
        ::stat(S().endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      *endpoint = S().endpoint;
      return S_OK;
    }
    ::shutdown(S().listen_fd, SHUT_RDWR);  // ends its accept thread, which closes it
    S().listen_fd = -1;
  }
  std::random_device rd;
  char name[64];
  std::snprintf(name, sizeof name, "/p%d-%08x.sock", static_cast<int>(getpid()), rd());
  std::string path = dir + name;
  sockaddr_un a;
  if (!FillAddress(path, &a)) return E_INVALIDARG;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return E_FAIL;
  }
  S().listen_fd = fd;
  S().endpoint = path;
  S().own_endpoints.push_back(path);
  *endpoint = path;
  std::thread([fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        ::close(fd);
        return;
      }
      ServeConnection(std::make_shared<Connection>(client, false, std::string()));
    }
  }).detach();
  static const bool cleanup = [] {
    std::atexit([] {
      if (!S().endpoint.empty()) ::unlink(S().endpoint.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return S_OK;
}

HRESULT CreateRemote(const std::string& endpoint, REFCLSID clsid, REFIID iid, void** out,
                     bool class_object) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::shared_ptr<Connection> c;
  HRESULT hr = Connect(endpoint, &c);
  if (FAILED(hr)) return hr;
  Writer w;
  w.Put(clsid);
  w.Put(iid);
  std::string answer;
  hr = c->Call(class_object ? kGetClass : kCreate, w.buffer(), &answer);
  if (FAILED(hr)) return hr;
  Reader r(answer.data(), answer.size());
  if (!r.Get(&hr)) return BadData();
  if (FAILED(hr)) return hr;
  ConnectionRefs refs(c->peer().pid);
  return refs.ReadRef(&r, iid, out);
}

namespace {

constexpr std::uint32_t kDataMagic = 0x444D525A;  // "ZRMD"
constexpr std::uint8_t kDataVersion = 1;

HRESULT StreamWrite(IStream* stream, const std::string& bytes) {
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

bool StreamRead(IStream* stream, void* out, ULONG n) {
  ULONG got = 0;
  return SUCCEEDED(stream->Read(out, n, &got)) && got == n;
}

HRESULT MarshalForProcesses(IStream* stream, REFIID iid, IUnknown* object, DWORD flags) {
  std::shared_ptr<ExportedObject> exported;
  HRESULT hr = com::ExportForTransfer(object, iid, &exported);
  if (FAILED(hr)) return hr;
  std::string endpoint;
  hr = EnsureListening(&endpoint);
  if (FAILED(hr)) return hr;
  std::uint64_t entry;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    ExportEntry& e = S().exports[exported->oid()];
    e.object = exported;
    ++e.refs[kMarshalData];
    entry = S().next_data++;
    S().data[entry] = {exported->oid(), flags};
  }
  Writer w;
  w.Put(kDataMagic);
  w.Put(kDataVersion);
  w.Put(static_cast<std::uint16_t>(endpoint.size()));
  w.Bytes(endpoint.data(), endpoint.size());
  w.Put(exported->oid());
  w.Put(entry);
  w.Put(iid);
  hr = StreamWrite(stream, w.buffer());
  if (FAILED(hr)) TakeData(entry, 0, true, nullptr);
  return hr;
}

struct DataRef {
  std::string endpoint;
  std::uint64_t oid = 0;
  std::uint64_t entry = 0;
  IID iid{};
};

// The rest of marshal data after the magic, checked.
HRESULT ReadDataRef(IStream* stream, DataRef* ref) {
  std::uint8_t version;
  std::uint16_t length;
  if (!StreamRead(stream, &version, 1) || !StreamRead(stream, &length, 2)) return STG_E_READFAULT;
  if (version != kDataVersion || length == 0 || length >= sizeof(sockaddr_un::sun_path))
    return RPC_E_INVALID_OBJREF;
  ref->endpoint.resize(length);
  if (!StreamRead(stream, ref->endpoint.data(), length) || !StreamRead(stream, &ref->oid, 8) ||
      !StreamRead(stream, &ref->entry, 8) || !StreamRead(stream, &ref->iid, sizeof(IID)))
    return STG_E_READFAULT;
  return S_OK;
}

HRESULT DataRequest(const DataRef& ref, std::uint16_t type) {
  Writer w;
  w.Put(ref.entry);
  return Request(ref.endpoint, type, w.buffer());
}

HRESULT UnmarshalFromProcess(IStream* stream, REFIID iid, void** out) {
  DataRef ref;
  HRESULT hr = ReadDataRef(stream, &ref);
  if (FAILED(hr)) return hr;
  if (IsOwnEndpoint(ref.endpoint)) {
    std::shared_ptr<ExportedObject> exported;
    hr = TakeData(ref.entry, 0, false, &exported);
    if (FAILED(hr)) return hr;
    return com::ObtainInterface(exported, iid, out);
  }
  hr = DataRequest(ref, kClaim);
  if (FAILED(hr)) return hr;
  ProxyObject* proxy = ProxyFor(ref.endpoint, ref.oid, 1);
  hr = proxy->QueryInterface(iid, out);
  proxy->Release();
  return hr;
}

HRESULT ReleaseProcessData(IStream* stream) {
  DataRef ref;
  HRESULT hr = ReadDataRef(stream, &ref);
  if (FAILED(hr)) return hr;
  if (IsOwnEndpoint(ref.endpoint)) return TakeData(ref.entry, 0, true, nullptr);
  return DataRequest(ref, kDropData);
}

}  // namespace

void InstallMarshalHooks() {
  ProcessMarshalHooks hooks;
  hooks.magic = kDataMagic;
  hooks.size_max = 4 + 1 + 2 + sizeof(sockaddr_un::sun_path) + 8 + 8 + sizeof(IID);
  hooks.marshal = &MarshalForProcesses;
  hooks.unmarshal = &UnmarshalFromProcess;
  hooks.release = &ReleaseProcessData;
  SetProcessMarshalHooks(std::move(hooks));
}

}  // namespace zyl::platform::remoting

bool zyl::platform::GetCallerIdentity(CallerIdentity* out) {
  const ucred* c = zyl::platform::remoting::t_caller;
  if (!c || !out) return false;
  out->uid = c->uid;
  out->gid = c->gid;
  out->pid = c->pid;
  return true;
}

bool zyl::platform::WaitForIncomingCalls(std::chrono::milliseconds bound) {
  auto& w = zyl::platform::remoting::W();
  std::unique_lock<std::mutex> lock(w.mu);
  return w.calls_done.wait_for(lock, bound, [&] { return w.running == 0; });
}

HRESULT zyl::platform::GetExporterEndpoint(std::string* path) {
  if (!path) return E_POINTER;
  return zyl::platform::remoting::EnsureListening(path);
}
