// Proxies of objects of other processes: one ProxyObject per (endpoint,
// object), an interface entry per interface asked for.
#include "platform/remoting/exporter_internal.h"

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

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** out) {
  // self is a ProxyItf: its first member is the vtable pointer, so its address serves as a COM
  // interface pointer. Forwarding to the owner gives all interfaces of a proxy one identity and
  // one reference count.
  return static_cast<ProxyItf*>(self)->owner->QueryInterface(iid, out);
}
ULONG ProxyAddRef(void* self) { return static_cast<ProxyItf*>(self)->owner->AddRef(); }
ULONG ProxyRelease(void* self) { return static_cast<ProxyItf*>(self)->owner->Release(); }

const ProxyEntries& Entries() {
  // The three IUnknown methods are answered locally; ProxyCall is the entry for the methods that
  // go to the owner.
  static const ProxyEntries e{reinterpret_cast<void*>(&ProxyQueryInterface),
                              reinterpret_cast<void*>(&ProxyAddRef),
                              reinterpret_cast<void*>(&ProxyRelease), &ProxyCall};
  return e;
}

HRESULT ProxyObject::QueryInterface(REFIID iid, void** out) {
  return Interface(iid, out, true);
}

HRESULT ProxyObject::OfferedInterface(REFIID iid, void** out) { return Interface(iid, out, false); }

HRESULT ProxyObject::Interface(REFIID iid, void** out, bool ask) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The ProxyObject itself is the answer for IUnknown, so whichever interface is asked, the
  // pointer is the same, as COM identity requires.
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
  // An interface without a wire description cannot be called remotely, so it is refused before the
  // owner is asked.
  const WireInterface* desc = WireInterfaceFor(iid, Entries());
  if (!desc) return E_NOINTERFACE;
  if (ask) {
    Writer w;
    w.Put(oid_);
    w.Put(iid);
    // mu_ is not held during this round trip, so other threads can use the proxy meanwhile. One of
    // them may add the same interface, hence the second search below.
    HRESULT hr = Request(endpoint_, kQuery, w.buffer());
    if (FAILED(hr)) return hr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& i : itfs_)
    if (i->desc->iid == iid) {
      AddRef();
      *out = i.get();
      return S_OK;
    }
  // Entries are held by unique_ptr, so pointers already handed out stay valid when the vector
  // grows; they last until the proxy is deleted.
  itfs_.push_back(std::make_unique<Itf>(Itf{desc->entries(), this, desc}));
  AddRef();
  *out = itfs_.back().get();
  return S_OK;
}

ULONG ProxyObject::Release() {
  ULONG left;
  std::uint64_t give_back = 0;
  {
    // ProxyFor raises the count under the same mutex. Dropping to zero and leaving the table are
    // therefore one step, and no thread can pick up a proxy about to be deleted.
    std::lock_guard<std::mutex> lock(S().mu);
    left = --refs_;
    if (left == 0) {
      S().proxies.erase({endpoint_, oid_});
      give_back = remote_refs;
    }
  }
  if (left) return left;
  // Returns all the owner's references in one message: after three arrivals remote_refs is 3 and a
  // single kRelease carries 3.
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
  // A reference to the map slot, null when the key is new, so the assignment below also fills the
  // table. The table does not own the proxy; Release erases the slot.
  ProxyObject*& p = S().proxies[{endpoint, oid}];
  if (p) {
    ++p->refs();
  } else {
    // A new proxy starts with a count of 1, which is the caller's reference.
    p = new ProxyObject(endpoint, oid);
  }
  p->remote_refs += counted;
  return p;
}
}  // namespace zyl::platform::remoting
