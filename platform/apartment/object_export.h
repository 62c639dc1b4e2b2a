// An object of one apartment that is reachable from other apartments: the
// stub side of every proxy, marshalled reference and table entry.
//
// An ExportedObject holds one reference to the object's identity (its
// IUnknown) and one per interface asked for through it, all obtained and
// released in the object's home apartment. It is shared
// (std::shared_ptr) by the proxies and marshal-table entries that refer to
// it; when the last of them lets go, its references are released in the
// home apartment (posted there when that is another STA). Disconnect (by
// CoDisconnectObject or the end of the home apartment) releases them at once;
// later calls answer RPC_E_DISCONNECTED and unmarshalling
// CO_E_OBJNOTCONNECTED.
// The references of an object whose storage or code lay in a library that
// has been unloaded since are kept, never released (with a line on stderr):
// the library should have disconnected what it exported before it went.
//
// One export exists per (apartment, object identity) at a time, so all
// proxies of one object in one apartment share one identity.
//
// Threads: any thread may hold and look up exports; GetInterface and
// Disconnect run in the home apartment. A mutex guards the interface list;
// a process-wide mutex guards the lookup tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/apartment/apartment.h"
#include "platform/base/unknown.h"

namespace zyl::platform::com {

class ExportedObject {
 public:
  // The export of `object` (any interface of it) living in `home`, made when
  // there is none. Runs in `home`.
  static HRESULT ForObject(IUnknown* object, const std::shared_ptr<Apartment>& home,
                           std::shared_ptr<ExportedObject>* out);
  // The live export of `object` in `home`, or null.
  static std::shared_ptr<ExportedObject> Find(IUnknown* object,
                                              const std::shared_ptr<Apartment>& home);

  std::uint64_t oid() const { return oid_; }
  const std::shared_ptr<Apartment>& home() const { return home_; }
  bool disconnected() const { return disconnected_.load(std::memory_order_acquire); }

  // In the home apartment: the object's interface `iid`, borrowed (valid
  // until Disconnect). E_NOINTERFACE, CO_E_OBJNOTCONNECTED.
  HRESULT GetInterface(REFIID iid, IUnknown** out);
  // Any thread: the interface when it was asked for before (borrowed), so
  // that a proxy needs no call home for it.
  bool CachedInterface(REFIID iid, IUnknown** out);
  // Releases every reference held, or, while calls are running on the
  // object, marks it disconnected and lets the last of them release;
  // idempotent.
  void Disconnect();
  // Around a call on the object: false when it is disconnected already.
  bool EnterCall();
  void LeaveCall();

  ExportedObject(std::uint64_t oid, std::shared_ptr<Apartment> home, IUnknown* identity);
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

 private:
  friend struct ExportDeleter;
  const std::uint64_t oid_;
  const std::shared_ptr<Apartment> home_;
  std::mutex mu_;
  IUnknown* identity_;
  std::vector<std::pair<IID, IUnknown*>> interfaces_;
  std::atomic<bool> disconnected_{false};
  int calls_ = 0;          // calls running on the object; guarded by mu_
  bool released_ = false;  // guarded by mu_
  void ReleaseTaken(std::vector<std::pair<IID, IUnknown*>>* interfaces, IUnknown* identity);
};

// The export behind an interface pointer that is to travel from the calling
// thread's apartment to another: a proxy's own export, or the object's
// export in the current apartment. E_NOINTERFACE when the object does not
// answer `iid`; CO_E_NOTINITIALIZED outside any apartment.
HRESULT ExportForTransfer(IUnknown* object, REFIID iid, std::shared_ptr<ExportedObject>* out);

// Interface `iid` of an exported object for use in the calling thread's
// apartment: the object itself in its home apartment, otherwise a proxy of
// this apartment. *out holds one reference. (proxy_manager.cpp)
HRESULT ObtainInterface(const std::shared_ptr<ExportedObject>& object, REFIID iid, void** out);

// The export behind one of our proxies, or null for any other object.
// (proxy_manager.cpp)
std::shared_ptr<ExportedObject> ExportOfProxy(IUnknown* object);

}  // namespace zyl::platform::com
