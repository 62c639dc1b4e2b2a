#include "platform/apartment/object_export.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "platform/base/errors.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"

namespace zyl::platform::com {

struct ExportDeleter {
  void operator()(ExportedObject* e) const;
};

namespace {

struct Tables {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, IUnknown*>, std::weak_ptr<ExportedObject>> by_identity;
  std::uint64_t next_oid = 1;
};
Tables& T() {
  static Tables* t = new Tables;
  return *t;
}

}  // namespace

void ExportDeleter::operator()(ExportedObject* e) const {
  {
    std::lock_guard<std::mutex> lock(T().mu);
    auto it = T().by_identity.find({e->home_->id(), e->identity_});
    if (it != T().by_identity.end() && it->second.expired()) T().by_identity.erase(it);
  }
  // The references are released here unless they belong to another STA
  // that still runs. An ended apartment has released what it could find
  // when it ended; an export whose last holder went while the apartment was
  // ending (or that was made after) is no longer in its list, so it is
  // released here, or it would never be.
  const auto& home = e->home_;
  if (e->disconnected() || !home->alive() || !home->is_sta() ||
      home->thread_id() == GetCurrentThreadId()) {
    e->Disconnect();
    delete e;
    return;
  }
  // The references belong to another STA: release them on its thread. When
  // the callback is never run (the thread ended first), they are released
  // with it.
  std::shared_ptr<ExportedObject> holder(e, [](ExportedObject* p) {
    p->Disconnect();
    delete p;
  });
  PostThreadCallback(home->thread_id(), [holder] { holder->Disconnect(); });
}

ExportedObject::ExportedObject(std::uint64_t oid, std::shared_ptr<Apartment> home,
                               IUnknown* identity)
    : oid_(oid), home_(std::move(home)), identity_(identity) {}

HRESULT ExportedObject::ForObject(IUnknown* object, const std::shared_ptr<Apartment>& home,
                                  std::shared_ptr<ExportedObject>* out) {
  IUnknown* identity = nullptr;
  HRESULT hr = object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr) || !identity) return FAILED(hr) ? hr : E_NOINTERFACE;
  std::shared_ptr<ExportedObject> created;
  {
    std::lock_guard<std::mutex> lock(T().mu);
    auto& slot = T().by_identity[{home->id(), identity}];
    if (auto existing = slot.lock(); existing && !existing->disconnected()) {
      *out = std::move(existing);
    } else {
      created.reset(new ExportedObject(T().next_oid++, home, identity), ExportDeleter{});
      slot = created;
      *out = created;
      identity = nullptr;  // the export keeps this reference
    }
  }
  if (identity) identity->Release();
  if (created) home->AddExport(created);
  return S_OK;
}

std::shared_ptr<ExportedObject> ExportedObject::Find(IUnknown* object,
                                                     const std::shared_ptr<Apartment>& home) {
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) ||
      !identity)
    return nullptr;
  std::shared_ptr<ExportedObject> found;
  {
    std::lock_guard<std::mutex> lock(T().mu);
    auto it = T().by_identity.find({home->id(), identity});
    if (it != T().by_identity.end()) found = it->second.lock();
  }
  identity->Release();
  return found;
}

HRESULT ExportedObject::GetInterface(REFIID iid, IUnknown** out) {
  IUnknown* identity;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disconnected()) return CO_E_OBJNOTCONNECTED;
    if (iid == IID_IUnknown) {
      *out = identity_;
      return S_OK;
    }
    for (auto& [known, ptr] : interfaces_) {
      if (known == iid) {
        *out = ptr;
        return S_OK;
      }
    }
    identity = identity_;
    identity->AddRef();
  }
  IUnknown* itf = nullptr;
  HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&itf));
  identity->Release();
  if (FAILED(hr) || !itf) return FAILED(hr) ? hr : E_NOINTERFACE;
  IUnknown* extra = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disconnected()) {
      extra = itf;
      itf = nullptr;
    } else {
      for (auto& [known, ptr] : interfaces_) {
        if (known == iid) {  // another thread was first
          extra = itf;
          itf = ptr;
          break;
        }
      }
      if (!extra) interfaces_.emplace_back(iid, itf);
    }
  }
  if (extra) extra->Release();
  if (!itf) return CO_E_OBJNOTCONNECTED;
  *out = itf;
  return S_OK;
}

bool ExportedObject::CachedInterface(REFIID iid, IUnknown** out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (disconnected()) return false;
  if (iid == IID_IUnknown) {
    *out = identity_;
    return true;
  }
  for (auto& [known, ptr] : interfaces_) {
    if (known == iid) {
      *out = ptr;
      return true;
    }
  }
  return false;
}

namespace {

// False when the object's storage or its code lay in a library that has
// been unloaded since: a call would run into memory that is gone.
bool CodeStillThere(IUnknown* ptr) {
  if (AddressOfUnloadedLibrary(ptr)) return false;
  return !AddressOfUnloadedLibrary(*reinterpret_cast<void* const*>(ptr));
}

// The references of objects whose library went while they were exported:
// kept, never released (a process that unloads a library before letting go
// of what it exported leaks them rather than jumping into unmapped code).
void KeepUnreleased(IUnknown* ptr) {
  static std::mutex* lock = new std::mutex;
  static std::vector<IUnknown*>* kept = new std::vector<IUnknown*>;
  std::lock_guard<std::mutex> hold(*lock);
  kept->push_back(ptr);
}

void ReleaseIfThere(IUnknown* ptr) {
  if (CodeStillThere(ptr)) {
    ptr->Release();
    return;
  }
  std::fprintf(stderr, "zyl com: exported object %p not released: its library was unloaded\n",
               static_cast<void*>(ptr));
  KeepUnreleased(ptr);
}

}  // namespace

void ExportedObject::ReleaseTaken(std::vector<std::pair<IID, IUnknown*>>* interfaces,
                                  IUnknown* identity) {
  for (auto& [iid, ptr] : *interfaces) ReleaseIfThere(ptr);
  if (identity) ReleaseIfThere(identity);
}

void ExportedObject::Disconnect() {
  std::vector<std::pair<IID, IUnknown*>> interfaces;
  IUnknown* identity = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disconnected_.exchange(true)) return;
    if (calls_ > 0) return;  // the last running call releases
    released_ = true;
    interfaces.swap(interfaces_);
    identity = identity_;  // the pointer value stays: it is the deleter's key
  }
  ReleaseTaken(&interfaces, identity);
}

bool ExportedObject::EnterCall() {
  std::lock_guard<std::mutex> lock(mu_);
  if (disconnected()) return false;
  ++calls_;
  return true;
}

void ExportedObject::LeaveCall() {
  std::vector<std::pair<IID, IUnknown*>> interfaces;
  IUnknown* identity = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--calls_ > 0 || !disconnected() || released_) return;
    released_ = true;
    interfaces.swap(interfaces_);
    identity = identity_;
  }
  ReleaseTaken(&interfaces, identity);
}

HRESULT ExportForTransfer(IUnknown* object, REFIID iid, std::shared_ptr<ExportedObject>* out) {
  if (auto proxied = ExportOfProxy(object)) {
    if (proxied->disconnected()) return CO_E_OBJNOTCONNECTED;
    *out = std::move(proxied);
    return S_OK;
  }
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (!current) return CO_E_NOTINITIALIZED;
  std::shared_ptr<ExportedObject> exported;
  HRESULT hr = ExportedObject::ForObject(object, current, &exported);
  if (FAILED(hr)) return hr;
  // Asked for here, at home, so the receiving side finds it ready.
  IUnknown* itf = nullptr;
  hr = exported->GetInterface(iid, &itf);
  if (FAILED(hr)) return hr;
  *out = std::move(exported);
  return S_OK;
}

}  // namespace zyl::platform::com
