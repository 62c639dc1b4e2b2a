// The parts of the exporter (exporter.cpp: its state and listening;
// exporter_proxies.cpp; exporter_refs.cpp: object references and the calls
// of proxies; exporter_server.cpp: the server side) and what they share.
// Private to this folder.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/apartment/error_info.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/remoting/connection.h"
#include "platform/remoting/exporter.h"
#include "platform/remoting/interface_desc.h"
#include "platform/remoting/param_values.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {

using com::ExportedObject;

// Marks proxies of this layer: QueryInterface for it gives the ProxyObject.
// {5C3E1A07-9B2D-4F68-A1C4-7E0D2B9F6A31}
constexpr IID IID_RemoteProxy{0x5C3E1A07, 0x9B2D, 0x4F68, {0xA1, 0xC4, 0x7E, 0x0D, 0x2B, 0x9F, 0x6A, 0x31}};

extern thread_local const ucred* t_caller;

class ProxyObject;

struct ExportEntry {
  std::shared_ptr<ExportedObject> object;
  std::map<pid_t, std::uint64_t> refs;  // references held by each process
};

struct State {
  std::mutex mu;
  int listen_fd = -1;
  std::string endpoint;
  // The socket file bound at `endpoint` (device and inode).
  dev_t listen_dev = 0;
  ino_t listen_ino = 0;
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

State& S();

void ServeConnection(std::shared_ptr<Connection> c);
HRESULT Connect(const std::string& endpoint, std::shared_ptr<Connection>* out);
bool FillAddress(const std::string& path, sockaddr_un* a);
HRESULT Unavailable();
void AddPeer(pid_t pid);
void RemovePeer(pid_t pid);
void NoteServerLock(pid_t peer, const std::shared_ptr<ExportedObject>& factory, bool lock);
std::shared_ptr<ExportedObject> FindExport(std::uint64_t oid);
bool IsOwnEndpoint(const std::string& endpoint);
HRESULT Request(const std::string& endpoint, std::uint16_t type, const std::string& body);
HRESULT TakeData(std::uint64_t entry, pid_t claimer, bool release,
                 std::shared_ptr<ExportedObject>* object);

struct ProxyItf {
  void* const* vtable;
  ProxyObject* owner;
  const WireInterface* desc;
};

class ProxyObject final : public IUnknown {
 public:
  ProxyObject(std::string endpoint, std::uint64_t oid) : endpoint_(std::move(endpoint)), oid_(oid) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  // As QueryInterface, for an interface the owner has said the object
  // offers (it made or found the object for it): not asked again.
  HRESULT OfferedInterface(REFIID iid, void** out);
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  const std::string& endpoint() const { return endpoint_; }
  std::uint64_t oid() const { return oid_; }
  std::atomic<ULONG>& refs() { return refs_; }
  std::uint64_t remote_refs = 0;  // guarded by S().mu

 private:
  using Itf = ProxyItf;
  // The entry for `iid`; with `ask` the owner is asked first whether the
  // object offers it.
  HRESULT Interface(REFIID iid, void** out, bool ask);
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

// Calls sent by a CallBatch (call_batch.h) of this thread whose answers
// it collects later; t_deferring is the batch while it makes a call
// (CallBatch::Send), else null.
struct DeferredCalls;
extern thread_local DeferredCalls* t_deferring;
// Whether a call of `m` can be answered later: it has no [out] values and
// returns an HRESULT.
bool TakesInValuesOnly(const WireMethod& m);
// Sends the encoded call `body` over `c` for t_deferring, which collects its
// answer; S_OK, or the failure the call answers at once.
HRESULT DeferCall(const std::shared_ptr<Connection>& c, const WireMethod& m, const std::string& body);
// The result of a call from its answer body, its [out] values put in place
// (`args` as the proxy got them; null for a method without [out] values); a
// bad answer drops the connection.
HRESULT ReadCallAnswer(const WireMethod& m, void** args, Connection* c, RefCodec* refs, const std::string& answer);

const ProxyEntries& Entries();
ProxyObject* ProxyFor(const std::string& endpoint, std::uint64_t oid, std::uint64_t counted);
void ProxyCall(ffi_cif* cif, void* result, void** args, void* method);


// kCountedRef: a reference of the sender's own object, counted for the
// receiver. kHandedRef: a reference of another process's object that the
// sender holds a proxy of; the sender has set one of its own counted
// references of the owner aside for it, so that the object stays while the
// reference is on its way (the sender may let its proxy go at once). The
// receiver takes that reference over: the owner itself drops it once it has
// the object in hand, any other process has it moved to its own count.
enum RefKind : std::uint8_t { kNullRef = 0, kCountedRef = 1, kHandedRef = 2 };

void WriteOwnRef(Writer* w, const std::shared_ptr<ExportedObject>& object, pid_t peer);
void DropRefs(std::uint64_t oid, pid_t holder, std::uint64_t count);
HRESULT SetReferenceAside(ProxyObject* p);
HRESULT WriteErrorInfo(Writer* w, IErrorInfo* error);

class ConnectionRefs final : public RefCodec {
 public:
  explicit ConnectionRefs(pid_t peer) : peer_(peer) {}

  // The references read next come from an answer of the owner that made
  // or found each object for the interface asked for (an activation).
  void TrustOffered() { offered_ = true; }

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
      // The reference the sender set aside has done its work; a counted
      // reference of our own object came from this process itself (through
      // its connection to its own exporter) and is held directly now.
      DropRefs(oid, peer_, 1);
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
    HRESULT hr = offered_ && kind == kCountedRef ? proxy->OfferedInterface(iid, out)
                                                 : proxy->QueryInterface(iid, out);
    proxy->Release();
    return hr;
  }

 private:
  struct Written {
    std::string endpoint;  // empty for an object of this process
    std::uint64_t oid;
  };
  pid_t peer_;
  bool offered_ = false;
  std::vector<Written> written_;
};

}  // namespace zyl::platform::remoting
