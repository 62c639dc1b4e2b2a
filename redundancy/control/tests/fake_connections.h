// The AS connections of a stand-in data manager, process-wide: the table
// (name → channel, state), the online-edit callback of the last
// enumeration and the state-change callbacks of registered connections.
// The test drives it: a connection defined, changed or removed while a
// client listens is reported to it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ostlin.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

namespace zyl::redundancy::test {

// Keeps one connection table for the whole process and passes changes to the clients that listen.
// Clients come in through Enumerate, which installs the single online-edit callback, and Register,
// which adds a state-change callback for one name; the test side calls Define, Remove and
// SetState. All state sits behind one mutex, yet callbacks are called and released after it is
// unlocked, so a client may call back into this class from a notification. To allow that, a
// pointer is given an extra reference under the lock and drops it after the call.
class FakeConnections {
 public:
  static FakeConnections& Instance() {
    static FakeConnections connections;
    return connections;
  }

  // Defines (or redefines) a connection; a listening client hears of a new
  // one as an online addition (reason 0).
  HRESULT Define(const std::u16string& name, const std::u16string& channel, LONG state) {
    IQvDmRtConnOnlineEditCB* online = nullptr;
    {
      std::lock_guard hold(lock_);
      const bool added = table_.count(name) == 0;
      table_[name] = Entry{channel, state};
      // A redefinition replaces channel and state but reaches no callback, neither online-edit nor
      // state-change. S_FALSE tells the caller so.
      if (!added) return S_FALSE;
      order_.push_back(name);
      online = AddRefed(online_);
    }
    return Tell(online, name, 0);
  }
  // Removes a connection; a listening client hears of it (reason 1).
  HRESULT Remove(const std::u16string& name) {
    IQvDmRtConnOnlineEditCB* online = nullptr;
    {
      std::lock_guard hold(lock_);
      // Registrations for the name stay until their clients unregister, so Registered still counts
      // them, and they receive SetState again if the name is defined anew.
      if (table_.erase(name) == 0) return E_INVALIDARG;
      std::erase(order_, name);
      online = AddRefed(online_);
    }
    return Tell(online, name, 1);
  }
  // A new state, given to every callback registered for the connection.
  HRESULT SetState(const std::u16string& name, LONG state) {
    std::vector<IQvDmRtConnStateChangeCB*> callbacks;
    {
      std::lock_guard hold(lock_);
      auto it = table_.find(name);
      if (it == table_.end()) return E_INVALIDARG;
      it->second.state = state;
      for (auto& [cookie, registration] : registrations_) {
        // The extra reference keeps the callback alive if its client unregisters between the
        // unlock and the call below.
        if (registration.name == name) callbacks.push_back(AddRefed(registration.callback));
      }
    }
    // S_FALSE means that nobody was listening. Otherwise the last failure wins and later successes
    // don't hide it: answers of E_FAIL, then S_OK, give E_FAIL.
    HRESULT result = callbacks.empty() ? S_FALSE : S_OK;
    for (IQvDmRtConnStateChangeCB* callback : callbacks) {
      BSTR text = SysAllocString(name.c_str());
      const HRESULT hr = callback->StateChanged(text, state);
      SysFreeString(text);
      callback->Release();
      if (FAILED(hr)) result = hr;
    }
    return result;
  }

  // IQvDmRtConnState.
  HRESULT Enumerate(IQvDmRtConnOnlineEditCB* callback, VARIANT* names, VARIANT* states, LONG* cookie) {
    if (callback == nullptr || names == nullptr || states == nullptr || cookie == nullptr) return E_POINTER;
    IQvDmRtConnOnlineEditCB* old = nullptr;
    {
      std::lock_guard hold(lock_);
      // Only one online-edit callback is kept, so a second enumeration displaces the first. The
      // old reference is released after the unlock, as the release may run client code.
      old = online_;
      online_ = AddRefed(callback);
      const ULONG count = static_cast<ULONG>(order_.size());
      SAFEARRAY* name_array = SafeArrayCreateVector(VT_BSTR, 0, count);
      SAFEARRAY* state_array = SafeArrayCreateVector(VT_I4, 0, count);
      // Walks order_ and not table_, since the map sorts by name while clients get the connections
      // in the order of their definition. The same index i fills both arrays, so that names and
      // states match.
      for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
        BSTR text = SysAllocString(order_[i].c_str());
        SafeArrayPutElement(name_array, &i, text);
        // SafeArrayPutElement stores its own copy of the string, so this one has to be freed.
        SysFreeString(text);
        SafeArrayPutElement(state_array, &i, &table_[order_[i]].state);
      }
      VariantInit(names);
      V_VT(names) = VT_ARRAY | VT_BSTR;
      names->parray = name_array;
      VariantInit(states);
      V_VT(states) = VT_ARRAY | VT_I4;
      states->parray = state_array;
      *cookie = ++online_cookie_;
    }
    if (old != nullptr) old->Release();
    return S_OK;
  }
  HRESULT ReleaseOnline(LONG cookie) {
    IQvDmRtConnOnlineEditCB* old = nullptr;
    {
      std::lock_guard hold(lock_);
      // Cookies count up with each enumeration, so the cookie 1 of a displaced client is refused
      // once cookie 2 is out. The null test covers a second release with the same cookie, and
      // cookie 0 before the first enumeration.
      if (cookie != online_cookie_ || online_ == nullptr) return E_INVALIDARG;
      std::swap(old, online_);
    }
    old->Release();
    return S_OK;
  }
  HRESULT Register(BSTR name, IQvDmRtConnStateChangeCB* callback, LONG* state, LONG* cookie) {
    if (name == nullptr || callback == nullptr || state == nullptr || cookie == nullptr) return E_POINTER;
    // The state is read and the callback stored under one lock, so no change is lost in between: a
    // concurrent SetState either shows in *state or reaches the new callback.
    std::lock_guard hold(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return E_INVALIDARG;
    *state = it->second.state;
    *cookie = ++next_cookie_;
    registrations_[*cookie] = Registration{name, AddRefed(callback)};
    return S_OK;
  }
  HRESULT Unregister(LONG cookie) {
    IQvDmRtConnStateChangeCB* callback = nullptr;
    {
      std::lock_guard hold(lock_);
      auto it = registrations_.find(cookie);
      if (it == registrations_.end()) return E_INVALIDARG;
      // The map's reference moves to the local pointer and is released outside the lock.
      callback = it->second.callback;
      registrations_.erase(it);
    }
    callback->Release();
    return S_OK;
  }
  HRESULT Channel(BSTR name, BSTR* channel) {
    if (name == nullptr || channel == nullptr) return E_POINTER;
    std::lock_guard hold(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return E_INVALIDARG;
    *channel = SysAllocString(it->second.channel.c_str());
    return S_OK;
  }
  // Connections registered by clients now.
  size_t Registered() {
    std::lock_guard hold(lock_);
    return registrations_.size();
  }

 private:
  struct Entry {
    std::u16string channel;
    LONG state = 0;
  };
  struct Registration {
    std::u16string name;
    IQvDmRtConnStateChangeCB* callback = nullptr;
  };

  // Accepts null, so that Define and Remove needn't check whether a client is listening.
  template <typename I>
  static I* AddRefed(I* p) {
    if (p != nullptr) p->AddRef();
    return p;
  }
  // Takes over the caller's reference and releases it after the call. It must be called without
  // lock_. With no listener the change still succeeds; otherwise the client's own result is
  // returned.
  static HRESULT Tell(IQvDmRtConnOnlineEditCB* online, const std::u16string& name, LONG reason) {
    if (online == nullptr) return S_OK;
    BSTR text = SysAllocString(name.c_str());
    const HRESULT hr = online->ConnectionOnlineEditCB(text, reason);
    SysFreeString(text);
    online->Release();
    return hr;
  }

  std::mutex lock_;
  std::map<std::u16string, Entry> table_;
  std::vector<std::u16string> order_;
  IQvDmRtConnOnlineEditCB* online_ = nullptr;
  LONG online_cookie_ = 0;
  std::map<LONG, Registration> registrations_;
  LONG next_cookie_ = 0;
};

}  // namespace zyl::redundancy::test
