// CProxyStubWorkBase: the common base of the work objects that stand behind
// universal interface objects (proxy side) and behind published objects
// (stub side). This base holds what both sides share: the object's own id
// and the remote id of its counterpart, and the conversion between a call
// frame and a call telegram (BuildTelegram, PrepareInParams, call_telegram.h
// describes the bytes). The proxy and stub work classes override Execute
// (carry one call out), OnQueryInterface, and the two object-key hooks
// through which interface pointers become object keys on the wire and keys
// become interface pointers again.
//
// The base also keeps what both sides know of a work object beyond one call:
// its work kind and interface, the registry it is listed in under its own
// id, the universal interface object it serves (owned or not), and the
// local object it holds when it stands for an object of this side.
//
// Ownership: reference counted (starts at 1). A registered work object and
// its registry hold a reference on each other until Unregister or the
// registry is emptied (Disconnect). An owned universal object holds the
// work object too; DropUniversalObject breaks that cycle.
// Threads: telegrams of different calls are built and read on different
// threads at once; the base keeps no per-call state. One lock guards the
// universal object, a second the held object and the remote id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/unique_guids.h"

struct IUnknown;

namespace zyl::ferrox {

class CFunctionData;
class CGenMuxConfig;
class CTLBInterface;
class QvMuxUnknown;
class CProxyStubWorkBase;

using WorkRegistry = UniqueGuids<CProxyStubWorkBase>;

// Work kinds (the sender work kind of a telegram).
inline constexpr uint32_t kWorkOrdinary = 1;
inline constexpr uint32_t kWorkConnectionPoint = 2;
inline constexpr uint32_t kWorkStubContainer = 3;

class CProxyStubWorkBase : public RefCounted {
 public:
  CProxyStubWorkBase();
  CProxyStubWorkBase(const IID& iid, uint32_t work_kind);

  // Carries one call out with the proxy-side call data; the result is the
  // method's HRESULT. The base has nowhere to send it: RPC_E_DISCONNECTED.
  virtual HRESULT Execute(CFunctionData* call);
  // A query for another interface of the remote object: E_NOINTERFACE here.
  virtual HRESULT OnQueryInterface(REFIID iid, void** out);
  // Notifications from the universal object (its owner went, it is being
  // destroyed). DetachProxy has nothing to do in the base; Unregister
  // leaves the registry, DropUniversalObject lets an owned universal object
  // go (released outside the lock).
  virtual void DetachProxy() {}
  virtual void Unregister();
  virtual void DropUniversalObject();

  // The interface a connection point stands for (connection-point works).
  virtual void SetConnectionIID(const IID&) {}
  // The header and client connection of the telegram being executed (stub
  // side).
  virtual void SetRequestContext(const void* /*header*/, size_t /*length*/, uint32_t /*connection*/) {}
  // The work object (one reference) for `iid`: for *object when one is
  // given, else a new universal object returned through *object. Null when
  // the interface is not described. The base makes none.
  virtual CProxyStubWorkBase* GetWorkForInterface(const IID& /*iid*/, QvMuxUnknown** /*object*/,
                                                  bool /*always_new*/) {
    return nullptr;
  }
  virtual const void* CurrentRequestHeader() { return nullptr; }
  virtual uint32_t ConnectionId() { return 0; }

  // Lists this work object in `registry` under its own id (one reference
  // each way). E_FAIL when it is listed already or `registry` is null.
  HRESULT Register(WorkRegistry* registry);
  // The work object registered under `id` in this object's registry, then
  // in the registries that FindWorkElsewhere reaches; one reference.
  CProxyStubWorkBase* FindWork(const GUID& id);
  // The local object this work stands for, one reference added; null when
  // none.
  IUnknown* GetHeldObject();
  void SetHeldObject(IUnknown* object);
  // The universal object it serves; `owns`: this work holds a reference.
  void SetUniversalObject(QvMuxUnknown* object, bool owns);
  // The universal object with one reference added, or null.
  QvMuxUnknown* GetUniversalObject();
  // The registry is being emptied: drop the held object, tell the universal
  // object it is disconnected, let it go.
  void Disconnect();

  // Writing an interface pointer: the flag (1: the pointer is a universal
  // object standing for an object of the receiver; 0: an object of this
  // side) and the key under which the receiver finds it. The base can name
  // only null: flag 0 and a zero key.
  virtual void KeyForObject(IUnknown* object, const IID& iid, uint32_t* flag, GUID* key);
  // Reading one: the interface pointer (one reference) for a flag and key,
  // or null. The base knows no objects: null.
  virtual IUnknown* ObjectForKey(uint32_t flag, const GUID& key, const IID& iid);

  // Frame -> telegram. `request` true writes the in-values of a call,
  // false the out-values of a reply. The header is zero except the result
  // (offset 68) and the parameter count (offset 72); the caller fills the
  // rest. False (and a trace) when some carried parameter cannot travel.
  bool BuildTelegram(std::string* out, CFunctionData* frame, bool request);
  // Telegram -> frame. `direction` 0 reads a request's in-values, 1 a
  // reply's out-values. With an empty *frame it is made from the model of
  // `config` (interface by the IID at offset 20, method by the index at 8).
  // False when the telegram is short, names nothing described, or holds a
  // count, length or value that does not fit what the frame can hold.
  bool PrepareInParams(const uint8_t* telegram, size_t length, CGenMuxConfig* config,
                       CFunctionData** frame, int direction);

  const GUID& id() const { return id_; }
  GUID remote_id() const {
    std::lock_guard<std::mutex> lock(held_mu_);
    return remote_id_;
  }
  void set_remote_id(const GUID& id) {
    std::lock_guard<std::mutex> lock(held_mu_);
    remote_id_ = id;
  }
  uint32_t work_kind() const { return work_kind_; }
  const IID& iid() const { return iid_; }
  bool HoldsObject() {
    std::lock_guard<std::mutex> lock(held_mu_);
    return held_ != nullptr;
  }

 protected:
  ~CProxyStubWorkBase() override;
  // Registries beyond the own one that FindWork searches (a proxy: the
  // other proxies of its connection). None in the base.
  virtual CProxyStubWorkBase* FindWorkElsewhere(const GUID& /*id*/) { return nullptr; }
  void set_work_kind(uint32_t kind) { work_kind_ = kind; }
  // The registry with one reference added, or null.
  WorkRegistry* registry();

 private:
  GUID id_{};
  GUID remote_id_{};
  IID iid_{};
  uint32_t work_kind_ = kWorkOrdinary;

  std::mutex universal_mu_;
  QvMuxUnknown* universal_ = nullptr;
  bool owns_universal_ = false;
  WorkRegistry* registry_ = nullptr;  // one reference while registered

  mutable std::mutex held_mu_;
  IUnknown* held_ = nullptr;  // one reference
};

}  // namespace zyl::ferrox
